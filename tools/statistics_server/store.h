#pragma once

// The statistics database: one SQLite file in WAL mode. A row is keyed by host name, time and
// tool, so a row that arrives again (a re-sent file, a retry) is stored once.

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "upload_csv.h"

struct sqlite3;

namespace statistics_server {

class store_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Running time of one tool on one day, as rows of the five-second record.
struct day_figure {
    std::string day;  // YYYY-MM-DD, the device's local date
    std::string tool;
    long long rows = 0;
};

class statistics_store final {
public:
    // Opens or creates the database. Throws store_error.
    explicit statistics_store(const std::string& file);
    ~statistics_store();
    statistics_store(const statistics_store&) = delete;
    statistics_store& operator=(const statistics_store&) = delete;

    // Stores the rows in one transaction, all or nothing, and returns how many were new. The
    // transaction is committed (and synced) before this returns. Throws store_error.
    long long add_rows(const std::vector<usage_row>& rows);

    // Rows with status "running" per day and tool for the days from `first_day` to `last_day`
    // (both YYYY-MM-DD, inclusive), optionally of one host; ordered by day and tool.
    [[nodiscard]] std::vector<day_figure> running_per_day(const std::string& first_day, const std::string& last_day,
                                                          const std::optional<std::string>& hostname);

    [[nodiscard]] std::vector<std::string> hostnames();

private:
    void execute(const char* sql);

    std::mutex mutex_;  // one connection, shared by the server's threads
    sqlite3* db_ = nullptr;
};

}  // namespace statistics_server
