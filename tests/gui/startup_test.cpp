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

#include "support/launcher_process.h"

namespace fs = std::filesystem;

namespace {

using test_support::launcher_process;
using test_support::read_file;

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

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
