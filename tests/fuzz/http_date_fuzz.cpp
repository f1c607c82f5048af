// The Last-Modified date of a repository reply: an instant in 1970-9999 on the day the text names,
// or nothing.

#include <cstdint>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "autorun/devtool.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto instant = autorun::parse_http_date(text);
    if (!instant) {
        return 0;
    }
    // 1970-01-01T00:00:00 to 9999-12-31T23:59:60.
    FUZZ_CHECK(*instant >= 0 && *instant <= 253402300800, text);
    // The day of the month the text names is the day of the instant: no "31 Feb" read as 2 March.
    std::string spaced = text;
    for (char& c : spaced) {
        if (c == ',' || c == '-') {
            c = ' ';
        }
    }
    std::istringstream words(spaced);
    std::vector<std::string> parts;
    for (std::string word; words >> word;) {
        parts.push_back(word);
    }
    const std::string& day = parts.size() == 6 ? parts[1] : parts.at(2);
    const std::time_t when = static_cast<std::time_t>(*instant);
    std::tm utc{};
    gmtime_r(&when, &utc);
    const bool leap_second = utc.tm_hour == 0 && utc.tm_min == 0 && utc.tm_sec == 0;
    FUZZ_CHECK(std::stoi(day) == utc.tm_mday || leap_second, text);
    return 0;
}
