/*
 * Tests how branch names map to folders and how the launcher picks the branch to serve at start.
 * Table tests cover branch_from_name, update_global_branch, branch_from_start_path and
 * pinned_launcher_path. The StartupBranch fixture moves each test into an empty working folder of
 * its own, so resolve_startup_branch and setup_folders read and write relative paths such as
 * default_branch.txt and dist/... there. The global autorun::BRANCH_NAME is changed by two tests,
 * and SetupFolders puts back the value it found.
 */
#include "autorun/branch.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

namespace fs = std::filesystem;
using autorun::startup_branch;

// A name without a slash is its own path. Otherwise the part before the first slash is a
// pull-request number: "12/ : Fix the scanner" gives pull-requests/12 and "7/x/y" keeps only 7.
TEST(Branch, NameGivesPath) {
    const struct {
        const char* name;
        const char* path;
    } cases[] = {
        {"master", "master"},         {"develop", "develop"},
        {"42/", "pull-requests/42"},  {"12/ : Fix the scanner", "pull-requests/12"},
        {"7/x/y", "pull-requests/7"},
    };
    for (const auto& c : cases) {
        const auto record = autorun::branch_from_name(c.name);
        // The record keeps the full menu text as name, while path holds only the folder.
        EXPECT_EQ(record.name, c.name);
        EXPECT_EQ(record.path, c.path) << c.name;
    }
}

// update_global_branch stores the record in the shared BRANCH_NAME, and on_master reads it: true
// only for "master", not for develop or a pull request.
TEST(Branch, UpdateGlobalBranch_WithMenuEntry_SetsNameAndPath) {
    autorun::update_global_branch("42/ : Faster icons");
    EXPECT_EQ(autorun::BRANCH_NAME, (autorun::branch_name_record{"42/ : Faster icons", "pull-requests/42"}));
    EXPECT_FALSE(autorun::on_master());
    autorun::update_global_branch("develop");
    EXPECT_EQ(autorun::BRANCH_NAME, (autorun::branch_name_record{"develop", "develop"}));
    EXPECT_FALSE(autorun::on_master());
    autorun::update_global_branch("master");
    EXPECT_TRUE(autorun::on_master());
}

// The branch comes from the folder just above autorun. Below dist/pull-requests, 42 gives "42/";
// master and develop stay bare; any other folder gets a trailing slash, as "tools/" and "dist/"
// show. Doubled separators are ignored.
TEST(Branch, StartPathGivesBranch) {
    const struct {
        const char* start_path;
        const char* branch;
    } cases[] = {
        {"dist/pull-requests/42/autorun", "42/"},
        {"dist/master/autorun", "master"},
        {"dist/develop/autorun", "develop"},
        {"/opt/tools/dist/develop/autorun", "develop"},
        {"./dist/develop//autorun", "develop"},
        {"/home/op/dist/tools/autorun", "tools/"},
        {"dist/autorun", "dist/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(autorun::branch_from_start_path(c.start_path), c.branch) << c.start_path;
    }
}

// The pin is placed below dist/ with leading and trailing slashes dropped, so "" gives
// dist/autorun and "/develop" cannot make an absolute path.
TEST(Branch, PinnedLauncherPath_HasNoDoubledSeparators) {
    const struct {
        const char* pinned;
        const char* launcher;
    } cases[] = {
        {"develop", "dist/develop/autorun"},
        {"pull-requests/42", "dist/pull-requests/42/autorun"},
        {"", "dist/autorun"},
        {"develop/", "dist/develop/autorun"},
        {"/develop", "dist/develop/autorun"},  // stays inside dist/
    };
    for (const auto& c : cases) {
        EXPECT_EQ(autorun::pinned_launcher_path(c.pinned), c.launcher) << c.pinned;
    }
}

TEST(Branch, MissingLauncherMessage_IsExact) {
    // The whole text is compared, so any change of wording or backticks fails here.
    EXPECT_EQ(autorun::missing_launcher_message("develop", "dist/develop/autorun"),
              "File `default_branch.txt` is present and points to branch `develop`, but file `dist/develop/autorun` "
              "was not found!");
}

class StartupBranch : public testing::Test {
protected:
    void SetUp() override {
        // Each test gets a folder named after itself under the work directory, emptied and made
        // current.
        work_ = fs::path(DEVTOOLS_TEST_WORK_DIR) / testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(work_);
        fs::create_directories(work_);
        previous_ = fs::current_path();
        fs::current_path(work_);
    }
    // Restoring the previous working directory keeps this test's folder from becoming the base of
    // relative paths in later tests.
    void TearDown() override { fs::current_path(previous_); }

    static void write(const fs::path& file, const std::string& content) {
        // A bare file name has an empty parent path, so "." is created instead; it already exists,
        // which is no error.
        fs::create_directories(file.parent_path().empty() ? "." : file.parent_path());
        std::ofstream(file) << content;
    }

    fs::path work_;
    fs::path previous_;
};

TEST_F(StartupBranch, WithoutPinFile_StaysOnMaster) {
    // No default_branch.txt exists in the fresh folder, so a start from ./autorun stays on master.
    const auto decision = autorun::resolve_startup_branch("./autorun");
    EXPECT_EQ(decision.what, startup_branch::action::stay_on_master);
}

TEST_F(StartupBranch, PinFileWithLauncher_HandsOverToIt) {
    write("default_branch.txt", " develop\n");
    write("dist/develop/autorun", "launcher");
    const auto decision = autorun::resolve_startup_branch("./autorun");
    EXPECT_EQ(decision.what, startup_branch::action::hand_over);
    // The pin file held " develop\n", so surrounding spaces and the newline are trimmed before
    // use.
    EXPECT_EQ(decision.pinned, "develop");
    EXPECT_EQ(decision.launcher, "dist/develop/autorun");
}

TEST_F(StartupBranch, PinFileWithoutLauncher_ReportsIt) {
    write("default_branch.txt", "pull-requests/7\r\n");
    // The launcher path exists only as a folder, and the CRLF ending of the pin is trimmed too, so
    // the decision reports a missing launcher with the cleaned pin.
    write("dist/pull-requests/7/autorun/placeholder", "a folder is no launcher");
    const auto decision = autorun::resolve_startup_branch("autorun");
    EXPECT_EQ(decision.what, startup_branch::action::launcher_missing);
    EXPECT_EQ(decision.pinned, "pull-requests/7");
    EXPECT_EQ(decision.launcher, "dist/pull-requests/7/autorun");
}

TEST_F(StartupBranch, EmptyPinFile_PointsToDistAutorun) {
    write("default_branch.txt", "");
    const auto decision = autorun::resolve_startup_branch("./autorun");
    EXPECT_EQ(decision.what, startup_branch::action::launcher_missing);
    // An empty pin goes through pinned_launcher_path(""), which gives dist/autorun, absent here.
    EXPECT_EQ(decision.launcher, "dist/autorun");
}

// A start path that contains "dist" anywhere is served from that path with the branch it names,
// even though a valid pin and launcher exist. "xdist" matches as well.
TEST_F(StartupBranch, BelowAnyDistFolder_IgnoresPinFile) {
    write("default_branch.txt", "develop\n");
    write("dist/develop/autorun", "launcher");
    const struct {
        const char* start_path;
        const char* branch;
    } cases[] = {
        {"dist/pull-requests/42/autorun", "42/"},
        {"dist/master/autorun", "master"},
        {"/somewhere/xdist/autorun", "xdist/"},  // a plain substring test
    };
    for (const auto& c : cases) {
        const auto decision = autorun::resolve_startup_branch(c.start_path);
        EXPECT_EQ(decision.what, startup_branch::action::serve_from_path) << c.start_path;
        EXPECT_EQ(decision.branch, c.branch) << c.start_path;
    }
}

TEST_F(StartupBranch, PinFolderInsteadOfFile_IsNoPinFile) {
    // A folder at the pin file's name counts as no pin at all.
    fs::create_directories("default_branch.txt");
    EXPECT_EQ(autorun::resolve_startup_branch("./autorun").what, startup_branch::action::stay_on_master);
}

TEST_F(StartupBranch, SetupFolders_MakesTheFoldersOfTheCurrentBranch) {
    // Saved so the shared branch can be restored after the loop.
    const auto previous = autorun::BRANCH_NAME;
    const struct {
        const char* branch;
        const char* branch_folder;
    } cases[] = {
        {"master", "dist/master"},
        {"develop", "dist/develop"},
        {"42/ : Faster icons", "dist/pull-requests/42"},
    };
    // Existing folders are no failure, and what they hold stays.
    write("dist/develop/desc/description.json", "{}");
    for (const auto& c : cases) {
        autorun::update_global_branch(c.branch);
        autorun::setup_folders();
        // The second call checks that folders already present raise no failure.
        autorun::setup_folders();
        EXPECT_TRUE(fs::is_directory(".tmp/desktop_icons")) << c.branch;
        EXPECT_TRUE(fs::is_directory(fs::path(c.branch_folder) / "desktop_icons")) << c.branch;
        EXPECT_TRUE(fs::is_directory(fs::path(c.branch_folder) / "desc")) << c.branch;
    }
    EXPECT_TRUE(fs::is_regular_file("dist/develop/desc/description.json"));
    // Pull request 42 gets its folder below dist/pull-requests, not directly below dist.
    EXPECT_FALSE(fs::exists("dist/42")) << "a pull request lives below dist/pull-requests";
    autorun::BRANCH_NAME = previous;
}
