#include "store.h"

#include <memory>

#include <sqlite3.h>

namespace statistics_server {

namespace {

struct statement_deleter {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using statement_ptr = std::unique_ptr<sqlite3_stmt, statement_deleter>;

[[noreturn]] void fail(sqlite3* db, const std::string& what) {
    throw store_error(what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

statement_ptr prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
        fail(db, "cannot prepare a statement");
    }
    return statement_ptr(statement);
}

void bind(sqlite3* db, sqlite3_stmt* statement, int index, const std::string& text) {
    if (sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK) {
        fail(db, "cannot bind a value");
    }
}

std::string column_text(sqlite3_stmt* statement, int column) {
    const auto* text = sqlite3_column_text(statement, column);
    return text != nullptr ? std::string(reinterpret_cast<const char*>(text),
                                         static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
                           : std::string();
}

}  // namespace

statistics_store::statistics_store(const std::string& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        const std::string message = "cannot open the database " + file + ": " +
                                    (db_ != nullptr ? sqlite3_errmsg(db_) : std::string("out of memory"));
        sqlite3_close(db_);
        db_ = nullptr;
        throw store_error(message);
    }
    try {
        sqlite3_busy_timeout(db_, 5000);
        execute("PRAGMA journal_mode=WAL");
        // A reply "successfully" promises the rows are on disk.
        execute("PRAGMA synchronous=FULL");
        execute(
            "CREATE TABLE IF NOT EXISTS usage_rows ("
            " hostname TEXT NOT NULL, time TEXT NOT NULL, tool TEXT NOT NULL,"
            " status TEXT NOT NULL, message TEXT NOT NULL,"
            " PRIMARY KEY (hostname, time, tool)) WITHOUT ROWID");
        execute("CREATE INDEX IF NOT EXISTS usage_rows_by_time ON usage_rows (time)");
    } catch (...) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

statistics_store::~statistics_store() {
    sqlite3_close(db_);
}

void statistics_store::execute(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error != nullptr ? error : "unknown error";
        sqlite3_free(error);
        throw store_error(std::string("cannot run ") + sql + ": " + message);
    }
}

long long statistics_store::add_rows(const std::vector<usage_row>& rows) {
    std::lock_guard lock(mutex_);
    execute("BEGIN IMMEDIATE");
    try {
        const statement_ptr insert = prepare(
            db_,
            "INSERT OR IGNORE INTO usage_rows (hostname, time, tool, status, message) VALUES (?1, ?2, ?3, ?4, ?5)");
        long long added = 0;
        for (const usage_row& row : rows) {
            sqlite3_reset(insert.get());
            bind(db_, insert.get(), 1, row.hostname);
            bind(db_, insert.get(), 2, row.time);
            bind(db_, insert.get(), 3, row.tool);
            bind(db_, insert.get(), 4, row.status);
            bind(db_, insert.get(), 5, row.message);
            if (sqlite3_step(insert.get()) != SQLITE_DONE) {
                fail(db_, "cannot store a row");
            }
            added += sqlite3_changes(db_);
        }
        execute("COMMIT");
        return added;
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

std::vector<day_figure> statistics_store::running_per_day(const std::string& first_day, const std::string& last_day,
                                                          const std::optional<std::string>& hostname) {
    std::lock_guard lock(mutex_);
    // Times compare as text: every stored time has the fixed ISO form, and "T" sorts after the
    // date, so a day's rows lie between "<day>" and "<day>U".
    const statement_ptr query = prepare(db_,
                                        "SELECT substr(time, 1, 10) AS day, tool, count(*) FROM usage_rows"
                                        " WHERE time >= ?1 AND time < ?2 AND status = 'running'"
                                        " AND (?3 IS NULL OR hostname = ?3)"
                                        " GROUP BY day, tool ORDER BY day, tool");
    bind(db_, query.get(), 1, first_day);
    bind(db_, query.get(), 2, last_day + "U");
    if (hostname) {
        bind(db_, query.get(), 3, *hostname);
    }
    std::vector<day_figure> figures;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(query.get())) == SQLITE_ROW) {
        figures.push_back(
            {column_text(query.get(), 0), column_text(query.get(), 1), sqlite3_column_int64(query.get(), 2)});
    }
    if (step != SQLITE_DONE) {
        fail(db_, "cannot read the figures");
    }
    return figures;
}

std::vector<std::string> statistics_store::hostnames() {
    std::lock_guard lock(mutex_);
    const statement_ptr query = prepare(db_, "SELECT DISTINCT hostname FROM usage_rows ORDER BY hostname");
    std::vector<std::string> names;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(query.get())) == SQLITE_ROW) {
        names.push_back(column_text(query.get(), 0));
    }
    if (step != SQLITE_DONE) {
        fail(db_, "cannot read the host names");
    }
    return names;
}

}  // namespace statistics_server
