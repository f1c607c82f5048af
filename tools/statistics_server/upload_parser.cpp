/*
 * Reads an upload as a stream, in chunks of any size, through two readers. multipart_reader finds
 * the one form part named "file" in a multipart/form-data body and passes its bytes to a sink.
 * usage_csv_reader is a byte-driven CSV state machine that keeps its state between feed() calls
 * and checks the header and each row when the row ends. It stores each row as its parsed time plus
 * the index of its host, tool and status in a table of distinct names. Both readers take feed()
 * for every chunk and then finish(); after the first refusal every later call returns false. The
 * time helpers turn the launcher's local time text into a day number and microseconds of the day,
 * and back.
 */
#include "upload_parser.h"

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>

namespace statistics_server {

namespace {

constexpr std::array<std::string_view, 5> HEADER{"time", "hostname", "tool", "status", "message"};
// What one distinct name costs beyond its text: a hash map node and bucket, four string headers.
constexpr std::size_t NAME_OVERHEAD_BYTES = 192;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// C0 controls, DEL, and the C1 controls U+0080 to U+009F (UTF-8 C2 80 to C2 9F); `text` is UTF-8.
bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // A C2 byte followed by 80 to 9F is a C1 control; end_record() checks UTF-8 first, so the
        // byte after C2 is always 80 to BF and the test <= 9F picks just that range.
        if (c < 0x20 || c == 0x7f ||
            (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f)) {
            return true;
        }
    }
    return false;
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The value of the parameter `key` of a header value such as `form-data; name="file"`, unquoted.
std::optional<std::string> header_parameter(std::string_view value, std::string_view key) {
    // The search starts at the first ';', so the value before it, such as the media type, is never
    // taken for a parameter. Each item is trimmed, its key is matched ignoring case, the first
    // match wins and surrounding quotes are stripped: for form-data; name="file";
    // filename="a.csv", the key name gives file.
    std::size_t at = value.find(';');
    while (at != std::string_view::npos) {
        const std::size_t next = value.find(';', at + 1);
        const std::string_view item =
            trimmed(value.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1));
        const auto equals = item.find('=');
        if (equals != std::string_view::npos && equal_ignoring_case(trimmed(item.substr(0, equals)), key)) {
            std::string_view found = trimmed(item.substr(equals + 1));
            if (found.size() >= 2 && found.front() == '"' && found.back() == '"') {
                found = found.substr(1, found.size() - 2);
            }
            return std::string(found);
        }
        at = next;
    }
    return std::nullopt;
}

}  // namespace

// ---- times and text ---------------------------------------------------------------------------

std::optional<usage_time> parse_usage_time(std::string_view text) {
    // 0123456789012345678
    // 2024-03-05T14:07:09[.123456]
    if (text.size() != 19 && text.size() != 26) {
        return std::nullopt;
    }
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
        (text.size() == 26 && text[19] != '.')) {
        return std::nullopt;
    }
    // Every position except the separators; in the 19-byte form, positions 20 to 25 lie past the
    // end and the check skips them.
    constexpr std::array<std::size_t, 20> DIGITS{0,  1,  2,  3,  5,  6,  8,  9,  11, 12,
                                                 14, 15, 17, 18, 20, 21, 22, 23, 24, 25};
    for (const std::size_t at : DIGITS) {
        if (at < text.size() && !is_digit(text[at])) {
            return std::nullopt;
        }
    }
    const auto number = [&](std::size_t at, std::size_t digits) {
        std::int64_t value = 0;
        for (std::size_t i = at; i < at + digits; ++i) {
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    using namespace std::chrono;
    // year_month_day::ok() checks the whole calendar date, so 2023-02-29 or 2024-04-31 is refused
    // even though each number is within its own range.
    const year_month_day date{year(static_cast<int>(number(0, 4))), month(static_cast<unsigned>(number(5, 2))),
                              day(static_cast<unsigned>(number(8, 2)))};
    const auto hours = number(11, 2);
    const auto minutes = number(14, 2);
    const auto seconds = number(17, 2);
    // A second 60 is a leap second as a clock may show it.
    if (!date.ok() || hours > 23 || minutes > 59 || seconds > 60) {
        return std::nullopt;
    }
    const std::int64_t fraction = text.size() == 26 ? number(20, 6) : 0;
    // The day counts from 1970-01-01 through sys_days, and the time of day is in microseconds:
    // 14:07:09.123456 gives (14*60+7)*60+9 = 50829 s, which is 50829123456 µs. 23:59:60 gives
    // 86400 s.
    return usage_time{static_cast<std::int32_t>(sys_days(date).time_since_epoch().count()),
                      ((hours * 60 + minutes) * 60 + seconds) * 1'000'000 + fraction};
}

std::string usage_day_text(std::int32_t day) {
    using namespace std::chrono;
    // The inverse of the day number made by parse_usage_time(): days since 1970-01-01 become
    // YYYY-MM-DD, with the year padded to four digits.
    const year_month_day date{sys_days(days(day))};
    return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                       static_cast<unsigned>(date.day()));
}

std::string usage_time_text(usage_time time) {
    const std::int64_t seconds = time.micros / 1'000'000;
    const std::int64_t fraction = time.micros % 1'000'000;
    std::string text = fmt::format("{}T{:02d}:{:02d}:{:02d}", usage_day_text(time.day), seconds / 3600,
                                   seconds / 60 % 60, seconds % 60);
    // Only 86400 s or more, which parse_usage_time() makes from 23:59:60, reaches this; without
    // it, the text would show hour 24.
    if (seconds >= 86400) {  // the leap second 23:59:60
        text = fmt::format("{}T23:59:60", usage_day_text(time.day));
    }
    // A zero fraction is left out, so 14:07:09.000000 comes back as 14:07:09.
    if (fraction != 0) {
        text += fmt::format(".{:06d}", fraction);
    }
    return text;
}

bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t point = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        // C0 and C1 can only start overlong two-byte forms, so they are refused as leads, like the
        // continuation bytes 80 to BF and the bytes F5 and above.
        if (c >= 0xc2 && c <= 0xdf) {
            length = 2;
            point = c & 0x1fu;
        } else if (c >= 0xe0 && c <= 0xef) {
            length = 3;
            point = c & 0x0fu;
        } else if (c >= 0xf0 && c <= 0xf4) {
            length = 4;
            point = c & 0x07u;
        } else {
            return false;
        }
        if (i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0u) != 0x80u) {
                return false;
            }
            point = (point << 6) | (next & 0x3fu);
        }
        // Overlong forms, surrogates and points past U+10FFFF.
        if ((length == 3 && point < 0x800) || (length == 4 && (point < 0x10000 || point > 0x10ffff)) ||
            (point >= 0xd800 && point <= 0xdfff)) {
            return false;
        }
        i += length;
    }
    return true;
}

// ---- the statistics file ----------------------------------------------------------------------

bool usage_csv_reader::refuse(std::string reason) {
    failed_ = true;
    reason_ = std::move(reason);
    return false;
}

bool usage_csv_reader::end_field() {
    ++field_count_;
    if (field_count_ > HEADER.size()) {
        return refuse(fmt::format("row {} has more than {} fields", record_ + 1, HEADER.size()));
    }
    if (fields_.size() < field_count_) {
        fields_.emplace_back();
    }
    // The swap hands the text to its slot and gives field_ the slot's old buffer, which is then
    // cleared, so the buffers are reused from row to row; slots past the current count may still
    // hold an earlier row's text.
    fields_[field_count_ - 1].swap(field_);
    field_.clear();
    field_quoted_ = false;
    return true;
}

bool usage_csv_reader::end_record() {
    const std::size_t count = field_count_;
    field_count_ = 0;
    // One empty field is a blank line, whether the field was empty or a quoted "", and it is
    // neither counted nor checked.
    if (count == 1 && fields_[0].empty()) {
        return true;  // a blank line
    }
    // record_ counts non-blank records with the header as 1, so after this it is this row's
    // number; take(), feed() and finish() use record_ + 1 for a row still being read.
    ++record_;
    if (record_ == 1) {
        for (std::size_t i = 0; i < HEADER.size(); ++i) {
            // The count is tested first, so fields_[i] is read only when all five slots belong to
            // this row.
            if (count != HEADER.size() || fields_[i] != HEADER[i]) {
                return refuse("the first row is not the header time,hostname,tool,status,message");
            }
        }
        return true;
    }
    if (count != HEADER.size()) {
        return refuse(fmt::format("row {} has {} fields instead of {}", record_, count, HEADER.size()));
    }
    // The checks run in this order: time, non-empty names, UTF-8 in all four text fields, then
    // control characters in the three names only, so the message may hold a tab or a line feed.
    const auto time = parse_usage_time(fields_[0]);
    if (!time) {
        return refuse(
            fmt::format("row {}: the time is not a date and time of the form YYYY-MM-DDTHH:MM:SS[.ffffff]", record_));
    }
    if (fields_[1].empty() || fields_[2].empty() || fields_[3].empty()) {
        return refuse(fmt::format("row {}: hostname, tool and status must not be empty", record_));
    }
    for (std::size_t i = 1; i < HEADER.size(); ++i) {
        if (!is_utf8(fields_[i])) {
            return refuse(fmt::format("row {}: the {} is not UTF-8 text", record_, HEADER[i]));
        }
    }
    // A NUL would join names that differ ("A\0B" and "C" against "A" and "B\0C"), and a line feed
    // or an escape would reach the report and the log as something else; no host, tool or status
    // of a launcher holds one.
    for (std::size_t i = 1; i <= 3; ++i) {
        if (has_control_character(fields_[i])) {
            return refuse(fmt::format("row {}: the {} holds a control character", record_, HEADER[i]));
        }
    }
    // Since no name holds a NUL after the check above, the key host NUL tool NUL status is one
    // string per distinct triple; name_key_ is a member, so its buffer is reused.
    name_key_.clear();
    name_key_.append(fields_[1]).append(1, '\0').append(fields_[2]).append(1, '\0').append(fields_[3]);
    auto found = name_index_.find(name_key_);
    if (found == name_index_.end()) {
        // The cap counts distinct triples only, so many rows of one host, tool and status stay
        // within it.
        if (names_.size() >= MAX_NAMES_PER_UPLOAD) {
            return refuse(fmt::format("row {}: the file names more than {} hosts, tools and statuses", record_,
                                      MAX_NAMES_PER_UPLOAD));
        }
        found = name_index_.emplace(name_key_, static_cast<std::uint32_t>(names_.size())).first;
        names_.push_back({fields_[1], fields_[2], fields_[3]});
        // The key and the three names, each with the bookkeeping of a map node and a string.
        names_bytes_ += 2 * name_key_.size() + NAME_OVERHEAD_BYTES;
    }
    // A row keeps only its time and the index of its triple in names_, so its names are stored
    // once per upload.
    rows_.push_back({*time, found->second});
    return true;
}

bool usage_csv_reader::take(char c) {
    // Handles one byte that may end or start something, while feed() appends runs of plain field
    // bytes itself. The state carries over between feed() calls, so a field, a doubled quote or a
    // CR LF may be split across chunks.
    switch (state_) {
        case state::field_start:
            if (c == '"') {
                field_quoted_ = true;
                state_ = state::quoted;
                return true;
            }
            [[fallthrough]];
        case state::unquoted:
            if (c == ',') {
                state_ = state::field_start;
                return end_field();
            }
            if (c == '\r') {
                state_ = state::after_cr;
                // The field ends at CR, and the record ends only when the LF follows in after_cr.
                return end_field();
            }
            if (c == '\n') {
                state_ = state::field_start;
                return end_field() && end_record();
            }
            if (c == '"') {
                return refuse(fmt::format("row {}: a quote inside an unquoted field", record_ + 1));
            }
            state_ = state::unquoted;
            break;
        case state::quoted:
            if (c == '"') {
                state_ = state::quote_in_quoted;
                return true;
            }
            break;
        case state::quote_in_quoted:
            // A quote right after a quote is a doubled quote: the field goes on, and the break
            // appends this quote.
            if (c == '"') {
                state_ = state::quoted;
                break;
            }
            if (c == ',') {
                state_ = state::field_start;
                return end_field();
            }
            if (c == '\r') {
                state_ = state::after_cr;
                return end_field();
            }
            if (c == '\n') {
                state_ = state::field_start;
                return end_field() && end_record();
            }
            return refuse(fmt::format("row {}: text after the closing quote of a field", record_ + 1));
        case state::after_cr:
            if (c != '\n') {
                return refuse(fmt::format("row {}: a carriage return without a line feed", record_ + 1));
            }
            state_ = state::field_start;
            return end_record();
    }
    // Bytes that get here are appended: plain bytes of an unquoted field, any byte of a quoted
    // one, and the second quote of a pair.
    if (field_.size() >= MAX_FIELD_BYTES) {
        return refuse(fmt::format("row {}: a field is longer than {} bytes", record_ + 1, MAX_FIELD_BYTES));
    }
    field_ += c;
    return true;
}

std::size_t usage_csv_reader::held_bytes() const {
    // An estimate of what the reader holds: both vectors by capacity, the name text through
    // names_bytes_, and room for the five field slots and field_ at their greatest length.
    return sizeof(*this) + rows_.capacity() * sizeof(usage_row) + names_.capacity() * sizeof(row_names) + names_bytes_ +
           (HEADER.size() + 1) * MAX_FIELD_BYTES;
}

bool usage_csv_reader::feed(std::string_view bytes) {
    if (failed_) {
        return false;
    }
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Inside a field, a run of bytes that end nothing goes in at once.
        std::size_t end = i;
        // In an unquoted field, a run stops at a comma, CR, LF or quote; in a quoted one, at the
        // next quote. Other states, and the byte that stops a run, go one at a time through
        // take().
        if (state_ == state::unquoted) {
            while (end < bytes.size() && bytes[end] != ',' && bytes[end] != '\r' && bytes[end] != '\n' &&
                   bytes[end] != '"') {
                ++end;
            }
        } else if (state_ == state::quoted) {
            end = std::min(bytes.find('"', i), bytes.size());
        }
        if (end > i) {
            // The cap is checked on the whole run before it is appended, as take() checks it for
            // single bytes.
            if (field_.size() + (end - i) > MAX_FIELD_BYTES) {
                return refuse(fmt::format("row {}: a field is longer than {} bytes", record_ + 1, MAX_FIELD_BYTES));
            }
            field_.append(bytes.substr(i, end - i));
            i = end;
            continue;
        }
        if (!take(bytes[i++])) {
            return false;
        }
    }
    return true;
}

bool usage_csv_reader::finish() {
    if (failed_) {
        return false;
    }
    switch (state_) {
        case state::quoted:
            return refuse(fmt::format("row {}: a quoted field is not closed", record_ + 1));
        case state::after_cr:
            return refuse(fmt::format("row {}: a carriage return without a line feed", record_ + 1));
        // At field_start with fields counted, the text ended just after a comma, so the empty last
        // field and its row are still open; with none counted, the last row has already ended.
        case state::field_start:
            if (field_count_ == 0) {
                break;
            }
            [[fallthrough]];
        // A last row without a line end is ended here as if one followed.
        case state::unquoted:
        case state::quote_in_quoted:
            state_ = state::field_start;
            if (!end_field() || !end_record()) {
                return false;
            }
    }
    // Only blank lines, or nothing at all, leave no header; a file of only the header passes with
    // no rows.
    if (record_ == 0) {
        return refuse("the file is empty");
    }
    return true;
}

// ---- the multipart body -----------------------------------------------------------------------

std::optional<std::string> multipart_boundary(std::string_view content_type, std::string* problem) {
    const auto fault = [problem](const char* reason) -> std::optional<std::string> {
        if (problem != nullptr) {
            *problem = reason;
        }
        return std::nullopt;
    };
    // The media type is what comes before the first ';', trimmed and matched ignoring case.
    const std::string_view type = trimmed(content_type.substr(0, content_type.find(';')));
    if (!equal_ignoring_case(type, "multipart/form-data")) {
        return fault("the upload needs the multipart form part \"file\"");
    }
    auto boundary = header_parameter(content_type, "boundary");
    if (!boundary || boundary->empty()) {
        return fault("the multipart content type names no boundary");
    }
    // At most 70 characters, none of them a control character.
    if (boundary->size() > 70) {
        return fault("the multipart boundary is longer than 70 characters");
    }
    for (const char c : *boundary) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return fault("the multipart boundary holds a control character");
        }
    }
    return boundary;
}

// Each delimiter is CR LF, two hyphens and the boundary, so the CR LF before a delimiter belongs
// to it and never reaches the sink.
multipart_reader::multipart_reader(std::string_view boundary, sink file_data)
    : delimiter_("\r\n--" + std::string(boundary)),
      sink_(std::move(file_data)),
      // The first delimiter may open the body without the line end before it.
      buffer_("\r\n") {}

bool multipart_reader::refuse(std::string reason) {
    failed_ = true;
    reason_ = std::move(reason);
    return false;
}

bool multipart_reader::emit(std::string_view data) {
    if (!in_file_part_ || data.empty()) {
        return true;
    }
    // When the sink refuses, the reader fails with an empty reason_, unlike refusals of the
    // format.
    if (!sink_(data)) {
        failed_ = true;
        reason_.clear();
        return false;
    }
    return true;
}

bool multipart_reader::part_headers_done() {
    // This is decided once per part, when its headers end; a part without a name parameter has an
    // empty name and its body is skipped.
    in_file_part_ = part_name_ == "file";
    if (in_file_part_) {
        if (file_seen_) {
            return refuse("the upload has more than one part \"file\"");
        }
        file_seen_ = true;
    }
    return true;
}

bool multipart_reader::feed(std::string_view bytes) {
    if (failed_) {
        return false;
    }
    if (state_ == state::epilogue) {
        return true;
    }
    // New bytes follow what was kept from the last call, and `data` views the whole buffer;
    // buffer_ is left unchanged until the consumed prefix up to `at` is erased at the end.
    buffer_.append(bytes);
    const std::string_view data(buffer_);
    std::size_t at = 0;
    bool more = true;
    while (more) {
        switch (state_) {
            case state::preamble:
            case state::body: {
                const auto found = data.find(delimiter_, at);
                if (found == std::string_view::npos) {
                    // Keep what may be the beginning of a delimiter.
                    const std::size_t keep = std::min(data.size() - at, delimiter_.size() - 1);
                    if (state_ == state::body && !emit(data.substr(at, data.size() - keep - at))) {
                        return false;
                    }
                    at = data.size() - keep;
                    more = false;
                    break;
                }
                if (state_ == state::body && !emit(data.substr(at, found - at))) {
                    return false;
                }
                // The delimiter ends the part's body, so nothing goes to the sink until a later
                // part's headers name it "file".
                in_file_part_ = false;
                at = found + delimiter_.size();
                state_ = state::after_delimiter;
                break;
            }
            case state::after_delimiter:
                // Transport padding: spaces and tabs may stand between a delimiter and its line
                // end. They are dropped as they come, so padding without end holds no memory.
                while (at < data.size() && (data[at] == ' ' || data[at] == '\t')) {
                    ++at;
                }
                // With fewer than two bytes, "--" cannot yet be told from CR LF, so they wait for
                // the next call.
                if (data.size() - at < 2) {
                    more = false;
                } else if (data.substr(at, 2) == "--") {
                    state_ = state::epilogue;
                    at = data.size();
                    more = false;
                } else if (data.substr(at, 2) == "\r\n") {
                    at += 2;
                    header_bytes_ = 0;
                    part_name_.clear();
                    state_ = state::headers;
                } else {
                    return refuse("a multipart delimiter is followed by neither CR LF nor \"--\"");
                }
                break;
            case state::headers: {
                const auto end = data.find("\r\n", at);
                // A line still without CR LF is counted with all its buffered bytes, so a header
                // line that never ends is refused once it passes the cap instead of growing
                // buffer_.
                const std::size_t line_bytes = (end == std::string_view::npos ? data.size() : end + 2) - at;
                if (header_bytes_ + line_bytes > MAX_PART_HEADER_BYTES) {
                    return refuse(fmt::format("the headers of a part are longer than {} bytes", MAX_PART_HEADER_BYTES));
                }
                if (end == std::string_view::npos) {
                    more = false;
                    break;
                }
                header_bytes_ += line_bytes;
                const std::string_view line = data.substr(at, end - at);
                at = end + 2;
                if (line.empty()) {
                    if (!part_headers_done()) {
                        return false;
                    }
                    state_ = state::body;
                    break;
                }
                const auto colon = line.find(':');
                if (colon != std::string_view::npos &&
                    equal_ignoring_case(trimmed(line.substr(0, colon)), "content-disposition")) {
                    // Only Content-Disposition is read, its name matched ignoring case; without a
                    // name parameter the part's name becomes empty, and every other header is
                    // skipped.
                    part_name_ = header_parameter(line.substr(colon + 1), "name").value_or(std::string());
                }
                break;
            }
            case state::epilogue:
                at = data.size();
                more = false;
                break;
        }
    }
    // After this, buffer_ holds only undecided bytes: a possible start of a delimiter, an
    // unfinished header line, or the bytes after a delimiter.
    buffer_.erase(0, at);
    return true;
}

bool multipart_reader::finish() {
    if (failed_) {
        return false;
    }
    if (state_ != state::epilogue) {
        // A body that stops before its closing delimiter is refused, whatever the sink has already
        // been given.
        return refuse("the multipart body ends before its closing delimiter");
    }
    if (!file_seen_) {
        // A body with a closing delimiter but no part named "file" is refused as well.
        return refuse("the upload needs the multipart form part \"file\"");
    }
    return true;
}

}  // namespace statistics_server
