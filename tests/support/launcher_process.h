#pragma once

// A launcher process for tests: started in a working directory with its standard input on a pseudo
// terminal (so that it logs its verbose console onto standard error), its output read by the test.
// Its temporary and runtime files stay in the working directory.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

inline constexpr auto DEADLINE = std::chrono::seconds(60);

inline std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One launcher process in `work_dir`, started as `start_path`.
class launcher_process {
public:
    // `wrapper`, when given, starts the launcher (a tracer with its options).
    launcher_process(const std::filesystem::path& work_dir, const std::string& start_path,
                     const std::filesystem::path& box_record, const std::vector<std::string>& wrapper = {}) {
        int terminal = -1;
        int pipe_fds[2];
        if (::openpty(&terminal_, &terminal, nullptr, nullptr, nullptr) != 0 || ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("cannot make the child's terminal or pipe");
        }
        output_fd_ = pipe_fds[0];
        // Everything the child needs is made before fork: after it only async-signal-safe calls.
        std::vector<std::string> environment;
        for (char** variable = environ; *variable != nullptr; ++variable) {
            const std::string entry = *variable;
            if (entry.rfind("TMPDIR=", 0) != 0 && entry.rfind("XDG_RUNTIME_DIR=", 0) != 0 &&
                entry.rfind("DEVTOOLS_ANSWER_MODAL_BOXES=", 0) != 0) {
                environment.push_back(entry);
            }
        }
        // The launcher's temporary and runtime files stay in the scratch directory.
        environment.push_back("TMPDIR=" + (work_dir / "tmp").string());
        environment.push_back("XDG_RUNTIME_DIR=" + (work_dir / "runtime").string());
        environment.push_back("DEVTOOLS_ANSWER_MODAL_BOXES=" + box_record.string());
        std::filesystem::create_directories(work_dir / "tmp");
        std::filesystem::create_directories(work_dir / "runtime");
        std::filesystem::permissions(work_dir / "runtime", std::filesystem::perms::owner_all);
        std::vector<char*> envp;
        for (auto& entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        std::vector<std::string> command = wrapper;
        command.push_back(start_path);
        std::vector<char*> argv;
        for (auto& argument : command) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        const std::string directory = work_dir.string();

        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(terminal, STDIN_FILENO);
            ::dup2(pipe_fds[1], STDOUT_FILENO);
            ::dup2(pipe_fds[1], STDERR_FILENO);
            if (::chdir(directory.c_str()) == 0) {
                ::execve(argv[0], argv.data(), envp.data());
            }
            ::_exit(127);
        }
        ::close(terminal);
        ::close(pipe_fds[1]);
    }

    ~launcher_process() {
        if (!exit_status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(output_fd_);
        ::close(terminal_);
    }

    launcher_process(const launcher_process&) = delete;
    launcher_process& operator=(const launcher_process&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] const std::string& output() const { return output_; }

    // Reads the child's output until it holds `needle` (`occurrences` times); false at the deadline
    // or at its end.
    bool wait_for_output(const std::string& needle, std::size_t occurrences = 1) {
        const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
        while (count_of(needle) < occurrences) {
            if (std::chrono::steady_clock::now() > deadline || !read_some(deadline)) {
                return false;
            }
        }
        return true;
    }

    // The exit status once the child has ended by itself, or nothing at the deadline.
    std::optional<int> wait_for_exit() {
        const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
        while (read_some(deadline)) {
        }
        // The output ends when the child and everything it started have closed it.
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
            if (ended == pid_) {
                exit_status_ = status;
                return status;
            }
            pollfd none{};
            ::poll(&none, 0, 20);
        }
        return std::nullopt;
    }

    [[nodiscard]] bool running() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

    // The command line of the running process, argument by argument.
    [[nodiscard]] std::vector<std::string> command_line() const {
        std::vector<std::string> arguments;
        std::istringstream in(read_file("/proc/" + std::to_string(pid_) + "/cmdline"));
        for (std::string argument; std::getline(in, argument, '\0');) {
            arguments.push_back(argument);
        }
        return arguments;
    }

private:
    [[nodiscard]] std::size_t count_of(const std::string& needle) const {
        std::size_t n = 0;
        for (auto at = output_.find(needle); at != std::string::npos; at = output_.find(needle, at + 1)) {
            ++n;
        }
        return n;
    }

    bool read_some(std::chrono::steady_clock::time_point deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{output_fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buffer[4096];
        const ssize_t n = ::read(output_fd_, buffer, sizeof buffer);
        if (n <= 0) {
            return false;
        }
        output_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int terminal_ = -1;
    int output_fd_ = -1;
    std::string output_;
    std::optional<int> exit_status_;
};

}  // namespace test_support
