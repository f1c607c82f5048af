// The small utilities' text helpers: version, time and hexadecimal texts, command quoting, number
// ranges, lists, paths and temperature readings. The first byte picks the helper, the rest is its
// input. Where a hand matcher replaced a regular expression, short inputs must give what it gave.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "modules/small_utils.h"
#include "modules/utils.h"

#include "fuzz_support.h"

namespace {

namespace utils = modules::utils;

// Reference for simplify_version: the lazy groups end at the first two '-', then 'g' and four
// characters; e.g. "1.2-5-gabcdef12" gives "1.2-" + "5-" + "abcd" = "1.2-5-abcd", and text without
// a match is returned unchanged.
std::string simplify_with_regular_expression(const std::string& version) {
    static const std::regex shortened("(.*?-)(.*?-)g(.{4})");
    std::smatch match;
    if (!std::regex_search(version, match, shortened)) {
        return version;
    }
    return match[1].str() + match[2].str() + match[3].str();
}

bool safe_with_regular_expression(const std::string& value) {
    // Reference for shell_quote: text is left as it is only when it is non-empty and made entirely
    // of these characters.
    static const std::regex safe("[A-Za-z0-9_@%+=:,./-]+");
    return std::regex_match(value, safe);
}

// Pieces of the input split at NUL bytes.
std::vector<std::string> pieces(std::string_view text) {
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find('\0', start);
        parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

// Reads whole native-order long long values; leftover bytes are ignored, so 17 bytes give 2 values
// on an 8-byte long long.
std::vector<long long> numbers(std::string_view bytes) {
    std::vector<long long> result;
    for (std::size_t at = 0; at + sizeof(long long) <= bytes.size(); at += sizeof(long long)) {
        long long value = 0;
        std::memcpy(&value, bytes.data() + at, sizeof value);
        result.push_back(value);
    }
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The static initialiser quiets logging only on the first call.
    static const bool quiet = (fuzz_support::quiet_logging({utils::log()}), true);
    static_cast<void>(quiet);
    if (size == 0) {
        return 0;
    }
    // The selector byte is not part of the helper's input.
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 8) {
        case 0: {
            const std::string simple = utils::simplify_version(text);
            // Only inputs of at most 48 bytes are compared with the regular expression.
            if (text.size() <= 48) {
                FUZZ_CHECK(simple == simplify_with_regular_expression(text), text);
            }
            break;
        }
        case 1: {
            const std::string quoted = utils::shell_quote(text);
            const bool unchanged = quoted == text;
            if (text.size() <= 256) {
                // Quoting leaves the text untouched exactly when the reference calls it safe; up
                // to 256 bytes are compared.
                FUZZ_CHECK(unchanged == safe_with_regular_expression(text), text);
            }
            // Any changed result must be wrapped in single quotes.
            FUZZ_CHECK(unchanged || (quoted.front() == '\'' && quoted.back() == '\''), text);
            break;
        }
        case 2:
            // Both exception types count as refusals; any other exception escapes and stops the
            // run.
            try {
                static_cast<void>(utils::timestamp_to_string(text));
            } catch (const std::invalid_argument&) {
            } catch (const std::out_of_range&) {
            }
            break;
        case 3: {
            // The conversion takes time quadratic in the length, by design for any length; longer
            // texts than a register dump holds are not what it is for.
            const std::string decimal = utils::conv_hex_to_dec(text.substr(0, 4096));
            // The output may hold only a sign and decimal digits.
            FUZZ_CHECK(decimal.find_first_not_of("-0123456789") == std::string::npos, decimal);
            break;
        }
        case 4: {
            const auto values = numbers(text);
            if (!values.empty()) {
                // The first number is the second argument and the rest are the list, so the ranges
                // can be no more than the list's entries.
                const auto ranges = utils::get_ranges({values.begin() + 1, values.end()}, values.front());
                FUZZ_CHECK(ranges.size() + 1 <= values.size(), text);
            }
            break;
        }
        case 5:
            static_cast<void>(utils::say_list(pieces(text)));
            break;
        case 6: {
            std::vector<std::filesystem::path> paths;
            for (const auto& piece : pieces(text)) {
                paths.emplace_back(piece);
            }
            try {
                // An invalid_argument from the path list counts as a refusal.
                static_cast<void>(utils::get_first_common_parent_path(paths));
            } catch (const std::invalid_argument&) {
            }
            break;
        }
        case 7:
            // Each reading is tried at widths 8, 12 and 16, always with 4 as the last argument.
            for (const int bits : {8, 12, 16}) {
                try {
                    static_cast<void>(utils::convert_negative_temp(text, bits, 4));
                } catch (const std::invalid_argument&) {
                }
            }
            break;
    }
    return 0;
}
