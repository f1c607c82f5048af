/*
 * Table-driven GoogleTest cases for the small helpers in modules::utils, from number and text
 * conversion to prompts, logging, path lookup and the terminate handler. Most tests loop over a
 * local array of rows and stream each row's input into the failure message, so a failing row names
 * itself. Tests that change process-wide state (the numeric locale and LOCPATH, the packaged data
 * directory, the terminate handler) put it back before they end, so later tests see the defaults.
 * Logged text is read back through a log_capture attached to utils::log().
 */
#include "modules/small_utils.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "modules/bcolors.h"
#include "modules/utils.h"

#include "fixtures/process.h"
#include "fixtures/temp_dir.h"
#include "support/log_capture.h"

namespace {

namespace utils = modules::utils;
using test_support::log_capture;

// Every row fits one rule: a number joins the current range when it minus the previous number is
// at most max_gap, and a range prints as its first and last number. So {1, 3, 5, 8} with gap 2
// gives "1-5" (steps of 2) and "8" (a step of 3). {2, 2, 3} gives "2-3" because a repeat is a step
// of 0. {5, 3} joins because -2 is at most 1.
TEST(GetRanges, JoinsNeighboursWithinTheGap) {
    const struct {
        std::vector<long long> numbers;
        long long max_gap;
        std::vector<std::string> expected;
    } cases[] = {
        {{1, 2, 3, 5, 7, 8}, 1, {"1-3", "5", "7-8"}},
        {{4}, 1, {"4"}},
        {{1, 3, 5, 8}, 2, {"1-5", "8"}},
        {{2, 2, 3}, 1, {"2-3"}},
        {{1, 2, 4}, 0, {"1", "2", "4"}},
        {{5, 3}, 1, {"5-3"}},
        {{}, 1, {}},
        // The gap is applied without overflow at the ends of the number range.
        {{0, std::numeric_limits<long long>::min()}, 1, {"0--9223372036854775808"}},
        {{0, std::numeric_limits<long long>::max()}, -1, {"0", "9223372036854775807"}},
        {{5, -2}, std::numeric_limits<long long>::max(), {"5--2"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utils::get_ranges(c.numbers, c.max_gap), c.expected) << testing::PrintToString(c.numbers);
    }
}

// Rows show readings 0 to 127 kept and 128 to 255 read as the value minus 256, so 200 gives -56.
// Negatives are kept down to -128, while 256, -129 and the infinities give nullopt. A fraction
// above 127 also wraps: 127.5 - 256 = -128.5. Results carry four rounded decimals, and NaN passes
// through as "nan".
TEST(ConvertNegativeTemp, ReadsTwosComplementReadings) {
    const struct {
        double temp;
        std::optional<std::string> expected;
    } cases[] = {
        {100, "100.0000"},
        {127, "127.0000"},
        {128, "-128.0000"},
        {200, "-56.0000"},
        {255, "-1.0000"},
        {256, std::nullopt},
        {-5, "-5.0000"},
        {-128, "-128.0000"},
        {-129, std::nullopt},
        {127.5, "-128.5000"},
        {0.123456, "0.1235"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {std::numeric_limits<double>::infinity(), std::nullopt},
        {-std::numeric_limits<double>::infinity(), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utils::convert_negative_temp(c.temp), c.expected) << c.temp;
    }
    EXPECT_EQ(utils::convert_negative_temp(std::string("200")), "-56.0000");
    EXPECT_EQ(utils::convert_negative_temp(std::string(" nan ")), "nan");
    // With a 12-bit reading the wrap is at 4096, so 4095 becomes 4095 - 4096 = -1, printed with
    // the 2 decimals asked for.
    EXPECT_EQ(utils::convert_negative_temp(4095, 12, 2), "-1.00");
    EXPECT_THROW((void)utils::convert_negative_temp(std::string("warm")), std::invalid_argument);
    EXPECT_THROW((void)utils::convert_negative_temp(std::string("")), std::invalid_argument);
}

TEST(ConvertNegativeTemp, TextKeepsItsDecimalPointUnderACommaLocale) {
    // A GUI program runs in the user's locale; a German one writes numbers with a comma.
    if (!std::filesystem::exists("/usr/share/i18n/locales/de_DE")) {
        GTEST_SKIP() << "no locale sources to build a comma locale from";
    }
    fixtures::temp_dir dir("locale");
    const auto built = fixtures::run_command({"localedef", "-i", "de_DE", "-f", "UTF-8", dir / "de_DE.UTF-8"});
    ASSERT_EQ(built.exit_status, 0) << built.errors;
    setenv("LOCPATH", dir.path().c_str(), 1);
    ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
    // Under a comma locale strtod stops at the '.', so "0.5" reads as 0. The value is checked at
    // the end, so a locale that kept the point cannot let the test pass.
    const double read_by_locale = std::strtod("0.5", nullptr);

    EXPECT_EQ(utils::convert_negative_temp(std::string("127.5")), "-128.5000");
    EXPECT_EQ(utils::convert_negative_temp(std::string(" 0.123456 ")), "0.1235");
    EXPECT_THROW((void)utils::convert_negative_temp(std::string("0,5")), std::invalid_argument);
    std::setlocale(LC_NUMERIC, "C");
    unsetenv("LOCPATH");
    EXPECT_EQ(read_by_locale, 0.0) << "the locale must really use a decimal comma";
}

// The result is the fraction of the way from start to end, clamped to 0..1, and it works when end
// is below start: (2 - 10) / (0 - 10) = 0.8. Equal start and end throw instead of dividing by
// zero.
TEST(Progress, GrowsFromStartToEndAndIsClamped) {
    const struct {
        double value, start, end, expected;
    } cases[] = {
        {5, 0, 10, 0.5},  {2, 10, 0, 0.8}, {-1, 0, 10, 0.0}, {15, 0, 10, 1.0},
        {10, 0, 10, 1.0}, {0, 0, 10, 0.0}, {10, 10, 0, 0.0}, {0, 10, 0, 1.0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(utils::progress(c.value, c.start, c.end), c.expected)
            << c.value << " from " << c.start << " to " << c.end;
    }
    EXPECT_THROW((void)utils::progress(3, 4, 4), std::invalid_argument);
}

// Rows accept surrounding blanks, a sign, a 0x or 0X prefix and single underscores between digits;
// anything else gives "". The 32-digit row is 2^128 - 1, so values are not limited to 64 bits.
TEST(ConvHexToDec, ConvertsExactlyOrGivesEmptyText) {
    const std::pair<std::string, std::string> cases[] = {
        {"ff", "255"},
        {"0x1A", "26"},
        {"-a", "-10"},
        {" 10 ", "16"},
        {"FF\n", "255"},
        {"1_0", "16"},
        {"+0XfF", "255"},
        {"-0", "0"},
        {"ffffffffffffffffffffffffffffffff", "340282366920938463463374607431768211455"},
        {"xyz", ""},
        {"0X", ""},
        {"0x", ""},
        {"", ""},
        {"1__0", ""},
        {"_1", ""},
        {"1_", ""},
        {"0x-1", ""},
        {"1 2", ""},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(utils::conv_hex_to_dec(text), expected) << '"' << text << '"';
    }
    // An integer argument has its decimal digits read as hex: 255 is 2*256 + 5*16 + 5 = 597.
    EXPECT_EQ(utils::conv_hex_to_dec(255), "597");
    EXPECT_EQ(utils::conv_hex_to_dec(-16), "-22");
}

// Rows fit taking each path's parent after lexical normalisation and keeping the shared leading
// components. {"/a/b", "/a/b/c"} gives "/a", because the parent of "/a/b" is "/a". An empty list
// or a bare file name gives ".". Mixing relative and absolute paths throws.
TEST(GetFirstCommonParentPath, DeepestSharedAncestor) {
    using paths = std::vector<std::filesystem::path>;
    const struct {
        paths input;
        std::filesystem::path expected;
    } cases[] = {
        {{}, "."},
        {{"/a/b/c"}, "/a/b"},
        {{"file.txt"}, "."},
        {{"/a/b/c", "/a/b/d/e"}, "/a/b"},
        {{"/a/b", "/a/b/c"}, "/a"},
        {{"a/b", "a/c"}, "a"},
        {{"/x/y", "/z"}, "/"},
        {{"/a//b/./c", "/a/b/d"}, "/a/b"},
        {{"/a/b/c", "/a/b/c", "/a/x"}, "/a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utils::get_first_common_parent_path(c.input), c.expected) << testing::PrintToString(c.input);
    }
    EXPECT_THROW((void)utils::get_first_common_parent_path({"a/b", "/a/b"}), std::invalid_argument);
}

TEST(SayList, SpokenEnumeration) {
    EXPECT_EQ(utils::say_list(std::vector<std::string>{}), "");
    EXPECT_EQ(utils::say_list(std::vector<std::string>{"a"}), "a");
    EXPECT_EQ(utils::say_list(std::vector<int>{1, 2}), "1 and 2");
    EXPECT_EQ(utils::say_list(std::vector<std::string>{"a", "b", "c"}), "a, b, and c");
    EXPECT_EQ(utils::say_list(std::tuple{1, "x", 2.5, "y"}), "1, x, 2.5, and y");
}

// Rows fit this rule: an empty line means yes, and an answer holding a y in either case means yes
// even with an n in it ("nay"). An answer with only an n means no, and anything else is warned
// about and asked again.
TEST(AskYesNo, RepeatsUntilTheAnswerHoldsYOrN) {
    const struct {
        const char* input;
        bool expected;
        int questions;
    } cases[] = {
        {"\n", true, 1}, {"Y\n", true, 1}, {"nay\n", true, 1}, {"No\n", false, 1}, {"what\nok\nn\n", false, 3},
    };
    for (const auto& c : cases) {
        log_capture log(utils::log());
        std::istringstream input(c.input);
        EXPECT_EQ(utils::ask_yes_no("Continue?", input), c.expected) << c.input;
        const auto questions = log.messages(spdlog::level::info);
        ASSERT_EQ(questions.size(), static_cast<std::size_t>(c.questions)) << c.input;
        EXPECT_EQ(questions.front(),
                  std::string(modules::bcolors::WARNING) + "Continue? [Y/n] " + modules::bcolors::ENDC);
        // One warning per rejected answer: "what" and "ok" give two before "n" ends the third
        // question.
        EXPECT_EQ(log.messages(spdlog::level::warn),
                  std::vector<std::string>(c.questions - 1, "Please respond with 'yes' or 'no'"));
    }
    std::istringstream closed("");
    EXPECT_THROW((void)utils::ask_yes_no("Continue?", closed), std::runtime_error);
}

TEST(DrawALine, LogsBoxDrawingCharacters) {
    log_capture log(utils::log());
    utils::draw_a_line(3);
    utils::draw_a_line(0);
    EXPECT_EQ(log.messages(spdlog::level::info), (std::vector<std::string>{"\u2500\u2500\u2500", ""}));
}

// after only hands the function back, and calling the returned copy runs the lambda once.
TEST(FakeWindowHandler, AfterHandsBackTheFunctionWithoutCallingIt) {
    int calls = 0;
    const auto function = [&calls] { ++calls; };
    const auto returned = utils::FakeWindowHandler{}.after(500, function);
    EXPECT_EQ(calls, 0);
    returned();
    EXPECT_EQ(calls, 1);
}

// Setting nullopt returns relative paths to "." and leaves the process-wide setting at its
// default.
TEST(RuntimePath, RelativeToThePackagedDataOrTheCurrentDirectory) {
    EXPECT_EQ(utils::runtime_path("resources/sound"), "./resources/sound");
    EXPECT_EQ(utils::runtime_path("/etc/hosts"), "/etc/hosts");
    utils::set_packaged_data_dir("/opt/devtools/data");
    EXPECT_EQ(utils::runtime_path("resources/sound"), "/opt/devtools/data/resources/sound");
    utils::set_packaged_data_dir(std::nullopt);
    EXPECT_EQ(utils::runtime_path("x"), "./x");
}

// A pattern beginning with '|' installs the verbose handler and returns true. A plain pattern or a
// missing file returns false and leaves the current handler in place, which is why a recognisable
// handler is installed first.
TEST(CrashReporterHook, InstalledOnlyWhereTheKernelHandsCoresToAReporter) {
    fixtures::temp_dir dir("core");
    const auto pattern_file = [&dir](const std::string& name, const std::string& pattern) {
        std::ofstream(dir / name) << pattern << "\n";
        return dir / name;
    };
    const std::terminate_handler original = std::get_terminate();
    const std::terminate_handler before = [] { std::_Exit(3); };
    std::set_terminate(before);
    EXPECT_FALSE(utils::install_crash_reporter_hook(pattern_file("plain", "core")));
    EXPECT_FALSE(utils::install_crash_reporter_hook(dir / "missing"));
    EXPECT_EQ(std::get_terminate(), before);
    EXPECT_TRUE(utils::install_crash_reporter_hook(pattern_file("pipe", "|/usr/share/apport/apport %p %s %c")));
    // Uncaught failures now abort (after printing their kind), which hands the core to the reporter.
    EXPECT_EQ(std::get_terminate(), &__gnu_cxx::__verbose_terminate_handler);
    std::set_terminate(original);
}

}  // namespace
