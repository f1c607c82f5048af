/*
 * Tests for the process, version, time, quoting, copy and wrapper helpers in modules::utils, run
 * against real commands and files. When a system program must be observed, a shell script of the
 * same name is written into a per-test work directory and put first on PATH by path_prefix. The
 * script records its arguments or input in files that the test reads back. path_prefix and
 * scoped_env restore the environment in their destructors, and log records are read from the file
 * a log_file_capture collects. Exit behaviour is checked by running LOGGING_PROBE through run(),
 * and version sections are read from copies of VERSION_PROBE edited with objcopy.
 */
#include "modules/utils.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include "support/log_file_capture.h"

namespace fs = std::filesystem;
using namespace modules::utils;
using test_support::log_file_capture;

namespace {

// Wipes and recreates the directory, so files left by an earlier run cannot make a test pass.
fs::path work_dir(const std::string& name) {
    fs::path dir = fs::path(DEVTOOLS_TEST_WORK_DIR) / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Binary mode keeps \r and NUL bytes, and a file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Mode 0744 lets the owner execute the script when PATH lookup finds it.
void write_script(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// Puts stand-in programs first on the search path for the time of a test.
class path_prefix {
public:
    // The given directory is searched before the old PATH, so its scripts shadow system programs
    // for exec_cmd and its children. The destructor puts back the exact old value.
    explicit path_prefix(const fs::path& dir) : old_(std::getenv("PATH")) {
        ::setenv("PATH", (dir.string() + ":" + old_).c_str(), 1);
    }
    ~path_prefix() { ::setenv("PATH", old_.c_str(), 1); }

private:
    std::string old_;
};

// Sets one environment variable for the time of a test; child processes inherit it.
class scoped_env {
public:
    scoped_env(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~scoped_env() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so the name passed in must outlive the object, as a string literal
    // does.
    const char* name_;
    std::optional<std::string> old_;
};

struct process_result {
    int status;  // exit status, or minus the signal number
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
    // pclose gives a wait status: a normal exit becomes its code, and death by a signal becomes
    // minus the signal number, so kill -9 reads as -9.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status), output};
}

int count(const std::string& text, const std::string& part) {
    int n = 0;
    // The search resumes one character after each hit, so overlapping hits count: "aa" occurs
    // twice in "aaa".
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

}  // namespace

// return_error makes the failure text the return value instead of nullopt. may_fail only lowers
// the record from WARNING to DEBUG.
TEST(ExecCmd, ResultsAndRecordsPerOption) {
    const std::string failure = "`false` failed, status code 1 stdout `` stderr ``";
    struct {
        std::string name;
        bool may_fail;
        bool return_error;
        std::optional<std::string> result;
        std::string record;
    } cases[] = {
        {"plain", false, false, std::nullopt, "WARNING\x1b[0m]: " + failure + "\n"},
        {"may_fail", true, false, std::nullopt, "DEBUG\x1b[0m]: " + failure + "\n"},
        {"return_error", false, true, failure, "WARNING\x1b[0m]: " + failure + "\n"},
    };
    for (const auto& c : cases) {
        log_file_capture capture("exec_" + c.name);
        EXPECT_EQ(exec_cmd(std::string("false"), false, c.may_fail, c.return_error), c.result) << c.name;
        EXPECT_NE(capture.file_text().find(c.record), std::string::npos) << c.name << "\n" << capture.file_text();
    }
    // Success returns stdout alone: stderr is dropped and "\r\n" becomes "\n".
    EXPECT_EQ(exec_cmd(std::string("true")), std::string());
    EXPECT_EQ(exec_cmd(std::string("printf 'a\\r\\nb'; echo oops >&2")), std::string("a\nb"));
    // The vector form runs without a shell, so the semicolon stays inside its single argument.
    EXPECT_EQ(exec_cmd(std::vector<std::string>{"printf", "%s", "one arg; not a shell"}),
              std::string("one arg; not a shell"));
}

TEST(ExecCmd, FailureTextShowsSignalAndArgumentVector) {
    log_file_capture capture("exec_signal");
    // A shell killed by signal 9 reports status code -9, and output written before the kill still
    // appears. A vector command shows as a bracketed list of quoted arguments.
    EXPECT_EQ(exec_cmd(std::string("echo out; echo err >&2; kill -9 $$"), false, false, true),
              std::string("`echo out; echo err >&2; kill -9 $$` failed, status code -9 stdout `out\n` stderr `err\n`"));
    EXPECT_EQ(exec_cmd(std::vector<std::string>{"sh", "-c", "exit 3"}, false, true, true),
              std::string("`['sh', '-c', 'exit 3']` failed, status code 3 stdout `` stderr ``"));
}

TEST(ExecCmd, SudoSendsThePasswordLineAndNamesThePrefix) {
    fs::path dir = work_dir("sudo");
    // The script records its arguments and drops a leading -S. It then reads one line as the
    // password (IFS= read -r keeps blanks and backslashes and strips the newline) and records it.
    // Finally it execs the rest, so the real command's output and status come back.
    write_script(dir / "sudo",
                 "printf '%s\\n' \"$*\" > \"" + (dir / "args").string() +
                     "\"\n[ \"$1\" = -S ] && shift\nIFS= read -r password\nprintf '%s' \"$password\" > \"" +
                     (dir / "stdin").string() + "\"\nexec \"$@\"\n");
    path_prefix stand_in(dir);
    log_file_capture capture("exec_sudo");

    // sudo=true prefixes "sudo -S" and sends the password as the first line of stdin. The script
    // raises no privileges, so the result is the current user's id.
    EXPECT_EQ(exec_cmd(std::string("id -u"), true), std::to_string(::getuid()) + "\n");
    EXPECT_EQ(read_file(dir / "args"), "-S id -u\n");
    EXPECT_EQ(read_file(dir / "stdin"), "stand-in-secret");

    EXPECT_EQ(exec_cmd(std::string("false"), true, false, true),
              std::string("`sudo -S false` failed, status code 1 stdout `` stderr ``"));
    EXPECT_EQ(capture.file_text().find("stand-in-secret"), std::string::npos) << "the password is never logged";
}

// The first script succeeds only for exactly "echo -n", so true shows that this is the probe
// ensure_sudo runs. An exit status of 1 gives false.
TEST(ExecCmd, EnsureSudoAnswersAndGivesUpAtItsLimit) {
    fs::path dir = work_dir("ensure_sudo");
    path_prefix stand_in(dir);
    write_script(dir / "sudo", "[ \"$*\" = \"echo -n\" ] || exit 9\nexit 0\n");
    EXPECT_TRUE(ensure_sudo());
    write_script(dir / "sudo", "exit 1\n");
    EXPECT_FALSE(ensure_sudo(5));
    write_script(dir / "sudo", "exec sleep 30\n");
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(static_cast<void>(ensure_sudo(0.3)), timeout_error);
    // Returning well before the script's 30 s sleep ends shows that the timeout_error does not
    // wait for the probe.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ExecCmd, UnstartableProgramEndsTheProcessWithStatusOne_AfterExitActions) {
    fs::path media = work_dir("media_missing");
    // LOGGING_PROBE is started in its "missing" mode with a path under a fresh media directory.
    // The expected text quotes the system message for a missing file.
    auto [status, output] = run(std::string(LOGGING_PROBE) + " '" + (media / "op/STICK/probe_missing").string() +
                                "' '" + media.string() + "' missing");
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("failed to run shell: 'No such file or directory'\n"), std::string::npos) << output;
    // Status 1 together with the "copy log file: " line shows the program ended through its exit
    // actions.
    EXPECT_NE(output.find("copy log file: "), std::string::npos) << "exit actions still run:\n" << output;
}

TEST(ExecCmd, CommandThatLeavesItsInputUnread_DoesNotEndTheCaller) {
    fs::path dir = work_dir("sudo_unread");
    write_script(dir / "sudo", "exit 1\n");
    path_prefix stand_in(dir);
    // A password line longer than a pipe holds keeps the write going until the command has gone.
    scoped_env password("DEVTOOLS_SUDO_PASSWORD", std::string(100000, 'p'));
    // Status 0 and the "returned" line show the caller survived writing into a pipe nobody reads.
    // Death by a signal would show here as a negative status.
    auto result = run(std::string(LOGGING_PROBE) + " /opt/probe_sudo_unread /media sudo");
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("returned\n"), std::string::npos) << result.output;
}

TEST(Version, SimplifyVersionTable) {
    // Rows show "-g" plus a hash shortened to four characters with the g dropped, and a trailing
    // "-dirty" removed. A hash of fewer than four characters is left untouched.
    std::pair<std::string, std::string> cases[] = {
        {"v1.6-109-gc9a5d9c7", "v1.6-109-c9a5"},
        {"v1.6-rc1-109-gc9a5d9c7", "v1.6-rc1-109-c9a5"},
        {"v1.6-109-gc9a5d9c7-dirty", "v1.6-109-c9a5"},
        {"v1.6-109-gc9a", "v1.6-109-gc9a"},
        {"v1.6", "v1.6"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(simplify_version(input), expected) << input;
    }
}

// What the matcher gives for the forms a version text takes, including the corner cases: the
// shortest first and second parts, a line break ends a candidate, the four characters may be anything
// but a line break.
TEST(Version, SimplifyVersionCornerCases) {
    // Rows show that the result is only the first match, with the g removed and anything after its
    // four characters dropped: "a-b-gxy-c-gzzzz" keeps "a-b-xy-c". Text before the line break
    // preceding a match is dropped, and "\r" ends a candidate as "\n" does. NUL bytes count as
    // ordinary characters, and input with no match comes back whole.
    std::pair<std::string, std::string> cases[] = {
        {"a-b-gcdef", "a-b-cdef"},
        {"a-b-gcde", "a-b-gcde"},
        {"-a-gxxxx", "-a-xxxx"},
        {"--gxxxx", "--xxxx"},
        {"-gxxxx-gyyyy", "-gxxxx-yyyy"},
        {"x-y-gab\ncd", "x-y-gab\ncd"},
        {"x-y-gabcd\n", "x-y-abcd"},
        {"line1\nv1-2-g3456789", "v1-2-3456"},
        {"a-\nb-c-gdddd", "b-c-dddd"},
        {"a-b\n-gxxxx", "a-b\n-gxxxx"},
        {"a-b-g\r123-x-gzzzz", "123-x-zzzz"},
        {"1-2-g-2-g1234", "1-2--2-g"},
        {"a-b-c-d-gxyzw", "a-b-c-d-xyzw"},
        {"a-b-gxy-c-gzzzz", "a-b-xy-c"},
        {"nodash", "nodash"},
        {"", ""},
        {"v2.0-3-gabcd\n", "v2.0-3-abcd"},
        {std::string("v1-2-g\0\0\0\0x", 11), std::string("v1-2-\0\0\0\0", 9)},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(simplify_version(input), expected) << testing::PrintToString(input);
    }
}

TEST(Version, TimestampTextForms) {
    // Rows accept a sign, surrounding tabs, newlines or carriage returns, and leading zeros. -5
    // renders five seconds before 0, so negative seconds work.
    std::pair<std::string, std::string> readable[] = {
        {"0", "01.01.1970 01:00:00"},
        {"+5", "01.01.1970 01:00:05"},
        {"-5", "01.01.1970 00:59:55"},
        {" 42 ", "01.01.1970 01:00:42"},
        {"\t\n1706700000\r\n", "31.01.2024 12:20:00"},
        {"00001706700000", "31.01.2024 12:20:00"},
    };
    for (const auto& [text, expected] : readable) {
        EXPECT_EQ(timestamp_to_string(text), expected) << testing::PrintToString(text);
    }
    // Only an optional sign followed by decimal digits is accepted. A second sign, an inner blank,
    // a bare sign, hex, a fraction, or empty or blank text throws invalid_argument.
    for (const char* not_a_number : {"+-1", "1 2", "", " ", "+", "\xef\xbc\x91", "0x10", "1.5"}) {
        EXPECT_THROW(static_cast<void>(timestamp_to_string(std::string(not_a_number))), std::invalid_argument)
            << testing::PrintToString(not_a_number);
    }
    // Digits that do not fit throw out_of_range instead, so a caller can tell "too large" from
    // "not a number".
    EXPECT_THROW(static_cast<void>(timestamp_to_string(std::string("99999999999999999999"))), std::out_of_range);
}

TEST(ShellQuote, SafeCharactersStayOthersAreQuoted) {
    // Characters in the safe set stay bare, and any other text is wrapped in single quotes. A
    // single quote inside becomes '\'' (close, escaped quote, reopen), so "'" alone turns into
    // ''\''', 6 characters.
    std::pair<std::string, std::string> cases[] = {
        {"AZaz09_@%+=:,./-", "AZaz09_@%+=:,./-"},           {"~", "'~'"},     {"a*", "'a*'"},   {"a\nb", "'a\nb'"},
        {std::string("a\0b", 3), std::string("'a\0b'", 5)}, {"'", "''\\'''"}, {"[x]", "'[x]'"}, {"a\\b", "'a\\b'"},
    };
    for (const auto& [value, quoted] : cases) {
        EXPECT_EQ(shell_quote(value), quoted) << testing::PrintToString(value);
    }
}

// Version sections and command values come from outside: a megabyte of text is answered at once,
// without the stack or the time growing faster than the text.
TEST(Version, MegabyteInputsAreMatchedInLinearTime) {
    const std::size_t megabyte = std::size_t{1} << 20;
    const auto started = std::chrono::steady_clock::now();

    // Strings made only of dashes or only of line breaks give the most candidate starts and must
    // come back unchanged.
    EXPECT_EQ(simplify_version(std::string(megabyte, '-')), std::string(megabyte, '-'));
    EXPECT_EQ(simplify_version(std::string(megabyte, '\n')), std::string(megabyte, '\n'));
    const std::string long_tag = "v" + std::string(megabyte, 'x') + "-109-gc9a5d9c7";
    EXPECT_EQ(simplify_version(long_tag), "v" + std::string(megabyte, 'x') + "-109-c9a5");
    const std::string lines_then_dash = std::string(megabyte, '\n') + "a-b-gcdef";
    EXPECT_EQ(simplify_version(lines_then_dash), "a-b-cdef");

    EXPECT_THROW(static_cast<void>(timestamp_to_string(std::string(megabyte, '7'))), std::out_of_range);
    // With one non-digit added, the result is invalid_argument, so bad text is reported even where
    // the digits alone would overflow.
    EXPECT_THROW(static_cast<void>(timestamp_to_string(std::string(megabyte, '7') + "x")), std::invalid_argument);

    const std::string safe(megabyte, 'a');
    EXPECT_EQ(shell_quote(safe), safe);
    const std::string quotes(megabyte, '\'');
    // Each quote grows to 4 characters and the outer pair adds 2, as with one quote: 4 * 1 + 2 =
    // 6.
    EXPECT_EQ(shell_quote(quotes).size(), 4 * megabyte + 2);

    // Generous for a loaded machine with sanitizers; the backtracking matcher needed 10 s for 800 dashes.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST(Version, TimestampToStringTruncatesAndAcceptsText) {
    // A fractional time is cut, not rounded, so .9 does not move the second.
    EXPECT_EQ(timestamp_to_string(1706700000.9), "31.01.2024 12:20:00");
    EXPECT_EQ(timestamp_to_string(std::string("1706700000\n")), "31.01.2024 12:20:00");
    EXPECT_EQ(timestamp_to_string(1706700000, true), "31-01-2024_12:20:00");
    EXPECT_THROW(static_cast<void>(timestamp_to_string(std::string("17067e5"))), std::invalid_argument);
    for (double not_a_time :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1e300}) {
        // NaN, infinity and 1e300 throw invalid_argument, as text with an exponent does.
        EXPECT_THROW(static_cast<void>(timestamp_to_string(not_a_time)), std::invalid_argument) << not_a_time;
    }
    std::string long_text(300, 'x');
    // The third argument is a strftime-style format, and the 300-character literal part must come
    // through whole.
    EXPECT_EQ(timestamp_to_string(1706700000, false, long_text + " %Y"), long_text + " 2024");
}

// objcopy writes each row's bytes into the .version section of a fresh copy of VERSION_PROBE.
// get_binary_version must return valid UTF-8 unchanged and throw runtime_error for stray, cut,
// overlong or surrogate sequences, or code points above U+10FFFF.
TEST(Version, SectionTextMustBeValidUtf8) {
    fs::path dir = work_dir("utf8");
    fs::path copy = dir / "probe";
    struct {
        std::string name;
        std::string bytes;
        bool valid;
    } cases[] = {
        {"euro sign", "v1.6-\xE2\x82\xAC", true},    {"four bytes", "\xF0\x9F\x98\x80", true},
        {"stray continuation byte", "v\x80", false}, {"truncated sequence", "\xE2\x82", false},
        {"overlong two bytes", "\xC0\xAF", false},   {"overlong three bytes", "\xE0\x80\xAF", false},
        {"surrogate half", "\xED\xA0\x80", false},   {"beyond U+10FFFF", "\xF4\x90\x80\x80", false},
    };
    for (const auto& c : cases) {
        // Copied again for every row, so each edit starts from the unmodified probe.
        fs::copy_file(VERSION_PROBE, copy, fs::copy_options::overwrite_existing);
        std::ofstream(dir / "version", std::ios::binary) << c.bytes;
        ASSERT_EQ(std::system(
                      ("objcopy --update-section .version='" + (dir / "version").string() + "' '" + copy.string() + "'")
                          .c_str()),
                  0);
        if (c.valid) {
            EXPECT_EQ(get_binary_version(copy.string()), c.bytes) << c.name;
        } else {
            EXPECT_THROW(static_cast<void>(get_binary_version(copy.string())), std::runtime_error) << c.name;
        }
    }
}

TEST(Version, FullVersionFromRealElfSections) {
    fs::path dir = work_dir("elf");
    EXPECT_EQ(get_binary_version(VERSION_PROBE), std::string("v1.6-109-gc9a5d9c7"));
    // The full version is the simplified version followed by the branch and "@" build time in
    // parentheses. A branch of exactly "master" drops the build time. A missing section gives
    // nullopt rather than an error.
    EXPECT_EQ(get_tool_full_version(VERSION_PROBE), "v1.6-109-c9a5 (develop@31.01.2024 12:20:00)");
    EXPECT_EQ(dump_elf_binary_section(VERSION_PROBE, ".no_such_section"), std::nullopt);

    // The branch is used untrimmed: "master\n" is not master, so the build time shows.
    struct {
        std::string branch;
        std::string full;
    } cases[] = {{"master", "v1.6-109-c9a5 (master)"}, {"master\n", "v1.6-109-c9a5 (master\n@31.01.2024 12:20:00)"}};
    for (const auto& c : cases) {
        fs::path copy = dir / "dist" / "probe";
        fs::create_directories(copy.parent_path());
        fs::copy_file(VERSION_PROBE, copy, fs::copy_options::overwrite_existing);
        std::ofstream(dir / "branch", std::ios::binary) << c.branch;
        ASSERT_EQ(
            std::system(("objcopy --update-section .branch='" + (dir / "branch").string() + "' '" + copy.string() + "'")
                            .c_str()),
            0);
        EXPECT_EQ(get_tool_full_version(copy.string()), c.full);
    }
}

// A non-ELF file under dist is dated by its modification time, set here with utime, and its full
// version shows an empty branch "()". The git script leaves a marker file if anything runs it.
TEST(Version, NonElfFileUnderDistGivesItsModificationTimeWithoutGit) {
    fs::path dir = work_dir("non_elf");
    write_script(dir / "git", "touch \"" + (dir / "git_was_run").string() + "\"\n");
    path_prefix stand_in(dir);
    fs::path tool = dir / "dist" / "master" / "tool";
    fs::create_directories(tool.parent_path());
    std::ofstream(tool) << "#!/bin/sh\necho not an ELF file\n";
    utimbuf times{1706700000, 1706700000};
    ASSERT_EQ(::utime(tool.c_str(), &times), 0);

    EXPECT_EQ(get_tool_version(tool.string()), "31.01.2024 12:20:00");
    EXPECT_EQ(get_tool_full_version(tool.string()), "31.01.2024 12:20:00 ()");
    EXPECT_FALSE(fs::exists(dir / "git_was_run"));
    EXPECT_THROW(static_cast<void>(get_tool_version((dir / "dist/missing").string())), std::runtime_error);
    // A folder in the store is no file to read a version from: a failure, as a missing file is.
    fs::create_directories(dir / "dist/master/folder");
    EXPECT_THROW(static_cast<void>(dump_elf_binary_section((dir / "dist/master/folder").string(), ".version")),
                 std::runtime_error);
}

TEST(DdCopy, DirectBlockCopyOfPathWithBlankAndQuote_TakesTheModeBits) {
    // Blanks and quotes in the paths show that they reach dd as whole arguments.
    fs::path dir = work_dir("dd it's here");
    fs::path src = dir / "source file";
    fs::path dest = dir / "target 'file'";
    std::string data(4 * 1048576 + 100, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        // i * 7 / 1048576 adds 7 per MiB, and i % 251 cycles with a period that does not divide 1
        // MiB. No two megabyte blocks are alike, so a block copied to the wrong place shows.
        data[i] = static_cast<char>(i * 7 / 1048576 + i % 251);
    }
    std::ofstream(src, std::ios::binary) << data;
    fs::permissions(src,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec | fs::perms::group_read);

    dd_copy(src.string(), dest.string());
    EXPECT_EQ(read_file(dest), data);
    // The target takes the source's mode bits, 0740 here.
    EXPECT_EQ(fs::status(dest).permissions(), fs::status(src).permissions());

    // One block in place, as an update copies block by block: dd truncates after that block.
    std::ofstream(dest, std::ios::binary) << std::string(4 * 1048576, 'x');
    // With no_cache the copy uses bs=1M, so skip=3 seek=3 count=1 moves the source's fourth MiB
    // into the target's fourth MiB. The truncation at the end of that block falls at the 4 MiB the
    // target already had.
    dd_copy(src.string(), dest.string(), true, "skip=3 seek=3 count=1");
    std::string copied = read_file(dest);
    ASSERT_EQ(copied.size(), 4u * 1048576);
    EXPECT_EQ(copied.substr(0, 3 * 1048576), std::string(3 * 1048576, 'x'));
    EXPECT_EQ(copied.substr(3 * 1048576), data.substr(3 * 1048576, 1048576));
}

// The argument vector that reaches dd, recorded by a stand-in first on the search path: each
// argument followed by a NUL byte.
TEST(DdCopy, ArgumentVectorIsExact) {
    fs::path dir = work_dir("dd_argv");
    const fs::path record = dir / "argv";
    write_script(dir / "dd", "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + record.string() + "'\n");
    path_prefix stand_in(dir);
    const std::string src = "source file", dest = "target 'file'";
    const struct {
        const char* title;
        bool no_cache;
        std::string arg;
        std::vector<std::string> argv;
    } cases[] = {
        {"plain copy", false, "", {"if=source file", "of=target 'file'"}},
        {"no_cache false ignores arg", false, "skip=3 seek=3", {"if=source file", "of=target 'file'"}},
        {"direct synchronous blocks", true, "", {"if=source file", "of=target 'file'", "bs=1M", "oflag=direct,sync"}},
        {"arg split at blanks before the flags",
         true,
         " skip=3  seek=3 count=1 ",
         {"if=source file", "of=target 'file'", "bs=1M", "skip=3", "seek=3", "count=1", "oflag=direct,sync"}},
    };
    // Rows show that arg is used only when no_cache is true. In that case bs=1M comes first, then
    // arg split at blanks with empty pieces dropped, then oflag=direct,sync last.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        fs::remove(record);
        dd_copy(src, dest, c.no_cache, c.arg);
        std::vector<std::string> argv;
        const std::string recorded = read_file(record);
        // The script ends every argument with a NUL, so splitting at NULs rebuilds arguments that
        // hold blanks or quotes.
        for (std::size_t start = 0, end; (end = recorded.find('\0', start)) != std::string::npos; start = end + 1) {
            argv.push_back(recorded.substr(start, end - start));
        }
        EXPECT_EQ(argv, c.argv);
    }
}

TEST(DdCopy, MissingSourceLeavesTwoWarningsAndNoFailure) {
    fs::path dir = work_dir("dd_missing");
    log_file_capture capture("dd_missing");
    // A missing source throws nothing and the mode copy still runs. dd and chmod --reference each
    // fail and each leave a WARNING record.
    EXPECT_NO_THROW(dd_copy((dir / "absent").string(), (dir / "dest").string()));
    std::string text = capture.file_text();
    EXPECT_EQ(count(text, "WARNING\x1b[0m]: `['"), 2) << text;
    EXPECT_NE(text.find("`['dd', 'if="), std::string::npos);
    EXPECT_NE(text.find("`['chmod', '--reference="), std::string::npos);
}

// dd_copy_status keeps the two exit statuses apart, and rows show ok() true only when both are 0.
TEST(DdCopy, StatusVariantReportsEachCommandsExitStatus) {
    fs::path dir = work_dir("dd_status");
    std::ofstream(dir / "src", std::ios::binary) << std::string(1500, 's');
    std::ofstream(dir / "existing", std::ios::binary) << "old";
    struct row {
        std::string src, dest, arg;
        bool dd_ok, chmod_ok;
    };
    const row rows[] = {
        {"src", "copy", "skip=0 seek=0 count=1", true, true},
        {"absent", "copy2", "", false, false},
        {"src", "existing", "count=x", false, true},       // dd refuses the operand; chmod still runs
        {"src", "no/such/folder/copy", "", false, false},  // neither can reach the target
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.src + " -> " + r.dest + " " + r.arg);
        const dd_copy_result result = dd_copy_status((dir / r.src).string(), (dir / r.dest).string(), true, r.arg);
        EXPECT_EQ(result.dd_status == 0, r.dd_ok);
        EXPECT_EQ(result.chmod_status == 0, r.chmod_ok);
        EXPECT_EQ(result.ok(), r.dd_ok && r.chmod_ok);
    }
    // One 1 MiB block covers all 1500 bytes, so count=1 copies the whole file.
    EXPECT_EQ(read_file(dir / "copy"), std::string(1500, 's'));
}

// A child that has exited but is not yet reaped still has a /proc entry, yet check_pid_running
// must report it ended. wait_for polls because the exit happens some time after fork returns.
TEST(Processes, CheckPidRunningSeesZombiesAsEnded) {
    pid_t running = ::fork();
    if (running == 0) {
        ::pause();
        ::_exit(0);
    }
    pid_t zombie = ::fork();
    if (zombie == 0) {
        ::_exit(0);
    }
    EXPECT_TRUE(check_pid_running(running));
    EXPECT_TRUE(wait_for([&] { return !check_pid_running(zombie); }, 5));
    EXPECT_TRUE(fs::exists("/proc/" + std::to_string(zombie))) << "still unreaped, so a zombie";
    ::kill(running, SIGKILL);
    ::waitpid(running, nullptr, 0);
    ::waitpid(zombie, nullptr, 0);
    EXPECT_FALSE(check_pid_running(zombie));
    EXPECT_FALSE(check_pid_running(running));
}

TEST(Wrappers, HardTimeoutReportsAfterTheCallEnds) {
    log_file_capture capture("hard_timeout");
    bool finished = false;
    // The wrapped call is not interrupted. It runs to its end and only then, having taken 1 s
    // against a 0.5 s limit, logs a warning and throws timeout_error.
    auto slow = hard_timeout(0.5)("slow_job", [&](int seconds_ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(seconds_ms));
        finished = true;
        return 42;
    });
    EXPECT_THROW(static_cast<void>(slow(1000)), timeout_error);
    EXPECT_TRUE(finished) << "the call runs to its end";
    EXPECT_NE(capture.file_text().find("WARNING\x1b[0m]: Function slow_job run into a hard timeout.\n"),
              std::string::npos);

    auto in_time = hard_timeout(2)("quick_job", [](int x) { return x * 2; });
    EXPECT_EQ(in_time(21), 42);

    auto failing = hard_timeout(0.1)("failing_job", [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        throw std::logic_error("own failure");
    });
    // The function's own exception wins over the timeout even though it ran past 0.1 s, and no
    // timeout warning is logged.
    EXPECT_THROW(failing(), std::logic_error);
    EXPECT_EQ(capture.file_text().find("failing_job"), std::string::npos);
}

TEST(Wrappers, WaitForEdges) {
    int calls = 0;
    auto start = std::chrono::steady_clock::now();
    // The function is called before any pause, so a first true returns at once despite the 1 s
    // interval.
    EXPECT_TRUE(wait_for([&] { return ++calls > 0; }, 10, 1.0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500)) << "no pause when true at once";

    calls = 0;
    // A zero timeout still calls the function once and then gives false.
    EXPECT_FALSE(wait_for([&] { return ++calls < 0; }, 0));
    EXPECT_EQ(calls, 1);

    calls = 0;
    // An infinite timeout means no limit, so polling goes on until the third call returns true.
    EXPECT_TRUE(wait_for([&] { return ++calls == 3; }, std::numeric_limits<double>::infinity(), 0.001))
        << "no time limit: waits until the function says yes";
    EXPECT_EQ(calls, 3);

    try {
        // An empty std::function is refused with invalid_argument before any call.
        static_cast<void>(wait_for(std::function<bool()>(), 1));
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("Argument 'function' must be callable, but its value ("),
                  std::string::npos);
        EXPECT_NE(std::string(e.what()).find(") is not! (Did you forget to use `lambda: `?)"), std::string::npos);
    }
}

TEST(Wrappers, TimeitLogsFourDecimals) {
    log_file_capture capture("timeit");
    // Each call logs, at DEBUG, the function name, its arguments, an empty "{}" and the elapsed
    // seconds.
    auto timed = timeit("add", [](int a, int b) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return a + b;
    });
    EXPECT_EQ(timed(1, 2), 3);
    // Four decimals whatever the duration; a loaded machine may take longer than the 2 ms asked for.
    const std::string text = capture.file_text();
    std::smatch took;
    ASSERT_TRUE(std::regex_search(
        text, took, std::regex(R"(DEBUG.*\]: Function add\(1, 2\) \{\} Took ([0-9]+\.[0-9]{4}) seconds\n)")))
        << text;
    // The parsed time must cover at least the 2 ms sleep.
    EXPECT_GE(std::stod(took[1].str()), 0.002);
}
