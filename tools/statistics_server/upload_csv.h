#pragma once

// The statistics file a launcher uploads: the header "time,hostname,tool,status,message" and one
// row of five fields per running tool, in the launcher's CSV form (fields quoted only where they
// need it, quotes doubled, rows ended by CR LF; a bare LF is taken as well).

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace statistics_server {

struct usage_row {
    std::string time;  // local time of the device, 2024-03-05T14:07:09 with optional .123456
    std::string hostname;
    std::string tool;
    std::string status;
    std::string message;
};

// Why an upload was refused, for the 4xx reply.
struct csv_error {
    std::string reason;
};

// The rows of an uploaded file, or the reason it is not the statistics file. Runs in one pass,
// linear in the input, with no recursion.
[[nodiscard]] std::variant<std::vector<usage_row>, csv_error> parse_usage_csv(std::string_view text);

// A time as the launcher writes it: YYYY-MM-DDTHH:MM:SS, optionally with a point and six digits.
[[nodiscard]] bool is_usage_time(std::string_view text);

// One CSV field in the same form: quoted only when it holds a comma, a quote, CR or LF.
[[nodiscard]] std::string csv_field(std::string_view text);

}  // namespace statistics_server
