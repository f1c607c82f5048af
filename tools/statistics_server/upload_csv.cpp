/*
 * Parses a whole statistics upload held in memory. split_records() breaks the text into records of
 * fields. parse_usage_csv() then checks the header, and for each row its field count, its time
 * form and that its names are not empty, and moves the fields into usage_row values. The first
 * fault ends the parse with a csv_error whose reason names the row. csv_field() writes one field
 * back in the same quoting form.
 */
#include "upload_csv.h"

#include <algorithm>
#include <array>

namespace statistics_server {

namespace {

// The header must match these names exactly, in this order and case.
constexpr std::array<std::string_view, 5> HEADER{"time", "hostname", "tool", "status", "message"};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Splits `text` into records of fields. Returns false with `reason` set on a quote that does not
// close, a quote inside an unquoted field, text after a closing quote or a lone carriage return.
// Blank lines are skipped.
bool split_records(std::string_view text, std::vector<std::vector<std::string>>& records, std::string& reason) {
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        std::vector<std::string> record;
        for (;;) {
            std::string field;
            // A quoted field runs to the first quote that is not doubled; a doubled quote adds one
            // quote, so "a""b" gives a"b, and commas and line ends inside are kept.
            if (i < n && text[i] == '"') {
                ++i;
                bool closed = false;
                while (i < n) {
                    if (text[i] == '"') {
                        if (i + 1 < n && text[i + 1] == '"') {
                            field += '"';
                            i += 2;
                            continue;
                        }
                        ++i;
                        closed = true;
                        break;
                    }
                    field += text[i++];
                }
                if (!closed) {
                    reason = "a quoted field is not closed";
                    return false;
                }
            } else {
                // An unquoted field stops at a comma, CR, LF or the end of the text; a comma at
                // the very end still yields a last, empty field.
                while (i < n && text[i] != ',' && text[i] != '\r' && text[i] != '\n') {
                    if (text[i] == '"') {
                        reason = "a quote inside an unquoted field";
                        return false;
                    }
                    field += text[i++];
                }
            }
            record.push_back(std::move(field));
            if (i < n && text[i] == ',') {
                ++i;
                continue;
            }
            break;
        }
        // An unquoted field stops only on a comma, CR or LF, so the last branch is reached only by
        // text after a closing quote.
        if (i < n) {
            if (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') {
                i += 2;
            } else if (text[i] == '\n') {
                ++i;
            } else if (text[i] == '\r') {
                reason = "a carriage return without a line feed";
                return false;
            } else {
                reason = "text after the closing quote of a field";
                return false;
            }
        }
        // A record of one empty field, from a blank line or a line holding only "", is dropped; a
        // last record without a line end is kept.
        const bool blank = record.size() == 1 && record.front().empty();
        if (!blank) {
            records.push_back(std::move(record));
        }
    }
    return true;
}

}  // namespace

bool is_usage_time(std::string_view text) {
    // 0123456789012345678
    // 2024-03-05T14:07:09[.123456]
    if (text.size() != 19 && text.size() != 26) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        bool ok = false;
        switch (i) {
            case 4:
            case 7:
                ok = c == '-';
                break;
            case 10:
                ok = c == 'T';
                break;
            case 13:
            case 16:
                ok = c == ':';
                break;
            case 19:
                ok = c == '.';
                break;
            default:
                ok = is_digit(c);
        }
        if (!ok) {
            return false;
        }
    }
    // The separators are checked above, so each two-digit field is read by position and checked
    // against its own range: month 1 to 12, day 1 to 31, hour up to 23, minute up to 59, second up
    // to 60.
    const auto two = [&](std::size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
    const int month = two(5);
    const int day = two(8);
    return month >= 1 && month <= 12 && day >= 1 && day <= 31 && two(11) <= 23 && two(14) <= 59 && two(17) <= 60;
}

std::variant<std::vector<usage_row>, csv_error> parse_usage_csv(std::string_view text) {
    std::vector<std::vector<std::string>> records;
    std::string reason;
    if (!split_records(text, records, reason)) {
        return csv_error{"not a CSV file: " + reason};
    }
    if (records.empty()) {
        return csv_error{"the file is empty"};
    }
    const auto& header = records.front();
    if (header.size() != HEADER.size() || !std::equal(header.begin(), header.end(), HEADER.begin())) {
        return csv_error{"the first row is not the header time,hostname,tool,status,message"};
    }
    std::vector<usage_row> rows;
    rows.reserve(records.size() - 1);
    for (std::size_t r = 1; r < records.size(); ++r) {
        auto& fields = records[r];
        // Rows are numbered by record, with the header as row 1; blank lines are not counted.
        const std::string where = "row " + std::to_string(r + 1);
        if (fields.size() != HEADER.size()) {
            return csv_error{where + " has " + std::to_string(fields.size()) + " fields instead of 5"};
        }
        if (!is_usage_time(fields[0])) {
            return csv_error{where + ": the time is not of the form YYYY-MM-DDTHH:MM:SS[.ffffff]"};
        }
        if (fields[1].empty() || fields[2].empty() || fields[3].empty()) {
            return csv_error{where + ": hostname, tool and status must not be empty"};
        }
        // The fields are moved out of the records, which are not read again.
        rows.push_back({std::move(fields[0]), std::move(fields[1]), std::move(fields[2]), std::move(fields[3]),
                        std::move(fields[4])});
    }
    return rows;
}

std::string csv_field(std::string_view text) {
    // For example a"b becomes "a""b" and a,b becomes "a,b"; text without any of those four
    // characters comes back unchanged.
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        return std::string(text);
    }
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"') {
            quoted += '"';
        }
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

}  // namespace statistics_server
