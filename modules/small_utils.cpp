/*
 * Implements the small helpers declared in small_utils.h. A mutex-guarded optional directory is
 * written by set_packaged_data_dir and read by runtime_path. Hexadecimal text is turned into
 * decimal through a vector of decimal digits, so no integer type bounds its length. Path helpers
 * work on path text only: split normalises a path into components, and the deepest common parent
 * is found by intersecting each path's ancestor set. The text overload of the temperature
 * conversion parses the number in the C locale, then hands it to the numeric overload.
 */
#include "modules/small_utils.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>

#include <locale.h>

#include "modules/bcolors.h"
#include "modules/utils.h"

namespace modules::utils {

namespace {

// Guards packaged_dir, so a base set from one thread is never read half-written by runtime_path in
// another.
std::mutex packaged_dir_mutex;
std::optional<std::string> packaged_dir;

// The backward search stops at the first non-space found going forward, so an all-space text
// yields an empty string instead of a reversed range.
std::string strip(const std::string& text) {
    const auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
    auto begin = std::find_if_not(text.begin(), text.end(), is_space);
    auto end = std::find_if_not(text.rbegin(), std::make_reverse_iterator(begin), is_space).base();
    return std::string(begin, end);
}

// Returns -1 for any non-hex character; conv_hex_to_dec rejects the whole text on it.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The path's components after dropping empty and "." ones, as a path text would normalise them.
struct split_path {
    bool absolute = false;
    std::vector<std::string> parts;
};

// The loop runs while start <= size so the text after the last slash is read too. Empty parts from
// doubled or trailing slashes and "." parts are dropped, but ".." is kept: "a//b/./c/" gives a, b,
// c.
split_path split(const std::filesystem::path& path) {
    split_path result;
    const std::string text = path.generic_string();
    result.absolute = !text.empty() && text.front() == '/';
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('/', start), text.size());
        const std::string part = text.substr(start, end - start);
        if (!part.empty() && part != ".") {
            result.parts.push_back(part);
        }
        start = end + 1;
    }
    return result;
}

// Joins only the first `count` parts; zero parts give "/" for an absolute path and "." for a
// relative one.
std::string join_parts(bool absolute, const std::vector<std::string>& parts, std::size_t count) {
    std::string text = absolute ? "/" : "";
    for (std::size_t i = 0; i < count; ++i) {
        text += (i == 0 ? "" : "/") + parts[i];
    }
    return text.empty() ? "." : text;
}

// Counts stop below the part count, so the path itself is no ancestor: "/a/b" gives "/" and "/a",
// and "a/b" gives "." and "a".
std::set<std::string> ancestors(const split_path& path) {
    std::set<std::string> result;
    for (std::size_t count = 0; count < path.parts.size(); ++count) {
        result.insert(join_parts(path.absolute, path.parts, count));
    }
    return result;
}

}  // namespace

void set_packaged_data_dir(std::optional<std::string> directory) {
    const std::lock_guard lock(packaged_dir_mutex);
    packaged_dir = std::move(directory);
}

std::string runtime_path(const std::string& relative_path) {
    // An absolute path ignores the packaged directory entirely.
    if (!relative_path.empty() && relative_path.front() == '/') {
        return relative_path;
    }
    std::string base;
    {
        const std::lock_guard lock(packaged_dir_mutex);
        base = packaged_dir.value_or("./");
    }
    if (!base.empty() && base.back() != '/') {
        base += '/';
    }
    return base + relative_path;
}

std::string conv_hex_to_dec(const std::string& hex_value) {
    std::string text = strip(hex_value);
    bool negative = false;
    std::size_t pos = 0;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    if (pos + 1 < text.size() && text[pos] == '0' && (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
        pos += 2;
    }
    // Decimal digits of the value, least significant first; exact for any length.
    std::vector<int> decimal{0};
    bool any_digit = false;
    bool after_underscore = false;
    for (; pos < text.size(); ++pos) {
        // An underscore is refused before the first digit, right after another underscore and, by
        // the check after the loop, at the end.
        if (text[pos] == '_') {
            if (!any_digit || after_underscore) {
                return "";
            }
            after_underscore = true;
            continue;
        }
        const int digit = hex_digit(text[pos]);
        if (digit < 0) {
            return "";
        }
        any_digit = true;
        after_underscore = false;
        // Multiplies the digit vector by 16 and adds the new digit. For "0x1F": 1 makes [1]; F
        // gives 1*16+15 = 31, so the vector becomes [1,3] and reads "31".
        int carry = digit;
        for (int& d : decimal) {
            const int value = d * 16 + carry;
            d = value % 10;
            carry = value / 10;
        }
        while (carry > 0) {
            decimal.push_back(carry % 10);
            carry /= 10;
        }
    }
    if (!any_digit || after_underscore) {
        return "";
    }
    while (decimal.size() > 1 && decimal.back() == 0) {
        decimal.pop_back();
    }
    // A negative zero such as "-0x0" prints as "0", with no sign.
    std::string result = (negative && !(decimal.size() == 1 && decimal[0] == 0)) ? "-" : "";
    for (auto it = decimal.rbegin(); it != decimal.rend(); ++it) {
        result += static_cast<char>('0' + *it);
    }
    return result;
}

bool ask_yes_no(const std::string& string, std::istream& input) {
    while (true) {
        LOG_INFO(log(), fmt::format("{}{} [Y/n] {}", bcolors::WARNING, string, bcolors::ENDC));
        std::string answer;
        if (!std::getline(input, answer)) {
            throw std::runtime_error("end of input while waiting for an answer");
        }
        std::transform(answer.begin(), answer.end(), answer.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // 'y' is looked for before 'n' anywhere in the answer, so "yes/no" and "maybe" both count
        // as yes.
        if (answer.empty() || answer.find('y') != std::string::npos) {
            return true;
        }
        if (answer.find('n') != std::string::npos) {
            return false;
        }
        LOG_WARNING(log(), "Please respond with 'yes' or 'no'");
    }
}

// Each number is compared only with the one before it. With max_gap 1, {1,2,3,5} gives "1-3" and
// "5".
std::vector<std::string> get_ranges(const std::vector<long long>& numbers, long long max_gap) {
    std::vector<std::string> ranges;
    if (numbers.empty()) {
        return ranges;
    }
    const auto close = [&ranges](long long start, long long end) {
        ranges.push_back(start == end ? std::to_string(start) : fmt::format("{}-{}", start, end));
    };
    long long start = numbers.front();
    long long end = start;
    for (std::size_t i = 1; i < numbers.size(); ++i) {
        // numbers[i] - max_gap <= numbers[i - 1], without the overflow of the subtraction: a result
        // below the smallest value is below every number, one above the largest above every number.
        long long lowered = 0;
        // An overflowing subtraction with a positive gap means the true result lies below
        // LLONG_MIN, so it is close enough; with a negative gap it lies above LLONG_MAX and is
        // not.
        const bool close_enough =
            __builtin_sub_overflow(numbers[i], max_gap, &lowered) ? max_gap > 0 : lowered <= numbers[i - 1];
        if (close_enough) {
            end = numbers[i];
        } else {
            close(start, end);
            start = end = numbers[i];
        }
    }
    close(start, end);
    return ranges;
}

std::string say_list(const std::vector<std::string>& any_list) {
    switch (any_list.size()) {
        case 0:
            return "";
        case 1:
            return any_list[0];
        case 2:
            return any_list[0] + " and " + any_list[1];
        // Three or more items get a comma before "and": "a, b, and c".
        default: {
            std::string text;
            for (std::size_t i = 0; i + 1 < any_list.size(); ++i) {
                text += any_list[i] + ", ";
            }
            return text + "and " + any_list.back();
        }
    }
}

std::filesystem::path get_first_common_parent_path(const std::vector<std::filesystem::path>& paths) {
    if (paths.empty()) {
        return ".";
    }
    if (paths.size() == 1) {
        const split_path path = split(paths.front());
        if (path.parts.empty()) {
            return path.absolute ? "/" : ".";
        }
        return join_parts(path.absolute, path.parts, path.parts.size() - 1);
    }
    // The shared set shrinks to the ancestors every path has seen so far.
    std::set<std::string> common = ancestors(split(paths.front()));
    for (std::size_t i = 1; i < paths.size(); ++i) {
        const std::set<std::string> next = ancestors(split(paths[i]));
        std::set<std::string> shared;
        std::set_intersection(common.begin(), common.end(), next.begin(), next.end(),
                              std::inserter(shared, shared.begin()));
        common = std::move(shared);
    }
    // A relative path's ancestors start at "." and an absolute one's at "/", so mixing the two
    // leaves nothing shared.
    if (common.empty()) {
        throw std::invalid_argument("the paths share no ancestor");
    }
    // Every shared ancestor lies on one line from the root down, so the deepest is the one with
    // the most components.
    return *std::max_element(common.begin(), common.end(), [](const std::string& a, const std::string& b) {
        return split(a).parts.size() < split(b).parts.size();
    });
}

double progress(double value, double start, double end) {
    if (start == end) {
        throw std::invalid_argument("progress needs a start that differs from its end");
    }
    // With start 10 and end 20, value 15 gives (15-20)/10+1 = 0.5. With start 20 and end 10, it
    // gives (15-10)/(-10)+1 = 0.5 as well.
    return std::clamp((value - end) / (end - start) + 1.0, 0.0, 1.0);
}

void draw_a_line(int length) {
    std::string line;
    for (int i = 0; i < length; ++i) {
        // A length of zero or less logs an empty line.
        line += "\u2500";
    }
    LOG_INFO(log(), line);
}

std::optional<std::string> convert_negative_temp(double temp, int bit_depth, int temp_precision) {
    // For bit_depth 8: span 256, upper 127, lower -128. 200 becomes -56, 300 gives nullopt, and
    // values from -128 to 127 pass unchanged.
    const double span = std::ldexp(1.0, bit_depth);
    const double upper = span / 2 - 1;
    const double lower = -span / 2;
    if (temp > span - 1 || temp < lower) {
        return std::nullopt;
    }
    if (temp > upper) {
        temp -= span;
    }
    // NaN fails both range comparisons, so it arrives here untouched.
    if (std::isnan(temp)) {
        return "nan";
    }
    // Fixed-point formatting rounds the exact binary value, as rounding to the decimals first would.
    return fmt::format("{:.{}f}", temp, std::max(temp_precision, 0));
}

std::optional<std::string> convert_negative_temp(const std::string& temp, int bit_depth, int temp_precision) {
    const std::string text = strip(temp);
    if (text.empty()) {
        throw std::invalid_argument("not a number: " + temp);
    }
    // Numbers are written with a decimal point whatever the process locale says (a GUI program
    // takes the user's locale, which may want a comma), so the text is read in the C locale.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    char* end = nullptr;
    const double value = strtod_l(text.c_str(), &end, c_locale);
    // strtod also reads hexadecimal floating point, which is no decimal reading.
    const bool hex = text.find_first_of("xX") != std::string::npos;
    // Trailing characters after the number are refused as well as a hex reading.
    if (end != text.c_str() + text.size() || hex) {
        throw std::invalid_argument("not a number: " + temp);
    }
    return convert_negative_temp(value, bit_depth, temp_precision);
}

}  // namespace modules::utils
