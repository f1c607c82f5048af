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

struct field_case {
    std::string text;
    std::string written;
};

void PrintTo(const field_case& c, std::ostream* out) {
    *out << testing::PrintToString(c.text);
}

class CsvField : public testing::TestWithParam<field_case> {};

TEST_P(CsvField, QuotedOnlyWhereNeeded) {
    EXPECT_EQ(autorun::csv_field(GetParam().text), GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(Statistics, CsvField,
                         testing::Values(field_case{"sample_sleeper", "sample_sleeper"}, field_case{"", ""},
                                         field_case{"a,b", "\"a,b\""}, field_case{"say \"hi\"", "\"say \"\"hi\"\"\""},
                                         field_case{"x,\"y\"", "\"x,\"\"y\"\"\""},
                                         field_case{"two\nlines", "\"two\nlines\""}, field_case{"cr\r", "\"cr\r\""},
                                         field_case{"semi;colon 'q'", "semi;colon 'q'"}));

TEST(Statistics, RowJoinsByCommaAndEndsWithCrLf) {
    EXPECT_EQ(autorun::statistic_header_row(), "time,hostname,tool,status,message\r\n");
    EXPECT_EQ(autorun::statistic_row("2024-03-05T14:07:09", "BOX1", "to,ol \"x\""),
              "2024-03-05T14:07:09,BOX1,\"to,ol \"\"x\"\"\",running,\r\n");
}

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
    void SetUp() override {
        const char* old = std::getenv("TZ");
        old_zone_ = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("TZ", GetParam().zone, 1);
        ::tzset();
    }
    void TearDown() override {
        if (old_zone_) {
            ::setenv("TZ", old_zone_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::optional<std::string> old_zone_;
};

TEST_P(StatisticTime, LocalIsoTimeWithMicrosecondsUnlessZero) {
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
