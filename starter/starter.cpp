/*
 * Turns an environment map into absolute working-directory and autostart paths, chooses what to do
 * with the packaged seed from existence, runnability and .timestamp build times, and copies the
 * seed in place through a staging file and one rename. It also provides the two locks of a working
 * directory. main takes start_lock, then take_launcher_lock, before decide, unusable_seed and
 * install_seed, so leftover staging files are swept while no other start can be copying.
 */
#include "starter.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "modules/record_lock.h"
#include "modules/utils.h"

namespace starter {

namespace fs = std::filesystem;

namespace {

// Staging files of seed copies: a name of each copy's own below this prefix.
constexpr const char* STAGING_PREFIX = ".autorun-seed";

// A missing variable and an empty one both give an empty string, so the callers treat them alike.
std::string value_of(const std::map<std::string, std::string>& environment, const std::string& name) {
    const auto found = environment.find(name);
    return found != environment.end() ? found->second : std::string();
}

// Reads errno only when the throw is built, so callers call it straight after the failing system
// call.
[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Closes on every way out, including the exceptions from throw_errno; a negative descriptor from a
// failed open is left alone.
struct fd_guard {
    int fd;
    ~fd_guard() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// Makes a rename in the folder durable; a failed open or fsync is ignored, because the file is
// already in place by then.
void sync_directory(const fs::path& directory) {
    fd_guard dir{::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd >= 0) {
        ::fsync(dir.fd);
    }
}

}  // namespace

// An absolute, normalised folder, or nothing for a relative one.
std::optional<std::string> absolute_folder(const fs::path& folder) {
    // For example, an unset HOME turns ".local/share/devtools-updater" into a relative path, which
    // is refused here.
    if (!folder.is_absolute()) {
        return std::nullopt;
    }
    fs::path normal = folder.lexically_normal();
    // "/a/b/" stays "/a/b/" after normalising (empty filename) and becomes "/a/b"; "/" has no
    // relative path and stays "/".
    if (!normal.has_filename() && normal.has_relative_path()) {
        normal = normal.parent_path();  // no trailing separator
    }
    return normal.string();
}

std::optional<std::string> working_directory(const std::string& setting,
                                             const std::map<std::string, std::string>& environment) {
    // An empty HOME gives an empty path, so every path built on it is relative and absolute_folder
    // refuses it.
    const fs::path home = value_of(environment, "HOME");
    if (setting.empty()) {
        const std::string data_home = value_of(environment, "XDG_DATA_HOME");
        // A relative XDG_DATA_HOME is not a valid data folder and is ignored, as desktops do.
        const fs::path base =
            !data_home.empty() && data_home.front() == '/' ? fs::path(data_home) : home / ".local/share";
        return absolute_folder(base / "devtools-updater");
    }
    // Only exactly "~" means HOME itself.
    if (setting == "~") {
        return absolute_folder(home);
    }
    // Any other leading "~" is an ordinary relative name: "~x" gives $HOME/~x.
    if (setting.rfind("~/", 0) == 0) {
        return absolute_folder(home / setting.substr(2));
    }
    // The setting is not empty here, so front() is safe.
    if (setting.front() == '/') {
        return absolute_folder(setting);
    }
    // For example, "work" gives $HOME/work.
    return absolute_folder(home / setting);
}

std::optional<std::string> autostart_entry(const std::map<std::string, std::string>& environment) {
    const std::string config = value_of(environment, "XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, the same rule as for XDG_DATA_HOME.
    const fs::path base = !config.empty() && config.front() == '/'
                              ? fs::path(config)
                              : fs::path(value_of(environment, "HOME")) / ".config";
    return absolute_folder(base / "autostart" / "devtools-updater.desktop");
}

// The order of the tests matters: a missing launcher is copied, then an unrunnable one repaired,
// and only then are times compared. Installed 100 and seed 200 give replace; no installed time and
// seed 200 give replace; no seed time or equal times give keep.
seed_action decide(bool installed_exists, bool installed_runnable, std::optional<std::int64_t> installed,
                   std::optional<std::int64_t> seed) {
    if (!installed_exists) {
        return seed_action::copy;
    }
    if (!installed_runnable) {
        return seed_action::repair;
    }
    if (seed && (!installed || *seed > *installed)) {
        return seed_action::replace;
    }
    return seed_action::keep;
}

// Any exception while reading the section counts as no build time.
std::optional<std::int64_t> build_time(const std::string& executable) {
    std::optional<std::string> section;
    try {
        section = modules::utils::get_binary_timestamp(executable);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!section) {
        return std::nullopt;
    }
    const std::string& text = *section;
    // Surrounding whitespace is trimmed: "  42\n" gives 42.
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto last = text.find_last_not_of(" \t\r\n");
    // An empty or all-whitespace section gives nothing.
    if (first == std::string::npos) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const char* begin = text.data() + first;
    const char* end = text.data() + last + 1;
    const auto [stop, error] = std::from_chars(begin, end, value);
    // Trailing text such as "42x" leaves stop short of end, and a number too big for int64 gives
    // result_out_of_range; both give nothing.
    if (error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> unusable_seed(const std::string& seed) {
    struct stat info {};
    if (::stat(seed.c_str(), &info) != 0) {
        return std::string("cannot be read: ") + std::strerror(errno);
    }
    // stat follows symlinks, so a link to a regular executable file passes; the file must be both
    // readable and executable for this process.
    if (!S_ISREG(info.st_mode) || ::access(seed.c_str(), R_OK | X_OK) != 0) {
        return std::string("is not a readable executable file");
    }
    // The costliest check is last; a file cut short has lost the section headers at its end.
    if (!build_time(seed)) {
        return std::string("is damaged or not the launcher: it carries no build time");
    }
    return std::nullopt;
}

std::optional<unsigned> make_private(const std::string& work) {
    struct stat info {};
    if (::stat(work.c_str(), &info) != 0) {
        throw_errno("cannot read the working directory " + work);
    }
    if (!S_ISDIR(info.st_mode)) {
        throw std::runtime_error("the working directory " + work + " is not a folder");
    }
    // A folder of another account is refused rather than changed.
    if (info.st_uid != ::geteuid()) {
        throw std::runtime_error("the working directory " + work + " belongs to another account (uid " +
                                 std::to_string(info.st_uid) + ")");
    }
    // Any group or other bit makes it open, for example 0750.
    if ((info.st_mode & 077) == 0) {
        return std::nullopt;
    }
    if (::chmod(work.c_str(), 0700) != 0) {
        throw_errno("cannot make the working directory " + work + " private");
    }
    // All permission bits of the old mode are returned, for example 0755, which main prints as
    // %04o.
    return static_cast<unsigned>(info.st_mode & 07777);
}

void install_seed(const std::string& seed, const std::string& target) {
    const fs::path folder = fs::path(target).parent_path();
    fd_guard in{::open(seed.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) {
        throw_errno("cannot open " + seed);
    }
    struct stat seed_status {};
    // The times are read from the same descriptor that is copied, so they belong to the bytes
    // written.
    if (::fstat(in.fd, &seed_status) != 0) {
        throw_errno("cannot read the status of " + seed);
    }
    // A name of this call's own: two starts at once must never write into one file.
    std::string staging = (folder / STAGING_PREFIX).string() + "XXXXXX";
    // mkostemp fills in the XXXXXX and creates the file with mode 0600, hence the fchmod later;
    // the staging file sits beside the target so that the rename stays on one filesystem.
    fd_guard out{::mkostemp(staging.data(), O_CLOEXEC)};
    if (out.fd < 0) {
        throw_errno("cannot create a staging file in " + folder.string());
    }
    // Any failure below, including a failed rename, unlinks the staging file before rethrowing.
    try {
        char buffer[1 << 16];
        for (;;) {
            const ssize_t got = ::read(in.fd, buffer, sizeof buffer);
            // An interrupted read is retried, not reported.
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                throw_errno("cannot read " + seed);
            }
            if (got == 0) {
                break;
            }
            // Short writes are continued until the whole chunk is written.
            for (ssize_t done = 0; done < got;) {
                const ssize_t written = ::write(out.fd, buffer + done, static_cast<std::size_t>(got - done));
                if (written < 0 && errno == EINTR) {
                    continue;
                }
                if (written < 0) {
                    throw_errno("cannot write " + staging);
                }
                done += written;
            }
        }
        // The time after the last write: a write would move it again.
        const struct timespec times[2] = {seed_status.st_atim, seed_status.st_mtim};
        // fsync comes before the rename so that the name never points at content not yet on disk.
        if (::fchmod(out.fd, 0755) != 0 || ::futimens(out.fd, times) != 0 || ::fsync(out.fd) != 0) {
            throw_errno("cannot finish " + staging);
        }
        // rename swaps the target in one step: a reader sees either the old launcher or the whole
        // new one.
        if (::rename(staging.c_str(), target.c_str()) != 0) {
            throw_errno("cannot replace " + target);
        }
    } catch (...) {
        ::unlink(staging.c_str());
        throw;
    }
    sync_directory(folder);
}

// A record lock of the process: it waits with F_SETLKW, O_NOFOLLOW refuses a symlink at the lock's
// name, and O_CLOEXEC lets exec release it.
start_lock::start_lock(const std::string& directory) {
    const std::string path = (fs::path(directory) / START_LOCK_FILE).string();
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        throw_errno("cannot open " + path);
    }
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    // l_len 0 covers the whole file. On any error but EINTR the descriptor is closed here, because
    // the destructor does not run when a constructor throws.
    while (::fcntl(fd_, F_SETLKW, &whole) != 0) {
        if (errno != EINTR) {
            const int error = errno;
            ::close(fd_);
            throw std::system_error(error, std::generic_category(), "cannot lock " + path);
        }
    }
    // No other start stages while this lock is held: what is there was left by an interrupted one.
    std::error_code ignored;
    // A failing listing or removal ends the sweep silently; files that match the staging prefix
    // are removed.
    for (fs::directory_iterator entry(directory, ignored), end; !ignored && entry != end; entry.increment(ignored)) {
        if (entry->path().filename().string().rfind(STAGING_PREFIX, 0) == 0) {
            fs::remove(entry->path(), ignored);
        }
    }
}

// Closing the descriptor releases the lock.
start_lock::~start_lock() {
    ::close(fd_);
}

launcher_lock take_launcher_lock(const std::string& directory) {
    const std::string path = (fs::path(directory) / LAUNCHER_LOCK_FILE).string();
    // Without O_CLOEXEC: the launcher this process becomes keeps the descriptor and so the lock.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0644);
    if (fd < 0) {
        throw_errno("cannot open " + path);
    }
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    // Does not wait: EACCES or EAGAIN means another description holds it.
    while (::fcntl(fd, F_OFD_SETLK, &whole) != 0) {
        if (errno == EINTR) {
            continue;
        }
        const int error = errno;
        if (error == EACCES || error == EAGAIN) {
            // The holder's pid is read before the descriptor is closed.
            const pid_t holder = modules::record_lock::written_holder(fd);
            ::close(fd);
            return {-1, holder};
        }
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "cannot lock " + path);
    }
    // The pid is written only once the lock is held.
    if (!modules::record_lock::write_holder(fd)) {
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "cannot write " + path);
    }
    // holder is 0 when this process holds the lock.
    return {fd, 0};
}

}  // namespace starter
