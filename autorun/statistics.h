#pragma once

// Usage statistics: every five seconds one CSV row per running tool goes into the statistics file
// in the working directory, and after an online refresh the file goes to the statistics server.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <QCoro/QCoroTask>

namespace autorun {

class devtool;

inline constexpr std::chrono::milliseconds STATISTIC_APPEND_INTERVAL{5000};
// Limit for connecting to the statistics server and for each wait for its data.
inline constexpr std::chrono::milliseconds STATISTIC_UPLOAD_TIMEOUT{2000};
// The most one upload request carries of the file, header row included: a file that grew larger
// (days offline) goes in pieces, so that no server limit can leave it stuck.
inline constexpr std::size_t STATISTIC_UPLOAD_PIECE_BYTES = 1024 * 1024;

// ---- the file's format --------------------------------------------------------------------------

// The field as written: enclosed in double quotes, with each double quote doubled, only when it
// holds a comma, a double quote, a carriage return or a line feed.
[[nodiscard]] std::string csv_field(std::string_view text);
// The fields joined by commas and ended by CR LF.
[[nodiscard]] std::string csv_row(const std::vector<std::string>& fields);
// "time,hostname,tool,status,message" and CR LF.
[[nodiscard]] std::string statistic_header_row();
// Local date and time as 2024-03-05T14:07:09.123456; without the point and the six digits when
// the microseconds are 0.
[[nodiscard]] std::string statistic_time(std::chrono::system_clock::time_point when);
// The row of one running tool: time, host, the tool's file name, "running" and an empty message.
[[nodiscard]] std::string statistic_row(const std::string& time, const std::string& host, const std::string& tool);
// The length of the first row of `text`: up to and including the line feed that ends it outside a
// quoted field, or all of `text` when no such line feed comes.
[[nodiscard]] std::size_t csv_row_length(std::string_view text);
// How much of `rows` (whole rows of the file after its header row) the next piece takes: as many
// whole rows as fit with `header_bytes` into `limit`, and at least one row.
[[nodiscard]] std::size_t statistic_piece_length(std::string_view rows, std::size_t header_bytes, std::size_t limit);

// ---- recording ----------------------------------------------------------------------------------

using statistic_clock = std::function<std::chrono::system_clock::time_point()>;

// Appends a row for every record of `records` that runs, in list order, each with the time the
// clock gives for it; writes the header first when there is no entry named `file`. The rows of one
// run are written in one piece: a run that fails leaves the file as it was (a file it had just
// created is removed), so a half-written row never reaches the server. Throws std::system_error
// when the file cannot be written.
void append_statistic_rows(const std::string& file, const std::vector<std::shared_ptr<devtool>>& records,
                           const std::string& host, const statistic_clock& clock = std::chrono::system_clock::now);

// Appends the rows of the moment for `tools` to `.user_statistic_log.csv` and arms its next run
// 5000 ms later. A run that fails is logged as an ERROR and the next run is armed all the same.
void append_csv_user_statistic_log();

// ---- upload -------------------------------------------------------------------------------------

enum class upload_outcome {
    connection_refused,  // no connection, or it was dropped: "statistics server connection refused: ..."
    not_accepted,        // a status other than 200: "statisic file could not be uploaded"
    uploaded,            // 200 and "successfully" in the body: "statistics file uploaded"
    not_confirmed,       // 200 without "successfully": "statistic upload did not work " and the body
};

// Posts `file` as the multipart part "file" named ".user_statistic_log.csv" to `base_url` +
// "/uploader", with `timeout` (STATISTIC_UPLOAD_TIMEOUT) for connecting and for each wait for data, and logs
// the outcome of each request. A file larger than STATISTIC_UPLOAD_PIECE_BYTES goes in pieces,
// in order, each a valid statistics file with the header row; a piece's rows are removed from
// `file` once the server confirmed it, and the first piece that fails ends the upload with its
// outcome, keeping its rows and all after them. After the last piece "old statistics file
// deleted"; rows appended while the upload ran stay for the next one. The calling job awaits each
// request. A quit meanwhile throws operation_cancelled.
// Throws request_timeout when the connection was made but the server did not answer in time,
// request_error for other failures of the request, std::system_error when `file` cannot be read.
[[nodiscard]] QCoro::Task<upload_outcome> upload_statistic_file(
    std::string base_url, std::string file, std::chrono::milliseconds timeout = STATISTIC_UPLOAD_TIMEOUT);

// Sends `.user_statistic_log.csv` to STATISTIC_SERVER(); the last step of an online refresh.
[[nodiscard]] QCoro::Task<> upload_csv_user_statistic_log();

}  // namespace autorun
