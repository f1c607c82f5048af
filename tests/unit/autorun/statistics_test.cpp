// The statistics file's format, without a window or a server.

#include "autorun/statistics.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;

// One field case: the raw text and what csv_field should write for it.
struct field_case {
    std::string text;
    std::string written;
};

// gtest finds this PrintTo through argument-dependent lookup, so failure messages show only the
// raw text.
void PrintTo(const field_case& c, std::ostream* out) {
    *out << testing::PrintToString(c.text);
}

class CsvField : public testing::TestWithParam<field_case> {};

TEST_P(CsvField, QuotedOnlyWhereNeeded) {
    EXPECT_EQ(autorun::csv_field(GetParam().text), GetParam().written);
}

// Quoting happens only for a comma, a double quote, a line feed or a carriage return, and quotes
// inside are doubled: say "hi" becomes say ""hi"" inside a pair of quotes. Semicolons and single
// quotes pass through as they are, and an empty field stays empty.
INSTANTIATE_TEST_SUITE_P(Statistics, CsvField,
                         testing::Values(field_case{"sample_sleeper", "sample_sleeper"}, field_case{"", ""},
                                         field_case{"a,b", "\"a,b\""}, field_case{"say \"hi\"", "\"say \"\"hi\"\"\""},
                                         field_case{"x,\"y\"", "\"x,\"\"y\"\"\""},
                                         field_case{"two\nlines", "\"two\nlines\""}, field_case{"cr\r", "\"cr\r\""},
                                         field_case{"semi;colon 'q'", "semi;colon 'q'"}));

TEST(Statistics, RowJoinsByCommaAndEndsWithCrLf) {
    EXPECT_EQ(autorun::statistic_header_row(), "time,hostname,tool,status,message\r\n");
    // The row fills in status as running and leaves the message empty; of the three values given,
    // only the tool name needs quoting.
    EXPECT_EQ(autorun::statistic_row("2024-03-05T14:07:09", "BOX1", "to,ol \"x\""),
              "2024-03-05T14:07:09,BOX1,\"to,ol \"\"x\"\"\",running,\r\n");
}

struct piece_case {
    const char* name;
    std::string rows;
    std::size_t limit;  // with a header row of 10 bytes
    // Expected byte length of the leading run of `rows` that goes into one piece.
    std::size_t length;
};

void PrintTo(const piece_case& c, std::ostream* out) {
    *out << c.name;
}

class StatisticPiece : public testing::TestWithParam<piece_case> {};

TEST_P(StatisticPiece, WholeRowsUpToTheLimitAndAtLeastOne) {
    // The header's 10 bytes count toward the limit. With 22, that leaves 12 bytes, enough for two
    // 6-byte rows; with 21, only one fits.
    EXPECT_EQ(autorun::statistic_piece_length(GetParam().rows, 10, GetParam().limit), GetParam().length);
}

// Traces: the 22-byte row goes alone, and the following "b" row waits. The quoted row is 13 bytes,
// and 10 + 13 = 23 fits under 24 but adding "c\r\n" would not. A trailing row without a line end
// is still counted, which gives 8.
INSTANTIATE_TEST_SUITE_P(Statistics, StatisticPiece,
                         testing::Values(piece_case{"AllFit", "aaaa\r\nbbbb\r\n", 100, 12},
                                         piece_case{"Empty", "", 100, 0},
                                         piece_case{"ExactlyTheLimit", "aaaa\r\nbbbb\r\ncccc\r\n", 22, 12},
                                         piece_case{"OneByteShort", "aaaa\r\nbbbb\r\ncccc\r\n", 21, 6},
                                         // A row longer than the limit still goes, alone, rather than never.
                                         piece_case{"RowLongerThanTheLimit", "aaaaaaaaaaaaaaaaaaaa\r\nb\r\n", 12, 22},
                                         // A line feed inside a quoted field does not end the row.
                                         piece_case{"QuotedLineFeed", "\"a\r\nb\",\"\"\"\"\r\nc\r\n", 24, 13},
                                         piece_case{"LastRowWithoutLineEnd", "aaaa\r\nbb", 100, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

struct time_case {
    const char* zone;
    std::int64_t unix_seconds;
    std::int64_t micros;
    std::string text;
};

void PrintTo(const time_case& c, std::ostream* out) {
    *out << c.zone << " " << c.unix_seconds << " +" << c.micros << "us";
}

class StatisticTime : public testing::TestWithParam<time_case> {
protected:
    // Saves the caller's TZ, or notes that it was unset, then sets the case's zone. tzset makes
    // the C library read TZ again, so local-time conversion follows it.
    void SetUp() override {
        const char* old = std::getenv("TZ");
        old_zone_ = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("TZ", GetParam().zone, 1);
        ::tzset();
    }
    // Puts TZ back exactly, unsetting it again if it was unset before, so later tests see the zone
    // they started with.
    void TearDown() override {
        if (old_zone_) {
            ::setenv("TZ", old_zone_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    // Empty when TZ was not set at all, which TearDown has to tell apart from a set but empty
    // value.
    std::optional<std::string> old_zone_;
};

TEST_P(StatisticTime, LocalIsoTimeWithMicrosecondsUnlessZero) {
    // Builds the instant from whole seconds plus microseconds. Zero microseconds prints no
    // fraction, and any other count prints as six digits, so 7 gives .000007. In Europe/Berlin the
    // first instant prints one hour after UTC, and the later one two hours after, under summer
    // time.
    const auto when = system_clock::time_point(seconds(GetParam().unix_seconds)) + microseconds(GetParam().micros);
    EXPECT_EQ(autorun::statistic_time(when), GetParam().text);
}

// 1709647629 is 2024-03-05 14:07:09 UTC.
INSTANTIATE_TEST_SUITE_P(Statistics, StatisticTime,
                         testing::Values(time_case{"UTC", 1709647629, 123456, "2024-03-05T14:07:09.123456"},
                                         time_case{"UTC", 1709647629, 0, "2024-03-05T14:07:09"},
                                         time_case{"UTC", 1709647629, 7, "2024-03-05T14:07:09.000007"},
                                         time_case{"UTC", 1709647629, 999999, "2024-03-05T14:07:09.999999"},
                                         time_case{"Europe/Berlin", 1709647629, 0, "2024-03-05T15:07:09"},
                                         time_case{"Europe/Berlin", 1719583200, 500000, "2024-06-28T16:00:00.500000"},
                                         time_case{"UTC", 946684800, 0, "2000-01-01T00:00:00"}));

}  // namespace
