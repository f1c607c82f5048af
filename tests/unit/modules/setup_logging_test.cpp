#include "modules/setup_logging.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/log_file_capture.h"

namespace fs = std::filesystem;
using modules::setup_logging::attach_to_default_logger;
using test_support::log_file_capture;
using test_support::read_stream;

namespace {

struct temp_stream {
    std::FILE* file = std::tmpfile();
    ~temp_stream() { std::fclose(file); }
};

struct process_result {
    int status;
    std::string output;
};

process_result run(const std::string& command) {
    std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        output.append(buffer, n);
    }
    int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::string log_path_from(const std::string& probe_output, const std::string& label = "log path") {
    std::smatch match;
    EXPECT_TRUE(std::regex_search(probe_output, match, std::regex("(^|\n)" + label + ": (.*)\n")));
    return match[2].str();
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

}  // namespace

TEST(SetupLogging, LogFileNameCarriesHostAndStartTime) {
    log_file_capture capture("name");
    std::string name = fs::path(modules::setup_logging::LOG_PATH()).filename().string();
    EXPECT_TRUE(std::regex_match(
        name, std::regex(R"(box1_20[0-9]{2}(0[1-9]|1[0-2])[0-3][0-9]_[0-2][0-9][0-5][0-9][0-6][0-9]\.log)")))
        << name;
    EXPECT_EQ(fs::path(modules::setup_logging::LOG_PATH()).parent_path(), capture.dir());
}

TEST(SetupLogging, FileRecordLayoutIsExact) {
    log_file_capture capture("layout");
    LOG_WARNING(attach_to_default_logger("modules.utils"), "disk almost full");
    LOG_DEBUG(capture.logger(), "own record");
    std::string text = capture.file_text();
    EXPECT_TRUE(std::regex_search(
        text,
        std::regex("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2},[0-9]{3} - modules.utils -\\[\x1b\\[38;5;"
                   "202mWARNING\x1b\\[0m\\]: disk almost full\n")))
        << text;
    EXPECT_NE(text.find(" - devtools_logger -[\x1b[38;5;100mDEBUG\x1b[0m]: own record\n"), std::string::npos) << text;
}

TEST(SetupLogging, NormalConsoleShowsErrorsAndMainToolModulesOnly) {
    temp_stream console;
    log_file_capture capture("console_normal", true, console.file);
    auto crypt = attach_to_default_logger("modules.crypt");
    auto net = attach_to_default_logger("modules.net_utils");
    LOG_WARNING(crypt, "crypt warning");
    LOG_ERROR(crypt, "crypt error");
    LOG_CRITICAL(crypt, "crypt critical");
    LOG_WARNING(net, "net warning");
    LOG_DEBUG(net, "net debug");
    LOG_INFO(capture.logger(), "default info");
    EXPECT_EQ(read_stream(console.file),
              "\x1b[91mERROR\x1b[0m - crypt error\n"
              "\x1b[38;5;202mWARNING\x1b[0m - net warning\n");
}

TEST(SetupLogging, VerboseConsoleShowsEverythingWithLineNumbers_AndSwitchingBackKeepsTheLayout) {
    temp_stream console;
    log_file_capture capture("console_verbose", true, console.file);
    auto crypt = attach_to_default_logger("modules.crypt");
    modules::setup_logging::set_default_logger_verbosity(true);
    int line = __LINE__ + 1;
    LOG_DEBUG(crypt, "crypt debug");
    modules::setup_logging::set_default_logger_verbosity(false);
    LOG_DEBUG(crypt, "hidden again");
    LOG_INFO(crypt, "crypt info");
    EXPECT_EQ(read_stream(console.file), "crypt:" + std::to_string(line) +
                                             " - \x1b[38;5;100mDEBUG\x1b[0m - crypt debug\n"
                                             "crypt:" +
                                             std::to_string(line + 3) + " - \x1b[38;5;34mINFO\x1b[0m - crypt info\n");
}

TEST(SetupLogging, WithoutTerminalNothingReachesTheConsole_ButTheFileGetsEverything) {
    temp_stream console;
    log_file_capture capture("no_terminal", false, console.file);
    modules::setup_logging::set_default_logger_verbosity(true);
    LOG_DEBUG(capture.logger(), "quiet debug");
    LOG_ERROR(capture.logger(), "quiet error");
    EXPECT_EQ(read_stream(console.file), "");
    EXPECT_NE(capture.file_text().find("quiet debug"), std::string::npos);
    EXPECT_NE(capture.file_text().find("quiet error"), std::string::npos);
}

TEST(SetupLogging, RecordReachingTheLimitRotatesFirst_KeepingFiveBackups) {
    log_file_capture capture("rotation", false, stderr, 400);
    std::string path = modules::setup_logging::LOG_PATH();
    for (int i = 0; i < 40; ++i) {
        LOG_INFO(capture.logger(), "record number " + std::to_string(i) + std::string(60, '.'));
    }
    for (int i = 1; i <= 5; ++i) {
        EXPECT_TRUE(fs::exists(path + "." + std::to_string(i))) << i;
        EXPECT_LT(fs::file_size(path + "." + std::to_string(i)), 400u);
    }
    EXPECT_FALSE(fs::exists(path + ".6"));
    // The record that would have crossed the limit opened the new file; the one before it
    // closed the newest backup.
    std::string current = capture.file_text();
    std::smatch first;
    ASSERT_TRUE(std::regex_search(current, first, std::regex("record number ([0-9]+)")));
    int first_in_current = std::stoi(first[1].str());
    std::ifstream backup_stream(path + ".1");
    std::string backup((std::istreambuf_iterator<char>(backup_stream)), {});
    EXPECT_NE(backup.find("record number " + std::to_string(first_in_current - 1) + "."), std::string::npos);
    EXPECT_NE(current.find("record number 39"), std::string::npos);
    EXPECT_LT(fs::file_size(path), 400u);
}

TEST(SetupLogging, RotationCountsWhatAnotherRunAppendedToTheSameFile) {
    log_file_capture capture("shared_file", false, stderr, 400);
    std::string path = modules::setup_logging::LOG_PATH();
    LOG_INFO(capture.logger(), "own first record");
    // A second run of the tool started in the same second writes to the same file.
    const std::string other_run(300, '#');
    std::ofstream(path, std::ios::app) << other_run << "\n";
    LOG_INFO(capture.logger(), "own second record");
    ASSERT_TRUE(fs::exists(path + ".1")) << "the file had reached the limit";
    EXPECT_NE(read_text(path + ".1").find(other_run), std::string::npos);
    EXPECT_EQ(count(capture.file_text(), "\n"), 1);
    EXPECT_NE(capture.file_text().find("own second record"), std::string::npos);
}

TEST(SetupLogging, GuiHookLogsUncaughtExceptionWithTrace) {
    log_file_capture capture("gui_hook");
    try {
        throw std::runtime_error("handler failed");
    } catch (...) {
        modules::setup_logging::gui_exception_hook(std::current_exception());
    }
    std::string text = capture.file_text();
    EXPECT_NE(
        text.find("-[\x1b[91mERROR\x1b[0m]: Uncaught exception\nTraceback:\n  std::runtime_error: handler failed\n"),
        std::string::npos)
        << text;
}

TEST(SetupLogging, UnwritableLogDirectoryFailsSetUpWithClearMessage) {
    fs::path blocker = fs::path(DEVTOOLS_TEST_WORK_DIR) / "not_a_dir";
    fs::create_directories(blocker.parent_path());
    std::ofstream(blocker) << "file";
    modules::setup_logging::setup_options options;
    options.log_dir = (blocker / "log").string() + "/";
    options.install_hooks = false;
    try {
        static_cast<void>(modules::setup_logging::get_default_logger("devtools_logger", options));
        FAIL() << "set-up must fail";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot create the log directory " + options.log_dir->substr(0)),
                  std::string::npos)
            << e.what();
    }
}

// The log folder is shared by every account: the names of the coming seconds can be taken in
// advance by another account, with a file it can read, a link to a file of this account's own or a
// hard link to one. A run writes only into a file it made itself (or its own file of a run in the
// same second), and none of these stops it.
TEST(SetupLogging, NamesTakenInAdvanceAreNeverWrittenInto) {
    struct plant_case {
        const char* name;
        bool needs_root;
        void (*plant)(const fs::path& name, const fs::path& victim);
    };
    const plant_case cases[] = {
        {"another account's file, mode 0666", true,
         [](const fs::path& name, const fs::path&) {
             std::ofstream(name) << "planted\n";
             ::chmod(name.c_str(), 0666);
             ASSERT_EQ(::chown(name.c_str(), 65534, 65534), 0);
         }},
        {"a link to a file of this account", false,
         [](const fs::path& name, const fs::path& victim) { fs::create_symlink(victim, name); }},
        {"a link to a file yet to be made", false,
         [](const fs::path& name, const fs::path& victim) { fs::create_symlink(victim.string() + ".new", name); }},
        {"a hard link to a file of this account", false,
         [](const fs::path& name, const fs::path& victim) { fs::create_hard_link(victim, name); }},
        {"a named pipe", false, [](const fs::path& name, const fs::path&) { ::mkfifo(name.c_str(), 0666); }},
    };
    const std::string uid = std::to_string(::geteuid());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) {
            continue;
        }
        const fs::path dir = fs::path(DEVTOOLS_TEST_WORK_DIR) / "log_planted";
        const fs::path victim = fs::path(DEVTOOLS_TEST_WORK_DIR) / "victim.txt";
        fs::remove_all(dir);
        fs::remove(victim);
        fs::remove(victim.string() + ".new");
        fs::create_directories(dir);
        std::ofstream(victim) << "the account's own file\n";
        // The name with the host and second, and the one with the user id after it.
        for (std::time_t at = std::time(nullptr), end = at + 3; at <= end; ++at) {
            std::tm local{};
            localtime_r(&at, &local);
            char stamp[32];
            std::strftime(stamp, sizeof stamp, "box1_%Y%m%d_%H%M%S", &local);
            c.plant(dir / (std::string(stamp) + ".log"), victim);
            c.plant(dir / (std::string(stamp) + "_" + uid + ".log"), victim);
        }
        modules::setup_logging::setup_options options;
        options.log_dir = dir.string() + "/";
        options.host_name = "box1";
        options.from_terminal = false;
        options.install_hooks = false;
        auto logger = modules::setup_logging::get_default_logger(modules::setup_logging::DEFAULT_LOGGER_NAME, options);
        LOG_INFO(logger, "a record of this account");

        const std::string path = modules::setup_logging::LOG_PATH();
        EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(),
                                     std::regex("box1_[0-9]{8}_[0-9]{6}_" + uid + "_[A-Za-z0-9]{6}\\.log")))
            << path;
        struct stat own {};
        ASSERT_EQ(::lstat(path.c_str(), &own), 0) << path;
        EXPECT_TRUE(S_ISREG(own.st_mode));
        EXPECT_EQ(own.st_uid, ::geteuid());
        EXPECT_EQ(own.st_nlink, 1U);
        EXPECT_EQ(own.st_mode & 0777, 0600U);
        EXPECT_NE(read_text(path).find("a record of this account"), std::string::npos);
        EXPECT_EQ(read_text(victim.string()), "the account's own file\n");
        EXPECT_FALSE(fs::exists(victim.string() + ".new"));
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.path() != path && entry.is_regular_file()) {
                EXPECT_EQ(read_text(entry.path()).find("a record"), std::string::npos) << entry.path();
            }
        }
    }
}

TEST(SetupLogging, OwnFileOfARunInTheSameSecondIsAppendedTo) {
    const fs::path dir = fs::path(DEVTOOLS_TEST_WORK_DIR) / "log_same_second";
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (std::time_t at = std::time(nullptr), end = at + 3; at <= end; ++at) {
        std::tm local{};
        localtime_r(&at, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "box1_%Y%m%d_%H%M%S.log", &local);
        std::ofstream(dir / stamp) << "earlier run\n";
        fs::permissions(dir / stamp, fs::perms::owner_read | fs::perms::owner_write);
    }
    modules::setup_logging::setup_options options;
    options.log_dir = dir.string() + "/";
    options.host_name = "box1";
    options.from_terminal = false;
    options.install_hooks = false;
    auto logger = modules::setup_logging::get_default_logger(modules::setup_logging::DEFAULT_LOGGER_NAME, options);
    LOG_INFO(logger, "later run");
    const std::string path = modules::setup_logging::LOG_PATH();
    EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(), std::regex("box1_[0-9]{8}_[0-9]{6}\\.log")))
        << path;
    const std::string text = read_text(path);
    EXPECT_EQ(text.rfind("earlier run\n", 0), 0U) << text;
    EXPECT_NE(text.find("later run"), std::string::npos) << text;
}

// Process-level behaviour runs in a real child process: exit actions and the terminate hook
// belong to the whole process.
TEST(SetupLoggingProcess, ProgramOnStickCopiesItsLogAtExit_OthersDoNot) {
    fs::path media = fs::path(DEVTOOLS_TEST_WORK_DIR) / "media root";
    fs::remove_all(media);
    auto on_stick = run(std::string(LOGGING_PROBE) + " '" + (media / "op/STICK/bin/probe_tool").string() + "' '" +
                        media.string() + "' log");
    ASSERT_EQ(on_stick.status, 0) << on_stick.output;
    std::string log_path = log_path_from(on_stick.output);
    EXPECT_EQ(fs::path(log_path).parent_path(), "/tmp/probe_tool/log");
    fs::path copy = media / "op/STICK/log/probe_tool" / fs::path(log_path).filename();
    EXPECT_NE(
        on_stick.output.find("copy log file: " + log_path + " to: " + (media / "op/STICK/log/probe_tool/").string()),
        std::string::npos)
        << on_stick.output;
    ASSERT_TRUE(fs::exists(copy));
    std::ifstream copied(copy);
    std::string content((std::istreambuf_iterator<char>(copied)), {});
    EXPECT_NE(content.find("probe started"), std::string::npos);

    auto elsewhere = run(std::string(LOGGING_PROBE) + " /home/op/tools/probe_tool '" + media.string() + "' log");
    EXPECT_EQ(elsewhere.output.find("copy log file"), std::string::npos) << elsewhere.output;

    // Started through a link elsewhere: the link is resolved, so the stick is still found.
    fs::path target = media / "op/STICK/probe_linked";
    std::ofstream(target) << "program";
    fs::path link = fs::path(DEVTOOLS_TEST_WORK_DIR) / "bin/dt";
    fs::create_directories(link.parent_path());
    fs::remove(link);
    fs::create_symlink(target, link);
    auto linked = run(std::string(LOGGING_PROBE) + " '" + link.string() + "' '" + media.string() + "' log");
    EXPECT_EQ(fs::path(log_path_from(linked.output)).parent_path(), "/tmp/probe_linked/log");
    EXPECT_NE(linked.output.find("to: " + (media / "op/STICK/log/probe_linked/").string()), std::string::npos)
        << linked.output;
}

TEST(SetupLoggingProcess, FailureEscapingMain_OnStickStillCopiesTheLogWithTheFailure) {
    fs::path media = fs::path(DEVTOOLS_TEST_WORK_DIR) / "media crash";
    fs::remove_all(media);
    auto result = run(std::string(LOGGING_PROBE) + " '" + (media / "op/STICK/probe_stick_crash").string() + "' '" +
                      media.string() + "' throw");
    EXPECT_NE(result.status, 0);
    const std::string log_path = log_path_from(result.output);
    EXPECT_EQ(count(result.output, "copy log file: " + log_path), 1) << result.output;
    const std::string copied = read_text(media / "op/STICK/log/probe_stick_crash" / fs::path(log_path).filename());
    EXPECT_NE(copied.find("Uncaught exception\nTraceback:\n  std::runtime_error: probe failure"), std::string::npos)
        << copied;
}

TEST(SetupLoggingProcess, FailureEscapingMainIsLoggedAsUncaughtException) {
    auto result = run(std::string(LOGGING_PROBE) + " /opt/probe_crash /media throw");
    EXPECT_NE(result.status, 0);
    std::ifstream log(log_path_from(result.output));
    std::string content((std::istreambuf_iterator<char>(log)), {});
    EXPECT_NE(content.find("Uncaught exception\nTraceback:\n  std::runtime_error: probe failure"), std::string::npos)
        << content;
}

TEST(SetupLoggingProcess, SecondSetUpStillLogsAnUncaughtFailureOnce) {
    // Runs started within one second share a file; this run must have its own.
    fs::remove_all("/tmp/probe_twice");
    auto result = run(std::string(LOGGING_PROBE) + " /opt/probe_twice /media setup_again_throw");
    EXPECT_NE(result.status, 0);
    std::string content = read_text(log_path_from(result.output, "second log path"));
    EXPECT_EQ(count(content, "Uncaught exception"), 1) << content.substr(0, 2000);
}

// Every account of a device logs below the same /tmp/<tool>/log/: the first one to start the tool
// makes the folders as /tmp is made (world-writable, sticky), so a second account can add its own
// file, and each file stays readable by its own account only.
TEST(SetupLoggingProcess, SecondAccountLogsBesideTheFirst_EachFilePrivate) {
    const std::string tool = "probe_shared_" + std::to_string(::getpid());
    const fs::path folder = fs::path("/tmp") / tool;
    fs::remove_all(folder);
    auto first = run(std::string(LOGGING_PROBE) + " /opt/" + tool + " /media log");
    ASSERT_EQ(first.status, 0) << first.output;
    for (const fs::path& dir : {folder, folder / "log"}) {
        struct stat info {};
        ASSERT_EQ(::lstat(dir.c_str(), &info), 0) << dir;
        EXPECT_TRUE(S_ISDIR(info.st_mode)) << dir;
        EXPECT_EQ(info.st_mode & 07777, 01777U) << dir;
    }
    const std::string first_log = log_path_from(first.output);
    struct stat first_file {};
    ASSERT_EQ(::stat(first_log.c_str(), &first_file), 0) << first_log;
    EXPECT_EQ(first_file.st_mode & 0777, 0600U);

    if (::geteuid() != 0) {
        fs::remove_all(folder);
        GTEST_SKIP() << "a second account is taken only as root; the shared folders were checked";
    }
    // The second account starts within the same second as the first: the name the first one's
    // file has is taken, so the second takes one with its user id.
    const std::string first_name = fs::path(first_log).filename().string();
    const std::string host = first_name.substr(0, first_name.size() - std::string("_YYYYmmdd_HHMMSS.log").size());
    for (std::time_t at = std::time(nullptr), end = at + 10; at <= end; ++at) {
        std::tm local{};
        localtime_r(&at, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "_%Y%m%d_%H%M%S", &local);
        const fs::path taken = folder / "log" / (host + stamp + ".log");
        std::ofstream(taken.string(), std::ios::app).close();
        fs::permissions(taken, fs::perms::owner_read | fs::perms::owner_write);
    }
    const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    auto second = run(as_nobody + LOGGING_PROBE + " /opt/" + tool + " /media log");
    ASSERT_EQ(second.status, 0) << second.output;
    const std::string second_log = log_path_from(second.output);
    EXPECT_TRUE(second_log.ends_with("_65534.log")) << second_log;
    struct stat second_file {};
    ASSERT_EQ(::stat(second_log.c_str(), &second_file), 0) << second_log;
    EXPECT_EQ(second_file.st_uid, 65534U);
    EXPECT_EQ(second_file.st_mode & 0777, 0600U);
    EXPECT_NE(read_text(second_log).find("probe started"), std::string::npos);
    EXPECT_NE(run(as_nobody + "cat '" + first_log + "'").status, 0) << "the first account's log is readable";
    fs::remove_all(folder);
}

// /tmp/<tool>/ and /tmp/<tool>/log/ made by another account are not used: a link may lead into
// that account's folder, and in a folder it owns, or one without the sticky bit, it could read,
// replace or remove this account's log. The run logs into a private folder of its own instead and
// says so on standard error.
TEST(SetupLoggingProcess, LogFoldersOfAnotherAccountAreRefused_ForAPrivateFolder) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "folders of another account are made only as root";
    }
    constexpr uid_t runner = 65534;  // runs the probe
    constexpr uid_t other = 65533;   // made the folders
    const std::string as_runner = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    auto owned = [](const fs::path& folder, uid_t uid, mode_t mode) {
        fs::create_directories(folder);
        ASSERT_EQ(::chown(folder.c_str(), uid, uid), 0);
        ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    };
    struct folder_case {
        const char* name;
        std::function<void(const fs::path& tool, const fs::path& elsewhere)> plant;
        bool shared_used;
    };
    const std::vector<folder_case> cases = {
        {"root's folders, sticky",
         [&](const fs::path& tool, const fs::path&) {
             owned(tool, 0, 01777);
             owned(tool / "log", 0, 01777);
         },
         true},
        {"a link to another account's folder",
         [&](const fs::path& tool, const fs::path& elsewhere) {
             owned(elsewhere, other, 0777);
             owned(elsewhere / "log", other, 0777);
             fs::create_symlink(elsewhere, tool);
             ASSERT_EQ(::lchown(tool.c_str(), other, other), 0);
         },
         false},
        {"another account's folder",
         [&](const fs::path& tool, const fs::path&) {
             owned(tool, other, 01777);
             owned(tool / "log", 0, 01777);
         },
         false},
        {"another account's log folder",
         [&](const fs::path& tool, const fs::path&) {
             owned(tool, 0, 01777);
             owned(tool / "log", other, 01777);
         },
         false},
        {"root's folder without the sticky bit",
         [&](const fs::path& tool, const fs::path&) {
             owned(tool, 0, 0777);
             owned(tool / "log", 0, 0777);
         },
         false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tool = "probe_folders_" + std::to_string(::getpid()) + "_" + std::to_string(n++);
        const fs::path shared = fs::path("/tmp") / tool;
        const fs::path elsewhere = fs::path("/tmp") / (tool + "_elsewhere");
        const fs::path runtime = fs::path("/tmp") / (tool + "_runtime");
        owned(runtime, runner, 0700);
        c.plant(shared, elsewhere);
        for (const bool with_runtime : {true, false}) {
            SCOPED_TRACE(with_runtime ? "with XDG_RUNTIME_DIR" : "without XDG_RUNTIME_DIR");
            const std::string environment =
                with_runtime ? "env XDG_RUNTIME_DIR='" + runtime.string() + "' " : "env -u XDG_RUNTIME_DIR ";
            auto result = run(as_runner + environment + LOGGING_PROBE + " /opt/" + tool + " /media log");
            ASSERT_EQ(result.status, 0) << result.output;
            const fs::path log = log_path_from(result.output);
            if (c.shared_used) {
                EXPECT_EQ(log.parent_path(), shared / "log");
                EXPECT_EQ(result.output.find("not logging into"), std::string::npos) << result.output;
                continue;
            }
            const fs::path expected =
                with_runtime ? runtime / tool / "log" : fs::path("/tmp") / (tool + "-65534") / "log";
            EXPECT_EQ(log.parent_path(), expected);
            EXPECT_NE(result.output.find(tool + ": not logging into /tmp/" + tool), std::string::npos) << result.output;
            EXPECT_NE(result.output.find("; logging into " + expected.string() + "/ instead"), std::string::npos)
                << result.output;
            for (const fs::path& folder : {expected, expected.parent_path()}) {
                struct stat info {};
                ASSERT_EQ(::lstat(folder.c_str(), &info), 0) << folder;
                EXPECT_TRUE(S_ISDIR(info.st_mode)) << folder;
                EXPECT_EQ(info.st_uid, runner) << folder;
                EXPECT_EQ(info.st_mode & 077, 0U) << folder;
            }
            EXPECT_NE(read_text(log).find("probe started"), std::string::npos);
        }
        std::error_code ignored;
        for (const fs::path& folder : {shared, elsewhere}) {
            if (!c.shared_used && fs::is_directory(fs::symlink_status(folder))) {
                for (const auto& entry : fs::recursive_directory_iterator(folder)) {
                    EXPECT_FALSE(entry.is_regular_file()) << entry.path() << " written into a refused folder";
                }
            }
        }
        fs::remove_all(shared, ignored);
        fs::remove_all(elsewhere, ignored);
        fs::remove_all(runtime, ignored);
        fs::remove_all(fs::path("/tmp") / (tool + "-65534"), ignored);
    }
}

// Without a runtime folder, the private folder's name in /tmp may be taken by another account too:
// the run then takes a name nobody could make in advance.
TEST(SetupLoggingProcess, PrivateLogFolderNameTakenByAnotherAccount_AnotherNameIsTaken) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "folders of another account are made only as root";
    }
    const std::string tool = "probe_taken_" + std::to_string(::getpid());
    const fs::path shared = fs::path("/tmp") / tool;
    const fs::path taken = fs::path("/tmp") / (tool + "-65534");
    for (const fs::path& folder : {shared, taken}) {
        fs::create_directories(folder);
        ASSERT_EQ(::chown(folder.c_str(), 65533, 65533), 0);
        ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    }
    auto result = run("setpriv --reuid=65534 --regid=65534 --clear-groups env -u XDG_RUNTIME_DIR " +
                      std::string(LOGGING_PROBE) + " /opt/" + tool + " /media log");
    ASSERT_EQ(result.status, 0) << result.output;
    const fs::path log = log_path_from(result.output);
    EXPECT_TRUE(std::regex_match(log.parent_path().parent_path().string(),
                                 std::regex("/tmp/" + tool + "-65534-[A-Za-z0-9]{6}")))
        << log;
    EXPECT_TRUE(fs::is_empty(taken));
    std::error_code ignored;
    fs::remove_all(shared, ignored);
    fs::remove_all(taken, ignored);
    fs::remove_all(log.parent_path().parent_path(), ignored);
}

// The switch to verbose and records of other threads take the configuration lock and a handler's
// lock; they must never wait for each other in opposite order. The rounds run in a child process
// so that a hang ends in a failed test instead of a stuck one.
TEST(SetupLoggingProcess, SwitchingToVerboseWhileAnotherThreadLogsNeverHangs) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::FILE* console = std::fopen("/dev/null", "w");
        for (int round = 0; round < 200; ++round) {
            log_file_capture capture("verbose_race", true, console);
            auto net = attach_to_default_logger("modules.net_utils");
            std::atomic<bool> started{false};
            std::thread writer([&] {
                for (int i = 0; i < 200; ++i) {
                    LOG_INFO(net, "tick");
                    started = true;
                }
            });
            while (!started) {
                std::this_thread::yield();
            }
            modules::setup_logging::set_default_logger_verbosity(true);
            writer.join();
        }
        ::_exit(0);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (done == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the rounds hung";
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
