// The launcher's usage statistics with real parts: sample tools running as real processes, the
// statistics file in a scratch working directory, and uploads to the project's statistics server
// or, where a misbehaving peer is needed, to a small stub, all on 127.0.0.1.

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "autorun/branch.h"
#include "autorun/controller.h"
#include "autorun/devtool.h"
#include "autorun/main_window.h"
#include "autorun/repository_client.h"
#include "autorun/state.h"
#include "autorun/statistics.h"

#include "fixtures/process.h"
#include "fixtures/statistics_peers.h"
#include "fixtures/temp_dir.h"
#include "support/log_capture.h"
#include "support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using autorun::upload_outcome;

const std::string FILE_NAME = autorun::USER_STATISTIC_LOG_NAME;
const std::string HEADER = "time,hostname,tool,status,message\r\n";

// The local date `days` days before today: the statistics server counts rows of recent days only
// once.
std::string days_ago(int days) {
    const std::time_t then = std::time(nullptr) - 86400 * static_cast<std::time_t>(days);
    std::tm local{};
    localtime_r(&then, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

std::string yesterday() {
    return days_ago(1);
}

const std::string DAY = yesterday();

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(text.substr(start, end - start));
    }
    EXPECT_EQ(start, text.size()) << "the file does not end with CR LF";
    return lines;
}

std::string row(const std::string& time, const std::string& tool) {
    return time + ",BOX1," + tool + ",running,\r\n";
}

// Every stored row of the statistics server's database as "host|time|tool", ordered by time and
// tool. The server keeps the rows of a host, tool, day and hour as one sorted set of times, each
// the microseconds into the day in five bytes, big-endian.
std::vector<std::string> stored_rows(const std::string& db_file) {
    sqlite3* db = nullptr;
    std::vector<std::string> rows;
    EXPECT_EQ(sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* query = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT hostname, day, tool, times FROM raw_usage", -1, &query, nullptr),
              SQLITE_OK);
    while (query != nullptr && sqlite3_step(query) == SQLITE_ROW) {
        const std::string host = reinterpret_cast<const char*>(sqlite3_column_text(query, 0));
        const std::string day = reinterpret_cast<const char*>(sqlite3_column_text(query, 1));
        const std::string tool = reinterpret_cast<const char*>(sqlite3_column_text(query, 2));
        const auto* times = static_cast<const unsigned char*>(sqlite3_column_blob(query, 3));
        for (int at = 0; at + 5 <= sqlite3_column_bytes(query, 3); at += 5) {
            long long micros = 0;
            for (int k = 0; k < 5; ++k) {
                micros = micros << 8 | times[at + k];
            }
            const long long seconds = micros / 1000000;
            std::string time =
                fmt::format("{}T{:02d}:{:02d}:{:02d}", day, seconds / 3600, seconds / 60 % 60, seconds % 60);
            if (micros % 1000000 != 0) {
                time += fmt::format(".{:06d}", micros % 1000000);
            }
            rows.push_back(host + "|" + time + "|" + tool);
        }
    }
    sqlite3_finalize(query);
    sqlite3_close(db);
    std::sort(rows.begin(), rows.end(), [](const std::string& a, const std::string& b) {
        const auto time_and_tool = [](const std::string& row) {
            const auto bar = row.find('|');
            return row.substr(bar + 1);
        };
        return time_and_tool(a) < time_and_tool(b);
    });
    return rows;
}

// A launcher working directory with installed sample tools; the tools it starts are stopped at
// the end.
class LauncherStatistics : public testing::Test {
protected:
    // The launcher's state, made first so that it outlives the window and the jobs of each test.
    autorun::controller state_;

    void SetUp() override {
        old_dir_ = fs::current_path();
        fs::current_path(work_.path());
        fs::create_directories("dist/master");
        autorun::BRANCH_NAME = {autorun::MASTER_BRANCH, autorun::MASTER_BRANCH};
        autorun::launcher().tools.clear();
    }
    void TearDown() override {
        for (const auto& tool : started_) {
            if (tool->pid) {
                ::kill(*tool->pid, SIGKILL);
            }
        }
        fixtures::wait_until(
            [&] {
                return std::none_of(started_.begin(), started_.end(),
                                    [](const auto& tool) { return tool->is_running(); });
            },
            10s);
        autorun::launcher().tools.clear();
        fs::current_path(old_dir_);
    }

    // A record of the tool `name`, installed as a copy of the sleeper; started when `running`.
    std::shared_ptr<autorun::devtool> tool(const std::string& name, bool running) {
        fs::copy_file(SAMPLE_SLEEPER_PATH, "dist/master/" + name, fs::copy_options::overwrite_existing);
        auto record = std::make_shared<autorun::devtool>(name);
        if (running) {
            record->pid = record->run();
            EXPECT_GT(*record->pid, 0);
            started_.push_back(record);
        }
        return record;
    }

    fixtures::temp_dir work_{"statistics work"};
    fs::path old_dir_;
    std::vector<std::shared_ptr<autorun::devtool>> started_;
};

TEST_F(LauncherStatistics, HeaderOnlyWhenNoToolRuns) {
    autorun::launcher().tools = {tool("sample_quick", false)};
    autorun::append_statistic_rows(FILE_NAME, autorun::launcher().tools, autorun::HOSTNAME);
    autorun::append_statistic_rows(FILE_NAME, autorun::launcher().tools, autorun::HOSTNAME);
    EXPECT_EQ(read_file(FILE_NAME), HEADER);
}

TEST_F(LauncherStatistics, RowPerRunningToolInListOrderWithUpperCaseHost) {
    utsname name{};
    ASSERT_EQ(::uname(&name), 0);
    std::string host = name.nodename;
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::toupper(c); });
    ASSERT_EQ(autorun::HOSTNAME, host);

    autorun::launcher().tools = {tool("zeta_tool", true), tool("idle_tool", false), tool("alpha_tool", true)};
    autorun::append_statistic_rows(FILE_NAME, autorun::launcher().tools, autorun::HOSTNAME);
    autorun::append_statistic_rows(FILE_NAME, autorun::launcher().tools, autorun::HOSTNAME);

    const auto lines = lines_of(read_file(FILE_NAME));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0] + "\r\n", HEADER);
    const std::regex time(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?)");
    const char* expected_tools[] = {"zeta_tool", "alpha_tool", "zeta_tool", "alpha_tool"};
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto comma = lines[i].find(',');
        EXPECT_TRUE(std::regex_match(lines[i].substr(0, comma), time)) << lines[i];
        EXPECT_EQ(lines[i].substr(comma), "," + host + "," + expected_tools[i - 1] + ",running,");
    }
}

TEST_F(LauncherStatistics, FailedRunLeavesNoPartialRow) {
    autorun::launcher().tools = {tool("first_tool", true), tool("second_tool", true)};
    write_file(FILE_NAME, HEADER);
    // A file size limit that lets the rows of this run in only in part, as a full disk would.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit tight = old;
    tight.rlim_cur = HEADER.size() + 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    bool failed = false;
    try {
        autorun::append_statistic_rows(FILE_NAME, autorun::launcher().tools, autorun::HOSTNAME);
    } catch (const std::system_error&) {
        failed = true;
    }
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    EXPECT_TRUE(failed);
    EXPECT_EQ(read_file(FILE_NAME), HEADER);
}

TEST_F(LauncherStatistics, FailedAppendLogsErrorAndKeepsItsSchedule) {
    // The record arms its next run on the launcher's state, as in the launcher; the state goes at the
    // end of the test and takes the armed run with it, so no run reaches the tests after this one.
    autorun::launcher().tools = {tool("busy_tool", true)};
    test_support::log_capture log(autorun::log());
    fs::create_directory(FILE_NAME);  // an entry that cannot be appended to
    autorun::append_csv_user_statistic_log();
    const auto errors = log.messages(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(FILE_NAME), std::string::npos) << errors[0];

    // The passing fault goes away; the next run, 5000 ms later, writes again.
    fs::remove(FILE_NAME);
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(QTest::qWaitFor([] { return fs::is_regular_file(FILE_NAME); }, 8000));
    EXPECT_GE(clock.elapsed(), 4500);
    const auto lines = lines_of(read_file(FILE_NAME));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0] + "\r\n", HEADER);
    EXPECT_NE(lines[1].find(",busy_tool,running,"), std::string::npos) << lines[1];
}

TEST_F(LauncherStatistics, UploadToTheServer_StoresRowsAndRemovesThem) {
    fixtures::temp_dir server_dir("statistics server");
    const auto server = fixtures::statistics_peer::server(server_dir / "statistics.db");
    write_file(FILE_NAME,
               HEADER + row(DAY + "T14:07:09.123456", "sample_sleeper") + row(DAY + "T14:07:14", "sample_sleeper"));
    test_support::log_capture log(autorun::log());

    EXPECT_EQ(test_support::wait_for(autorun::upload_statistic_file(server->base_url(), FILE_NAME)),
              upload_outcome::uploaded);

    EXPECT_EQ(log.messages(spdlog::level::info),
              (std::vector<std::string>{"uploading statistics files", "statistics file uploaded",
                                        "old statistics file deleted"}));
    EXPECT_FALSE(fs::exists(FILE_NAME));
    EXPECT_EQ(stored_rows(server_dir / "statistics.db"),
              (std::vector<std::string>{"BOX1|" + DAY + "T14:07:09.123456|sample_sleeper",
                                        "BOX1|" + DAY + "T14:07:14|sample_sleeper"}));
}

TEST_F(LauncherStatistics, OverlappingUploads_EveryRowStoredOnce) {
    fixtures::temp_dir server_dir("statistics server");
    const auto server = fixtures::statistics_peer::server(server_dir / "statistics.db");
    const std::vector<std::string> rows{row(DAY + "T10:00:00", "a"), row(DAY + "T10:00:05", "a"),
                                        row(DAY + "T10:00:05", "b"), row(DAY + "T10:00:10.500000", "a")};
    // The second file repeats rows of the first, as a file re-sent after a lost reply would.
    write_file(FILE_NAME, HEADER + rows[0] + rows[1] + rows[2]);
    ASSERT_EQ(test_support::wait_for(autorun::upload_statistic_file(server->base_url(), FILE_NAME)),
              upload_outcome::uploaded);
    write_file(FILE_NAME, HEADER + rows[1] + rows[2] + rows[3]);
    ASSERT_EQ(test_support::wait_for(autorun::upload_statistic_file(server->base_url(), FILE_NAME)),
              upload_outcome::uploaded);

    EXPECT_EQ(stored_rows(server_dir / "statistics.db"),
              (std::vector<std::string>{"BOX1|" + DAY + "T10:00:00|a", "BOX1|" + DAY + "T10:00:05|a",
                                        "BOX1|" + DAY + "T10:00:05|b", "BOX1|" + DAY + "T10:00:10.500000|a"}));
}

// Days offline with two tools running, as the launcher records them: one row per tool every 5 s,
// from six days ago on; far more than one request may carry.
std::string rows_of_a_long_absence(std::size_t bytes) {
    std::string rows;
    for (int i = 0; rows.size() < bytes; ++i) {
        const int slot = i / 2;  // of 5 s, both tools at each
        const int second = slot % 17280 * 5;
        rows += row(fmt::format("{}T{:02d}:{:02d}:{:02d}", days_ago(6 - slot / 17280), second / 3600, second / 60 % 60,
                                second % 60),
                    i % 2 == 0 ? "sample_sleeper" : "sample_quick");
    }
    return rows;
}

TEST_F(LauncherStatistics, LargeFile_UploadedInPiecesOfAtMostOneMiBInOrder) {
    fixtures::temp_dir server_dir("statistics server");
    // A server that takes a piece with its multipart framing, and no more.
    const auto server = fixtures::statistics_peer::server(server_dir / "statistics.db", {"--max-upload", "1049600"});
    const std::string rows = rows_of_a_long_absence(2'600'000);
    write_file(FILE_NAME, HEADER + rows);
    test_support::log_capture log(autorun::log());

    // The pieces are what is tested here, not the time limit: a server built with the sanitizers on
    // a busy machine may take longer than the launcher's 2 s to store a piece of 1 MiB.
    EXPECT_EQ(
        test_support::wait_for(autorun::upload_statistic_file(server->base_url(), FILE_NAME, std::chrono::seconds(60))),
        upload_outcome::uploaded);

    EXPECT_EQ(log.messages(spdlog::level::info),
              (std::vector<std::string>{"uploading statistics files", "statistics file uploaded",
                                        "uploading statistics files", "statistics file uploaded",
                                        "uploading statistics files", "statistics file uploaded",
                                        "old statistics file deleted"}));
    EXPECT_TRUE(log.messages(spdlog::level::warn).empty());
    EXPECT_FALSE(fs::exists(FILE_NAME));
    const auto lines = lines_of(rows);
    EXPECT_EQ(stored_rows(server_dir / "statistics.db").size(), lines.size());
}

TEST_F(LauncherStatistics, RefusedPiece_KeepsItsRowsAndAllAfterIt) {
    fixtures::temp_dir server_dir("statistics server");
    const auto server = fixtures::statistics_peer::server(server_dir / "statistics.db");
    // The second piece begins with a row the server refuses.
    const std::string bad = DAY + "T25:00:00,BOX1," + std::string(200, 'x') + ",running,\r\n";
    const std::string first = rows_of_a_long_absence(1024 * 1024 - HEADER.size() - 200);
    ASSERT_GT(HEADER.size() + first.size() + bad.size(), 1024u * 1024u);
    ASSERT_LE(HEADER.size() + first.size(), 1024u * 1024u);
    const std::string rest = row(DAY + "T23:59:55", "later_tool");
    write_file(FILE_NAME, HEADER + first + bad + rest);
    test_support::log_capture log(autorun::log());

    // As above: a first piece of 1 MiB, whose storing the launcher's time limit is not about.
    EXPECT_EQ(
        test_support::wait_for(autorun::upload_statistic_file(server->base_url(), FILE_NAME, std::chrono::seconds(60))),
        upload_outcome::not_accepted);

    EXPECT_EQ(log.messages(spdlog::level::info),
              (std::vector<std::string>{"uploading statistics files", "statistics file uploaded",
                                        "uploading statistics files"}));
    EXPECT_EQ(log.messages(spdlog::level::warn), std::vector<std::string>{"statisic file could not be uploaded"});
    // The confirmed piece left the file; the refused one and what follows it stay, in order.
    const std::string left = read_file(FILE_NAME);
    EXPECT_TRUE(left == HEADER + bad + rest) << "the file holds " << left.size() << " bytes beginning with\n"
                                             << left.substr(0, 200);
    EXPECT_EQ(stored_rows(server_dir / "statistics.db").size(), lines_of(first).size());
}

TEST_F(LauncherStatistics, RowsAppendedDuringTheUploadSurviveIt) {
    fixtures::temp_dir stub_dir("statistics stub");
    const auto stub = fixtures::statistics_peer::stub(200, "file uploaded successfully", 1.5, stub_dir / "request");
    const std::string sent = HEADER + row(DAY + "T10:00:00", "old_tool");
    write_file(FILE_NAME, sent);
    autorun::launcher().tools = {tool("busy_tool", true)};

    // The append runs from its timer while the upload waits, as it does in the launcher.
    QTimer append_timer;
    int appends = 0;
    QObject::connect(&append_timer, &QTimer::timeout, [&] {
        autorun::append_statistic_rows(FILE_NAME, autorun::launcher().tools, autorun::HOSTNAME);
        ++appends;
    });
    append_timer.start(300);
    EXPECT_EQ(test_support::wait_for(autorun::upload_statistic_file(stub->base_url(), FILE_NAME)),
              upload_outcome::uploaded);
    append_timer.stop();

    ASSERT_GT(appends, 0);
    const auto lines = lines_of(read_file(FILE_NAME));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(appends) + 1);
    EXPECT_EQ(lines[0] + "\r\n", HEADER);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_NE(lines[i].find(",busy_tool,running,"), std::string::npos) << lines[i];
    }

    // What went out: one multipart part "file" named ".user_statistic_log.csv" with the bytes
    // the file held when the upload began.
    const std::string request = read_file(stub_dir / "request");
    EXPECT_EQ(request.rfind("multipart/form-data", 0), 0u) << request;
    EXPECT_NE(request.find("name=\"file\"; filename=\".user_statistic_log.csv\""), std::string::npos) << request;
    EXPECT_NE(request.find("\r\n\r\n" + sent + "\r\n--"), std::string::npos) << request;
    EXPECT_EQ(request.find("busy_tool"), std::string::npos);
}

// A port on 127.0.0.1 that refuses connections: bound, never listening.
class refusing_port {
public:
    refusing_port() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("cannot bind a port on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
    }
    ~refusing_port() { ::close(fd_); }
    refusing_port(const refusing_port&) = delete;
    refusing_port& operator=(const refusing_port&) = delete;

    // With `listening`, connections are made by the kernel but never accepted or answered.
    void listen() { ASSERT_EQ(::listen(fd_, 4), 0); }
    [[nodiscard]] std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_;
    int port_ = 0;
};

struct failed_upload_case {
    const char* name;
    int status;  // 0: no server at all
    const char* body;
    upload_outcome outcome;
    const char* warning;  // "<base URL>" stands for the server's base URL
};

void PrintTo(const failed_upload_case& c, std::ostream* out) {
    *out << c.name;
}

class FailedUpload : public LauncherStatistics, public testing::WithParamInterface<failed_upload_case> {};

TEST_P(FailedUpload, LogsItsWarningAndLeavesTheFile) {
    const auto& c = GetParam();
    std::unique_ptr<fixtures::statistics_peer> stub;
    refusing_port refusing;
    std::string base_url = refusing.base_url();
    if (c.status != 0) {
        stub = fixtures::statistics_peer::stub(c.status, c.body);
        base_url = stub->base_url();
    }
    const std::string content = HEADER + row(DAY + "T10:00:00", "a");
    write_file(FILE_NAME, content);
    test_support::log_capture log(autorun::log());

    EXPECT_EQ(test_support::wait_for(autorun::upload_statistic_file(base_url, FILE_NAME)), c.outcome);

    std::string warning = c.warning;
    if (const auto at = warning.find("<base URL>"); at != std::string::npos) {
        warning.replace(at, 10, base_url);
    }
    EXPECT_EQ(log.messages(spdlog::level::warn), std::vector<std::string>{warning});
    EXPECT_EQ(log.messages(spdlog::level::info), std::vector<std::string>{"uploading statistics files"});
    EXPECT_EQ(read_file(FILE_NAME), content);
}

INSTANTIATE_TEST_SUITE_P(
    Statistics, FailedUpload,
    testing::Values(failed_upload_case{"Refused", 0, "", upload_outcome::connection_refused,
                                       "statistics server connection refused: <base URL>"},
                    failed_upload_case{"Status500", 500, "file uploaded successfully", upload_outcome::not_accepted,
                                       "statisic file could not be uploaded"},
                    failed_upload_case{"Ok200WithoutTheWord", 200, "disk full\nnothing stored",
                                       upload_outcome::not_confirmed,
                                       "statistic upload did not work \ndisk full\nnothing stored"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LauncherStatistics, SilentServer_FailsAfterTheWaitWhileTheWindowKeepsAnswering) {
    refusing_port silent;
    silent.listen();
    const std::string content = HEADER + row(DAY + "T10:00:00", "a");
    write_file(FILE_NAME, content);

    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(50);
    QElapsedTimer clock;
    clock.start();
    EXPECT_THROW((void)test_support::wait_for(autorun::upload_statistic_file(silent.base_url(), FILE_NAME)),
                 autorun::request_timeout);
    const auto waited = clock.elapsed();

    EXPECT_GE(waited, 1900);
    EXPECT_LT(waited, 10000);
    // Timers kept running during the wait: the event loop was never held.
    EXPECT_GE(ticks, 10);
    EXPECT_EQ(read_file(FILE_NAME), content);
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    autorun::load();
    return RUN_ALL_TESTS();
}
