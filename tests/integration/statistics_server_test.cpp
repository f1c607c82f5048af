// The statistics server as a running binary on 127.0.0.1: uploads, refusals, the report, the
// command line and a stop by SIGTERM in the middle of uploads.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sqlite3.h>

#include "fixtures/process.h"
#include "fixtures/statistics_peers.h"
#include "fixtures/temp_dir.h"

namespace {

using namespace std::chrono_literals;

const std::string HEADER = "time,hostname,tool,status,message\r\n";

std::string row(const std::string& host, const std::string& time, const std::string& tool) {
    return time + "," + host + "," + tool + ",running,\r\n";
}

httplib::Result upload(int port, const std::string& content, const std::string& part = "file") {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    const httplib::MultipartFormDataItems items{{part, content, ".user_statistic_log.csv", "text/csv"}};
    return client.Post("/uploader", items);
}

httplib::Result get(int port, const std::string& target) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(10);
    return client.Get(target);
}

long long stored_count(const std::string& db_file) {
    sqlite3* db = nullptr;
    long long count = -1;
    if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* query = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM usage_rows", -1, &query, nullptr) == SQLITE_OK &&
            sqlite3_step(query) == SQLITE_ROW) {
            count = sqlite3_column_int64(query, 0);
        }
        sqlite3_finalize(query);
    }
    sqlite3_close(db);
    return count;
}

bool is_stored(sqlite3* db, const std::string& host, const std::string& time, const std::string& tool) {
    sqlite3_stmt* query = nullptr;
    sqlite3_prepare_v2(db, "SELECT 1 FROM usage_rows WHERE hostname = ?1 AND time = ?2 AND tool = ?3", -1, &query,
                       nullptr);
    sqlite3_bind_text(query, 1, host.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(query, 2, time.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(query, 3, tool.c_str(), -1, SQLITE_TRANSIENT);
    const bool found = sqlite3_step(query) == SQLITE_ROW;
    sqlite3_finalize(query);
    return found;
}

class StatisticsServer : public testing::Test {
protected:
    fixtures::temp_dir dir_{"statistics server"};
    std::string db_ = dir_ / "usage.db";
};

TEST_F(StatisticsServer, ValidUpload_AnsweredSuccessfullyAndStoredOnceWhenRepeated) {
    const auto server = fixtures::statistics_peer::server(db_);
    // A tool name with a comma and a quote arrives quoted, as the launcher writes it.
    const std::string file = HEADER + row("BOX1", "2024-03-05T14:07:09.123456", "sample_sleeper") +
                             "2024-03-05T14:07:14,BOX1,\"odd,\"\"tool\"\"\",running,\r\n";
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto reply = upload(server->port(), file);
        ASSERT_TRUE(reply) << httplib::to_string(reply.error());
        EXPECT_EQ(reply->status, 200);
        EXPECT_NE(reply->body.find("successfully"), std::string::npos) << reply->body;
    }
    EXPECT_EQ(stored_count(db_), 2);

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    EXPECT_TRUE(is_stored(db, "BOX1", "2024-03-05T14:07:14", "odd,\"tool\""));
    sqlite3_close(db);

    // One log line per request.
    const std::string log = server->output();
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = log.find("127.0.0.1 POST /uploader 200", at)) != std::string::npos; ++at) {
        ++lines;
    }
    EXPECT_EQ(lines, 2u) << log;
}

struct refusal_case {
    const char* name;
    std::string part;
    std::string content;
    int status;
    const char* reason;
};

void PrintTo(const refusal_case& c, std::ostream* out) {
    *out << c.name;
}

class RefusedUpload : public StatisticsServer, public testing::WithParamInterface<refusal_case> {};

TEST_P(RefusedUpload, GetsItsStatusWithAReasonAndStoresNothing) {
    const auto server = fixtures::statistics_peer::server(db_, {"--max-upload", "4096"});
    const auto reply = upload(server->port(), GetParam().content, GetParam().part);
    ASSERT_TRUE(reply) << httplib::to_string(reply.error());
    EXPECT_EQ(reply->status, GetParam().status);
    EXPECT_NE(reply->body.find(GetParam().reason), std::string::npos) << reply->body;
    EXPECT_EQ(stored_count(db_), 0);
}

const std::string GOOD_ROW = row("BOX1", "2024-03-05T10:00:00", "a");

INSTANTIATE_TEST_SUITE_P(
    Statistics, RefusedUpload,
    testing::Values(refusal_case{"MissingPart", "upload", HEADER + GOOD_ROW, 400, "\"file\""},
                    refusal_case{"FourColumns", "file", HEADER + GOOD_ROW + "2024-03-05T10:00:05,BOX1,a,running\r\n",
                                 400, "row 3 has 4 fields"},
                    refusal_case{"WrongHeader", "file", "time,host,tool\r\n", 400, "header"},
                    refusal_case{"OpenQuote", "file", HEADER + "2024-03-05T10:00:00,BOX1,\"a,running,\r\n", 400,
                                 "not closed"},
                    refusal_case{"BadTime", "file", HEADER + row("BOX1", "05.03.2024 10:00", "a"), 400, "time"},
                    refusal_case{"Empty", "file", "", 400, "empty"},
                    refusal_case{"Oversized", "file", HEADER + std::string(8192, 'x'), 413, "larger than 4096"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StatisticsServer, Report_FiguresForKnownRows) {
    const auto server = fixtures::statistics_peer::server(db_);
    std::string file = HEADER;
    for (int i = 0; i < 3; ++i) {
        file += row("BOX1", fmt::format("2024-03-05T10:00:{:02d}", i * 5), "alpha");
    }
    file += row("BOX2", "2024-03-05T11:00:00.250000", "alpha");
    file += row("BOX2", "2024-03-06T09:00:00", "<b>&beta");
    file += row("BOX1", "2024-03-07T09:00:00", "alpha");    // outside the period asked for
    file += "2024-03-05T12:00:00,BOX1,alpha,stopped,\r\n";  // not a running row
    ASSERT_EQ(upload(server->port(), file)->status, 200);

    const auto all = get(server->port(), "/report.csv?from=2024-03-05&to=2024-03-06");
    ASSERT_TRUE(all);
    EXPECT_EQ(all->status, 200);
    EXPECT_EQ(all->body, "day,tool,running_seconds\r\n2024-03-05,alpha,20\r\n2024-03-06,<b>&beta,5\r\n");

    const auto one = get(server->port(), "/report.csv?from=2024-03-05&to=2024-03-06&host=BOX1");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->body, "day,tool,running_seconds\r\n2024-03-05,alpha,15\r\n");

    const auto page = get(server->port(), "/report?from=2024-03-05&to=2024-03-06");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    const std::string& html = page->body;
    EXPECT_NE(html.find("<svg"), std::string::npos);
    EXPECT_NE(html.find("<rect"), std::string::npos);
    EXPECT_NE(html.find("&lt;b&gt;&amp;beta"), std::string::npos);
    EXPECT_EQ(html.find("<b>&beta"), std::string::npos) << "a tool name reached the page unescaped";
    EXPECT_NE(html.find("0:00:20"), std::string::npos);
    EXPECT_NE(html.find("<option value=\"BOX2\">BOX2</option>"), std::string::npos);

    for (const char* bad : {"/report?from=2024-13-01", "/report.csv?from=2024-03-06&to=2024-03-05",
                            "/report?from=2020-01-01&to=2024-01-01"}) {
        const auto refused = get(server->port(), bad);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 400) << bad;
    }
}

TEST_F(StatisticsServer, CommandLine) {
    const auto help = fixtures::run_command({STATISTICS_SERVER_PATH, "--help"});
    EXPECT_EQ(help.exit_status, 0);
    for (const char* section :
         {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "--listen HOST:PORT", "--db FILE", "SIGNALS", "EXIT STATUS"}) {
        EXPECT_NE(help.output.find(section), std::string::npos) << section;
    }
    for (const std::vector<std::string>& wrong :
         {std::vector<std::string>{STATISTICS_SERVER_PATH, "--port", "1"},
          std::vector<std::string>{STATISTICS_SERVER_PATH, "--listen", "127.0.0.1"},
          std::vector<std::string>{STATISTICS_SERVER_PATH, "--db"}}) {
        const auto result = fixtures::run_command(wrong);
        EXPECT_EQ(result.exit_status, 2) << wrong[1];
        EXPECT_NE(result.errors.find("--help"), std::string::npos);
    }
    // A database that cannot be opened ends the server with status 1 and a reason.
    const auto unusable = fixtures::run_command(
        {STATISTICS_SERVER_PATH, "--listen", "127.0.0.1:0", "--db", dir_ / "missing folder/usage.db"});
    EXPECT_EQ(unusable.exit_status, 1);
    EXPECT_NE(unusable.errors.find("cannot open the database"), std::string::npos) << unusable.errors;
}

TEST_F(StatisticsServer, SigtermDuringUploads_KeepsEveryAcknowledgedUpload) {
    const auto server = fixtures::statistics_peer::server(db_);
    std::mutex mutex;
    std::vector<std::string> acknowledged;  // tool names of uploads answered 200
    std::atomic<int> answered{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&, t] {
            for (int n = 0; !stop; ++n) {
                const std::string tool = fmt::format("tool_{}_{}", t, n);
                std::string file = HEADER;
                for (int i = 0; i < 200; ++i) {
                    file += row("BOX1", fmt::format("2024-03-05T10:{:02d}:{:02d}", i / 12, i % 12 * 5), tool);
                }
                const auto reply = upload(server->port(), file);
                if (!reply) {
                    return;  // the server has stopped
                }
                if (reply->status == 200) {
                    std::lock_guard lock(mutex);
                    acknowledged.push_back(tool);
                    ++answered;
                }
            }
        });
    }
    ASSERT_TRUE(fixtures::wait_until([&] { return answered >= 8; }, 30s));
    ASSERT_EQ(::kill(server->process().pid(), SIGTERM), 0);
    const bool ended = fixtures::wait_until([&] { return server->process().try_wait().has_value(); }, 20s);
    stop = true;
    for (auto& sender : senders) {
        sender.join();
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(server->process().try_wait(), 0);
    EXPECT_NE(server->output().find("stopping on signal"), std::string::npos);

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    for (const auto& tool : acknowledged) {
        EXPECT_TRUE(is_stored(db, "BOX1", "2024-03-05T10:00:00", tool)) << tool;
        EXPECT_TRUE(is_stored(db, "BOX1", "2024-03-05T10:16:35", tool)) << tool;
    }
    sqlite3_close(db);
    // Every stored upload is whole: 200 rows per tool, never a part of one.
    EXPECT_EQ(stored_count(db_) % 200, 0);
    EXPECT_GE(stored_count(db_), static_cast<long long>(acknowledged.size()) * 200);
}

}  // namespace
