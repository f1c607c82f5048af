#include "starter.h"

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "modules/utils.h"

namespace starter {

namespace fs = std::filesystem;

namespace {

std::string value_of(const std::map<std::string, std::string>& environment, const std::string& name) {
    const auto found = environment.find(name);
    return found != environment.end() ? found->second : std::string();
}

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

struct fd_guard {
    int fd;
    ~fd_guard() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

void sync_directory(const fs::path& directory) {
    fd_guard dir{::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd >= 0) {
        ::fsync(dir.fd);
    }
}

}  // namespace

std::string working_directory(const std::string& setting, const std::map<std::string, std::string>& environment) {
    const std::string home = value_of(environment, "HOME");
    if (setting.empty()) {
        const std::string data_home = value_of(environment, "XDG_DATA_HOME");
        // A relative XDG_DATA_HOME is not a valid data folder and is ignored, as desktops do.
        const fs::path base =
            !data_home.empty() && data_home.front() == '/' ? fs::path(data_home) : fs::path(home) / ".local/share";
        return (base / "devtools-updater").string();
    }
    if (setting == "~") {
        return home;
    }
    if (setting.rfind("~/", 0) == 0) {
        return (fs::path(home) / setting.substr(2)).string();
    }
    if (setting.front() == '/') {
        return setting;
    }
    return (fs::path(home) / setting).string();
}

seed_action decide(bool installed_exists, std::optional<std::int64_t> installed, std::optional<std::int64_t> seed) {
    if (!installed_exists) {
        return seed_action::copy;
    }
    if (seed && (!installed || *seed > *installed)) {
        return seed_action::replace;
    }
    return seed_action::keep;
}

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
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto last = text.find_last_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const char* begin = text.data() + first;
    const char* end = text.data() + last + 1;
    const auto [stop, error] = std::from_chars(begin, end, value);
    if (error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

void install_seed(const std::string& seed, const std::string& target) {
    const fs::path staging = fs::path(target).parent_path() / ".autorun-seed";
    {
        fd_guard in{::open(seed.c_str(), O_RDONLY | O_CLOEXEC)};
        if (in.fd < 0) {
            throw_errno("cannot open " + seed);
        }
        fd_guard out{::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755)};
        if (out.fd < 0) {
            throw_errno("cannot create " + staging.string());
        }
        try {
            char buffer[1 << 16];
            for (;;) {
                ssize_t got = ::read(in.fd, buffer, sizeof buffer);
                if (got < 0 && errno == EINTR) {
                    continue;
                }
                if (got < 0) {
                    throw_errno("cannot read " + seed);
                }
                if (got == 0) {
                    break;
                }
                for (ssize_t done = 0; done < got;) {
                    const ssize_t written = ::write(out.fd, buffer + done, static_cast<std::size_t>(got - done));
                    if (written < 0 && errno == EINTR) {
                        continue;
                    }
                    if (written < 0) {
                        throw_errno("cannot write " + staging.string());
                    }
                    done += written;
                }
            }
            if (::fchmod(out.fd, 0755) != 0 || ::fsync(out.fd) != 0) {
                throw_errno("cannot finish " + staging.string());
            }
        } catch (...) {
            ::unlink(staging.c_str());
            throw;
        }
    }
    if (::rename(staging.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(staging.c_str());
        throw std::system_error(error, std::generic_category(), "cannot replace " + target);
    }
    sync_directory(fs::path(target).parent_path());
}

}  // namespace starter
