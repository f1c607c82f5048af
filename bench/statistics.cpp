// bench_statistics: the statistics server under a simulated fleet on loopback, as scripts/bench runs
// it (an optimised build). Prints every figure next to its target:
//   ingest      1000 devices each send one day of rows for two tools (34,560 rows, in the
//               launcher's pieces of at most 1 MiB), 50 uploads at a time, each device from a
//               loopback address of its own: rows per second and the 99th percentile of an upload
//   hostile     with 16 addresses x 32 idle and dripping connections open, how many of 20 fresh
//               uploads are answered within 1 s; 300 uploads of the largest piece at once; 30
//               unread /report replies; a stop (SIGTERM) under 24 keep-alive uploaders: its time,
//               and whether every acknowledged upload is stored
//   memory      the server's peak resident memory through the fleet and the report, and under
//               the hostile load
//   report      /report over roll-ups of 1000 hosts x 50 tools x 365 days
//   bench_statistics [devices]   (default 1000)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include "fixtures/process.h"
#include "fixtures/statistics_peers.h"
#include "integration/statistics_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Runs the statistics server through four timed phases, each in a block of its own that starts a
// server fixture on a fresh database file under the work directory and lets it go at the block's
// end. For the ingest, day_pieces builds device 0's pieces once, pieces_of renames them per
// device, and worker threads take devices from a shared atomic counter and record latencies under
// a mutex. A memory_watch started on the server's pid samples its resident memory in the
// background for the block's life. The year's report database is filled directly through SQLite
// while no server runs, then served again. verdict prints each figure against its target, and no
// verdict changes the exit status.
constexpr int UPLOADS_AT_A_TIME = 50;
constexpr std::size_t PIECE_BYTES = 1024 * 1024;  // the launcher's piece
constexpr int REPORT_HOSTS = 1000;
constexpr int REPORT_TOOLS = 50;
constexpr int REPORT_DAYS = 365;

const std::string HEADER = "time,hostname,tool,status,message\r\n";

// Steps back days_ago times 86400 seconds from now and formats the local date as YYYY-MM-DD: ten
// characters plus the terminator fit in the 16-byte buffer.
std::string local_day(int days_ago) {
    const std::time_t then = std::time(nullptr) - static_cast<std::time_t>(days_ago) * 86400;
    std::tm local{};
    localtime_r(&then, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

// Converts a steady_clock duration to fractional milliseconds, so 1500 microseconds gives 1.5.
double ms(clock_type::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Zero-pads to five digits, so every name from device 0 to 99999 is 11 characters long (42 gives
// DEVICE00042); pieces_of depends on that equal length.
std::string device_name(int device) {
    return fmt::format("DEVICE{:05d}", device);
}

// A loopback address per device: 127.1.x.y.
std::string device_address(int device) {
    return fmt::format("127.1.{}.{}", device / 250, device % 250 + 1);
}

// The pieces of one device's day, as the launcher sends them: whole rows, each piece at most
// PIECE_BYTES with its header row. Two tools, a row each every 5 s.
std::vector<std::string> day_pieces(int device, const std::string& day) {
    const std::string host = device_name(device);
    std::vector<std::string> pieces{HEADER};
    // 86400 / 5 = 17280 ticks, two rows each: 34,560 rows, about 2.2 MB, which splits into three
    // pieces.
    for (int second = 0; second < 86400; second += 5) {
        for (const char* tool : {"sample_sleeper", "sample_quick"}) {
            // Rows are 64 bytes for sample_sleeper and 62 for sample_quick: a 26-character
            // timestamp, the 11-character host, the tool, status running, an empty message and
            // CRLF.
            const std::string row = fmt::format("{}T{:02d}:{:02d}:{:02d}.{:06d},{},{},running,\r\n", day, second / 3600,
                                                second / 60 % 60, second % 60, 123456, host, tool);
            // Checked before the append, so a piece never exceeds PIECE_BYTES; the new piece
            // starts with the 35-byte header row, as the first one does.
            if (pieces.back().size() + row.size() > PIECE_BYTES) {
                pieces.push_back(HEADER);
            }
            pieces.back() += row;
        }
    }
    return pieces;
}

// The same pieces for another device: the host names have one length, so the client spends its
// share of the two cores on sending, not on formatting.
std::vector<std::string> pieces_of(const std::vector<std::string>& model, int device) {
    // Each occurrence of DEVICE00000 is overwritten in place with a name of the same length, so
    // the piece sizes and row boundaries of the model stay valid.
    const std::string from = device_name(0);
    const std::string to = device_name(device);
    // A full copy of the roughly 2.2 MB model per device, made inside the worker that sends it.
    std::vector<std::string> pieces = model;
    for (auto& piece : pieces) {
        // The search resumes after the replaced text, so a new name is never searched again.
        for (auto at = piece.find(from); at != std::string::npos; at = piece.find(from, at + to.size())) {
            piece.replace(at, to.size(), to);
        }
    }
    return pieces;
}

// The highest resident memory of a process, sampled until stopped.
class memory_watch final {
public:
    // thread_ is declared after stop_ and peak_kib_, so both atomics are initialised before the
    // sampling thread starts.
    explicit memory_watch(pid_t pid)
        : thread_([this, pid] {
              while (!stop_) {
                  // Reopens the status file on each pass; once the process is gone the open fails,
                  // no lines are read and the peak already recorded stands.
                  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
                  for (std::string line; std::getline(status, line);) {
                      if (line.rfind("VmRSS:", 0) == 0) {
                          // The text after "VmRSS:" is spaces, a number and " kB"; stol skips the
                          // spaces and stops at the unit, giving kibibytes. The load-then-store
                          // maximum has one writer, the sampling thread.
                          peak_kib_ = std::max(peak_kib_.load(), std::stol(line.substr(6)));
                      }
                  }
                  // Samples every 20 ms, so a peak shorter than that can pass unseen.
                  std::this_thread::sleep_for(20ms);
              }
          }) {}
    // Stopping can wait up to one 20 ms sleep before the loop sees the flag and the join returns.
    ~memory_watch() {
        stop_ = true;
        thread_.join();
    }
    // May be read while sampling continues; it gives the highest value seen so far.
    [[nodiscard]] double peak_mib() const { return static_cast<double>(peak_kib_) / 1024.0; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_kib_{0};
    std::thread thread_;
};

struct upload_result {
    bool ok = false;
    double ms = 0;
    std::string detail;
};

// Times a single upload with a 30 s limit; success needs status 200 and a body containing
// "successfully", anything else keeps the status and body, or "no reply", for the error message.
upload_result timed_upload(int port, const std::string& piece, const std::string& source) {
    const auto started = clock_type::now();
    const auto reply = statistics_client::upload(port, piece, "file", 30s, source);
    upload_result result;
    result.ms = ms(clock_type::now() - started);
    result.ok = reply && reply->status == 200 && reply->body.find("successfully") != std::string::npos;
    result.detail = reply ? fmt::format("{} {}", reply->status, reply->body) : std::string("no reply");
    return result;
}

// Takes the vector by value and sorts that copy, so the caller's order is untouched. The index is
// floor(p * n) clamped to n - 1: with 100 values, 0.5 picks index 50, 0.99 picks index 99, the
// largest, and 1.0 is clamped to 99 too. An empty vector gives 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

void verdict(const char* what, double value, const char* unit, const char* relation, double target) {
    // Only the first character of relation is read: '>' means at least the target, anything else
    // means at most; both bounds count as met.
    const bool met = relation[0] == '>' ? value >= target : value <= target;
    std::printf("%-44s %12.1f %-6s target %s %.0f %s  %s\n", what, value, unit, relation, target, unit,
                met ? "met" : "NOT MET");
}

// Roll-ups of REPORT_HOSTS x REPORT_TOOLS x REPORT_DAYS written straight into the store's tables
// (made by the server on its first start), as a year of a fleet's uploads would leave them.
void fill_year_of_rollups(const std::string& db_file) {
    sqlite3* db = nullptr;
    if (sqlite3_open(db_file.c_str(), &db) != SQLITE_OK) {
        std::fprintf(stderr, "cannot open %s\n", db_file.c_str());
        std::exit(1);
    }
    // The whole fill is one transaction with synchronous writes off; only the COMMIT's result is
    // checked.
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* daily = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO daily_usage (hostname, day, tool, seconds, micros, first_seen, last_seen)"
                       " VALUES (?1, ?2, ?3, ?4, ?4 * 1000000, ?5, ?6)",
                       -1, &daily, nullptr);
    sqlite3_stmt* host_row = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO hosts (hostname) VALUES (?1)", -1, &host_row, nullptr);
    std::vector<std::string> days;
    // Oldest first: days[0] is REPORT_DAYS - 1 days ago and days[364] is today, matching the range
    // main asks the report for.
    for (int d = REPORT_DAYS - 1; d >= 0; --d) {
        days.push_back(local_day(d));
    }
    std::vector<std::string> tools;
    for (int t = 0; t < REPORT_TOOLS; ++t) {
        tools.push_back(fmt::format("tool_{:02d}", t));
    }
    // Sums per day and tool across all hosts, indexed d * REPORT_TOOLS + t, for the daily_totals
    // rows written after the loop.
    std::vector<long long> totals(static_cast<std::size_t>(REPORT_DAYS * REPORT_TOOLS), 0);
    for (int h = 0; h < REPORT_HOSTS; ++h) {
        const std::string host = device_name(h);
        // SQLITE_TRANSIENT has SQLite copy each bound text before the call returns.
        sqlite3_bind_text(host_row, 1, host.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(host_row);
        sqlite3_reset(host_row);
        for (int d = 0; d < REPORT_DAYS; ++d) {
            const std::string first = days[static_cast<std::size_t>(d)] + "T08:00:00";
            const std::string last = days[static_cast<std::size_t>(d)] + "T17:00:00";
            for (int t = 0; t < REPORT_TOOLS; ++t) {
                // Always a multiple of 5 from 5 to 28,800 s, eight hours: for h = 0, d = 0, t = 1
                // the index is 13 and the seconds 70. The SQL derives micros as seconds times
                // 1,000,000.
                const long long seconds = 5 * (1 + (h * 31 + d * 7 + t * 13) % 5760);
                totals[static_cast<std::size_t>(d * REPORT_TOOLS + t)] += seconds;
                sqlite3_bind_text(daily, 1, host.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(daily, 2, days[static_cast<std::size_t>(d)].c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(daily, 3, tools[static_cast<std::size_t>(t)].c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int64(daily, 4, seconds);
                sqlite3_bind_text(daily, 5, first.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(daily, 6, last.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_step(daily);
                sqlite3_reset(daily);
            }
        }
    }
    sqlite3_stmt* total = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO daily_totals (day, tool, seconds, micros) VALUES (?1, ?2, ?3, ?3 * 1000000)",
                       -1, &total, nullptr);
    // 365 x 50 = 18,250 totals, one per day and tool, beside the 18,250,000 per-host rows.
    for (int d = 0; d < REPORT_DAYS; ++d) {
        for (int t = 0; t < REPORT_TOOLS; ++t) {
            sqlite3_bind_text(total, 1, days[static_cast<std::size_t>(d)].c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(total, 2, tools[static_cast<std::size_t>(t)].c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(total, 3, totals[static_cast<std::size_t>(d * REPORT_TOOLS + t)]);
            sqlite3_step(total);
            sqlite3_reset(total);
        }
    }
    // The statements are finalised before COMMIT, so none is left pending when the transaction
    // ends.
    sqlite3_finalize(daily);
    sqlite3_finalize(host_row);
    sqlite3_finalize(total);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "cannot fill the roll-ups: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
    sqlite3_close(db);
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for a non-number, and then the ingest uploads nothing.
    const int devices = argc > 1 ? std::atoi(argv[1]) : 1000;
    const fs::path work = fs::path(DEVTOOLS_BENCH_WORK_DIR) / "statistics_bench";
    // Clears whatever an earlier run left, so each database starts empty.
    fs::remove_all(work);
    fs::create_directories(work);
    // Yesterday, a whole local day, for the ingest and stop phases.
    const std::string day = local_day(1);

    std::printf("statistics server: %d devices, one day of two tools each, %d uploads at a time\n", devices,
                UPLOADS_AT_A_TIME);
    double peak_mib = 0;
    {
        const auto server = fixtures::statistics_peer::server((work / "fleet.db").string());
        // Declared after the server, so it is destroyed first and stops sampling before the server
        // goes away.
        memory_watch memory(server->process().pid());

        // ---- ingest -----------------------------------------------------------------------------
        const auto model = day_pieces(0, day);
        // next++ returns the old value, so each device number goes to exactly one worker and each
        // worker stops at the first number past devices.
        std::atomic<int> next{0};
        std::atomic<long long> rows{0};
        std::atomic<int> failed{0};
        std::mutex mutex;
        std::vector<double> latencies;
        const auto started = clock_type::now();
        std::vector<std::thread> workers;
        for (int w = 0; w < UPLOADS_AT_A_TIME; ++w) {
            workers.emplace_back([&] {
                for (int device = next++; device < devices; device = next++) {
                    for (const auto& piece : pieces_of(model, device)) {
                        const auto result = timed_upload(server->port(), piece, device_address(device));
                        if (!result.ok) {
                            // Only the first failure is printed; every failed piece still counts,
                            // and it adds no rows and no latency.
                            if (failed++ == 0) {
                                std::fprintf(stderr, "upload failed: %s\n", result.detail.c_str());
                            }
                            continue;
                        }
                        // Newlines minus the header line give the piece's data rows.
                        rows += std::count(piece.begin(), piece.end(), '\n') - 1;
                        std::lock_guard lock(mutex);
                        latencies.push_back(result.ms);
                    }
                }
            });
        }
        for (auto& worker : workers) {
            worker.join();
        }
        // The elapsed time includes each worker's pieces_of copies as well as the sending.
        const double seconds = std::chrono::duration<double>(clock_type::now() - started).count();
        std::printf("ingest: %lld rows in %zu uploads in %.1f s, %d failed; upload median %.0f ms, max %.0f ms\n",
                    rows.load(), latencies.size(), seconds, failed.load(), percentile(latencies, 0.5),
                    percentile(latencies, 1.0));
        verdict("ingest rate", static_cast<double>(rows) / seconds, "rows/s", ">=", 100000);
        verdict("upload, 99th percentile", percentile(latencies, 0.99), "ms", "<=", 2000);

        // Read before the block ends, so it covers the ingest only; the report phase adds its peak
        // further down.
        peak_mib = memory.peak_mib();
    }

    // ---- hostile clients --------------------------------------------------------------------------
    double hostile_peak_mib = 0;
    {
        const auto server = fixtures::statistics_peer::server((work / "hostile.db").string());
        memory_watch memory(server->process().pid());
        const int port = server->port();

        // 16 addresses x 32 connections, half idle, half dripping a header byte a second; each one
        // the server closes is opened again at once.
        std::atomic<bool> stop_hostile{false};
        std::thread hostile([&] {
            // 512 slots, all empty at first, so the first pass opens every connection.
            std::vector<std::unique_ptr<statistics_client::connection>> held(16 * 32);
            while (!stop_hostile) {
                for (std::size_t i = 0; i < held.size() && !stop_hostile; ++i) {
                    auto& c = held[i];
                    const bool drips = i % 2 == 1;
                    // A live connection is kept; a dripping one gets one more byte of its
                    // unfinished header value per pass.
                    if (c && c->open() && !c->closed_by_peer(0ms)) {
                        if (drips) {
                            c->send("X");
                        }
                        continue;
                    }
                    c = std::make_unique<statistics_client::connection>(port, fmt::format("127.2.0.{}", 1 + i / 32));
                    if (drips) {
                        // A request line and an unterminated header; the "X" bytes sent later only
                        // lengthen its value.
                        c->send("POST /uploader HTTP/1.1\r\nX-Drip: ");
                    }
                }
                std::this_thread::sleep_for(1s);
            }
        });
        // Three seconds for the hostile connections to be in place before timing starts.
        std::this_thread::sleep_for(3s);
        int within = 0;
        double slowest = 0;
        for (int attempt = 0; attempt < 20; ++attempt) {
            // Numbers past the fleet's give names and addresses of their own, and today's date
            // keeps their rows apart from the ingest's.
            const int device = devices + 1 + attempt;
            const auto result = timed_upload(port, day_pieces(device, local_day(0)).front(), device_address(device));
            if (!result.ok) {
                std::fprintf(stderr, "fresh upload failed: %s\n", result.detail.c_str());
            }
            within += result.ok && result.ms <= 1000 ? 1 : 0;
            // A failed upload counts as 1e9 ms, so the maximum then fails its target.
            slowest = std::max(slowest, result.ok ? result.ms : 1e9);
            std::this_thread::sleep_for(200ms);
        }
        stop_hostile = true;
        hostile.join();
        std::printf("hostile clients: 16 addresses x 32 connections (idle and dripping) during 20 fresh uploads\n");
        verdict("fresh uploads answered within 1 s", within, "of 20", ">=", 20);
        verdict("fresh upload beside hostile clients, max", slowest, "ms", "<=", 1000);

        // 300 uploads of the largest piece at once, from ten addresses; the same rows each time,
        // so that the client's memory does not grow with them.
        const std::string body = statistics_client::multipart_body(day_pieces(0, day).front());
        const std::string request = statistics_client::upload_request(body) + body;
        std::atomic<int> stored{0};
        std::atomic<int> busy{0};
        std::atomic<int> other{0};
        std::vector<std::thread> senders;
        for (int u = 0; u < 300; ++u) {
            senders.emplace_back([&, u] {
                const auto reply =
                    statistics_client::exchange(port, request, 60s, fmt::format("127.4.0.{}", 1 + u / 30));
                (reply && reply->status == 200 ? stored : reply && reply->status == 503 ? busy : other)++;
            });
        }
        for (auto& sender : senders) {
            sender.join();
        }
        std::printf("300 maximal uploads at once: %d stored, %d answered 503, %d other\n", stored.load(), busy.load(),
                    other.load());
        // This block's peak covers the hostile connections and the 300 concurrent uploads.
        hostile_peak_mib = memory.peak_mib();
    }

    // ---- a stop under keep-alive uploaders -------------------------------------------------------
    {
        const std::string db = (work / "stop.db").string();
        const auto server = fixtures::statistics_peer::server(db);
        std::mutex mutex;
        std::vector<std::string> acknowledged;
        std::atomic<int> answered{0};
        std::vector<std::thread> uploaders;
        for (int t = 0; t < 24; ++t) {
            uploaders.emplace_back([&, t] {
                auto c = std::make_unique<statistics_client::connection>(server->port());
                // Each thread keeps uploading over its connection for as long as c->open() holds.
                for (int n = 0; c->open(); ++n) {
                    // A tool name unique to thread t and request n, so each acknowledged upload
                    // can be found by name after the restart.
                    const std::string tool = fmt::format("tool_{}_{}", t, n);
                    const std::string body = statistics_client::multipart_body(
                        HEADER + fmt::format("{}T10:00:00,BOX1,{},running,\r\n", day, tool));
                    const bool sent = c->send(statistics_client::keep_alive_upload_request(body) + body);
                    const auto reply = c->receive(20s);
                    // Only a 200 reply counts as acknowledged; these are the uploads that must
                    // survive the stop.
                    if (reply && reply->status == 200) {
                        std::lock_guard lock(mutex);
                        acknowledged.push_back(tool);
                        ++answered;
                    }
                    // A failed send, a missing reply or a Connection: close reply starts a new
                    // connection before the next request.
                    if (!sent || !reply || reply->header("Connection") == "close") {
                        c = std::make_unique<statistics_client::connection>(server->port());
                    }
                }
            });
        }
        // SIGTERM is sent once 200 uploads are acknowledged, or after 60 s if fewer are.
        fixtures::wait_until([&] { return answered >= 200; }, 60s);
        const auto stopping = clock_type::now();
        ::kill(server->process().pid(), SIGTERM);
        // Polls for the exit for up to 30 s; the time taken is the stop figure.
        fixtures::wait_until([&] { return server->process().try_wait().has_value(); }, 30s);
        const double took = ms(clock_type::now() - stopping);
        for (auto& uploader : uploaders) {
            uploader.join();
        }
        // An exit status of 0 is reported as a clean stop.
        const bool clean = server->process().try_wait() == 0;
        std::size_t missing = 0;
        {
            // A second server on the same database reads back what the first one stored.
            const auto after = fixtures::statistics_peer::server(db);
            const auto csv =
                statistics_client::get(after->port(), "/report.csv?from=" + day + "&to=" + day + "&page=1", 30s);
            for (const auto& tool : acknowledged) {
                // The commas on both sides keep tool_1_2 from matching inside ",tool_1_23,"; with
                // no reply, every acknowledged upload counts as missing.
                missing += csv && csv->body.find("," + tool + ",") != std::string::npos ? 0 : 1;
            }
        }
        std::printf("stop under 24 keep-alive uploaders: %zu uploads acknowledged, exit %s, %zu of them missing\n",
                    acknowledged.size(), clean ? "0" : "not 0", missing);
        verdict("stop under keep-alive uploaders", took, "ms", "<=", 10000);
        verdict("acknowledged uploads missing after the stop", static_cast<double>(missing), "", "<=", 0);
    }

    // ---- report over a year of roll-ups -----------------------------------------------------------
    const std::string year_db = (work / "year.db").string();
    {
        // Started and stopped once so the store's tables exist before fill_year_of_rollups writes
        // into them with no server running.
        const auto server = fixtures::statistics_peer::server(year_db);
        server->process().stop();
    }
    const auto filling = clock_type::now();
    fill_year_of_rollups(year_db);
    ::sync();  // the gigabyte just written is not to be flushed while the report is timed
    std::printf("report: %d hosts x %d tools x %d days of roll-ups written in %.0f s\n", REPORT_HOSTS, REPORT_TOOLS,
                REPORT_DAYS, std::chrono::duration<double>(clock_type::now() - filling).count());
    {
        const auto server = fixtures::statistics_peer::server(year_db);
        memory_watch memory(server->process().pid());
        // The same 365 days that fill_year_of_rollups wrote, from REPORT_DAYS - 1 days ago to
        // today.
        const std::string year = "from=" + local_day(REPORT_DAYS - 1) + "&to=" + local_day(0);
        const struct {
            const char* what;
            std::string target;
        } pages[] = {{"/report (last 7 days, all hosts)", "/report"},
                     {"/report (365 days, all hosts)", "/report?" + year},
                     {"/report (365 days, one host)", "/report?" + year + "&host=" + device_name(REPORT_HOSTS / 2)},
                     {"/report.csv (365 days, all hosts)", "/report.csv?" + year}};
        for (const auto& page : pages) {
            std::vector<double> times;
            std::size_t bytes = 0;
            // Five requests per page; their median is the figure.
            for (int i = 0; i < 5; ++i) {
                const auto started = clock_type::now();
                const auto reply = statistics_client::get(server->port(), page.target, 30s);
                times.push_back(ms(clock_type::now() - started));
                if (!reply || reply->status != 200) {
                    std::fprintf(stderr, "%s failed\n", page.target.c_str());
                    // A failed request counts as 1e9 ms, so three failures out of five fail the
                    // median.
                    times.back() = 1e9;
                } else {
                    // bytes keeps the size of the last successful reply.
                    bytes = reply->body.size();
                }
            }
            std::printf("%s: %zu bytes\n", page.what, bytes);
            verdict(fmt::format("{}, median", page.what).c_str(), percentile(times, 0.5), "ms", "<=", 200);
        }
        // 30 replies of the largest page that nobody reads.
        std::vector<std::unique_ptr<statistics_client::connection>> unread;
        for (int i = 0; i < 30; ++i) {
            unread.push_back(std::make_unique<statistics_client::connection>(server->port()));
            // A full GET for a year's report, sent on each of 30 connections that are never read.
            unread.back()->send("GET /report?" + year + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        }
        // Five seconds for the server to produce the replies before the fresh upload.
        std::this_thread::sleep_for(5s);
        // Printed only, with no verdict; device devices + 100 stays clear of the fleet and of the
        // 20 fresh uploads.
        const auto fresh = timed_upload(server->port(), day_pieces(devices + 100, local_day(0)).front(),
                                        device_address(devices + 100));
        std::printf("30 unread /report replies open; a fresh upload %s in %.0f ms\n",
                    fresh.ok ? "stored" : fresh.detail.c_str(), fresh.ms);
        // The watch covers this whole block, so both peaks include the year's reports and the
        // unread replies.
        hostile_peak_mib = std::max(hostile_peak_mib, memory.peak_mib());
        // Destroying the connections closes them before the server stops.
        unread.clear();
        peak_mib = std::max(peak_mib, memory.peak_mib());
    }
    verdict("server resident memory, peak", peak_mib, "MiB", "<=", 100);
    verdict("server resident memory under hostile load, peak", hostile_peak_mib, "MiB", "<=", 256);
    // The fleet's database as the ingest left it: the main file plus its write-ahead log if one is
    // there.
    std::printf("database after the ingest: %.0f MiB (%s)\n",
                static_cast<double>(fs::file_size(work / "fleet.db") +
                                    (fs::exists(work / "fleet.db-wal") ? fs::file_size(work / "fleet.db-wal") : 0)) /
                    1048576.0,
                "raw rows and roll-ups of one day of the fleet");
    // The work directory is removed again, so nothing is left between runs.
    fs::remove_all(work);
    return 0;
}
