// Start-up with real launcher processes: the built `autorun` is copied into a scratch working
// directory and started there. Its standard input is a pseudo terminal, so that it logs its
// verbose console onto standard error, which the test reads.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

constexpr auto DEADLINE = std::chrono::seconds(60);

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

// One launcher process in `work_dir`, started as `start_path`.
class launcher_process {
public:
    // `wrapper`, when given, starts the launcher (a tracer with its options).
    launcher_process(const fs::path& work_dir, const std::string& start_path, const fs::path& box_record,
                     const std::vector<std::string>& wrapper = {}) {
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
        fs::create_directories(work_dir / "tmp");
        fs::create_directories(work_dir / "runtime");
        fs::permissions(work_dir / "runtime", fs::perms::owner_all);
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

    // Reads the child's output until it holds `needle`; false at the deadline or at its end.
    bool wait_for_output(const std::string& needle) {
        const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
        while (output_.find(needle) == std::string::npos) {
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

struct start_case {
    const char* name;
    std::optional<std::string> pin_file;  // content of default_branch.txt, when there is one
    std::vector<std::string> launchers;   // where copies of the launcher lie
    std::string start_path;
    std::string serving_start_path;  // argument zero of the process that serves the branch
    std::string branch_name;
    std::string branch_path;
};

void PrintTo(const start_case& c, std::ostream* out) {
    *out << c.name;
}

class Startup : public testing::TestWithParam<start_case> {
protected:
    void SetUp() override {
        work_ = fs::path(DEVTOOLS_TEST_WORK_DIR) / GetParam().name;
        fs::remove_all(work_);
        fs::create_directories(work_);
    }

    void prepare(const start_case& c) {
        if (c.pin_file) {
            std::ofstream(work_ / "default_branch.txt") << *c.pin_file;
        }
        for (const auto& launcher : c.launchers) {
            const fs::path copy = work_ / launcher;
            fs::create_directories(copy.parent_path());
            fs::copy_file(AUTORUN_BINARY, copy, fs::copy_options::overwrite_existing);
            fs::permissions(copy, fs::perms::owner_all);
        }
    }

    fs::path work_;
};

}  // namespace

TEST_P(Startup, ServesTheBranchOfItsPathOrPin) {
    const start_case& c = GetParam();
    prepare(c);
    launcher_process launcher(work_, c.start_path, work_ / "boxes.jsonl");
    const std::string serving = "serving branch " + c.branch_name + " (path " + c.branch_path + ")";
    ASSERT_TRUE(launcher.wait_for_output(serving)) << launcher.output();
    ASSERT_TRUE(launcher.wait_for_output("resources materialised")) << launcher.output();
    EXPECT_TRUE(launcher.running()) << launcher.output();

    // A hand-over replaces the process image: same process, the pinned launcher as its only argument.
    EXPECT_EQ(launcher.command_line(), std::vector<std::string>{c.serving_start_path});
    EXPECT_NE(launcher.output().find("arguments=[\"" + c.serving_start_path + "\"]"), std::string::npos)
        << launcher.output();
    EXPECT_NE(launcher.output().find("executable=\"" + fs::canonical(work_ / c.serving_start_path).string() + "\""),
              std::string::npos)
        << launcher.output();
    const bool hand_over = c.serving_start_path != c.start_path;
    EXPECT_EQ(count(launcher.output(), "version="), hand_over ? 2U : 1U) << launcher.output();
    EXPECT_EQ(count(launcher.output(), "handing over to " + c.serving_start_path), hand_over ? 1U : 0U)
        << launcher.output();
    EXPECT_FALSE(fs::exists(work_ / "boxes.jsonl")) << "no error box";
}

INSTANTIATE_TEST_SUITE_P(
    Branches, Startup,
    testing::Values(start_case{"no_pin_file", std::nullopt, {"autorun"}, "./autorun", "./autorun", "master", "master"},
                    start_case{"pinned_develop",
                               "develop\n",
                               {"autorun", "dist/develop/autorun"},
                               "./autorun",
                               "dist/develop/autorun",
                               "develop",
                               "develop"},
                    start_case{"empty_pin_file",
                               "",
                               {"autorun", "dist/autorun"},
                               "./autorun",
                               "dist/autorun",
                               "dist/",
                               "pull-requests/dist"},
                    // Below dist/ the pin file is never read, even when it names another branch.
                    start_case{"pull_request",
                               "develop\n",
                               {"dist/pull-requests/42/autorun", "dist/develop/autorun"},
                               "dist/pull-requests/42/autorun",
                               "dist/pull-requests/42/autorun",
                               "42/",
                               "pull-requests/42"},
                    start_case{"master_below_dist",
                               std::nullopt,
                               {"dist/master/autorun"},
                               "dist/master/autorun",
                               "dist/master/autorun",
                               "master",
                               "master"}),
    [](const testing::TestParamInfo<start_case>& info) { return info.param.name; });

TEST(StartupError, PinnedBranchWithoutLauncher_ShowsOnlyTheErrorBoxAndExitsWithZero) {
    const fs::path work = fs::path(DEVTOOLS_TEST_WORK_DIR) / "pin_without_launcher";
    fs::remove_all(work);
    fs::create_directories(work);
    std::ofstream(work / "default_branch.txt") << "develop\n";
    fs::copy_file(AUTORUN_BINARY, work / "autorun");

    launcher_process launcher(work, "./autorun", work / "boxes.jsonl");
    const auto status = launcher.wait_for_exit();
    ASSERT_TRUE(status.has_value()) << launcher.output();
    ASSERT_TRUE(WIFEXITED(*status)) << launcher.output();
    EXPECT_EQ(WEXITSTATUS(*status), 0);

    const std::string message =
        "File `default_branch.txt` is present and points to branch `develop`, but file `dist/develop/autorun` was not "
        "found!";
    std::istringstream records(read_file(work / "boxes.jsonl"));
    std::vector<nlohmann::json> boxes;
    for (std::string line; std::getline(records, line);) {
        boxes.push_back(nlohmann::json::parse(line));
    }
    ASSERT_EQ(boxes.size(), 1U) << launcher.output();
    EXPECT_EQ(boxes[0].at("title"), "ERROR");
    EXPECT_EQ(boxes[0].at("text"), message);
    EXPECT_EQ(boxes[0].at("visible_windows"), nlohmann::json::array()) << "the main window is never shown";
    EXPECT_NE(launcher.output().find("ERROR"), std::string::npos);
    EXPECT_NE(launcher.output().find(message), std::string::npos) << launcher.output();
    EXPECT_EQ(launcher.output().find("resources materialised"), std::string::npos) << "no window was built";
    // The on-screen keyboard is switched off at start and on again before the box (the command
    // is missing here, so its failure is logged with the command line).
    const auto keyboard_off = launcher.output().find("gnome-shell-extension-tool -e");
    const auto keyboard_on = launcher.output().find("gnome-shell-extension-tool -d");
    ASSERT_NE(keyboard_off, std::string::npos) << launcher.output();
    ASSERT_NE(keyboard_on, std::string::npos) << launcher.output();
    EXPECT_LT(keyboard_off, keyboard_on);
    EXPECT_LT(keyboard_on, launcher.output().find(message));
}

namespace {

fs::path fresh_work_dir(const std::string& name) {
    const fs::path work = fs::path(DEVTOOLS_TEST_WORK_DIR) / name;
    fs::remove_all(work);
    fs::create_directories(work);
    return work;
}

std::vector<fs::path> entries_of(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        entries.push_back(entry.path());
    }
    return entries;
}

}  // namespace

// SIGTERM (a desktop logout) and SIGHUP end the launcher as a quit does: it leaves through the end of
// main with status 0. Its resource copy is one private folder per user and content in the runtime
// folder, which the next run reuses, so no run leaves a copy of its own behind.
TEST(StartupSignals, TerminationSignalsQuitCleanly_AndTheResourceCopyIsReused) {
    const fs::path work = fresh_work_dir("termination_signals");
    fs::copy_file(AUTORUN_BINARY, work / "autorun");
    const struct {
        int number;
        const char* name;
    } cases[] = {{SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        launcher_process launcher(work, "./autorun", work / "boxes.jsonl");
        ASSERT_TRUE(launcher.wait_for_output("resources materialised in " + (work / "runtime").string()))
            << launcher.output();
        ASSERT_EQ(::kill(launcher.pid(), c.number), 0);
        const auto status = launcher.wait_for_exit();
        ASSERT_TRUE(status.has_value()) << launcher.output();
        ASSERT_TRUE(WIFEXITED(*status)) << "ended by the signal itself\n" << launcher.output();
        EXPECT_EQ(WEXITSTATUS(*status), 0);
        EXPECT_NE(launcher.output().find(std::string("Received ") + c.name + ", quitting"), std::string::npos)
            << launcher.output();
    }
    const auto copies = entries_of(work / "runtime" / "autorun-resources");
    ASSERT_EQ(copies.size(), 1U);
    EXPECT_TRUE(fs::is_regular_file(copies[0] / "resources/gui_icons/ok.png"));
    EXPECT_EQ(fs::status(copies[0]).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(work / "runtime" / "autorun-resources").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(entries_of(work / "tmp").empty());
}

// Every program of the family installs the crash-reporter hook before anything else, which reads
// the kernel's core pattern; the trace of its file accesses shows that read ahead of the log file.
TEST(StartupCrashReporter, LauncherAndSampleToolReadTheCorePatternFirst) {
    const std::string strace = STRACE_PATH;
    if (strace.empty() || std::system((strace + " -o /dev/null /bin/true > /dev/null 2>&1").c_str()) != 0) {
        GTEST_SKIP() << "strace is missing or may not trace here (scripts/setup installs it)";
    }
    const fs::path work = fresh_work_dir("crash_reporter");
    const std::string core_pattern = "\"/proc/sys/kernel/core_pattern\"";

    const fs::path tool_trace = work / "sample_quick.trace";
    ASSERT_EQ(std::system((strace + " -f -e trace=open,openat -o '" + tool_trace.string() + "' " + SAMPLE_QUICK_PATH +
                           " > /dev/null")
                              .c_str()),
              0);
    EXPECT_NE(read_file(tool_trace).find(core_pattern), std::string::npos) << read_file(tool_trace);

    // The launcher that stops with an error box at start ends by itself.
    std::ofstream(work / "default_branch.txt") << "develop\n";
    fs::copy_file(AUTORUN_BINARY, work / "autorun");
    const fs::path launcher_trace = work / "autorun.trace";
    launcher_process launcher(work, "./autorun", work / "boxes.jsonl",
                              {strace, "-f", "-e", "trace=open,openat", "-o", launcher_trace.string()});
    ASSERT_TRUE(launcher.wait_for_exit().has_value()) << launcher.output();
    const std::string trace = read_file(launcher_trace);
    const auto pattern_read = trace.find(core_pattern);
    ASSERT_NE(pattern_read, std::string::npos) << trace;
    EXPECT_LT(pattern_read, trace.find("/tmp/autorun/log/")) << trace;
}

// The installed launcher carries no hook by which the environment answers its error boxes; only the
// launcher built for these tests has one.
TEST(InstalledLauncher, CarriesNoTestHookForModalBoxes) {
    const std::string hook = "DEVTOOLS_ANSWER_MODAL_BOXES";
    const std::string installed = read_file(INSTALLED_AUTORUN_BINARY);
    ASSERT_FALSE(installed.empty());
    EXPECT_EQ(installed.find(hook), std::string::npos);
    EXPECT_NE(read_file(AUTORUN_BINARY).find(hook), std::string::npos) << "the check would not see the hook";
}
