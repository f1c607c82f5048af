#pragma once

// The statistics database: one SQLite file in WAL mode.
//
// Raw rows are kept per host, tool, status and device day as one sorted set of times (5 bytes a
// time), so a row that arrives again (a re-sent file, a retry) is stored once, and a day of a
// running tool costs about 86 kB instead of a B-tree entry per row. Every new running row is also
// added, in the same transaction, to the daily roll-up (host, tool, day: seconds, first and last
// time seen) and to the day's totals over all hosts, which the report reads. Raw rows of days
// older than the days kept are removed in small batches, and their days marked as swept; rows of
// such days that arrive later are not counted again, so an upload sent twice counts once also
// after its raw rows are gone, whatever the days kept are set to later.

#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "upload_parser.h"

struct sqlite3;
struct sqlite3_stmt;

namespace statistics_server {

class store_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Running time of one tool on one day.
struct day_figure {
    std::string day;  // YYYY-MM-DD, the device's local date
    std::string tool;
    long long seconds = 0;
};

struct upload_outcome {
    std::size_t rows = 0;
    std::size_t added = 0;
    std::size_t too_old = 0;   // rows of days before the days kept
    std::size_t swept = 0;     // rows of days inside them whose raw rows were removed earlier
    std::size_t over_cap = 0;  // rows of a host-tool-day that holds TIMES_PER_DAY times already
};

// The launcher writes one row per running tool every five seconds; a row stands for the 5 s from
// its time, and a tool's use is the union of those spans.
inline constexpr long long SECONDS_PER_ROW = 5;
// Times kept per host, tool, status and day: one per 5 s.
inline constexpr std::size_t TIMES_PER_DAY = 24 * 3600 / SECONDS_PER_ROW;
inline constexpr int DEFAULT_KEEP_DAYS = 30;

class statistics_store final {
public:
    // Opens or creates the database (mode 0600; an existing file loses any access for others).
    // Throws store_error.
    explicit statistics_store(const std::string& file);
    ~statistics_store();
    statistics_store(const statistics_store&) = delete;
    statistics_store& operator=(const statistics_store&) = delete;

    // Puts the rows of an upload in the order add_uploads() takes them.
    static void sort_rows(std::vector<usage_row>& rows);

    // One upload for add_uploads(): its rows sorted by sort_rows().
    struct pending_upload {
        const std::vector<usage_row>* rows = nullptr;
        const std::vector<row_names>* names = nullptr;
        upload_outcome outcome;
    };
    // Stores the rows of several uploads in one transaction, one sync for all of them, all or
    // nothing; rows of days older than `keep_days` before today, and rows of days whose raw rows
    // were ever removed, are not stored. The transaction is committed (and synced) before this
    // returns. Throws store_error, and then none of them is stored.
    void add_uploads(std::vector<pending_upload>& uploads, int keep_days);

    // Removes up to `batch` host-tool-days of raw rows of days before `first_kept_day` in one short
    // transaction, which also marks their days as swept for good; returns how many went. Throws
    // store_error.
    std::size_t remove_raw_rows_before(std::int32_t first_kept_day, int batch);

    // Running time per day and tool for the days from `first_day` to `last_day` (YYYY-MM-DD,
    // inclusive), over all hosts or of one; ordered by day and tool, `limit` of them from the
    // `offset`th.
    [[nodiscard]] std::vector<day_figure> running_per_day(const std::string& first_day, const std::string& last_day,
                                                          const std::optional<std::string>& hostname,
                                                          std::size_t offset = 0,
                                                          std::size_t limit = std::numeric_limits<std::size_t>::max());
    // The seconds of all those figures together.
    [[nodiscard]] long long running_total(const std::string& first_day, const std::string& last_day,
                                          const std::optional<std::string>& hostname);

    // The first `limit` host names in order, and how many there are.
    [[nodiscard]] std::vector<std::string> hostnames(std::size_t limit);
    [[nodiscard]] std::size_t host_count();

private:
    // Throws store_error with the reason when the database cannot be written.
    void check_writable(const std::string& file);
    void execute(const char* sql);
    sqlite3_stmt* prepared(const char* sql);
    void adopt_row_table();
    void adopt_whole_day_sets();
    [[nodiscard]] bool has_column(const char* table, const char* column);
    void load_swept_days();
    // The rows, sorted by names, day and time, inside a transaction the caller holds.
    upload_outcome store_rows(const std::vector<usage_row>& rows, const std::vector<row_names>& names,
                              std::int32_t first_kept_day);

    std::mutex mutex_;  // one connection, shared by the server's threads
    sqlite3* db_ = nullptr;
    std::vector<sqlite3_stmt*> statements_;
    sqlite3_stmt* read_times_ = nullptr;
    sqlite3_stmt* count_times_ = nullptr;
    sqlite3_stmt* write_times_ = nullptr;
    sqlite3_stmt* add_daily_ = nullptr;
    sqlite3_stmt* add_total_ = nullptr;
    sqlite3_stmt* add_host_ = nullptr;
    // Days whose raw rows were removed: without them a row of such a day could not be told from a
    // new one, so it is never counted again, whatever --keep-days or the clock say later.
    std::set<std::int32_t> swept_days_;
};

// The local date today as a day number (days since 1970-01-01).
[[nodiscard]] std::int32_t local_day_today();

}  // namespace statistics_server
