#include "modules/setup_logging.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <typeinfo>

#include <cxxabi.h>
#include <fcntl.h>
#include <spawn.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "modules/bcolors.h"
#include "modules/folders.h"

extern char** environ;

namespace fs = std::filesystem;

namespace modules::setup_logging {

// The default logger's own class; it adds nothing to the framework's logger.
class DevToolsLogger final : public spdlog::logger {
public:
    using spdlog::logger::logger;
};

namespace {

// Guards the logger registry, the level-name table and set-up, as one re-entrant lock.
std::recursive_mutex& config_lock() {
    static std::recursive_mutex lock;
    return lock;
}

std::map<std::string, logger_ptr>& registry() {
    static std::map<std::string, logger_ptr> loggers;
    return loggers;
}

std::string& log_path_value() {
    static std::string path;
    return path;
}

std::string& exit_copy_target() {
    static std::string target;
    return target;
}

// ---- records and filters -------------------------------------------------------------------

struct record {
    spdlog::level::level_enum level;
    std::string logger_name;
    std::string_view message;
    int line = 0;
    spdlog::log_clock::time_point time;
    std::string name_last;
    std::string name_last_file;
};

std::string last_component(const std::string& logger_name) {
    auto dot = logger_name.rfind('.');
    return dot == std::string::npos ? logger_name : logger_name.substr(dot + 1);
}

std::string without_default_prefix(std::string name) {
    const std::string prefix = std::string(DEFAULT_LOGGER_NAME) + ".";
    for (auto at = name.find(prefix); at != std::string::npos; at = name.find(prefix, at)) {
        name.erase(at, prefix.size());
    }
    return name;
}

bool _is_list_of_strings_in_string(const std::vector<std::string>& list_of_strings, const std::string& string) {
    for (const auto& entry : list_of_strings) {
        if (string.find(entry) != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool is_an_error(const record& r) {
    return level_name(r.level).find("ERROR") != std::string::npos;
}

bool is_from_main_tool(const record& r) {
    std::lock_guard guard(config_lock());
    return _is_list_of_strings_in_string(MAIN_TOOL_NAME_LIST(), last_component(r.logger_name));
}

struct log_filter {
    virtual ~log_filter() = default;
    virtual bool filter(record& r) const = 0;
};

struct LastPartFilter final : log_filter {
    bool filter(record& r) const override {
        r.name_last = last_component(r.logger_name);
        r.name_last_file = without_default_prefix(r.logger_name);
        return true;
    }
};

struct ConsoleFilter final : log_filter {
    bool filter(record& r) const override {
        r.name_last_file = without_default_prefix(r.logger_name);
        return is_an_error(r) || is_from_main_tool(r);
    }
};

std::string format_time(spdlog::log_clock::time_point time) {
    auto seconds = spdlog::log_clock::to_time_t(time);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    char with_millis[40];
    std::snprintf(with_millis, sizeof with_millis, "%s,%03d", text, static_cast<int>(millis));
    return with_millis;
}

record make_record(const spdlog::details::log_msg& msg) {
    record r{msg.level,
             std::string(msg.logger_name.data(), msg.logger_name.size()),
             std::string_view(msg.payload.data(), msg.payload.size()),
             msg.source.line,
             msg.time,
             {},
             {}};
    return r;
}

// ---- handlers ------------------------------------------------------------------------------

class console_handler final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit console_handler(std::FILE* out) : out_(out) {}

    void configure(spdlog::level::level_enum level, bool verbose_layout,
                   std::vector<std::unique_ptr<log_filter>> filters) {
        std::lock_guard guard(mutex_);
        threshold_ = level;
        verbose_layout_ = verbose_layout;
        filters_ = std::move(filters);
    }
    void set_threshold(spdlog::level::level_enum level) {
        std::lock_guard guard(mutex_);
        threshold_ = level;
    }
    void attach() { attached_ = true; }
    [[nodiscard]] bool attached() const { return attached_; }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (!attached_ || msg.level < threshold_) {
            return;
        }
        record r = make_record(msg);
        for (const auto& f : filters_) {
            if (!f->filter(r)) {
                return;
            }
        }
        std::string line;
        if (verbose_layout_) {
            line = r.name_last + ":" + std::to_string(r.line) + " - " + level_name(r.level) + " - ";
        } else {
            line = level_name(r.level) + " - ";
        }
        line.append(r.message);
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), out_);
        std::fflush(out_);
    }
    void flush_() override { std::fflush(out_); }

private:
    std::FILE* out_;
    std::atomic<bool> attached_{false};
    spdlog::level::level_enum threshold_ = spdlog::level::trace;
    bool verbose_layout_ = false;
    std::vector<std::unique_ptr<log_filter>> filters_;
};

// The log folder may be shared by every account of the device, so a name in it may hold anything
// another account put there: a file it can read, a link to a file of this account's own, a hard
// link to one. A new log is only ever created (O_EXCL, which follows no link), mode 0600; an
// existing name is appended to only when it is this account's own plain file with one link (a run
// of the same tool started in the same second). Returns -1 with errno EEXIST when the name is
// another's; other errors as open(2) gives them.
int open_own_log(const std::string& path) {
    constexpr int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
    if (const int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0600); fd >= 0 || errno != EEXIST) {
        return fd;
    }
    struct stat named {};
    auto own_plain_file = [](const struct stat& info) {
        return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && info.st_nlink == 1;
    };
    if (::lstat(path.c_str(), &named) != 0 || !own_plain_file(named)) {
        errno = EEXIST;
        return -1;
    }
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK);
    struct stat opened {};
    if (fd < 0 || ::fstat(fd, &opened) != 0 || !own_plain_file(opened) || opened.st_ino != named.st_ino ||
        opened.st_dev != named.st_dev) {
        if (fd >= 0) {
            ::close(fd);
        }
        errno = EEXIST;
        return -1;
    }
    ::fcntl(fd, F_SETFL, O_APPEND);
    if ((opened.st_mode & 077) != 0) {
        ::fchmod(fd, 0600);
    }
    return fd;
}

struct opened_log {
    int fd;
    std::string path;
};

// The run's log under `<stem>.log`; when another account holds that name, under
// `<stem>_<uid>.log`; when that is taken too (names of the coming seconds can be made in advance),
// under a name nobody can foresee. Throws when no file can be made at all.
opened_log open_log_file(const std::string& stem) {
    const std::string uid = std::to_string(::geteuid());
    for (const std::string& path : {stem + ".log", stem + "_" + uid + ".log"}) {
        if (const int fd = open_own_log(path); fd >= 0) {
            return {fd, path};
        } else if (errno != EEXIST) {
            throw std::runtime_error("cannot open log file " + path + ": " + std::strerror(errno));
        }
    }
    std::string pattern = stem + "_" + uid + "_XXXXXX.log";
    const int fd = ::mkostemps(pattern.data(), 4, O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("cannot open log file " + pattern + ": " + std::strerror(errno));
    }
    return {fd, pattern};
}

void set_log_path(const std::string& path);

// Size-rotated file: <path>.1 is the newest backup, <path>.<backups> the oldest.
class rotating_file_handler final : public spdlog::sinks::base_sink<std::mutex> {
public:
    rotating_file_handler(const opened_log& log, std::string stem, std::uintmax_t max_bytes, int backups)
        : path_(log.path), stem_(std::move(stem)), max_bytes_(max_bytes), backups_(backups) {
        adopt(log.fd);
        if (file_ == nullptr) {
            throw std::runtime_error("cannot open log file " + path_ + ": " + std::strerror(errno));
        }
    }
    ~rotating_file_handler() override {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }
    rotating_file_handler(const rotating_file_handler&) = delete;
    rotating_file_handler& operator=(const rotating_file_handler&) = delete;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        record r = make_record(msg);
        filter_.filter(r);
        std::string line = format_time(r.time) + " - " + r.name_last_file + " -[" + level_name(r.level) + "]: ";
        line.append(r.message);
        line += '\n';
        // The size on disk, not a count of our own writes: another run of the tool started in
        // the same second appends to the same file.
        if (file_ != nullptr && current_size() + line.size() >= max_bytes_) {
            rotate();
        }
        if (file_ == nullptr) {
            reopen();
        }
        if (file_ == nullptr || std::fwrite(line.data(), 1, line.size(), file_) != line.size() ||
            std::fflush(file_) != 0) {
            std::fprintf(stderr, "log record could not be written to %s: %s\n", path_.c_str(), std::strerror(errno));
            if (file_ != nullptr) {
                std::clearerr(file_);
            }
            return;
        }
    }
    void flush_() override {
        if (file_ != nullptr) {
            std::fflush(file_);
        }
    }

private:
    // Close-on-exec (open_own_log): tools started by the launcher must not inherit its log file.
    void adopt(int fd) {
        file_ = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
        if (fd >= 0 && file_ == nullptr) {
            const int error = errno;
            ::close(fd);
            errno = error;
        }
    }
    // After a rotation the name is free for a moment, and another account may take it: the run
    // then goes on under a name of its own.
    void reopen() {
        int fd = open_own_log(path_);
        if (fd < 0 && errno == EEXIST) {
            try {
                auto log = open_log_file(stem_);
                fd = log.fd;
                path_ = log.path;
                set_log_path(path_);
            } catch (const std::exception&) {
                fd = -1;
            }
        }
        adopt(fd);
    }
    [[nodiscard]] std::uintmax_t current_size() const {
        struct stat info {};
        return ::fstat(::fileno(file_), &info) == 0 ? static_cast<std::uintmax_t>(info.st_size) : 0;
    }
    // Renames never follow links, and in a sticky folder another account's names can be neither
    // removed nor replaced: a backup name held by another account only makes that step fail.
    void rotate() {
        std::fclose(file_);
        file_ = nullptr;
        std::error_code ec;
        for (int i = backups_ - 1; i >= 1; --i) {
            auto from = path_ + "." + std::to_string(i);
            if (fs::exists(fs::symlink_status(from, ec))) {
                auto to = path_ + "." + std::to_string(i + 1);
                fs::remove(to, ec);
                fs::rename(from, to, ec);
            }
        }
        auto first = path_ + ".1";
        fs::remove(first, ec);
        fs::rename(path_, first, ec);
        reopen();
    }

    std::string path_;
    std::string stem_;
    std::uintmax_t max_bytes_;
    int backups_;
    std::FILE* file_ = nullptr;
    LastPartFilter filter_;
};

std::shared_ptr<console_handler>& console() {
    static std::shared_ptr<console_handler> handler;
    return handler;
}

std::vector<spdlog::sink_ptr>& default_sinks() {
    static std::vector<spdlog::sink_ptr> sinks;
    return sinks;
}

std::string node_name() {
    utsname names{};
    return uname(&names) == 0 ? std::string(names.nodename) : std::string("unknown");
}

// /tmp/<tool>/ and /tmp/<tool>/log/ serve every account of the device, so they are made as /tmp
// is: world-writable with the sticky bit, each file removable only by its owner. A folder of this
// account's own in another mode (made by an older build) is given that mode. Returns why the
// folder cannot be trusted, or nothing: a link may lead anywhere, the owner of a folder can empty
// and refill it, and in a folder others may write to without the sticky bit they can replace this
// account's files.
std::optional<std::string> unsafe_shared_folder(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 01777) != 0 && errno != EEXIST) {
        return std::string("it cannot be made: ") + std::strerror(errno);
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        return std::string("it cannot be read: ") + std::strerror(errno);
    }
    if (S_ISLNK(info.st_mode)) {
        return std::string("it is a symbolic link");
    }
    if (!S_ISDIR(info.st_mode)) {
        return std::string("it is not a folder");
    }
    if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
        return "it belongs to another account (uid " + std::to_string(info.st_uid) + ")";
    }
    if (info.st_uid == ::geteuid() && (info.st_mode & 07777) != 01777) {
        // The umask took bits from mkdir's mode, or an older build made it for one account.
        if (::chmod(folder.c_str(), 01777) == 0) {
            info.st_mode = (info.st_mode & ~07777) | 01777;
        }
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
        return std::string("others may write to it and it has no sticky bit");
    }
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        return std::string("this account may not write to it");
    }
    return std::nullopt;
}

// A log folder no other account can reach: $XDG_RUNTIME_DIR/<tool>/log/ when the session gives a
// runtime folder of this account's own, else a 0700 folder of its own in /tmp.
std::string private_log_dir(const std::string& tool_name) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat info {};
    if (runtime != nullptr && runtime[0] == '/' && ::lstat(runtime, &info) == 0 && S_ISDIR(info.st_mode) &&
        info.st_uid == ::geteuid() && (info.st_mode & 077) == 0) {
        const fs::path tool = fs::path(runtime) / tool_name;
        if (folders::private_folder(tool) && folders::private_folder(tool / "log")) {
            return (tool / "log").string() + "/";
        }
    }
    const auto own = folders::private_folder_in("/tmp", tool_name + "-" + std::to_string(::geteuid()));
    if (own && folders::private_folder(own->path + "/log")) {
        return own->path + "/log/";
    }
    throw std::runtime_error("cannot create a private log directory for " + tool_name + " in /tmp");
}

// The shared /tmp/<tool>/log/ when every step of it can be trusted; otherwise a private folder,
// said once on standard error, since nobody would look for the log there.
std::string choose_log_dir(const std::string& tool_name) {
    const fs::path shared = fs::path("/tmp") / tool_name;
    fs::path refused = shared;
    auto unsafe = unsafe_shared_folder(shared);
    if (!unsafe) {
        refused = shared / "log";
        unsafe = unsafe_shared_folder(refused);
    }
    if (!unsafe) {
        return (shared / "log").string() + "/";
    }
    std::string own = private_log_dir(tool_name);
    std::fprintf(stderr, "%s: not logging into %s/: %s; logging into %s instead\n", tool_name.c_str(), refused.c_str(),
                 unsafe->c_str(), own.c_str());
    return own;
}

std::string start_time_suffix() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "_%Y%m%d_%H%M%S", &local);
    return text;
}

// Runs at most once: at a normal exit, or from the terminate hook, whose abort skips the exit actions.
void run_exit_copy() {
    static std::atomic<bool> done{false};
    if (exit_copy_target().empty() || done.exchange(true)) {
        return;
    }
    copy_log_on_exit(exit_copy_target());
}

std::terminate_handler& previous_terminate() {
    static std::terminate_handler handler = nullptr;
    return handler;
}

void on_terminate() {
    if (auto failure = std::current_exception()) {
        try {
            _exception_catch(CUSTOM_LOGGER(), failure);
        } catch (...) {
            // The process is ending anyway; a logging failure must not hide the original one.
        }
    }
    // The run that failed is the one whose log matters most on the stick.
    try {
        run_exit_copy();
    } catch (...) {
    }
    if (previous_terminate() != nullptr) {
        previous_terminate()();
    }
    std::abort();
}

std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                         &std::free);
    return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

void describe(std::exception_ptr failure, std::string& out, int depth) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        out += std::string(depth == 0 ? "  " : "  caused by ") + demangle(typeid(e).name()) + ": " + e.what();
        try {
            std::rethrow_if_nested(e);
        } catch (...) {
            out += '\n';
            describe(std::current_exception(), out, depth + 1);
        }
    } catch (...) {
        auto* type = abi::__cxa_current_exception_type();
        out += std::string(depth == 0 ? "  " : "  caused by ") + (type ? demangle(type->name()) : "unknown failure");
    }
}

}  // namespace

std::vector<std::string>& MAIN_TOOL_NAME_LIST() {
    static std::vector<std::string> list{MAIN_MODULE_NAME, "_support", "common", "utils"};
    return list;
}

std::string LOG_PATH() {
    std::lock_guard guard(config_lock());
    return log_path_value();
}

namespace {
void set_log_path(const std::string& path) {
    std::lock_guard guard(config_lock());
    log_path_value() = path;
}
}  // namespace

std::string level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::err:
            return std::string(bcolors::FAIL) + "ERROR" + bcolors::ENDC;
        case spdlog::level::warn:
            return std::string(bcolors::WARNING) + "WARNING" + bcolors::ENDC;
        case spdlog::level::info:
            return std::string(bcolors::OK) + "INFO" + bcolors::ENDC;
        case spdlog::level::debug:
            return std::string(bcolors::OKGREEN) + "DEBUG" + bcolors::ENDC;
        case spdlog::level::critical:
            return "CRITICAL";
        default:
            return "TRACE";
    }
}

bool running_from_terminal() {
    pid_t pid = 0;
    const char* argv[] = {"tty", "-s", nullptr};
    if (posix_spawnp(&pid, "tty", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

logger_ptr get_default_logger(const std::string& name, const setup_options& options) {
    std::string log_dir;
    std::string tool_name;
    std::optional<std::string> copy_target;
    if (options.log_dir) {
        log_dir = *options.log_dir;
    } else {
        std::string program = options.program_path.value_or(std::string());
        if (program.empty()) {
            std::ifstream cmdline("/proc/self/cmdline");
            std::getline(cmdline, program, '\0');
        }
        std::error_code ec;
        fs::path resolved = fs::weakly_canonical(fs::absolute(program), ec);
        if (ec) {
            resolved = fs::absolute(program);
        }
        tool_name = resolved.stem().string();
        log_dir = choose_log_dir(tool_name);
        std::lock_guard guard(config_lock());
        MAIN_TOOL_NAME_LIST().push_back(tool_name);

        // Only programs at least three levels below the media root carry a user and a stick.
        fs::path media = fs::path(options.media_root).lexically_normal();
        fs::path below = resolved.lexically_relative(media);
        if (!below.empty() && *below.begin() != ".." && std::distance(below.begin(), below.end()) >= 3) {
            auto part = below.begin();
            std::string user = (part++)->string();
            std::string stick = part->string();
            copy_target = (media / user / stick / "log" / tool_name).string() + "/";
        }
    }

    std::error_code ec;
    fs::create_directories(log_dir, ec);
    if (ec && !fs::is_directory(log_dir)) {
        throw std::runtime_error("cannot create the log directory " + log_dir + ": " + ec.message());
    }

    std::lock_guard guard(config_lock());
    const std::string stem = log_dir + options.host_name.value_or(node_name()) + start_time_suffix();
    const opened_log opened = open_log_file(stem);
    log_path_value() = opened.path;

    auto console_sink = std::make_shared<console_handler>(options.console);
    bool terminal = options.from_terminal ? *options.from_terminal : running_from_terminal();
    std::vector<spdlog::sink_ptr> sinks;
    if (terminal) {
        std::vector<std::unique_ptr<log_filter>> filters;
        filters.push_back(std::make_unique<ConsoleFilter>());
        console_sink->configure(spdlog::level::info, false, std::move(filters));
        console_sink->attach();
        sinks.push_back(console_sink);
    }
    console() = console_sink;

    if (options.install_hooks) {
        // A second set-up must not make the hook its own predecessor: it would call itself
        // without end.
        if (auto previous = std::set_terminate(&on_terminate); previous != &on_terminate) {
            previous_terminate() = previous;
        }
    }

    sinks.push_back(
        std::make_shared<rotating_file_handler>(opened, stem, options.max_file_size_b, MAX_AMOUNT_BACKUP_LOG_FILES));
    default_sinks() = sinks;

    auto logger = std::make_shared<DevToolsLogger>(name, sinks.begin(), sinks.end());
    logger->set_level(spdlog::level::debug);
    logger->flush_on(spdlog::level::trace);
    registry()[name] = logger;
    // Loggers made before a second set-up (tests) keep writing to the new handlers.
    for (auto& [logger_name, child] : registry()) {
        if (child != logger) {
            child->sinks() = sinks;
        }
    }

    if (copy_target) {
        exit_copy_target() = *copy_target;
        static bool registered = false;
        if (!registered) {
            registered = std::atexit(&run_exit_copy) == 0;
        }
    }
    return logger;
}

logger_ptr CUSTOM_LOGGER() {
    std::lock_guard guard(config_lock());
    if (auto it = registry().find(DEFAULT_LOGGER_NAME); it != registry().end()) {
        return it->second;
    }
    try {
        return get_default_logger(DEFAULT_LOGGER_NAME);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "logging set-up failed: %s\n", e.what());
        std::exit(1);
    }
}

logger_ptr attach_to_default_logger(const std::string& module_name) {
    std::lock_guard guard(config_lock());
    static_cast<void>(CUSTOM_LOGGER());
    std::string name = std::string(DEFAULT_LOGGER_NAME) + "." + module_name;
    if (auto it = registry().find(name); it != registry().end()) {
        return it->second;
    }
    auto child = std::make_shared<spdlog::logger>(name, default_sinks().begin(), default_sinks().end());
    child->set_level(spdlog::level::debug);
    child->flush_on(spdlog::level::trace);
    registry()[name] = child;
    return child;
}

void set_default_logger_verbosity(bool verbose) {
    // The handler is changed after the configuration lock is released: a record on its way
    // through the handler holds the handler's lock and may wait for the configuration lock.
    std::shared_ptr<console_handler> handler;
    {
        std::lock_guard guard(config_lock());
        static_cast<void>(CUSTOM_LOGGER());
        handler = console();
    }
    if (!handler) {
        return;
    }
    if (verbose) {
        std::vector<std::unique_ptr<log_filter>> filters;
        filters.push_back(std::make_unique<LastPartFilter>());
        handler->configure(spdlog::level::debug, true, std::move(filters));
    } else {
        handler->set_threshold(spdlog::level::info);
    }
}

void copy_log_on_exit(const std::string& final_log_dir) {
    std::string source = LOG_PATH();
    std::printf("copy log file: %s to: %s\n", source.c_str(), final_log_dir.c_str());
    std::fflush(stdout);
    std::error_code ec;
    fs::create_directories(final_log_dir, ec);
    if (!ec) {
        fs::copy_file(source, fs::path(final_log_dir) / fs::path(source).filename(),
                      fs::copy_options::overwrite_existing, ec);
    }
    if (ec) {
        std::fprintf(stderr, "copying the log file to %s failed: %s\n", final_log_dir.c_str(), ec.message().c_str());
    }
}

std::string failure_trace(std::exception_ptr failure) {
    if (!failure) {
        return "  no failure";
    }
    std::string out = "Traceback:\n";
    describe(failure, out, 0);
    return out;
}

void _exception_catch(const logger_ptr& logger, std::exception_ptr failure) {
    emit_record(logger, spdlog::source_loc{__FILE__, __LINE__, "_exception_catch"}, spdlog::level::err,
                "Uncaught exception\n" + failure_trace(failure));
}

void gui_exception_hook(std::exception_ptr failure) {
    _exception_catch(CUSTOM_LOGGER(), failure);
}

void emit_record(const logger_ptr& logger, spdlog::source_loc where, spdlog::level::level_enum level,
                 std::string_view message) {
    logger->log(where, level, spdlog::string_view_t(message.data(), message.size()));
}

}  // namespace modules::setup_logging
