// Where the starter puts the working directory, when it brings in the seed launcher, how it copies
// it and how it finds a launcher already running in the working directory.

#include "starter/starter.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct directory_case {
    std::string setting;
    std::map<std::string, std::string> environment;
    std::optional<std::string> directory;  // nothing: refused
};

void PrintTo(const directory_case& c, std::ostream* out) {
    *out << "setting '" << c.setting << "'";
}

class WorkingDirectory : public testing::TestWithParam<directory_case> {};

TEST_P(WorkingDirectory, FromSettingAndEnvironment) {
    EXPECT_EQ(starter::working_directory(GetParam().setting, GetParam().environment), GetParam().directory);
}

const std::map<std::string, std::string> HOME{{"HOME", "/home/op"}};

INSTANTIATE_TEST_SUITE_P(
    Starter, WorkingDirectory,
    testing::Values(
        directory_case{"", HOME, "/home/op/.local/share/devtools-updater"},
        directory_case{"", {{"HOME", "/home/op"}, {"XDG_DATA_HOME", "/data"}}, "/data/devtools-updater"},
        // A relative XDG_DATA_HOME is not valid and is ignored.
        directory_case{"", {{"HOME", "/home/op"}, {"XDG_DATA_HOME", "data"}}, "/home/op/.local/share/devtools-updater"},
        directory_case{"/opt/devtools", HOME, "/opt/devtools"}, directory_case{"~/devtools", HOME, "/home/op/devtools"},
        directory_case{"~", HOME, "/home/op"}, directory_case{"tools", HOME, "/home/op/tools"},
        // Printed and used without "." and "..", nor a trailing separator.
        directory_case{"", {{"HOME", "/home/op/"}}, "/home/op/.local/share/devtools-updater"},
        directory_case{"/opt/./devtools/", HOME, "/opt/devtools"},
        directory_case{"~/", {{"HOME", "/home//op/x/.."}}, "/home/op"},
        // Without an absolute HOME the folder would depend on where the starter was started.
        directory_case{"", {}, std::nullopt}, directory_case{"", {{"HOME", "op"}}, std::nullopt},
        directory_case{"", {{"HOME", ""}}, std::nullopt}, directory_case{"~/devtools", {}, std::nullopt},
        directory_case{"tools", {{"HOME", "."}}, std::nullopt},
        // Where the data folder or the setting is absolute, HOME is not needed.
        directory_case{"", {{"XDG_DATA_HOME", "/data"}}, "/data/devtools-updater"},
        directory_case{"/opt/devtools", {}, "/opt/devtools"}));

TEST(Starter, AutostartEntryNeedsAnAbsoluteFolder) {
    EXPECT_EQ(starter::autostart_entry(HOME), "/home/op/.config/autostart/devtools-updater.desktop");
    EXPECT_EQ(starter::autostart_entry({{"XDG_CONFIG_HOME", "/cfg"}}), "/cfg/autostart/devtools-updater.desktop");
    EXPECT_EQ(starter::autostart_entry({{"HOME", "/home/op"}, {"XDG_CONFIG_HOME", "cfg"}}),
              "/home/op/.config/autostart/devtools-updater.desktop");
    EXPECT_EQ(starter::autostart_entry({}), std::nullopt);
    EXPECT_EQ(starter::autostart_entry({{"HOME", "op"}}), std::nullopt);
}

TEST(Starter, SeedCopiedWhenMissingOrNewer) {
    using starter::seed_action;
    const std::optional<std::int64_t> none;
    EXPECT_EQ(starter::decide(false, false, none, 100), seed_action::copy);
    EXPECT_EQ(starter::decide(false, false, none, none), seed_action::copy);
    EXPECT_EQ(starter::decide(true, true, 100, 200), seed_action::replace);
    EXPECT_EQ(starter::decide(true, true, 200, 100), seed_action::keep);
    EXPECT_EQ(starter::decide(true, true, 100, 100), seed_action::keep);
    EXPECT_EQ(starter::decide(true, true, none, 100), seed_action::replace);
    EXPECT_EQ(starter::decide(true, true, 100, none), seed_action::keep);
    // A launcher that cannot be run is replaced, however new it is.
    EXPECT_EQ(starter::decide(true, false, 200, 100), seed_action::repair);
    EXPECT_EQ(starter::decide(true, false, none, none), seed_action::repair);
}

class StarterFiles : public testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::path(DEVTOOLS_TEST_WORK_DIR) / testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(folder_);
        fs::create_directories(folder_ / "work");
        seed_ = (folder_ / "seed").string();
        std::ofstream out(seed_, std::ios::binary);
        // Large enough that copies at once overlap.
        for (int i = 0; i < 4 * 1024 * 1024 / 64; ++i) {
            out << "launcher bytes, launcher bytes, launcher bytes, launcher bytes.\n";
        }
        out.close();
        // A seed built a while before it is copied.
        const struct timespec times[2] = {{1700000000, 0}, {1700000000, 123456789}};
        ASSERT_EQ(::utimensat(AT_FDCWD, seed_.c_str(), times, 0), 0);
        target_ = (folder_ / "work" / "autorun").string();
    }

    [[nodiscard]] std::vector<std::string> work_files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_ / "work")) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    fs::path folder_;
    std::string seed_;
    std::string target_;
};

std::string content_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(StarterFiles, CopyKeepsTheSeedsModificationTime_AndIsExecutable) {
    starter::install_seed(seed_, target_);
    struct stat copy {};
    ASSERT_EQ(::stat(target_.c_str(), &copy), 0);
    EXPECT_EQ(copy.st_mtim.tv_sec, 1700000000);
    EXPECT_EQ(copy.st_mtim.tv_nsec, 123456789);
    EXPECT_EQ(copy.st_mode & 07777, 0755U);
    EXPECT_EQ(content_of(target_), content_of(seed_));
    EXPECT_EQ(work_files(), std::vector<std::string>{"autorun"});
}

// Autostart and a tap at one login: every copy has a staging file of its own, so each one ends
// with the whole launcher in place.
TEST_F(StarterFiles, CopiesAtOnceNeverBreakEachOther) {
    constexpr int COPIES = 6;
    for (int round = 0; round < 3; ++round) {
        std::vector<pid_t> children;
        for (int i = 0; i < COPIES; ++i) {
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                try {
                    starter::install_seed(seed_, target_);
                } catch (const std::exception& failure) {
                    std::fprintf(stderr, "copy %d: %s\n", i, failure.what());
                    ::_exit(1);
                }
                ::_exit(0);
            }
            children.push_back(child);
        }
        for (const pid_t child : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ": a copy failed";
        }
        EXPECT_EQ(content_of(target_), content_of(seed_));
        EXPECT_EQ(work_files(), std::vector<std::string>{"autorun"});
    }
}

TEST_F(StarterFiles, StartLockRemovesWhatAnInterruptedCopyLeft) {
    std::ofstream(folder_ / "work" / ".autorun-seedAbC123") << "half a launcher";
    std::ofstream(folder_ / "work" / "default_branch.txt") << "develop";
    { const starter::start_lock lock((folder_ / "work").string()); }
    EXPECT_FALSE(fs::exists(folder_ / "work" / ".autorun-seedAbC123"));
    EXPECT_TRUE(fs::exists(folder_ / "work" / "default_branch.txt"));
}

// The lock belongs to the holder's descriptor: the holder is a child, which holds it until its pipe
// is closed and it ends.
TEST_F(StarterFiles, LauncherLockHeldByAnotherProcessNamesIt) {
    const std::string work = (folder_ / "work").string();
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        const starter::launcher_lock held = starter::take_launcher_lock(work);
        const char verdict = held.fd >= 0 ? 'y' : 'n';
        static_cast<void>(::write(ready[1], &verdict, 1));
        char byte = 0;
        static_cast<void>(::read(release[0], &byte, 1));
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char verdict = 0;
    ASSERT_EQ(::read(ready[0], &verdict, 1), 1);
    EXPECT_EQ(verdict, 'y');
    EXPECT_EQ(content_of(work + "/.autorun.lock"), std::to_string(child) + "\n");

    const starter::launcher_lock second = starter::take_launcher_lock(work);
    EXPECT_EQ(second.fd, -1);
    EXPECT_EQ(second.holder, child);

    ::close(release[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const starter::launcher_lock third = starter::take_launcher_lock(work);
    ASSERT_GE(third.fd, 0) << "the lock outlived its holder";
    EXPECT_EQ(content_of(work + "/.autorun.lock"), std::to_string(::getpid()) + "\n");
    // Kept open across exec, so that the launcher holds the lock from its start.
    EXPECT_EQ(::fcntl(third.fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(third.fd);
    ::close(ready[0]);
}

}  // namespace

// A seed is copied only when it is a readable program of this project: one cut short (its section
// headers are at its end) would crash without a word once copied and started.
TEST_F(StarterFiles, SeedWithoutBuildTimeIsUnusable) {
    const std::string whole = (folder_ / "whole").string();
    fs::copy_file(SAMPLE_TOOL, whole);
    EXPECT_EQ(starter::unusable_seed(whole), std::nullopt);

    const std::string cut = (folder_ / "cut").string();
    fs::copy_file(SAMPLE_TOOL, cut);
    fs::resize_file(cut, fs::file_size(cut) / 2);
    const std::string not_executable = (folder_ / "not_executable").string();
    fs::copy_file(SAMPLE_TOOL, not_executable);
    fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
    const std::string missing = (folder_ / "missing").string();
    for (const std::string& seed : {cut, seed_, not_executable, missing}) {
        EXPECT_NE(starter::unusable_seed(seed), std::nullopt) << seed;
    }
}

TEST_F(StarterFiles, ExistingWorkingDirectoryIsMadePrivate) {
    const fs::path work = folder_ / "work";
    fs::permissions(work, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    EXPECT_EQ(starter::make_private(work.string()), std::optional<unsigned>(0755));
    EXPECT_EQ(fs::status(work).permissions(), fs::perms::owner_all);
    EXPECT_EQ(starter::make_private(work.string()), std::nullopt);
    EXPECT_THROW(static_cast<void>(starter::make_private(seed_)), std::runtime_error);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(work.c_str(), 65534, 65534), 0);
        EXPECT_THROW(static_cast<void>(starter::make_private(work.string())), std::runtime_error);
    }
}
