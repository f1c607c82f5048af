// Where the starter puts the working directory and when it brings in the seed launcher.

#include "starter/starter.h"

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace {

struct directory_case {
    std::string setting;
    std::map<std::string, std::string> environment;
    std::string directory;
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
        directory_case{"~", HOME, "/home/op"}, directory_case{"tools", HOME, "/home/op/tools"}));

TEST(Starter, SeedCopiedWhenMissingOrNewer) {
    using starter::seed_action;
    const std::optional<std::int64_t> none;
    EXPECT_EQ(starter::decide(false, none, 100), seed_action::copy);
    EXPECT_EQ(starter::decide(false, none, none), seed_action::copy);
    EXPECT_EQ(starter::decide(true, 100, 200), seed_action::replace);
    EXPECT_EQ(starter::decide(true, 200, 100), seed_action::keep);
    EXPECT_EQ(starter::decide(true, 100, 100), seed_action::keep);
    EXPECT_EQ(starter::decide(true, none, 100), seed_action::replace);
    EXPECT_EQ(starter::decide(true, 100, none), seed_action::keep);
}

}  // namespace
