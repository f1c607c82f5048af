#pragma once

// An upload as it arrives: the multipart form body around the part "file", and in it the statistics
// file a launcher writes, the header "time,hostname,tool,status,message" and one row of five fields
// per running tool (fields quoted only where they need it, quotes doubled, rows ended by CR LF; a
// bare LF is taken as well). Both readers take the bytes in pieces of any size and hold at most one
// row and one delimiter's length of them, so a hostile body costs no more memory than a good one.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace statistics_server {

// Longer than any host name (255) or tool file name (255) a launcher writes.
inline constexpr std::size_t MAX_FIELD_BYTES = 256;
// Distinct host, tool and status names in one upload; a launcher's file names a few dozen.
inline constexpr std::size_t MAX_NAMES_PER_UPLOAD = 10000;
// The header lines of one multipart part, together.
inline constexpr std::size_t MAX_PART_HEADER_BYTES = 8192;

// A device's local time of a row: the day (days since 1970-01-01) and the microseconds into it.
struct usage_time {
    std::int32_t day = 0;
    std::int64_t micros = 0;

    friend bool operator==(const usage_time&, const usage_time&) = default;
};

// YYYY-MM-DDTHH:MM:SS, optionally with a point and six digits, naming a day that exists; nothing
// for any other text.
[[nodiscard]] std::optional<usage_time> parse_usage_time(std::string_view text);
// The time in the form the launcher writes: without the fraction when it is zero, so that
// "10:00:00.000000" and "10:00:00" are one key.
[[nodiscard]] std::string usage_time_text(usage_time time);
// YYYY-MM-DD of a day number.
[[nodiscard]] std::string usage_day_text(std::int32_t day);
[[nodiscard]] bool is_utf8(std::string_view text);

// Host, tool and status of rows; the message is not kept (the launcher leaves it empty).
struct row_names {
    std::string hostname;
    std::string tool;
    std::string status;
};

struct usage_row {
    usage_time time;
    std::uint32_t names = 0;  // index into usage_csv_reader::names()
};

// The statistics file, fed piece by piece. Refuses the file at the first fault with a reason for
// the 4xx reply; rows are numbered as lines that are not blank, the header being row 1.
class usage_csv_reader final {
public:
    // False once the file is refused.
    bool feed(std::string_view bytes);
    // The end of the file; false when it is refused.
    bool finish();

    [[nodiscard]] const std::string& reason() const { return reason_; }
    [[nodiscard]] const std::vector<usage_row>& rows() const { return rows_; }
    [[nodiscard]] std::vector<usage_row>& rows() { return rows_; }
    [[nodiscard]] const std::vector<row_names>& names() const { return names_; }
    // The memory the reader holds: its rows, its names and its buffers.
    [[nodiscard]] std::size_t held_bytes() const;

private:
    enum class state { field_start, unquoted, quoted, quote_in_quoted, after_cr };

    bool refuse(std::string reason);
    bool end_field();
    bool end_record();
    bool take(char c);

    state state_ = state::field_start;
    std::string field_;
    std::vector<std::string> fields_;
    std::size_t field_count_ = 0;
    bool field_quoted_ = false;
    std::size_t record_ = 0;  // records seen so far, blank lines not counted
    bool failed_ = false;
    std::string reason_;
    std::vector<usage_row> rows_;
    std::vector<row_names> names_;
    std::unordered_map<std::string, std::uint32_t> name_index_;
    std::size_t names_bytes_ = 0;
    std::string name_key_;
};

// The boundary of a "multipart/form-data; boundary=..." content type, or nothing, and then what is
// wrong in `problem` when it is given.
[[nodiscard]] std::optional<std::string> multipart_boundary(std::string_view content_type,
                                                            std::string* problem = nullptr);

// A multipart/form-data body, fed piece by piece; the data of the part named "file" goes to the
// sink as it arrives, every other part is skipped.
class multipart_reader final {
public:
    // Takes the next bytes of the part "file"; false refuses the upload (with its own reason).
    using sink = std::function<bool(std::string_view)>;

    multipart_reader(std::string_view boundary, sink file_data);

    // False once the body is refused; reason() is empty when the sink refused it.
    bool feed(std::string_view bytes);
    // The end of the body: true when the closing delimiter came and the part "file" was in it.
    bool finish();

    [[nodiscard]] const std::string& reason() const { return reason_; }
    [[nodiscard]] std::size_t held_bytes() const { return sizeof(*this) + buffer_.capacity() + delimiter_.capacity(); }

private:
    enum class state { preamble, after_delimiter, headers, body, epilogue };

    bool refuse(std::string reason);
    bool part_headers_done();
    bool emit(std::string_view data);

    std::string delimiter_;  // CR LF "--" boundary
    sink sink_;
    state state_ = state::preamble;
    std::string buffer_;
    std::size_t header_bytes_ = 0;
    std::string part_name_;
    bool in_file_part_ = false;
    bool file_seen_ = false;
    bool failed_ = false;
    std::string reason_;
};

}  // namespace statistics_server
