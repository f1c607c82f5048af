/*
 * Runs external programs and collects their output, checks UTF-8, formats Unix times, reads named
 * ELF sections to report a tool's version, branch and build time, and offers copy and process
 * helpers. Every command goes through run_with_pipes. It spawns the program on three close-on-exec
 * pipes, feeds its input while draining stdout and stderr with poll, reaps the child and
 * normalises line ends. finish then turns that result into the output, a logged failure text, or
 * nothing. The version helpers try the ELF section first, then git for a path without "dist/",
 * then the file's modification time. Settings are read through settings::current() on each call.
 */
#include "modules/utils.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "modules/settings.h"
#include "modules/sigpipe_guard.h"

// Passed to posix_spawnp so that every child inherits the caller's environment.
extern char** environ;

namespace fs = std::filesystem;

namespace modules::utils {

const setup_logging::logger_ptr& log() {
    // A function-local static, so the logger is attached once, on the first call, with
    // initialisation that C++ makes thread-safe.
    static const setup_logging::logger_ptr logger = setup_logging::attach_to_default_logger("modules.utils");
    return logger;
}

std::string BRELMOR_MAIL_SERVER() {
    return settings::current().mail_server;
}

namespace {

// Owns one descriptor, where -1 means none. It closes the descriptor when destroyed or reset and
// cannot be copied, so each descriptor is closed once.
class fd_guard {
public:
    explicit fd_guard(int fd = -1) : fd_(fd) {}
    ~fd_guard() { reset(); }
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
    [[nodiscard]] int get() const { return fd_; }
    // Closes the held descriptor before taking the new one. reset() with no argument only closes.
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_;
};

struct pipe_pair {
    fd_guard read_end;
    fd_guard write_end;
};

pipe_pair make_pipe() {
    int fds[2];
    // O_CLOEXEC keeps stray pipe ends out of spawned programs. The child still gets its copies on
    // 0, 1 and 2, because dup2 clears close-on-exec on the new descriptor.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    return {fd_guard(fds[0]), fd_guard(fds[1])};
}

// Universal line ends: "\r\n" and a lone "\r" both become "\n".
std::string normalise_line_ends(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            // Skipping the "\n" after "\r" makes "\r\n" one line break, so "a\r\nb\rc" becomes
            // "a\nb\nc".
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else {
            out += text[i];
        }
    }
    return out;
}

struct finished_command {
    // The exit status, or minus the signal number when a signal ended the child.
    int status = 0;
    std::string output;
    std::string error_output;
};

// Runs in the parent when posix_spawnp fails. It ends the whole process with status 1 instead of
// throwing, and the message says "shell" even for an argument vector.
[[noreturn]] void fail_to_start(int error) {
    std::fprintf(stderr, "failed to run shell: '%s'\n", std::strerror(error));
    std::fflush(stderr);
    std::exit(1);
}

finished_command run_with_pipes(const std::vector<std::string>& argv, const std::string& input) {
    pipe_pair in = make_pipe();
    pipe_pair out = make_pipe();
    pipe_pair err = make_pipe();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read_end.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write_end.get(), STDERR_FILENO);

    // The pointers point into argv's strings, so argv must outlive the spawn. posix_spawnp needs
    // the null terminator.
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    int spawn_error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawn_error != 0) {
        fail_to_start(spawn_error);
    }
    // The parent must close the child's ends. If the parent still held a write end, reading stdout
    // or stderr would never reach end of file.
    in.read_end.reset();
    out.write_end.reset();
    err.write_end.reset();

    // The input goes out while the outputs are read, so that neither side waits for the other.
    // A command may end without reading it; the write then fails with EPIPE, and the SIGPIPE it
    // raises must not end the caller.
    sigpipe_guard no_sigpipe;
    std::size_t input_sent = 0;
    // Empty input closes stdin at once, so the child sees end of file. fds[2] is then built with
    // -1, which poll ignores.
    if (input.empty()) {
        in.write_end.reset();
    } else {
        ::fcntl(in.write_end.get(), F_SETFL, ::fcntl(in.write_end.get(), F_GETFL) | O_NONBLOCK);
    }

    finished_command result;
    std::array<pollfd, 3> fds{pollfd{out.read_end.get(), POLLIN, 0}, pollfd{err.read_end.get(), POLLIN, 0},
                              pollfd{in.write_end.get(), POLLOUT, 0}};
    std::array<std::string*, 2> sinks{&result.output, &result.error_output};
    // Only the two outputs keep the loop going. Once both report end of file, the loop stops even
    // if input is left.
    int open_streams = 2;
    char buffer[65536];
    while (open_streams > 0) {
        // A timeout of -1 waits without limit. EINTR retries; any other poll error stops
        // collecting and keeps what was read.
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (std::size_t i = 0; i < sinks.size(); ++i) {
            // At end of file, revents holds POLLHUP and read returns 0. Setting the fd to -1 then
            // makes poll skip that stream.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open_streams;
            }
        }
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            // The descriptor is non-blocking, so a write sends only what fits in the pipe instead
            // of blocking while the child waits on a full stdout.
            ssize_t n = ::write(fds[2].fd, input.data() + input_sent, input.size() - input_sent);
            if (n > 0) {
                input_sent += static_cast<std::size_t>(n);
            }
            // EAGAIN means the pipe is full, so the rest goes at the next POLLOUT. Closing the
            // write end after the last byte, or after a hard error such as EPIPE, gives the child
            // end of file.
            if (input_sent == input.size() || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                fds[2].fd = -1;
                in.write_end.reset();
            }
        }
    }
    // Closes stdin if input was left when the outputs ended. Otherwise a child still reading stdin
    // would never exit, and waitpid would hang.
    in.write_end.reset();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // For example, exit(3) gives 3, and death by SIGKILL gives -9.
    result.status = WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
    // Normalising after all reads turns a "\r\n" split across two reads into one "\n".
    result.output = normalise_line_ends(result.output);
    result.error_output = normalise_line_ends(result.error_output);
    return result;
}

// Status 0 returns stdout, even when it is empty. With return_error, the failure text comes back
// in the same optional that carries normal output, so its presence alone does not tell success
// from failure.
std::optional<std::string> finish(const std::string& shown_command, const finished_command& done, bool may_fail,
                                  bool return_error) {
    if (done.status == 0) {
        return done.output;
    }
    std::string failure = "`" + shown_command + "` failed, status code " + std::to_string(done.status) + " stdout `" +
                          done.output + "` stderr `" + done.error_output + "`";
    if (may_fail) {
        LOG_DEBUG(log(), failure);
    } else {
        LOG_WARNING(log(), failure);
    }
    if (return_error) {
        return failure;
    }
    return std::nullopt;
}

std::string sudo_input(bool sudo) {
    // sudo -S reads the password from stdin, so the password plus a newline becomes the child's
    // input.
    return sudo ? settings::current().sudo_password + "\n" : std::string();
}

// Strips the C white-space set from both ends. An all-blank text gives "".
std::string trim(const std::string& text) {
    const char* space = " \t\n\r\f\v";
    auto first = text.find_first_not_of(space);
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace

bool is_valid_utf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        int extra = 0;
        // The range the byte after the lead byte must fall into; it rules out the forms above.
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        // Lead bytes C0, C1 and F5 to FF fall to the final branch, since they start only overlong
        // or out-of-range forms.
        if (c < 0x80) {
            extra = 0;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            // E0 80 80 would write U+0000 in three bytes, so E0 needs A0 to BF. ED A0 80 would be
            // the surrogate U+D800, so ED stops at 9F. F0 and F4 narrow the same way, against
            // overlong forms and values above U+10FFFF.
            low = c == 0xE0 ? 0xA0 : 0x80;
            high = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            low = c == 0xF0 ? 0x90 : 0x80;
            high = c == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        for (int k = 1; k <= extra; ++k) {
            // A sequence cut off by the end of the text is invalid.
            if (i + k >= text.size()) {
                return false;
            }
            auto next = static_cast<unsigned char>(text[i + k]);
            // Only the first continuation byte uses the narrowed range; later ones may be anything
            // from 80 to BF.
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) {
                return false;
            }
        }
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
}

namespace {

double modification_time(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        throw std::runtime_error("cannot read the modification time of " + path + ": " + std::strerror(errno));
    }
    // Whole seconds only; the nanoseconds are dropped.
    return static_cast<double>(info.st_mtim.tv_sec);
}

std::optional<std::string> non_empty(std::optional<std::string> text) {
    // An empty section counts as missing, so the get_tool_* helpers fall back to their other
    // sources.
    if (text && text->empty()) {
        return std::nullopt;
    }
    return text;
}

}  // namespace

namespace {

std::string shown_argv(const std::vector<std::string>& command) {
    std::string shown = "[";
    for (std::size_t i = 0; i < command.size(); ++i) {
        // For example, {"ls", "-l"} is shown as "['ls', '-l']".
        shown += (i == 0 ? "'" : ", '") + command[i] + "'";
    }
    return shown + "]";
}

// exec_cmd of an argument vector, without sudo, for a caller that wants the exit status.
int exec_cmd_status(const std::vector<std::string>& argv) {
    auto done = run_with_pipes(argv, "");
    // A failure is logged at WARNING and its text dropped; only the status goes back.
    static_cast<void>(finish(shown_argv(argv), done, false, false));
    return done.status;
}

}  // namespace

std::optional<std::string> exec_cmd(const std::string& commandline, bool sudo, bool may_fail, bool return_error) {
    // The shell parses the whole line, so in "a; b" only a runs under sudo. The logged command
    // shows the prefix, but the password never appears in it.
    std::string command = sudo ? "sudo -S " + commandline : commandline;
    auto done = run_with_pipes({"/bin/sh", "-c", command}, sudo_input(sudo));
    return finish(command, done, may_fail, return_error);
}

std::optional<std::string> exec_cmd(const std::vector<std::string>& argv, bool sudo, bool may_fail, bool return_error) {
    std::vector<std::string> command = argv;
    if (sudo) {
        command.insert(command.begin(), {"sudo", "-S"});
    }
    // Checked after the sudo words are added, so only an empty vector without sudo gets here. That
    // case ends the process with status 1.
    if (command.empty()) {
        fail_to_start(EINVAL);
    }
    auto done = run_with_pipes(command, sudo_input(sudo));
    return finish(shown_argv(command), done, may_fail, return_error);
}

bool ensure_sudo(std::optional<double> timeout) {
    // No file actions are given, so sudo shares the caller's terminal and may ask for a password
    // there. The result is true only on exit status 0.
    const char* argv[] = {"sudo", "echo", "-n", nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "sudo", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout.value_or(0));
    int status = 0;
    for (;;) {
        // Without a timeout, waitpid blocks. With one, WNOHANG returns 0 while sudo runs, and the
        // loop checks every 10 ms. At the deadline it kills and reaps the child, then throws.
        pid_t done = ::waitpid(pid, &status, timeout ? WNOHANG : 0);
        if (done == pid) {
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        if (done < 0 && errno != EINTR) {
            return false;
        }
        if (timeout && std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            throw timeout_error();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string timestamp_to_string(double unix_ts, bool get_filename_std_format, const std::string& format) {
    // Only a value inside time_t's range can be converted; anything else has no time to show.
    if (!std::isfinite(unix_ts) || unix_ts <= static_cast<double>(std::numeric_limits<std::time_t>::min()) ||
        unix_ts >= static_cast<double>(std::numeric_limits<std::time_t>::max())) {
        throw std::invalid_argument("not a time in seconds: " + std::to_string(unix_ts));
    }
    // -1.5 becomes -1. With the default format in a UTC zone, 0 gives "01.01.1970 00:00:00", or
    // "01-01-1970_00:00:00" with the file-name flag.
    auto seconds = static_cast<std::time_t>(unix_ts);  // truncates toward zero
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr) {
        throw std::invalid_argument("not a time in seconds: " + std::to_string(unix_ts));
    }
    // strftime gives 0 both for a result that does not fit and for an empty one, so the buffer
    // grows until the text fits or is plainly empty.
    std::string result;
    // Tries 256, 1024, 4096, 16384 and 65536 bytes. An empty format, or a text that never fits,
    // gives "".
    for (std::size_t capacity = 256; !format.empty() && capacity <= 65536; capacity *= 4) {
        std::string text(capacity, '\0');
        std::size_t length = std::strftime(text.data(), text.size(), format.c_str(), &local);
        if (length > 0) {
            result.assign(text, 0, length);
            break;
        }
    }
    if (get_filename_std_format) {
        for (char& c : result) {
            if (c == '.') {
                c = '-';
            } else if (c == ' ') {
                c = '_';
            }
        }
    }
    return result;
}

std::string timestamp_to_string(const std::string& unix_ts, bool get_filename_std_format, const std::string& format) {
    std::string digits = trim(unix_ts);
    // " 42 " and "+7" pass, while "", "-" and "1.5" throw. A digit string too long for long long
    // makes std::stoll throw std::out_of_range.
    const std::size_t first_digit = (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) ? 1 : 0;
    if (digits.size() == first_digit || digits.find_first_not_of("0123456789", first_digit) != std::string::npos) {
        throw std::invalid_argument("not a whole number of seconds: '" + unix_ts + "'");
    }
    return timestamp_to_string(static_cast<double>(std::stoll(digits)), get_filename_std_format, format);
}

std::optional<std::string> dump_elf_binary_section(const std::string& path, const std::string& section_name) {
    fd_guard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    }
    // A folder opens for reading too, but it cannot be read as a file: that is the caller's failure,
    // not a file that merely is no ELF.
    struct stat about {};
    if (::fstat(fd.get(), &about) != 0) {
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    }
    if (S_ISDIR(about.st_mode)) {
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(EISDIR));
    }
    // libelf needs elf_version called before any other of its calls. A library that refuses gives
    // nothing.
    if (elf_version(EV_CURRENT) == EV_NONE) {
        return std::nullopt;
    }
    // unique_ptr calls elf_end on every return path.
    std::unique_ptr<Elf, decltype(&elf_end)> elf(elf_begin(fd.get(), ELF_C_READ, nullptr), &elf_end);
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF) {
        return std::nullopt;
    }
    // The index of the section that holds section names, which elf_strptr reads below.
    std::size_t names_index = 0;
    if (elf_getshdrstrndx(elf.get(), &names_index) != 0) {
        return std::nullopt;
    }
    for (Elf_Scn* section = elf_nextscn(elf.get(), nullptr); section != nullptr;
         section = elf_nextscn(elf.get(), section)) {
        GElf_Shdr header{};
        if (gelf_getshdr(section, &header) == nullptr) {
            return std::nullopt;
        }
        const char* name = elf_strptr(elf.get(), names_index, header.sh_name);
        if (name == nullptr || section_name != name) {
            continue;
        }
        // A SHT_NOBITS section has no bytes in the file, so its content is the empty string.
        if (header.sh_type == SHT_NOBITS) {
            return std::string();
        }
        Elf_Data* data = elf_rawdata(section, nullptr);
        if (data == nullptr) {
            return std::nullopt;
        }
        std::string content(static_cast<const char*>(data->d_buf), data->d_size);
        // Text that is not UTF-8 throws, while the other failures only give nothing.
        if (!is_valid_utf8(content)) {
            throw std::runtime_error("section " + section_name + " of " + path + " is not UTF-8 text");
        }
        return content;
    }
    return std::nullopt;
}

std::optional<std::string> get_binary_version(const std::string& path) {
    return dump_elf_binary_section(path, ".version");
}
std::optional<std::string> get_binary_branch(const std::string& path) {
    return dump_elf_binary_section(path, ".branch");
}
std::optional<std::string> get_binary_timestamp(const std::string& path) {
    return dump_elf_binary_section(path, ".timestamp");
}

// The first match of "(.*?-)(.*?-)g(.{4})", found by hand in time linear in the length (a
// backtracking matcher takes cubic time and recurses once per character). "." matches anything but
// a line break, so a match lies within one line and starts where its line starts; the first part
// ends at the line's first "-", the second at the next "-" that is followed by "g" and four more
// characters of the line. The result is the two parts and the four characters.
std::string simplify_version(const std::string& version) {
    std::size_t line_start = 0;
    // Uses "<=" so that a text without line breaks, even an empty one, is still scanned. A text
    // with no match comes back unchanged.
    while (line_start <= version.size()) {
        const std::size_t line_end = std::min(version.find_first_of("\n\r", line_start), version.size());
        bool first_dash_seen = false;
        // "at + 6 <= line_end" leaves room for "-", "g" and four characters. In
        // "v1.2-5-gabcdef12", the dash at 6 is the second and is followed by "g", which gives
        // "v1.2-5-" + "abcd".
        for (std::size_t at = line_start; at + 6 <= line_end; ++at) {
            if (version[at] != '-') {
                continue;
            }
            if (first_dash_seen && version[at + 1] == 'g') {
                return version.substr(line_start, at + 1 - line_start) + version.substr(at + 2, 4);
            }
            first_dash_seen = true;
        }
        line_start = line_end + 1;
    }
    return version;
}

std::string own_program_path() {
    // Reads the first NUL-ended field of /proc/self/cmdline, as the program was started, possibly
    // relative. It gives "" when unreadable.
    std::ifstream cmdline("/proc/self/cmdline");
    std::string first;
    std::getline(cmdline, first, '\0');
    return first;
}

std::string get_tool_version(const std::string& tool_path) {
    if (auto version = non_empty(get_binary_version(tool_path))) {
        return simplify_version(*version);
    }
    if (tool_path.find("dist/") == std::string::npos) {
        // git runs in the current working folder, not in tool_path's folder. A failure is logged
        // at WARNING before falling back.
        if (auto described = exec_cmd(std::string("git describe")); described && !trim(*described).empty()) {
            return simplify_version(trim(*described));
        }
    }
    // Throws std::runtime_error when the file cannot be stat'ed.
    return timestamp_to_string(modification_time(tool_path));
}

std::string get_tool_branch(const std::string& tool_path) {
    if (auto branch = non_empty(get_binary_branch(tool_path))) {
        return *branch;
    }
    if (tool_path.find("dist/") == std::string::npos) {
        if (auto branch = exec_cmd(std::string("git symbolic-ref HEAD --short"))) {
            return trim(*branch);
        }
    }
    return {};
}

std::string get_tool_timestamp(const std::string& tool_path) {
    if (auto stamp = non_empty(get_binary_timestamp(tool_path))) {
        // The section must hold whole seconds; anything else throws std::invalid_argument.
        return timestamp_to_string(*stamp);
    }
    return timestamp_to_string(modification_time(tool_path));
}

std::string get_tool_full_version(const std::string& tool_path) {
    std::string version = get_tool_version(tool_path);
    std::string branch = get_tool_branch(tool_path);
    std::string build_time = get_tool_timestamp(tool_path);
    // This gives "1.2-3-abcd (dev@<time>)", or just "1.2 (master)". The time is also left out when
    // version and build time are the same text, as when both fell back to the modification time.
    if (branch == "master" || version == build_time) {
        return version + " (" + branch + ")";
    }
    return version + " (" + branch + "@" + build_time + ")";
}

std::string shell_quote(const std::string& value) {
    // "abc" stays as it is, "it's" becomes 'it'\''s', and "" becomes ''.
    const auto is_safe = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
    };
    if (!value.empty() && std::all_of(value.begin(), value.end(), is_safe)) {
        return value;
    }
    std::string quoted = "'";
    for (char c : value) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

void hide_on_screen_keyboard(bool hide) {
    std::string extension = "disable_on_screen_keyboard@" + settings::current().keyboard_extension_domain;
    // The result is dropped; a failure only shows in the WARNING log.
    static_cast<void>(
        exec_cmd(std::string("gnome-shell-extension-tool ") + (hide ? "-e " : "-d ") + shell_quote(extension)));
}

dd_copy_result dd_copy_status(const std::string& src, const std::string& dest, bool no_cache, const std::string& arg) {
    // Runs as an argument vector, never through a shell, so the file names need no quoting.
    std::vector<std::string> dd{"dd", "if=" + src, "of=" + dest};
#ifdef __linux__
    // Only with no_cache on Linux: 1 MiB blocks, arg's words split on white space, then direct
    // synchronous writes. Otherwise arg is ignored.
    if (no_cache) {
        dd.emplace_back("bs=1M");
        std::istringstream words(arg);
        for (std::string word; words >> word;) {
            dd.push_back(word);
        }
        dd.emplace_back("oflag=direct,sync");
    }
#endif
    dd_copy_result result;
    result.dd_status = exec_cmd_status(dd);
    // Runs even when dd failed. It copies src's permission bits to dest.
    result.chmod_status = exec_cmd_status({"chmod", "--reference=" + src, dest});
    return result;
}

void dd_copy(const std::string& src, const std::string& dest, bool no_cache, const std::string& arg) {
    static_cast<void>(dd_copy_status(src, dest, no_cache, arg));
}

// The check runs before the sleep and the time test, so function is called at least once, and a
// true result wins even after the limit. A limit of 0 gives one call, one sleep, then false.
// system_clock follows changes to the wall clock.
bool wait_for(const std::function<bool()>& function, double timeout_s, double loop_delay) {
    if (!function) {
        throw std::invalid_argument(
            "Argument 'function' must be callable, but its value (empty function object) is not! "
            "(Did you forget to use `lambda: `?)");
    }
    // Compared in seconds as a floating-point number, so that a limit without end (infinity)
    // waits for ever instead of overflowing a clock value.
    auto start = std::chrono::system_clock::now();
    for (;;) {
        if (function()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(loop_delay));
        if (std::chrono::duration<double>(std::chrono::system_clock::now() - start).count() >= timeout_s) {
            return false;
        }
    }
}

bool check_pid_running(pid_t pid) {
    if (pid <= 0) {
        return false;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // A missing stat file, as for a process that does not exist, counts as not running.
    if (!std::getline(stat, line)) {
        return false;
    }
    // The command name may hold blanks and parentheses; the state follows the last ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) {
        return false;
    }
    // A zombie ('Z') has ended but is not yet reaped, so it counts as not running. In "12 (a) b)
    // S", the state 'S' follows the last ')'.
    return line[close + 2] != 'Z';
}

void report_hard_timeout(const std::string& name) {
    LOG_WARNING(log(), "Function " + name + " run into a hard timeout.");
}

void report_timeit(const std::string& name, const std::string& arguments, double seconds) {
    // "{{}}" prints a literal "{}".
    LOG_DEBUG(log(), fmt::format("Function {}({}) {{}} Took {:.4f} seconds", name, arguments, seconds));
}

}  // namespace modules::utils
