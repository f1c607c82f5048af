/*
 * Keeps the usage statistics in an SQLite database: raw sets of usage times per host, day, tool,
 * status and hour, and running-time figures per host-day-tool and per day-tool that the report
 * reads. The constructor opens the file, upgrades any earlier schema and prepares the statements
 * that store_rows reuses for every upload. add_uploads takes the mutex and runs store_rows over a
 * batch in one transaction; store_rows drops times already stored and adds only newly covered
 * running time to the figures. remove_raw_rows_before deletes old raw hours after marking their
 * days in swept_days, and the in-memory copy swept_days_ then makes store_rows refuse later rows
 * for those days.
 */
#include "store.h"

#include <algorithm>
#include <ctime>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <unordered_map>

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace statistics_server {

namespace {

// Bytes of one stored time: microseconds into the day (below 2^37), big-endian, so that sets of
// times compare and sort as bytes.
constexpr std::size_t TIME_BYTES = 5;

// Lets a unique_ptr own a one-off statement, finalized when it goes out of scope.
struct statement_deleter {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using statement_ptr = std::unique_ptr<sqlite3_stmt, statement_deleter>;

// Every store failure ends as a store_error carrying SQLite's latest message for the connection; a
// null connection is reported as out of memory.
[[noreturn]] void fail(sqlite3* db, const std::string& what) {
    throw store_error(what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

statement_ptr prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    // Length -1 has SQLite read the SQL up to its terminating NUL.
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
        fail(db, "cannot prepare a statement");
    }
    return statement_ptr(statement);
}

void bind_text(sqlite3* db, sqlite3_stmt* statement, int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the string may change or go away before the
    // statement runs.
    if (sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK) {
        fail(db, "cannot bind a value");
    }
}

void bind_number(sqlite3* db, sqlite3_stmt* statement, int index, long long value) {
    if (sqlite3_bind_int64(statement, index, value) != SQLITE_OK) {
        fail(db, "cannot bind a value");
    }
}

// For statements that return no rows. The statement is reset on success and failure alike so the
// next call can step it again; bindings survive a reset, so callers rebind each parameter that
// changes.
void run(sqlite3* db, sqlite3_stmt* statement, const char* what) {
    if (sqlite3_step(statement) != SQLITE_DONE) {
        sqlite3_reset(statement);
        fail(db, what);
    }
    sqlite3_reset(statement);
}

std::string column_text(sqlite3_stmt* statement, int column) {
    const auto* text = sqlite3_column_text(statement, column);
    // The length comes from sqlite3_column_bytes rather than a terminating NUL, and a NULL column
    // gives an empty string.
    return text != nullptr ? std::string(reinterpret_cast<const char*>(text),
                                         static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
                           : std::string();
}

constexpr std::int64_t MICROS_PER_SECOND = 1'000'000;
constexpr std::int64_t HOUR_MICROS = 3600 * MICROS_PER_SECOND;
constexpr std::int64_t DAY_MICROS = 24 * HOUR_MICROS;
// ROW_MICROS is the span one usage time stands for, in microseconds.
constexpr std::int64_t ROW_MICROS = SECONDS_PER_ROW * MICROS_PER_SECOND;

// The hour whose set holds a time; the leap second 23:59:60 goes with the last hour.
int hour_of(std::int64_t micros) {
    return static_cast<int>(std::min<std::int64_t>(micros / HOUR_MICROS, 23));
}

void append_time(std::string& blob, std::int64_t micros) {
    // Writes the low TIME_BYTES bytes, highest first: 01:00:00 is 3,600,000,000 microseconds,
    // 0xD693A400, stored as 00 D6 93 A4 00.
    for (int shift = 8 * (TIME_BYTES - 1); shift >= 0; shift -= 8) {
        blob += static_cast<char>((micros >> shift) & 0xff);
    }
}

// Reads back the index-th time of a blob written by append_time; the caller keeps index below the
// blob's length divided by TIME_BYTES.
std::int64_t time_at(const unsigned char* blob, std::size_t index) {
    std::int64_t micros = 0;
    for (std::size_t k = 0; k < TIME_BYTES; ++k) {
        micros = (micros << 8) | blob[index * TIME_BYTES + k];
    }
    return micros;
}

// The database file and its WAL companions for the service's user alone (SQLite gives the
// companions the mode of the database file): a new file 0600, an existing one at most 0640.
void restrict_access(const std::string& file) {
    // Opened before SQLite so that a file not there yet is created with mode 0600; O_NOFOLLOW
    // refuses a symbolic link in the file's place.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return;  // sqlite3_open_v2 reports why
    }
    struct stat status {};
    // The mask 0137 catches owner execute, group write or execute, and any bit for others; masking
    // with 0640 then leaves at most owner read-write and group read.
    if (::fstat(fd, &status) == 0 && (status.st_mode & 0137) != 0) {
        static_cast<void>(::fchmod(fd, status.st_mode & 0640));
    }
    ::close(fd);
    // A companion that does not exist yet fails stat and is skipped.
    for (const char* companion : {"-wal", "-shm", "-journal"}) {
        const std::string name = file + companion;
        if (::stat(name.c_str(), &status) == 0 && (status.st_mode & 0137) != 0) {
            static_cast<void>(::chmod(name.c_str(), status.st_mode & 0640));
        }
    }
}

}  // namespace

// The local calendar day as a count of days since the Unix epoch, the numbering sys_days uses, so
// it compares directly with row days and keep_days cut-offs.
std::int32_t local_day_today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    using namespace std::chrono;
    const year_month_day date{year(local.tm_year + 1900), month(static_cast<unsigned>(local.tm_mon + 1)),
                              day(static_cast<unsigned>(local.tm_mday))};
    return static_cast<std::int32_t>(sys_days(date).time_since_epoch().count());
}

statistics_store::statistics_store(const std::string& file) {
    restrict_access(file);
    // SQLITE_OPEN_NOMUTEX drops SQLite's own connection locking; the public methods below
    // serialize on mutex_ instead.
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        // sqlite3_open_v2 can hand back a connection even when it fails, so the message is read
        // from it before it is closed.
        const std::string message = "cannot open the database " + file + ": " +
                                    (db_ != nullptr ? sqlite3_errmsg(db_) : std::string("out of memory"));
        sqlite3_close(db_);
        db_ = nullptr;
        throw store_error(message);
    }
    try {
        // Waits up to 5000 ms for a lock held by another connection before a statement reports
        // busy.
        sqlite3_busy_timeout(db_, 5000);
        check_writable(file);
        execute("PRAGMA journal_mode=WAL");
        // A reply "successfully" promises the rows are on disk.
        execute("PRAGMA synchronous=FULL");
        // A negative cache_size is in KiB, so about 8 MB of page cache.
        execute("PRAGMA cache_size=-8000");
        // The schema upgrade and the tables it needs commit together or not at all, so a failure
        // leaves the database in its earlier form.
        execute("BEGIN IMMEDIATE");
        try {
            // Must run before the CREATE TABLE below, which would otherwise keep an old raw_usage
            // without its hour column.
            adopt_whole_day_sets();
            execute(
                "CREATE TABLE IF NOT EXISTS raw_usage ("
                " hostname TEXT NOT NULL, day TEXT NOT NULL, tool TEXT NOT NULL, status TEXT NOT NULL,"
                " hour INTEGER NOT NULL, times BLOB NOT NULL,"
                " PRIMARY KEY (hostname, day, tool, status, hour)) WITHOUT ROWID");
            execute("CREATE INDEX IF NOT EXISTS raw_usage_by_day ON raw_usage (day)");
            execute(
                "CREATE TABLE IF NOT EXISTS daily_usage ("
                " hostname TEXT NOT NULL, day TEXT NOT NULL, tool TEXT NOT NULL,"
                " seconds INTEGER NOT NULL, first_seen TEXT NOT NULL, last_seen TEXT NOT NULL,"
                " micros INTEGER NOT NULL DEFAULT 0,"
                " PRIMARY KEY (hostname, day, tool)) WITHOUT ROWID");
            execute(
                "CREATE TABLE IF NOT EXISTS daily_totals ("
                " day TEXT NOT NULL, tool TEXT NOT NULL, seconds INTEGER NOT NULL,"
                " micros INTEGER NOT NULL DEFAULT 0,"
                " PRIMARY KEY (day, tool)) WITHOUT ROWID");
            // Figures of the earlier form were whole seconds; they now also hold microseconds.
            for (const char* table : {"daily_usage", "daily_totals"}) {
                if (!has_column(table, "micros")) {
                    execute(fmt::format("ALTER TABLE {} ADD COLUMN micros INTEGER NOT NULL DEFAULT 0", table).c_str());
                    // Gives existing rows their microseconds from the whole seconds they held.
                    execute(fmt::format("UPDATE {} SET micros = seconds * 1000000", table).c_str());
                }
            }
            execute("COMMIT");
        } catch (...) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
        // These two tables are created after the commit, each by its own autocommit statement.
        execute("CREATE TABLE IF NOT EXISTS hosts (hostname TEXT NOT NULL PRIMARY KEY) WITHOUT ROWID");
        execute("CREATE TABLE IF NOT EXISTS swept_days (day TEXT NOT NULL PRIMARY KEY) WITHOUT ROWID");

        // The statements are owned by statements_ and reused for every upload; ?1 to ?4 are
        // hostname, day, tool and status, and ?5 the hour where there is one.
        read_times_ = prepared(
            "SELECT times FROM raw_usage WHERE hostname = ?1 AND day = ?2 AND tool = ?3 AND status = ?4"
            " AND hour = ?5");
        // The bytes of all of a key's hours over TIME_BYTES give its stored time count for the
        // day, which store_rows checks against TIMES_PER_DAY.
        count_times_ = prepared(
            "SELECT coalesce(sum(length(times)), 0) FROM raw_usage"
            " WHERE hostname = ?1 AND day = ?2 AND tool = ?3 AND status = ?4");
        write_times_ = prepared(
            "INSERT INTO raw_usage (hostname, day, tool, status, hour, times) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"
            " ON CONFLICT (hostname, day, tool, status, hour) DO UPDATE SET times = excluded.times");
        // Seconds are the whole seconds of the microseconds, which are added up exactly.
        add_daily_ = prepared(
            "INSERT INTO daily_usage (hostname, day, tool, seconds, micros, first_seen, last_seen)"
            " VALUES (?1, ?2, ?3, ?4 / 1000000, ?4, ?5, ?6) ON CONFLICT (hostname, day, tool) DO UPDATE SET"
            " micros = micros + excluded.micros, seconds = (micros + excluded.micros) / 1000000,"
            " first_seen = min(first_seen, excluded.first_seen), last_seen = max(last_seen, excluded.last_seen)");
        // As in add_daily_, microseconds accumulate exactly and seconds are recomputed from their
        // sum: 2,500,000 stored plus 700,000 added gives 3,200,000 and 3 seconds, where adding
        // whole seconds would give 2.
        add_total_ = prepared(
            "INSERT INTO daily_totals (day, tool, seconds, micros) VALUES (?1, ?2, ?3 / 1000000, ?3)"
            " ON CONFLICT (day, tool) DO UPDATE SET micros = micros + excluded.micros,"
            " seconds = (micros + excluded.micros) / 1000000");
        // Each host with running time is listed once, for host_count and the report's host list.
        add_host_ = prepared("INSERT OR IGNORE INTO hosts (hostname) VALUES (?1)");
        // Runs after the statements are prepared because adoption goes through store_rows;
        // swept_days_ is loaded only afterwards, so no adopted day is turned away as swept.
        adopt_row_table();
        load_swept_days();
    } catch (...) {
        // Statements are finalized first so that the connection can close.
        for (auto* statement : statements_) {
            sqlite3_finalize(statement);
        }
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

statistics_store::~statistics_store() {
    for (auto* statement : statements_) {
        sqlite3_finalize(statement);
    }
    sqlite3_close(db_);
}

void statistics_store::check_writable(const std::string& file) {
    // SQLite opens a file it may not write read-only without a word; the server would then say
    // "listening" and fail every upload. A write that is rolled back also finds a folder where
    // the journal cannot be made.
    if (sqlite3_db_readonly(db_, "main") != 0) {
        throw store_error("cannot write the database " + file + ": the file is read-only");
    }
    // The message is taken before ROLLBACK, which would replace SQLite's latest error text.
    const auto failed = [&] {
        const std::string message = sqlite3_errmsg(db_);
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return store_error("cannot write the database " + file + ": " + message);
    };
    // BEGIN IMMEDIATE takes the write lock and creating a table has to write the journal; the
    // rollback then leaves no trace of the test table.
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db_, "CREATE TABLE write_check (x INTEGER)", nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw failed();
    }
    if (sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw failed();
    }
}

void statistics_store::execute(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        // The error text is allocated by SQLite and must be released with sqlite3_free.
        const std::string message = error != nullptr ? error : "unknown error";
        sqlite3_free(error);
        throw store_error(std::string("cannot run ") + sql + ": " + message);
    }
}

sqlite3_stmt* statistics_store::prepared(const char* sql) {
    // Ownership passes to statements_, finalized in the destructor, so the returned pointer stays
    // valid for the store's life.
    statements_.push_back(prepare(db_, sql).release());
    return statements_.back();
}

// A database of the earlier form kept one table row per usage row: its rows move into the raw
// sets and the roll-up once, in one transaction.
void statistics_store::adopt_row_table() {
    if (statement_ptr exists = prepare(db_, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'usage_rows'");
        sqlite3_step(exists.get()) != SQLITE_ROW) {
        return;
    }
    std::vector<usage_row> rows;
    std::vector<row_names> names;
    // Maps hostname, tool and status joined by NUL bytes to their index in names, so each distinct
    // triple is stored once and rows refer to it by number.
    std::unordered_map<std::string, std::uint32_t> index;
    execute("BEGIN IMMEDIATE");
    try {
        statement_ptr query = prepare(db_, "SELECT hostname, time, tool, status FROM usage_rows");
        while (sqlite3_step(query.get()) == SQLITE_ROW) {
            const auto time = parse_usage_time(column_text(query.get(), 1));
            // A row whose time does not parse is left out of the move and goes with the dropped
            // table.
            if (!time) {
                continue;
            }
            row_names row{column_text(query.get(), 0), column_text(query.get(), 2), column_text(query.get(), 3)};
            const std::string key = row.hostname + '\0' + row.tool + '\0' + row.status;
            const auto [found, added] = index.emplace(key, static_cast<std::uint32_t>(names.size()));
            if (added) {
                names.push_back(std::move(row));
            }
            rows.push_back({*time, found->second});
        }
        query.reset();  // a statement still open on the table would keep it from being dropped
        // store_rows needs the rows grouped by names and day with times ascending.
        sort_rows(rows);
        // The lowest possible day as cut-off keeps every row however old; the outcome counts are
        // not needed here.
        static_cast<void>(store_rows(rows, names, std::numeric_limits<std::int32_t>::min()));
        execute("DROP TABLE usage_rows");
        execute("COMMIT");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

bool statistics_store::has_column(const char* table, const char* column) {
    const statement_ptr query = prepare(db_, "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
    bind_text(db_, query.get(), 1, table);
    bind_text(db_, query.get(), 2, column);
    return sqlite3_step(query.get()) == SQLITE_ROW;
}

// The form before this one kept a host-tool-day's times as one set, rewritten whole by every
// upload that added to it: the sets are split into hours once, inside the caller's transaction.
void statistics_store::adopt_whole_day_sets() {
    if (const statement_ptr exists =
            prepare(db_, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'raw_usage'");
        sqlite3_step(exists.get()) != SQLITE_ROW || has_column("raw_usage", "hour")) {
        return;
    }
    execute("DROP INDEX IF EXISTS raw_usage_by_day");
    // Renamed so the new table can take the old name; the old table is dropped once its sets are
    // moved.
    execute("ALTER TABLE raw_usage RENAME TO raw_usage_whole_days");
    execute(
        "CREATE TABLE raw_usage ("
        " hostname TEXT NOT NULL, day TEXT NOT NULL, tool TEXT NOT NULL, status TEXT NOT NULL,"
        " hour INTEGER NOT NULL, times BLOB NOT NULL,"
        " PRIMARY KEY (hostname, day, tool, status, hour)) WITHOUT ROWID");
    {
        const statement_ptr query = prepare(db_, "SELECT hostname, day, tool, status, times FROM raw_usage_whole_days");
        const statement_ptr insert = prepare(
            db_, "INSERT INTO raw_usage (hostname, day, tool, status, hour, times) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        while (sqlite3_step(query.get()) == SQLITE_ROW) {
            const auto* times = static_cast<const unsigned char*>(sqlite3_column_blob(query.get(), 4));
            const std::size_t count = static_cast<std::size_t>(sqlite3_column_bytes(query.get(), 4)) / TIME_BYTES;
            // Splits the set into runs of equal hour; a set in ascending order gives one run per
            // hour, so times at 00:59:58 and 01:00:03 become one row for hour 0 and one for hour
            // 1.
            for (std::size_t first = 0; first < count;) {
                const int hour = hour_of(time_at(times, first));
                std::size_t last = first;
                while (last < count && hour_of(time_at(times, last)) == hour) {
                    ++last;
                }
                for (int column = 0; column < 4; ++column) {
                    bind_text(db_, insert.get(), column + 1, column_text(query.get(), column));
                }
                bind_number(db_, insert.get(), 5, hour);
                // SQLITE_STATIC is enough because the bytes belong to query's current row, which
                // does not step again until this insert has run.
                if (sqlite3_bind_blob(insert.get(), 6, times + first * TIME_BYTES,
                                      static_cast<int>((last - first) * TIME_BYTES), SQLITE_STATIC) != SQLITE_OK) {
                    fail(db_, "cannot bind a value");
                }
                run(db_, insert.get(), "cannot move raw rows");
                first = last;
            }
        }
    }
    execute("DROP TABLE raw_usage_whole_days");
}

void statistics_store::load_swept_days() {
    const statement_ptr query = prepare(db_, "SELECT day FROM swept_days");
    swept_days_.clear();
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(query.get())) == SQLITE_ROW) {
        // A midnight time is appended so parse_usage_time turns the day text into a day number; a
        // day that does not parse is left out.
        if (const auto time = parse_usage_time(column_text(query.get(), 0) + "T00:00:00")) {
            swept_days_.insert(time->day);
        }
    }
    if (step != SQLITE_DONE) {
        fail(db_, "cannot read the swept days");
    }
}

void statistics_store::sort_rows(std::vector<usage_row>& rows) {
    // In place: a copy of the rows would double the memory an upload holds.
    const auto before = [](const usage_row& a, const usage_row& b) {
        return std::tie(a.names, a.time.day, a.time.micros) < std::tie(b.names, b.time.day, b.time.micros);
    };
    // Uploads that arrive already in order skip the sort.
    if (!std::is_sorted(rows.begin(), rows.end(), before)) {
        std::sort(rows.begin(), rows.end(), before);
    }
}

upload_outcome statistics_store::store_rows(const std::vector<usage_row>& rows, const std::vector<row_names>& names,
                                            std::int32_t first_kept_day) {
    upload_outcome outcome;
    outcome.rows = rows.size();
    std::vector<std::int64_t> fresh;
    std::set<std::int64_t> known;  // the stored times of the hours read, and the ones added
    std::set<int> hours;           // hours read
    std::set<int> changed;
    std::string blob;
    for (std::size_t i = 0; i < rows.size();) {
        std::size_t end = i;
        fresh.clear();
        // A group is every row with the same names and day; as rows are sorted, equal times are
        // adjacent, so fresh holds each time once, ascending.
        while (end < rows.size() && rows[end].names == rows[i].names && rows[end].time.day == rows[i].time.day) {
            if (fresh.empty() || fresh.back() != rows[end].time.micros) {
                fresh.push_back(rows[end].time.micros);
            }
            ++end;
        }
        const std::int32_t day = rows[i].time.day;
        const row_names& name = names.at(rows[i].names);
        const std::size_t group = end - i;
        i = end;
        // An old or swept day refuses the whole group, counted in rows, duplicates included.
        if (day < first_kept_day) {
            outcome.too_old += group;
            continue;
        }
        if (swept_days_.count(day) != 0) {
            outcome.swept += group;
            continue;
        }
        const std::string day_text = usage_day_text(day);
        const auto bind_key = [&](sqlite3_stmt* statement, int hour) {
            bind_text(db_, statement, 1, name.hostname);
            bind_text(db_, statement, 2, day_text);
            bind_text(db_, statement, 3, name.tool);
            bind_text(db_, statement, 4, name.status);
            if (hour >= 0) {
                bind_number(db_, statement, 5, hour);
            }
        };
        // A time's use depends on the stored times less than 5 s before and after it: its hour
        // and, near an hour's edge, the next one are read; no other hour of the key.
        known.clear();
        hours.clear();
        changed.clear();
        // Hour -1 leaves ?5 unbound, as count_times_ has no hour parameter.
        bind_key(count_times_, -1);
        if (sqlite3_step(count_times_) != SQLITE_ROW) {
            sqlite3_reset(count_times_);
            fail(db_, "cannot count stored rows");
        }
        // kept starts as the key's stored time count across all hours and grows with each time
        // added below.
        auto kept = static_cast<std::size_t>(sqlite3_column_int64(count_times_, 0)) / TIME_BYTES;
        sqlite3_reset(count_times_);
        const auto read_hour = [&](int hour) {
            // Each hour is read at most once per group, so known holds the full stored set of
            // every hour read, and any changed hour can be rewritten whole from it.
            if (hour < 0 || hour > 23 || hours.count(hour) != 0) {
                return;
            }
            bind_key(read_times_, hour);
            const int step = sqlite3_step(read_times_);
            if (step == SQLITE_ROW) {
                const auto* stored = static_cast<const unsigned char*>(sqlite3_column_blob(read_times_, 0));
                const auto count = static_cast<std::size_t>(sqlite3_column_bytes(read_times_, 0)) / TIME_BYTES;
                for (std::size_t k = 0; k < count; ++k) {
                    // Inserted with the end as hint, which fits a stored set read in ascending
                    // order; the hint only affects speed.
                    known.insert(known.end(), time_at(stored, k));
                }
            } else if (step != SQLITE_DONE) {
                sqlite3_reset(read_times_);
                fail(db_, "cannot read stored rows");
            }
            sqlite3_reset(read_times_);
            hours.insert(hour);
        };
        std::size_t added = 0;
        std::int64_t used = 0;
        std::int64_t first_added = 0;
        std::int64_t last_added = 0;
        for (const std::int64_t time : fresh) {
            const int hour = hour_of(time);
            // Times within ROW_MICROS on either side may lie in the neighbouring hour; the max
            // keeps a time near midnight from asking for a negative hour, and hour_of caps the
            // later one at 23.
            read_hour(hour_of(std::max<std::int64_t>(0, time - ROW_MICROS)));
            read_hour(hour);
            read_hour(hour_of(time + ROW_MICROS));
            const auto next = known.lower_bound(time);
            if (next != known.end() && *next == time) {
                continue;  // stored before
            }
            // A time already stored is skipped before the cap is checked, so resending an upload
            // is never counted as over the cap.
            if (kept >= TIMES_PER_DAY) {
                ++outcome.over_cap;
                continue;
            }
            // The time's 5 s, as far as the day goes, less what the times before and after it
            // already cover: a day has at most 24 h of use however close its rows are.
            const std::int64_t until = std::min(time + ROW_MICROS, DAY_MICROS);
            std::int64_t from = time;
            if (next != known.begin()) {
                from = std::max(from, *std::prev(next) + ROW_MICROS);
            }
            const std::int64_t to = next != known.end() ? std::min(until, *next) : until;
            // With ROW_MICROS of 5 s: known 10 s and a new 12 s give from 15 s and to 17 s, so 2
            // s; a new 11 s with 14 s also known gives from 15 s and to 14 s, so nothing.
            used += std::max<std::int64_t>(0, to - from);
            // Keeping known ordered lets later times of the group see this one as a neighbour.
            known.insert(next, time);
            ++kept;
            changed.insert(hour);
            // fresh is ascending, so the first and last added are the group's earliest and latest
            // new times.
            if (added++ == 0) {
                first_added = time;
            }
            last_added = time;
        }
        if (added == 0) {
            continue;
        }
        outcome.added += added;
        // Only the hours that got a time are written: an upload costs what it brings.
        for (const int hour : changed) {
            blob.clear();
            // Hour 23 runs to the end so that a leap-second time, which hour_of puts in hour 23,
            // is written too.
            const auto last = hour == 23 ? known.end() : known.lower_bound((hour + 1) * HOUR_MICROS);
            for (auto time = known.lower_bound(hour * HOUR_MICROS); time != last; ++time) {
                append_time(blob, *time);
            }
            bind_key(write_times_, hour);
            // SQLITE_STATIC: blob is not touched again until run has stepped and reset the
            // statement.
            if (sqlite3_bind_blob(write_times_, 6, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC) !=
                SQLITE_OK) {
                fail(db_, "cannot bind a value");
            }
            run(db_, write_times_, "cannot store rows");
        }
        // Raw times are kept for every status, but only running time goes into the figures and the
        // host list.
        if (name.status != "running") {
            continue;
        }
        bind_text(db_, add_daily_, 1, name.hostname);
        bind_text(db_, add_daily_, 2, day_text);
        bind_text(db_, add_daily_, 3, name.tool);
        bind_number(db_, add_daily_, 4, used);
        bind_text(db_, add_daily_, 5, usage_time_text({day, first_added}));
        bind_text(db_, add_daily_, 6, usage_time_text({day, last_added}));
        run(db_, add_daily_, "cannot add to the daily figures");
        bind_text(db_, add_total_, 1, day_text);
        bind_text(db_, add_total_, 2, name.tool);
        bind_number(db_, add_total_, 3, used);
        run(db_, add_total_, "cannot add to the daily totals");
        bind_text(db_, add_host_, 1, name.hostname);
        run(db_, add_host_, "cannot add a host");
    }
    return outcome;
}

void statistics_store::add_uploads(std::vector<pending_upload>& uploads, int keep_days) {
    std::lock_guard lock(mutex_);
    // Under the lock, so that no sweep comes between the cut-off and the rows it lets in.
    const std::int32_t first_kept_day = local_day_today() - keep_days;
    // The whole batch is one transaction: a failure in any upload rolls all of it back and
    // rethrows.
    execute("BEGIN IMMEDIATE");
    try {
        for (auto& upload : uploads) {
            upload.outcome = store_rows(*upload.rows, *upload.names, first_kept_day);
        }
        execute("COMMIT");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

std::size_t statistics_store::remove_raw_rows_before(std::int32_t first_kept_day, int batch) {
    std::lock_guard lock(mutex_);
    const std::string cut_off = usage_day_text(first_kept_day);
    // The days are marked before their rows go, in the same transaction: a day is never without
    // both its raw rows and its mark.
    const statement_ptr mark =
        prepare(db_, "INSERT OR IGNORE INTO swept_days (day) SELECT DISTINCT day FROM raw_usage WHERE day < ?1");
    // At most batch raw hour rows go per call, keeping each transaction short; the marking runs
    // first, while every old row is still there.
    const statement_ptr remove =
        prepare(db_,
                "DELETE FROM raw_usage WHERE (hostname, day, tool, status, hour) IN"
                " (SELECT hostname, day, tool, status, hour FROM raw_usage WHERE day < ?1 LIMIT ?2)");
    bind_text(db_, mark.get(), 1, cut_off);
    bind_text(db_, remove.get(), 1, cut_off);
    bind_number(db_, remove.get(), 2, static_cast<long long>(batch));
    execute("BEGIN IMMEDIATE");
    std::size_t removed = 0;
    try {
        run(db_, mark.get(), "cannot mark swept days");
        run(db_, remove.get(), "cannot remove old raw rows");
        // sqlite3_changes counts the rows of the last statement, the DELETE.
        removed = static_cast<std::size_t>(sqlite3_changes(db_));
        execute("COMMIT");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        // swept_days_ is reloaded on either path so that it matches the table after commit or
        // rollback.
        load_swept_days();
        throw;
    }
    load_swept_days();
    return removed;
}

std::vector<day_figure> statistics_store::running_per_day(const std::string& first_day, const std::string& last_day,
                                                          const std::optional<std::string>& hostname,
                                                          std::size_t offset, std::size_t limit) {
    std::lock_guard lock(mutex_);
    // With a host the figures come from daily_usage, without one from daily_totals, summed over
    // all hosts; both day bounds are inclusive.
    const statement_ptr query = hostname
                                    ? prepare(db_,
                                              "SELECT day, tool, seconds FROM daily_usage"
                                              " WHERE hostname = ?3 AND day >= ?1 AND day <= ?2 ORDER BY day, tool"
                                              " LIMIT ?4 OFFSET ?5")
                                    : prepare(db_,
                                              "SELECT day, tool, seconds FROM daily_totals"
                                              " WHERE day >= ?1 AND day <= ?2 ORDER BY day, tool LIMIT ?4 OFFSET ?5");
    bind_text(db_, query.get(), 1, first_day);
    bind_text(db_, query.get(), 2, last_day);
    if (hostname) {
        bind_text(db_, query.get(), 3, *hostname);
    }
    // limit and offset are clamped to the long long range so the cast never wraps to a negative
    // value.
    const auto most = static_cast<std::size_t>(std::numeric_limits<long long>::max());
    bind_number(db_, query.get(), 4, static_cast<long long>(std::min(limit, most)));
    bind_number(db_, query.get(), 5, static_cast<long long>(std::min(offset, most)));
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

long long statistics_store::running_total(const std::string& first_day, const std::string& last_day,
                                          const std::optional<std::string>& hostname) {
    std::lock_guard lock(mutex_);
    // The same tables as running_per_day, summed over the period without paging; a period with no
    // figures gives 0.
    const statement_ptr query =
        hostname ? prepare(db_,
                           "SELECT coalesce(sum(seconds), 0) FROM daily_usage"
                           " WHERE hostname = ?3 AND day >= ?1 AND day <= ?2")
                 : prepare(db_, "SELECT coalesce(sum(seconds), 0) FROM daily_totals WHERE day >= ?1 AND day <= ?2");
    bind_text(db_, query.get(), 1, first_day);
    bind_text(db_, query.get(), 2, last_day);
    if (hostname) {
        bind_text(db_, query.get(), 3, *hostname);
    }
    if (sqlite3_step(query.get()) != SQLITE_ROW) {
        fail(db_, "cannot read the figures");
    }
    return sqlite3_column_int64(query.get(), 0);
}

std::vector<std::string> statistics_store::hostnames(std::size_t limit) {
    std::lock_guard lock(mutex_);
    const statement_ptr query = prepare(db_, "SELECT hostname FROM hosts ORDER BY hostname LIMIT ?1");
    // Clamped like the limit in running_per_day, so a huge limit stays positive.
    bind_number(db_, query.get(), 1,
                static_cast<long long>(std::min<std::size_t>(limit, std::numeric_limits<long long>::max())));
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

std::size_t statistics_store::host_count() {
    std::lock_guard lock(mutex_);
    const statement_ptr query = prepare(db_, "SELECT count(*) FROM hosts");
    if (sqlite3_step(query.get()) != SQLITE_ROW) {
        fail(db_, "cannot count the hosts");
    }
    return static_cast<std::size_t>(sqlite3_column_int64(query.get(), 0));
}

}  // namespace statistics_server
