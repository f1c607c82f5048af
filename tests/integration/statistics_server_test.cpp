// The statistics server as a running binary on 127.0.0.1: uploads, refusals, the report, the
// command line, a stop by SIGTERM in the middle of uploads, and clients that misbehave as any
// device on the network could.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "fixtures/process.h"
#include "fixtures/statistics_peers.h"
#include "fixtures/temp_dir.h"
#include "integration/statistics_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using statistics_client::get;
using statistics_client::upload;

const std::string HEADER = "time,hostname,tool,status,message\r\n";

// The local date `days` days before today: rows of recent days, inside the time raw rows are kept.
std::string day_before_today(int days) {
    // Moves `days` whole days of seconds back from now, so negative values give future dates: -1
    // gives tomorrow and -30 gives thirty days ahead, as the report bound cases use.
    const std::time_t now = std::time(nullptr) - static_cast<std::time_t>(days) * 86400;
    std::tm local{};
    localtime_r(&now, &local);
    // Sixteen bytes hold the ten characters of a year-month-day date and the closing NUL.
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

// DAY is yesterday and NEXT_DAY is today. A report from DAY to NEXT_DAY covers both. Both have the
// same length, which reported_tools relies on.
const std::string DAY = day_before_today(1);
const std::string NEXT_DAY = day_before_today(0);

// Writes the fields in HEADER's order: time, host, tool, status "running", then an empty message.
// For example, host BOX1, a time and tool "a" give "<time>,BOX1,a,running,\r\n", five fields.
// Nothing is quoted, so callers that need commas or quotes in a name quote it themselves.
std::string row(const std::string& host, const std::string& time, const std::string& tool) {
    return time + "," + host + "," + tool + ",running,\r\n";
}

// The report's CSV for DAY and NEXT_DAY, of one host when `host` is given.
std::string figures(int port, const std::string& host = {}) {
    // The host filter is added only when a host is given, so the default asks for every host.
    const auto reply = get(port, "/report.csv?from=" + DAY + "&to=" + NEXT_DAY + (host.empty() ? "" : "&host=" + host));
    // EXPECT rather than ASSERT, since ASSERT cannot return a value. A failed request is recorded
    // and the empty body then fails the caller's comparison too.
    EXPECT_TRUE(reply && reply->status == 200);
    return reply ? reply->body : std::string();
}

// The report's header line alone: what the CSV holds when no figures were stored for the period.
const std::string NO_FIGURES = "day,tool,running_seconds\r\n";

// How often `text` occurs in `log`.
std::size_t occurrences(const std::string& log, const std::string& text) {
    std::size_t count = 0;
    // Matches do not overlap: after a match the search resumes past its end, so "aa" is found once
    // in "aaa".
    for (std::size_t at = 0; (at = log.find(text, at)) != std::string::npos; at += text.size()) {
        ++count;
    }
    return count;
}

// The server writes its log line once the reply is out, so a test waits for it, bounded.
bool wait_for_output(fixtures::statistics_peer& server, const std::string& text, std::size_t count = 1) {
    // Waits for at least `count` matches rather than exactly that many, so it returns as soon as
    // enough lines are written.
    return fixtures::wait_until([&] { return occurrences(server.output(), text) >= count; }, 10s);
}

// The peak resident memory of a process in KiB (VmHWM).
long peak_memory_kib(pid_t pid) {
    // Reads the Linux per-process status file of `pid`.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // Comparing at position 0 makes this a prefix test.
        if (line.rfind("VmHWM:", 0) == 0) {
            // What follows the tag is spaces, digits and " kB". std::stol skips the leading spaces
            // and stops at the space before the unit.
            return std::stol(line.substr(6));
        }
    }
    // -1 when the file cannot be read or holds no VmHWM line, for example once the process has
    // ended.
    return -1;
}

// googletest builds a new fixture object for each test, so each test, including the parameterised
// suites that derive from this one, gets its own temporary folder and database path.
class StatisticsServer : public testing::Test {
protected:
    fixtures::temp_dir dir_{"statistics server"};
    // Members are initialised in declaration order, so dir_ exists before db_ is built from it.
    // Reordering the two would read an unbuilt dir_.
    std::string db_ = dir_ / "usage.db";
};

TEST_F(StatisticsServer, ValidUpload_AnsweredSuccessfullyAndStoredOnceWhenRepeated) {
    const auto server = fixtures::statistics_peer::server(db_);
    // A tool name with a comma and a quote arrives quoted, as the launcher writes it.
    const std::string file = HEADER + row("BOX1", DAY + "T14:07:09.123456", "sample_sleeper") + DAY +
                             "T14:07:14,BOX1,\"odd,\"\"tool\"\"\",running,\r\n";
    // The same file is sent twice, and both replies must report success. The figures below still
    // show each tool's five seconds once, not ten.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto reply = upload(server->port(), file);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_NE(reply->body.find("successfully"), std::string::npos) << reply->body;
    }
    // Each tool has one running row, worth five seconds. The tool with the comma keeps its CSV
    // quoting with doubled quotes in the report, and in the expected text it comes before
    // sample_sleeper.
    EXPECT_EQ(figures(server->port()),
              NO_FIGURES + DAY + ",\"odd,\"\"tool\"\"\",5\r\n" + DAY + ",sample_sleeper,5\r\n");

    // One log line per request, written after the reply went out.
    EXPECT_TRUE(wait_for_output(*server, "127.0.0.1 POST /uploader 200", 2)) << server->output();
    // After waiting for at least two lines, this checks there are exactly two, so no request is
    // logged twice.
    EXPECT_EQ(occurrences(server->output(), "127.0.0.1 POST /uploader 200"), 2u) << server->output();
}

// `part` is the multipart field name the content is sent under, `status` is the expected HTTP
// status, and `reason` must appear somewhere in the reply body.
struct refusal_case {
    const char* name;
    std::string part;
    std::string content;
    int status;
    const char* reason;
};

// googletest prints a parameter through a PrintTo overload of its type, so failure messages show
// the case name instead of a dump of the struct's bytes.
void PrintTo(const refusal_case& c, std::ostream* out) {
    *out << c.name;
}

class RefusedUpload : public StatisticsServer, public testing::WithParamInterface<refusal_case> {};

TEST_P(RefusedUpload, GetsItsStatusWithAReasonAndStoresNothing) {
    // A 4096-byte limit, so the Oversized case's 8192 bytes exceed it while every other case stays
    // under it.
    const auto server = fixtures::statistics_peer::server(db_, {"--max-upload", "4096"});
    const auto reply = upload(server->port(), GetParam().content, GetParam().part);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, GetParam().status);
    EXPECT_NE(reply->body.find(GetParam().reason), std::string::npos) << reply->body;
    // Nothing is stored even when rows before the bad one were good: one bad row refuses the whole
    // file.
    EXPECT_EQ(figures(server->port()), NO_FIGURES);
}

// A valid row. Placed after HEADER it is row 2, because the reasons count the header as row 1, so
// a bad row appended after it is reported as row 3.
const std::string GOOD_ROW = row("BOX1", DAY + "T10:00:00", "a");

// The name generator turns each case's name into the test name. googletest accepts only letters,
// digits and underscores there, which is why the names are written in camel case.
INSTANTIATE_TEST_SUITE_P(
    Statistics, RefusedUpload,
    testing::Values(
        refusal_case{"MissingPart", "upload", HEADER + GOOD_ROW, 400, "\"file\""},
        refusal_case{"FourColumns", "file", HEADER + GOOD_ROW + DAY + "T10:00:05,BOX1,a,running\r\n", 400,
                     "row 3 has 4 fields"},
        refusal_case{"WrongHeader", "file", "time,host,tool\r\n", 400, "header"},
        refusal_case{"OpenQuote", "file", HEADER + DAY + "T10:00:00,BOX1,\"a,running,\r\n", 400, "not closed"},
        refusal_case{"BadTime", "file", HEADER + row("BOX1", "05.03.2024 10:00", "a"), 400, "time"},
        // Dates that do not exist, in a file whose other rows are good.
        refusal_case{"ThirtyFirstOfFebruary", "file", HEADER + GOOD_ROW + row("BOX1", "2024-02-31T00:00:00", "a"), 400,
                     "row 3"},
        refusal_case{"TwentyNinthOfFebruaryOfACommonYear", "file",
                     HEADER + GOOD_ROW + row("BOX1", "2023-02-29T00:00:00", "a"), 400, "row 3"},
        // A name that is not UTF-8 would reach a page that says it is.
        refusal_case{"ToolNotUtf8", "file", HEADER + GOOD_ROW + row("BOX1", DAY + "T10:00:05", "caf\xe9"), 400,
                     "UTF-8"},
        refusal_case{"HostNotUtf8", "file", HEADER + row("BOX\xc0\xaf", DAY + "T10:00:05", "a"), 400, "UTF-8"},
        // A NUL would make host "A\0B" with tool "C" and host "A" with tool "B\0C" one name.
        refusal_case{"NulInHost", "file", HEADER + GOOD_ROW + row(std::string("A\0B", 3), DAY + "T10:00:05", "C"), 400,
                     "row 3: the hostname holds a control character"},
        refusal_case{"NulInTool", "file", HEADER + GOOD_ROW + row("A", DAY + "T10:00:05", std::string("B\0C", 3)), 400,
                     "row 3: the tool holds a control character"},
        refusal_case{"EscapeInTool", "file", HEADER + row("BOX1", DAY + "T10:00:05", "a\x1b[2Jb"), 400,
                     "row 2: the tool holds a control character"},
        refusal_case{"QuotedLineFeedInHost", "file", HEADER + DAY + "T10:00:05,\"BOX\nONE\",a,running,\r\n", 400,
                     "row 2: the hostname holds a control character"},
        refusal_case{"DeleteInStatus", "file", HEADER + DAY + "T10:00:05,BOX1,a,run\x7fning,\r\n", 400,
                     "row 2: the status holds a control character"},
        refusal_case{"C1ControlInHost", "file", HEADER + row("BOX\xc2\x85", DAY + "T10:00:05", "a"), 400,
                     "row 2: the hostname holds a control character"},
        refusal_case{"Empty", "file", "", 400, "empty"},
        refusal_case{"Oversized", "file", HEADER + std::string(8192, 'x'), 413, "larger than 4096"}),
    [](const auto& info) { return std::string(info.param.name); });

// 90 KB of rows (2500) against a limit of 4 KB, framed every way a client can frame a body.
struct framing_case {
    // Used as the test name and by PrintTo.
    const char* name;
    // The status the oversized body must get when sent with this framing.
    int status;
    // Builds the whole raw request, head and framed body, from the multipart body.
    std::string (*request)(const std::string& body);
};

void PrintTo(const framing_case& c, std::ostream* out) {
    *out << c.name;
}

class OversizedFraming : public StatisticsServer, public testing::WithParamInterface<framing_case> {};

TEST_P(OversizedFraming, RefusedAndNothingStored) {
    // Limit of 4096 bytes, against a body of about 90 KB.
    const auto server = fixtures::statistics_peer::server(db_, {"--max-upload", "4096"});
    std::string rows = HEADER;
    for (int i = 0; i < 2500; ++i) {
        // Twelve rows a minute, five seconds apart, and 720 an hour. For example, i=725 gives hour
        // 1, minute 60 % 60 = 0 and second 5*5 = 25, so 01:00:25. A row is about 37 bytes, so 2500
        // rows make about 92 KB, which the assertion below checks.
        rows += row("BOX1", fmt::format("{}T{:02d}:{:02d}:{:02d}", DAY, i / 720, i / 12 % 60, i % 12 * 5), "a");
    }
    const std::string body = statistics_client::multipart_body(rows);
    ASSERT_GT(body.size(), 90'000u);
    // exchange sends the bytes as given, so each case decides how, or whether, the body's length
    // is declared.
    const auto reply = statistics_client::exchange(server->port(), GetParam().request(body));
    ASSERT_TRUE(reply) << "no reply";
    EXPECT_EQ(reply->status, GetParam().status) << reply->body;
    // A refused body leaves no figures, even though its head announced a valid upload.
    EXPECT_EQ(figures(server->port()), NO_FIGURES);
}

INSTANTIATE_TEST_SUITE_P(
    Statistics, OversizedFraming,
    testing::Values(
        framing_case{"ContentLength", 413,
                     [](const std::string& body) { return statistics_client::upload_request(body) + body; }},
        framing_case{"Chunked", 413,
                     [](const std::string& body) {
                         // The same 90 KB cut into chunks: the server must count the decoded size
                         // against the limit, not a declared length.
                         return statistics_client::upload_request(body, "Transfer-Encoding: chunked") +
                                statistics_client::chunked(body);
                     }},
        // Without any length a request has no body: what follows is not taken as one.
        framing_case{
            "NoLength", 411,
            [](const std::string& body) { return statistics_client::upload_request(body, "X-No: length") + body; }},
        // A compressed body is refused whatever it expands to: 90 KB of one row shrink far below
        // the limit.
        framing_case{"Gzip", 415,
                     [](const std::string& body) {
                         // One good row repeated until the file is at least as long as the 90 KB
                         // body. Identical rows compress very well.
                         std::string same_row = HEADER;
                         while (same_row.size() < body.size()) {
                             same_row += GOOD_ROW;
                         }
                         const std::string small =
                             fixtures::run_command({"gzip", "-c"}, statistics_client::multipart_body(same_row)).output;
                         // The compressed body fits under the 4096-byte limit, so the expected 415
                         // cannot be a size refusal in disguise.
                         EXPECT_LT(small.size(), 4096u);
                         return statistics_client::upload_request(small, {}, "Content-Encoding: gzip\r\n") + small;
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

// The head of a POST to /uploader with `boundary`, and `framing` header lines (each ended by CR LF).
std::string upload_head(const std::string& framing, const std::string& boundary = statistics_client::BOUNDARY) {
    // Connection: close ends the exchange after one reply. The framing lines each end in CR LF,
    // and the extra CR LF after them ends the head. The head declares no length of its own; each
    // case supplies it.
    return "POST /uploader HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
           "Content-Type: multipart/form-data; boundary=" +
           boundary + "\r\n" + framing + "\r\n";
}

// A good upload of one row, framed in a way that is right or wrong.
struct body_framing_case {
    // Used as the test name and by PrintTo.
    const char* name;
    // Builds the raw request from a one-row multipart body.
    std::string (*request)(const std::string& body);
    // 200 for framings that must be accepted; 400 or 501 for those refused.
    int status;
    const char* reason;  // in the reply
};

void PrintTo(const body_framing_case& c, std::ostream* out) {
    *out << c.name;
}

class BodyFraming : public StatisticsServer, public testing::WithParamInterface<body_framing_case> {};

TEST_P(BodyFraming, AnsweredByWhatTheFramingIs) {
    const auto server = fixtures::statistics_peer::server(db_);
    // The body itself is always valid, so any refusal comes from the framing alone.
    const std::string body = statistics_client::multipart_body(HEADER + GOOD_ROW);
    // A server still waiting for body bytes shows up as no reply after ten seconds rather than a
    // hung test.
    const auto reply = statistics_client::exchange(server->port(), GetParam().request(body), 10s);
    ASSERT_TRUE(reply) << "no reply";
    EXPECT_EQ(reply->status, GetParam().status) << reply->body;
    EXPECT_NE(reply->body.find(GetParam().reason), std::string::npos) << reply->body;
    // Only an accepted upload stores the row, worth five seconds of tool "a" on DAY.
    EXPECT_EQ(figures(server->port()), GetParam().status == 200 ? NO_FIGURES + DAY + ",a,5\r\n" : NO_FIGURES);
}

INSTANTIATE_TEST_SUITE_P(
    Statistics, BodyFraming,
    testing::Values(
        body_framing_case{"Chunked",
                          [](const std::string& body) {
                              return upload_head("Transfer-Encoding: chunked\r\n") + statistics_client::chunked(body);
                          },
                          200, "successfully"},
        // The same length twice says nothing new.
        body_framing_case{
            "SameContentLengthTwice",
            [](const std::string& body) {
                // Two Content-Length lines with the same value are accepted, since they agree.
                return upload_head(fmt::format("Content-Length: {0}\r\nContent-Length: {0}\r\n", body.size())) + body;
            },
            200, "successfully"},
        body_framing_case{"GzipCoding",
                          [](const std::string& body) {
                              // A transfer coding other than chunked is refused with 501, even
                              // though a Content-Length could frame the body.
                              return upload_head(fmt::format("Content-Length: {}\r\nTransfer-Encoding: gzip\r\n",
                                                             body.size())) +
                                     body;
                          },
                          501, "Transfer-Encoding"},
        body_framing_case{"GzipThenChunked",
                          [](const std::string& body) {
                              // chunked is last here, as required, but gzip before it is still not
                              // supported.
                              return upload_head("Transfer-Encoding: gzip, chunked\r\n") +
                                     statistics_client::chunked(body);
                          },
                          501, "Transfer-Encoding"},
        body_framing_case{"TwoDifferentContentLengths",
                          [](const std::string& body) {
                              // Ten line feeds follow the body, so the bytes sent satisfy both
                              // declared lengths. The refusal must therefore come from the
                              // conflict itself, not from a body that ends too early.
                              return upload_head(fmt::format("Content-Length: {}\r\nContent-Length: {}\r\n",
                                                             body.size(), body.size() + 10)) +
                                     body + std::string(10, '\n');
                          },
                          400, "Content-Length"},
        body_framing_case{"ContentLengthAndChunked",
                          [](const std::string& body) {
                              // The Content-Length is the exact size of the chunked encoding, so
                              // both framings describe the same bytes. The combination is still
                              // refused.
                              const std::string chunks = statistics_client::chunked(body);
                              return upload_head(fmt::format("Content-Length: {}\r\nTransfer-Encoding: chunked\r\n",
                                                             chunks.size())) +
                                     chunks;
                          },
                          400, "Content-Length"},
        // Spaces and tabs between a delimiter and its line end are transport padding.
        body_framing_case{"PaddingAfterTheDelimiters",
                          [](const std::string& /*body*/) {
                              // The shared body is not used: this case builds its own multipart
                              // body so it can pad the delimiter lines.
                              const std::string& b = statistics_client::BOUNDARY;
                              const std::string padded =
                                  "--" + b + " \t \r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n" + HEADER +
                                  GOOD_ROW + "\r\n--" + b + "--\t \r\n";
                              return upload_head(fmt::format("Content-Length: {}\r\n", padded.size())) + padded;
                          },
                          200, "successfully"},
        body_framing_case{"BoundaryOfSeventyOneCharacters",
                          [](const std::string& /*body*/) {
                              // 71 characters, one more than a multipart boundary may have.
                              const std::string b(71, 'b');
                              const std::string framed = "--" + b +
                                                         "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n" +
                                                         HEADER + GOOD_ROW + "\r\n--" + b + "--\r\n";
                              // The same boundary goes into the head and the body, so length is
                              // the only thing wrong with it.
                              return upload_head(fmt::format("Content-Length: {}\r\n", framed.size()), b) + framed;
                          },
                          400, "boundary is longer than 70 characters"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StatisticsServer, HostileBodiesInsideTheLimit_RefusedWithBoundedMemory) {
    // A 16 MiB limit, so each hostile body below is within the limit and must be refused by its
    // content.
    const auto server = fixtures::statistics_peer::server(db_, {"--max-upload", "16777216"});
    // Measured before the uploads. VmHWM only ever rises, so the difference at the end bounds the
    // extra peak of everything sent in between.
    const long before = peak_memory_kib(server->process().pid());
    // 16 MiB of commas, and rows of nothing but commas: refused at the first row that has more
    // fields than the five of the file, never split whole.
    const std::string commas(16 * 1024 * 1024 - 1024, ',');
    auto reply = upload(server->port(), commas, "file", 60s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400) << reply->body;
    std::string empty_rows = HEADER;
    // Each ",,,," line is six bytes with the right count of five fields, all empty. About 15 MiB
    // of them make roughly 2.6 million rows behind a valid header.
    while (empty_rows.size() < 15 * 1024 * 1024) {
        empty_rows += ",,,,\r\n";
    }
    reply = upload(server->port(), empty_rows, "file", 60s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400) << reply->body;
    // A field longer than any host or tool name.
    reply = upload(server->port(), HEADER + row("BOX1", DAY + "T10:00:00", std::string(100'000, 't')));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400) << reply->body;

    // Headers without end: refused once they pass the server's bound for them.
    statistics_client::connection many_headers(server->port());
    // 40,000 header lines of about 50 bytes each make a head of about 2 MB.
    std::string request = "GET /report HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; i < 40'000; ++i) {
        request += fmt::format("X-Filler-{}: {}\r\n", i, std::string(30, 'h'));
    }
    many_headers.send(request + "\r\n");
    const auto refused = many_headers.receive(30s);
    // Either the server closes the connection without a reply or it answers with an error. Only a
    // success would fail here.
    EXPECT_TRUE(!refused || refused->status >= 400) << refused->status;

    // The uploads above are received by the one copy of the body the transport holds: the
    // server keeps a row at a time, not the whole file split into fields.
    const long after = peak_memory_kib(server->process().pid());
    // 120 * 1024 KiB is 120 MiB of extra peak resident memory, far below what holding these bodies
    // split into fields would need.
    EXPECT_LT(after - before, 120 * 1024) << "peak memory grew from " << before << " KiB to " << after << " KiB";
    EXPECT_EQ(figures(server->port()), NO_FIGURES);
}

// A statistics file of `tool` whose upload body is about `bytes` long, one row a second.
std::string file_of_size(const std::string& tool, std::size_t bytes) {
    // The size of the multipart wrapping around an empty file, so rows are added up to the target
    // size of the whole body.
    const std::size_t framing = statistics_client::multipart_body("").size();
    std::string file = HEADER;
    // Rows are added while the wrapping, the file and 64 bytes of slack stay under `bytes`, so the
    // body ends just under the target. One row a second: i=3725 gives 01:02:05. At about 37 bytes
    // a row, 1 MiB takes about 28,000 rows, well inside one day's 86,400 seconds.
    for (int i = 0; framing + file.size() + 64 < bytes; ++i) {
        file += row("BOX1", fmt::format("{}T{:02d}:{:02d}:{:02d}", DAY, i / 3600, i / 60 % 60, i % 60), tool);
    }
    return file;
}

TEST_F(StatisticsServer, DefaultUploadLimit_IsTheLaunchersLargestPiece) {
    const auto server = fixtures::statistics_peer::server(db_);
    // The first case aims the body at 1 MiB plus its wrapping, so the file itself stays just under
    // 1 MiB, as asserted below. The second case goes 20 KiB over 1 MiB.
    const struct {
        const char* tool;
        std::size_t bytes;
        int status;
    } cases[] = {// A file of just under 1 MiB in its multipart body, as the launcher sends its largest piece.
                 {"largest_piece", 1024 * 1024 + statistics_client::multipart_body("").size(), 200},
                 {"over_limit", 1024 * 1024 + 20 * 1024, 413}};
    for (const auto& c : cases) {
        const std::string file = file_of_size(c.tool, c.bytes);
        if (c.status == 200) {
            ASSERT_LE(file.size(), 1024u * 1024u);
        }
        const auto reply = upload(server->port(), file, "file", 30s);
        ASSERT_TRUE(reply) << c.tool;
        EXPECT_EQ(reply->status, c.status) << c.tool << ": " << reply->body;
        // A tool's name is in the report exactly when its upload was accepted.
        EXPECT_EQ(figures(server->port()).find(c.tool) != std::string::npos, c.status == 200) << c.tool;
    }
}

TEST_F(StatisticsServer, UploadsTogetherOverTheMemoryBudget_Get503WithRetryAfterAndStoreNothing) {
    // Room for about two and a half uploads of 900 kB at once.
    const auto server = fixtures::statistics_peer::server(db_, {"--memory-budget", "2097152"});
    std::vector<std::unique_ptr<statistics_client::connection>> holders;
    std::vector<std::string> held_ends;
    for (int h = 0; h < 4; ++h) {
        // Each holder's file carries its own tool name, so the report can show which holders were
        // stored.
        const std::string body = statistics_client::multipart_body(file_of_size(fmt::format("held_{}", h), 900'000));
        const std::string request = statistics_client::upload_request(body) + body;
        holders.push_back(std::make_unique<statistics_client::connection>(server->port()));
        // Everything but the last 16 bytes is sent. The server has most of each body and waits for
        // the rest, so all four uploads are in progress at once.
        ASSERT_TRUE(holders.back()->send(request.substr(0, request.size() - 16)));
        held_ends.push_back(request.substr(request.size() - 16));
    }
    // Once the server has read what the holders sent, the budget has no room for one more.
    const std::string probe = file_of_size("probe", 900'000);
    std::optional<statistics_client::reply> refused;
    // The probe is retried because the server may not yet have read what the holders sent. Until
    // then a probe can still be answered 200 and stored.
    ASSERT_TRUE(fixtures::wait_until(
        [&] {
            refused = upload(server->port(), probe, "file", 30s);
            return refused && refused->status == 503;
        },
        30s))
        << (refused ? refused->body : "no reply");
    // A 503 must tell the client when to retry.
    EXPECT_FALSE(refused->header("Retry-After").empty()) << refused->head;

    std::vector<int> statuses;
    for (std::size_t h = 0; h < holders.size(); ++h) {
        // Sending the held bytes lets each upload finish. Whether it fitted in the budget decides
        // between 200 and 503.
        ASSERT_TRUE(holders[h]->send(held_ends[h]));
        const auto reply = holders[h]->receive(30s);
        ASSERT_TRUE(reply) << "holder " << h;
        statuses.push_back(reply->status);
        if (reply->status == 503) {
            EXPECT_FALSE(reply->header("Retry-After").empty()) << reply->head;
        }
    }
    // Every holder gets 200 or 503 and nothing else.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200) + std::count(statuses.begin(), statuses.end(), 503), 4);
    // Four uploads of about 900 kB do not fit in 2 MiB at once, so at least one is refused.
    EXPECT_GE(std::count(statuses.begin(), statuses.end(), 503), 1);
    const std::string stored = figures(server->port());
    for (std::size_t h = 0; h < holders.size(); ++h) {
        // Only uploads answered 200 were stored: none is kept after a 503, and none answered 200
        // is missing.
        EXPECT_EQ(stored.find(fmt::format("held_{}", h)) != std::string::npos, statuses[h] == 200)
            << "holder " << h << " answered " << statuses[h];
    }
    // The budget is whole again once the uploads have ended.
    const auto again = upload(server->port(), probe, "file", 30s);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200) << again->body;
}

TEST_F(StatisticsServer, Report_FiguresForKnownRows) {
    const auto server = fixtures::statistics_peer::server(db_);
    std::string file = HEADER;
    // BOX1 runs alpha at 10:00:00, 10:00:05 and 10:00:10.
    for (int i = 0; i < 3; ++i) {
        file += row("BOX1", fmt::format("{}T10:00:{:02d}", DAY, i * 5), "alpha");
    }
    // A fraction of a second, for a second host on the same tool.
    file += row("BOX2", DAY + "T11:00:00.250000", "alpha");
    // A tool name holding HTML markup, used by the page's escaping checks below.
    file += row("BOX2", NEXT_DAY + "T00:00:01", "<b>&beta");
    file += row("BOX1", day_before_today(3) + "T09:00:00", "alpha");  // outside the period asked for
    file += DAY + "T12:00:00,BOX1,alpha,stopped,\r\n";                // not a running row
    // The same instant written with six zero digits is the same row.
    file += row("BOX1", DAY + "T10:00:05.000000", "alpha");
    ASSERT_EQ(upload(server->port(), file)->status, 200);

    // alpha on DAY: BOX1's rows cover 10:00:00 to 10:00:15, which is 15 seconds, and BOX2 adds 5,
    // making 20. The row from three days ago is outside the period, the stopped row is not
    // counted, and the duplicate adds nothing.
    EXPECT_EQ(figures(server->port()), NO_FIGURES + DAY + ",alpha,20\r\n" + NEXT_DAY + ",<b>&beta,5\r\n");
    // Filtered to BOX1, only its 15 seconds remain.
    EXPECT_EQ(figures(server->port(), "BOX1"), NO_FIGURES + DAY + ",alpha,15\r\n");

    const auto page = get(server->port(), "/report?from=" + DAY + "&to=" + NEXT_DAY);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->header("Content-Type"), "text/html; charset=utf-8");
    const std::string& html = page->body;
    EXPECT_NE(html.find("<svg"), std::string::npos);
    EXPECT_NE(html.find("<rect"), std::string::npos);
    EXPECT_NE(html.find("&lt;b&gt;&amp;beta"), std::string::npos);
    EXPECT_EQ(html.find("<b>&beta"), std::string::npos) << "a tool name reached the page unescaped";
    // The 20 seconds are shown as hours, minutes and seconds.
    EXPECT_NE(html.find("0:00:20"), std::string::npos);
    // The page offers each host as a choice of the host filter.
    EXPECT_NE(html.find("<option value=\"BOX2\">BOX2</option>"), std::string::npos);

    // The refused queries are: a month thirteen, a start after the end, a period of about four
    // years, a day the calendar does not have, and a host whose percent-escapes decode to bytes
    // that are not UTF-8.
    for (const char* bad :
         {"/report?from=2024-13-01", "/report.csv?from=2024-03-06&to=2024-03-05",
          "/report?from=2020-01-01&to=2024-01-01", "/report?from=2024-02-30", "/report?host=BOX%C0%AF"}) {
        const auto refused = get(server->port(), bad);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 400) << bad;
    }
    // An unknown path gets 404 rather than 400.
    const auto missing = get(server->port(), "/nothing");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
}

// The times of the rows of one host and tool on DAY, and the running time they make.
struct union_case {
    // Used as the test name and by PrintTo.
    const char* name;
    // A function rather than a vector, so the cases can be written as constants inside
    // testing::Values.
    std::vector<std::string> (*times)();
    // Running seconds the report must show for the union.
    long long seconds;
};

void PrintTo(const union_case& c, std::ostream* out) {
    *out << c.name;
}

class UsageOfADay : public StatisticsServer, public testing::WithParamInterface<union_case> {};

TEST_P(UsageOfADay, IsTheUnionOfTheFiveSecondsOfEachRow) {
    const auto server = fixtures::statistics_peer::server(db_);
    std::string file = HEADER;
    for (const auto& time : GetParam().times()) {
        // Every time is placed on DAY, with host BOX1 and tool "a".
        file += row("BOX1", DAY + "T" + time, "a");
    }
    const std::string expected = NO_FIGURES + DAY + fmt::format(",a,{}\r\n", GetParam().seconds);
    const auto stored = upload(server->port(), file, "file", 30s);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->status, 200) << stored->body;
    EXPECT_EQ(figures(server->port()), expected);
    // The same rows again add nothing.
    const auto again = upload(server->port(), file, "file", 30s);
    ASSERT_TRUE(again);
    // The second upload must report no new rows, and the figures stay as they were.
    EXPECT_NE(again->body.find(" 0 new"), std::string::npos) << again->body;
    EXPECT_EQ(figures(server->port()), expected);
}

// Turns seconds since midnight into HH:MM:SS. For example 36000 with step 5 and count 3 gives
// 10:00:00, 10:00:05 and 10:00:10, whose 5-second spans make 15 seconds.
std::vector<std::string> clock_times(int first_second, int step_seconds, int count) {
    std::vector<std::string> times;
    for (int i = 0; i < count; ++i) {
        const int at = first_second + i * step_seconds;
        times.push_back(fmt::format("{:02d}:{:02d}:{:02d}", at / 3600, at / 60 % 60, at % 60));
    }
    return times;
}

INSTANTIATE_TEST_SUITE_P(
    Statistics, UsageOfADay,
    testing::Values(union_case{"RowsFiveSecondsApart", [] { return clock_times(36000, 5, 3); }, 15},
                    union_case{"RowsCloserThanFiveSeconds",
                               [] {
                                   // The spans overlap and together run from 10:00:00 to 10:00:08:
                                   // 8 seconds, not 15.
                                   return std::vector<std::string>{"10:00:00", "10:00:01", "10:00:03"};
                               },
                               8},
                    union_case{"RowsAcrossAnHour",
                               [] {
                                   // 10:59:58 to 11:00:06 across the hour boundary: 8 seconds,
                                   // counted once.
                                   return std::vector<std::string>{"10:59:58", "11:00:01"};
                               },
                               8},
                    union_case{"RowAtTheEndOfTheDay", [] { return std::vector<std::string>{"23:59:58"}; }, 2},
                    union_case{"MicrosecondsApart",
                               [] {
                                   // 999 rows one microsecond apart, all in the first millisecond.
                                   // Their spans overlap almost wholly, and the figure is 5.
                                   std::vector<std::string> times;
                                   for (int i = 1; i < 1000; ++i) {
                                       times.push_back(fmt::format("10:00:00.{:06d}", i));
                                   }
                                   return times;
                               },
                               5},
                    // As many rows as a day keeps, in half the launcher's spacing: twelve hours and 2.5 s.
                    union_case{"EveryTwoAndAHalfSecondsForTwelveHours",
                               [] {
                                   // 17,280 is 86,400 / 5. Here tenths = i * 25, a row every 2.5
                                   // s. The last row, i = 17,279, is at 431,975 tenths, which is
                                   // 11:59:57.5, and its span ends at 12:00:02.5, so the whole
                                   // seconds are 43,202.
                                   std::vector<std::string> times;
                                   for (int i = 0; i < 17'280; ++i) {
                                       const int tenths = i * 25;
                                       times.push_back(fmt::format("{:02d}:{:02d}:{:02d}.{:06d}", tenths / 36'000,
                                                                   tenths / 600 % 60, tenths / 10 % 60,
                                                                   tenths % 10 * 100'000));
                                   }
                                   return times;
                               },
                               12 * 3600 + 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StatisticsServer, ManyTimesOfOneKey_KeptUpToADayOfRowsAndCountedOnce) {
    const auto server = fixtures::statistics_peer::server(db_);
    // Ten uploads of 20,000 different microseconds each, all within the same tenth of a second.
    for (int part = 0; part < 10; ++part) {
        std::string file = HEADER;
        for (int i = 0; i < 20'000; ++i) {
            file += row("BOX1", fmt::format("{}T10:00:00.{:06d}", DAY, part * 20'000 + i), "a");
        }
        const auto stored = upload(server->port(), file, "file", 30s);
        ASSERT_TRUE(stored);
        ASSERT_EQ(stored->status, 200) << stored->body;
        // Every reply mentions the cap, even the first, whose 20,000 times already exceed 17,280.
        EXPECT_NE(stored->body.find("over 17280 a day"), std::string::npos) << stored->body;
    }
    // All the rows lie within a fraction of a second, so the day's figure is five seconds.
    EXPECT_EQ(figures(server->port()), NO_FIGURES + DAY + ",a,5\r\n");
    // What the key holds stays small: 17,280 times, not 200,000.
    std::uintmax_t bytes = 0;
    // Adds up the database and its write-ahead log. A file that does not exist counts as 0.
    for (const std::string suffix : {"", "-wal"}) {
        bytes += fs::exists(db_ + suffix) ? fs::file_size(db_ + suffix) : 0;
    }
    // Under 512 KiB: far less than storing 200,000 times would take.
    EXPECT_LT(bytes, 512u * 1024) << "database and log hold " << bytes << " bytes";
}

struct formula_case {
    // The tool name as uploaded.
    const char* tool;
    // The cell as the report's CSV must write it.
    const char* cell;
};

TEST_F(StatisticsServer, ReportCsv_CellsThatASpreadsheetWouldRunAreNeutralised) {
    const auto server = fixtures::statistics_peer::server(db_);
    // A name starting with =, +, - or @ gets a leading apostrophe. The HYPERLINK name also holds
    // quotes and commas, so its cell is quoted too, with each quote doubled. A hyphen inside a
    // name, as in plain-name, changes nothing.
    const formula_case cases[] = {
        {"=HYPERLINK(\"http://127.0.0.1/x\",\"y\")", "\"'=HYPERLINK(\"\"http://127.0.0.1/x\"\",\"\"y\"\")\""},
        {"+1+1", "'+1+1"},
        {"-2+3", "'-2+3"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"plain-name", "plain-name"}};
    std::string file = HEADER;
    for (const auto& c : cases) {
        // csv_quoted is needed because some names hold commas and quotes. All rows share one time
        // but differ in tool, so each tool gets five seconds.
        file += DAY + "T10:00:00,BOX1," + statistics_client::csv_quoted(c.tool) + ",running,\r\n";
    }
    ASSERT_EQ(upload(server->port(), file)->status, 200);
    const std::string csv = figures(server->port());
    for (const auto& c : cases) {
        // The CR LF before and ",5\r\n" after make this match a whole line, not part of another
        // cell.
        EXPECT_NE(csv.find("\r\n" + DAY + "," + c.cell + ",5\r\n"), std::string::npos) << c.tool << "\n" << csv;
    }
    // The page shows the names as they are.
    const auto page = get(server->port(), "/report?from=" + DAY + "&to=" + NEXT_DAY);
    ASSERT_TRUE(page);
    // The HTML page shows the name unchanged; the apostrophe is for the CSV only.
    EXPECT_NE(page->body.find("<td>+1+1</td>"), std::string::npos);
}

TEST_F(StatisticsServer, ReportOfFiftyThousandTools_AnsweredInLinearTime) {
    const auto server = fixtures::statistics_peer::server(db_);
    // One upload names at most 10000 tools; five of them make the fifty thousand.
    for (int part = 0; part < 5; ++part) {
        std::string file = HEADER;
        for (int i = 0; i < 10'000; ++i) {
            file += row("BOX1", DAY + "T10:00:00", fmt::format("tool_{:05d}", part * 10'000 + i));
        }
        const auto stored = upload(server->port(), file, "file", 60s);
        ASSERT_TRUE(stored);
        ASSERT_EQ(stored->status, 200) << stored->body;
    }
    // A search per figure made this 12 s in an optimised build; linear it is well below a second,
    // and the limit leaves room for the sanitizers and a busy machine. The last tools are on the
    // last page of 5000 figures.
    const auto started = std::chrono::steady_clock::now();
    // With 5000 figures a page and pages counted from 1, page 10 holds figures 45,001 to 50,000,
    // so tool_49999 is on it.
    const auto page = get(server->port(), "/report?from=" + DAY + "&to=" + NEXT_DAY + "&page=10", 60s);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("tool_49999"), std::string::npos);
    // Twenty seconds is the bound the test allows for this request.
    EXPECT_LT(took, 20s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// A statistics file of `count` rows on DAY, each of its own host (`tool` empty) or its own tool.
std::string distinct_names(int first, int count, bool hosts) {
    // Names are padded to five digits, so text order matches number order (tool_04999 sorts before
    // tool_05000), which the page bounds below rely on. For hosts, each row gets its own HOST_
    // name and tool "a"; otherwise each gets its own tool_ name on BOX1.
    std::string file = HEADER;
    for (int i = first; i < first + count; ++i) {
        const std::string name = fmt::format("{}_{:05d}", hosts ? "HOST" : "tool", i);
        file += row(hosts ? name : "BOX1", DAY + "T10:00:00", hosts ? "a" : name);
    }
    return file;
}

struct report_bound_case {
    // Used in failure messages.
    const char* name;
    // The path and query of the request.
    std::string target;
    int status;
    // Text the body must contain.
    std::string present;
    // Text the body must not contain; empty skips that check.
    std::string absent;
    // Largest body size allowed for the reply.
    std::size_t most_bytes;
};

TEST_F(StatisticsServer, Report_BoundedInHostsFiguresAndDays) {
    const auto server = fixtures::statistics_peer::server(db_);
    // 20,000 hosts beside BOX1, and 6000 tools of BOX1 on one day.
    for (const auto& file :
         {distinct_names(0, 10'000, true), distinct_names(10'000, 10'000, true), distinct_names(0, 6'000, false)}) {
        const auto stored = upload(server->port(), file, "file", 60s);
        ASSERT_TRUE(stored);
        ASSERT_EQ(stored->status, 200) << stored->body;
    }
    const std::string period = "?from=" + DAY + "&to=" + NEXT_DAY;
    // The CSV's first page holds tools 00000 to 04999 and its second page the other 1000. The
    // first HTML page links to page 2 with its ampersands escaped and has no previous page. Thirty
    // days ahead is refused, while tomorrow is allowed.
    const report_bound_case cases[] = {
        {"HostsListedUpToAHundred", "/report" + period + "&host=BOX1", 200, "100 of 20001 hosts listed", "HOST_00100",
         3'000'000},
        {"FiguresOfTheFirstPage", "/report.csv" + period + "&host=BOX1", 200, DAY + ",tool_04999,5\r\n", "tool_05000",
         200'000},
        {"FiguresOfTheSecondPage", "/report.csv" + period + "&host=BOX1&page=2", 200, DAY + ",tool_05999,5\r\n",
         "tool_04999", 50'000},
        {"PageLinksToTheNext", "/report" + period + "&host=BOX1", 200,
         "<a href=\"/report?from=" + DAY + "&amp;to=" + NEXT_DAY + "&amp;host=BOX1&amp;page=2\">next page</a>",
         "previous page", 3'000'000},
        {"FutureDays", "/report.csv?to=" + day_before_today(-30), 400, "after tomorrow", "day,tool", 1'000},
        {"Tomorrow", "/report.csv?to=" + day_before_today(-1), 200, "day,tool", "", 1'000'000},
    };
    for (const auto& c : cases) {
        const auto reply = get(server->port(), c.target, 30s);
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->status, c.status) << c.name << ": " << reply->body.substr(0, 200);
        EXPECT_NE(reply->body.find(c.present), std::string::npos) << c.name;
        // An empty `absent` means there is nothing to look for.
        if (!c.absent.empty()) {
            EXPECT_EQ(reply->body.find(c.absent), std::string::npos) << c.name;
        }
        EXPECT_LE(reply->body.size(), c.most_bytes) << c.name;
    }
    // The CSV says where its next page is.
    const auto first = get(server->port(), "/report.csv" + period + "&host=BOX1");
    ASSERT_TRUE(first);
    // The next page is given in a Link header with rel="next".
    EXPECT_EQ(first->header("Link"),
              "</report.csv?from=" + DAY + "&to=" + NEXT_DAY + "&host=BOX1&page=2>; rel=\"next\"");
}

TEST_F(StatisticsServer, ReportLargerThanTheMemoryBudget_Gets503WithRetryAfter) {
    {
        // The filling server runs in its own block, so it has ended before the budgeted server
        // opens the same database.
        const auto filling = fixtures::statistics_peer::server(db_);
        const auto stored = upload(filling->port(), distinct_names(0, 6'000, false), "file", 60s);
        ASSERT_TRUE(stored);
        ASSERT_EQ(stored->status, 200) << stored->body;
    }
    // A 256 KiB memory budget.
    const auto server = fixtures::statistics_peer::server(db_, {"--memory-budget", "262144"});
    const std::string period = "?from=" + DAY + "&to=" + NEXT_DAY;
    // A page of 5000 figures is well over 256 kB; their CSV is not.
    const auto page = get(server->port(), "/report" + period, 30s);
    ASSERT_TRUE(page);
    // The HTML page is refused with 503 and Retry-After, while the CSV for the same figures below
    // is answered.
    EXPECT_EQ(page->status, 503) << page->body.substr(0, 200);
    EXPECT_FALSE(page->header("Retry-After").empty()) << page->head;
    const auto csv = get(server->port(), "/report.csv" + period, 30s);
    ASSERT_TRUE(csv);
    EXPECT_EQ(csv->status, 200);
}

TEST_F(StatisticsServer, ControlCharactersInARequest_CannotForgeALogLine) {
    const auto server = fixtures::statistics_peer::server(db_);
    // Percent-encoded: a line feed, then text shaped like a log line from another address, then an
    // escape sequence.
    const std::string forged = "/report%0A2024-01-01T00:00:00%20127.0.0.9%20POST%20/uploader%20200%201%1B%5B2K";
    const auto reply = get(server->port(), forged);
    ASSERT_TRUE(reply);
    // Waits until the log line of this request has been written.
    ASSERT_TRUE(wait_for_output(*server, "127.0.0.1 GET /report")) << server->output();
    const std::string log = server->output();
    // A line starting with the forged text would mean the line feed reached the log as it was
    // sent.
    EXPECT_EQ(log.find("\n2024-01-01T00:00:00 127.0.0.9"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    // The line feed is logged as the visible text \x0a.
    EXPECT_NE(log.find("\\x0a2024-01-01T00:00:00"), std::string::npos) << log;
}

TEST_F(StatisticsServer, DatabaseFiles_ReadableByTheServiceOnly) {
    // A process inherits the umask it starts with, so the server keeps 022 after the test's own
    // mask is restored. Under 022, files would normally be readable by group and others.
    const mode_t old_mask = ::umask(022);
    const auto server = fixtures::statistics_peer::server(db_);
    ::umask(old_mask);
    ASSERT_EQ(upload(server->port(), HEADER + GOOD_ROW)->status, 200);
    // The database and the two files SQLite keeps beside it in write-ahead-log mode, all present
    // while the server runs.
    for (const std::string suffix : {"", "-wal", "-shm"}) {
        const fs::path file = db_ + suffix;
        ASSERT_TRUE(fs::exists(file)) << file;
        // Masking with all leaves only the permission bits, which must be exactly 0600.
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
            << file;
    }
}

TEST_F(StatisticsServer, RawRowsOlderThanKeepDays_RolledUpAndNeverCountedTwice) {
    const std::string old_day = day_before_today(3);
    const std::string file = HEADER + row("BOX1", old_day + "T10:00:00", "a") + row("BOX1", old_day + "T10:00:05", "a");
    const std::string period = "/report.csv?from=" + old_day + "&to=" + NEXT_DAY;
    const std::string expected = NO_FIGURES + old_day + ",a,10\r\n";
    {
        // With five days kept, the raw rows of three days ago stay.
        const auto server = fixtures::statistics_peer::server(db_, {"--keep-days", "5"});
        ASSERT_EQ(upload(server->port(), file)->status, 200);
        EXPECT_EQ(get(server->port(), period)->body, expected);
    }
    // Kept two days now: the raw rows of three days ago go, their figures stay, and the same file
    // sent again counts nothing.
    const auto server = fixtures::statistics_peer::server(db_, {"--keep-days", "2"});
    // The server started with two days kept logs its removal of the older raw rows at start.
    EXPECT_TRUE(wait_for_output(*server, "raw rows removed")) << server->output();
    const auto again = upload(server->port(), file);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    // The reply counts the re-sent rows as older than the kept days and adds none of them.
    EXPECT_NE(again->body.find("successfully: 2 rows, 0 new, 2 older than 2 days"), std::string::npos) << again->body;
    // The rolled-up ten seconds stay, and nothing is added to them.
    EXPECT_EQ(get(server->port(), period)->body, expected);
}

// A day's raw rows swept under a smaller --keep-days, then the same file again under a larger one.
struct sweep_case {
    const char* name;
    // How many days before today the two rows are.
    int days_ago;
    // --keep-days of the server that stores the rows.
    const char* first_keep_days;
    // --keep-days of the server that only starts and removes the raw rows.
    const char* sweeping_keep_days;
    // --keep-days under which the same file is sent again.
    const char* later_keep_days;
};

void PrintTo(const sweep_case& c, std::ostream* out) {
    *out << c.name;
}

class SweptDay : public StatisticsServer, public testing::WithParamInterface<sweep_case> {};

TEST_P(SweptDay, CountedOnceWhateverKeepDaysSaysLater) {
    const std::string day = day_before_today(GetParam().days_ago);
    const std::string file = HEADER + row("BOX1", day + "T10:00:00", "a") + row("BOX1", day + "T10:00:05", "a");
    // A period of just that day.
    const std::string period = "/report.csv?from=" + day + "&to=" + day;
    const std::string expected = NO_FIGURES + day + ",a,10\r\n";
    {
        const auto server = fixtures::statistics_peer::server(db_, {"--keep-days", GetParam().first_keep_days});
        ASSERT_EQ(upload(server->port(), file)->status, 200);
        EXPECT_EQ(get(server->port(), period)->body, expected);
    }
    {
        const auto server = fixtures::statistics_peer::server(db_, {"--keep-days", GetParam().sweeping_keep_days});
        // The sweeping server runs only until it logs the removal, then stops at the end of the
        // block.
        ASSERT_TRUE(wait_for_output(*server, "raw rows removed")) << server->output();
    }
    // The later keep-days brings the day back inside the raw window, where its rows are no longer
    // held. They must still not be counted again. UpToExactlyThatDay puts the day exactly at the
    // window's edge.
    const auto server = fixtures::statistics_peer::server(db_, {"--keep-days", GetParam().later_keep_days});
    const auto again = upload(server->port(), file);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    EXPECT_NE(again->body.find("2 rows, 0 new"), std::string::npos) << again->body;
    EXPECT_EQ(get(server->port(), period)->body, expected);
}

// Ten days back with 30, 5 and 30; three days with 5, 2 and 5; six days with 30, 5 and 6.
INSTANTIATE_TEST_SUITE_P(Statistics, SweptDay,
                         testing::Values(sweep_case{"ThirtyThenFiveThenThirty", 10, "30", "5", "30"},
                                         sweep_case{"FiveThenTwoThenFive", 3, "5", "2", "5"},
                                         sweep_case{"UpToExactlyThatDay", 6, "30", "5", "6"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StatisticsServer, DatabaseOfTheEarlierForm_TakenOverWithItsRows) {
    // One table row per usage row, as the server kept them before the roll-up.
    sqlite3* db = nullptr;
    // The database is written in the earlier layout before any server opens it.
    ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
    // BOX1 at 10:00:00 and 10:00:05.25 runs to 10:00:10.25, which is 10 seconds. BOX2's running
    // row adds 5, and its stopped row counts nothing.
    const std::string sql =
        "CREATE TABLE usage_rows (hostname TEXT NOT NULL, time TEXT NOT NULL, tool TEXT NOT NULL,"
        " status TEXT NOT NULL, message TEXT NOT NULL, PRIMARY KEY (hostname, time, tool)) WITHOUT ROWID;"
        "INSERT INTO usage_rows VALUES ('BOX1', '" +
        DAY +
        "T10:00:00', 'a', 'running', ''),"
        " ('BOX1', '" +
        DAY + "T10:00:05.250000', 'a', 'running', ''), ('BOX2', '" + DAY +
        "T10:00:00', 'a', 'running', ''),"
        " ('BOX2', '" +
        DAY + "T11:00:00', 'a', 'stopped', '');";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);

    const auto server = fixtures::statistics_peer::server(db_);
    // 15 seconds for all hosts and 10 for BOX1.
    EXPECT_EQ(figures(server->port()), NO_FIGURES + DAY + ",a,15\r\n");
    EXPECT_EQ(figures(server->port(), "BOX1"), NO_FIGURES + DAY + ",a,10\r\n");
    // The rows it held still count once.
    const auto again = upload(server->port(), HEADER + row("BOX1", DAY + "T10:00:00", "a"));
    ASSERT_TRUE(again);
    // The row held in the old table is recognised, so sending it again adds nothing.
    EXPECT_NE(again->body.find("1 rows, 0 new"), std::string::npos) << again->body;
}

TEST_F(StatisticsServer, DatabaseWithADaysTimesInOneSet_TakenOverWithItsRows) {
    // One set of times per host, tool and day (microseconds into the day, five bytes
    // big-endian), and figures in whole seconds, as the server kept them before the hours.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
    // An older layout with three tables: per-day sets of times, per-host daily figures with first
    // and last seen times, and daily totals, holding 10 seconds for BOX1's tool "a".
    const std::string sql =
        "CREATE TABLE raw_usage (hostname TEXT NOT NULL, day TEXT NOT NULL, tool TEXT NOT NULL,"
        " status TEXT NOT NULL, times BLOB NOT NULL, PRIMARY KEY (hostname, day, tool, status)) WITHOUT ROWID;"
        "CREATE INDEX raw_usage_by_day ON raw_usage (day);"
        "CREATE TABLE daily_usage (hostname TEXT NOT NULL, day TEXT NOT NULL, tool TEXT NOT NULL,"
        " seconds INTEGER NOT NULL, first_seen TEXT NOT NULL, last_seen TEXT NOT NULL,"
        " PRIMARY KEY (hostname, day, tool)) WITHOUT ROWID;"
        "CREATE TABLE daily_totals (day TEXT NOT NULL, tool TEXT NOT NULL, seconds INTEGER NOT NULL,"
        " PRIMARY KEY (day, tool)) WITHOUT ROWID;"
        // 10:59:55 and 11:00:00
        "INSERT INTO raw_usage VALUES ('BOX1', '" +
        DAY + "', 'a', 'running', x'09380BC0C0' || x'0938580C00');" + "INSERT INTO daily_usage VALUES ('BOX1', '" +
        DAY + "', 'a', 10, '" + DAY + "T10:59:55', '" + DAY + "T11:00:00');" + "INSERT INTO daily_totals VALUES ('" +
        DAY + "', 'a', 10);";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);

    const auto server = fixtures::statistics_peer::server(db_);
    EXPECT_EQ(figures(server->port()), NO_FIGURES + DAY + ",a,10\r\n");
    // The first two rows are the times already held; 11:00:02 is new.
    const auto again =
        upload(server->port(), HEADER + row("BOX1", DAY + "T10:59:55", "a") + row("BOX1", DAY + "T11:00:00", "a") +
                                   row("BOX1", DAY + "T11:00:02", "a"));
    ASSERT_TRUE(again);
    EXPECT_NE(again->body.find("3 rows, 1 new"), std::string::npos) << again->body;
    // The spans now run from 10:59:55 to 11:00:07, 12 seconds, both in the total and for BOX1.
    EXPECT_EQ(figures(server->port()), NO_FIGURES + DAY + ",a,12\r\n");
    EXPECT_EQ(figures(server->port(), "BOX1"), NO_FIGURES + DAY + ",a,12\r\n");
}

TEST_F(StatisticsServer, CommandLine) {
    // STATISTICS_SERVER_PATH names the binary under test.
    const auto help = fixtures::run_command({STATISTICS_SERVER_PATH, "--help"});
    EXPECT_EQ(help.exit_status, 0);
    for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "--listen HOST:PORT", "--db FILE",
                                "--max-upload BYTES", "--keep-days DAYS", "SIGNALS", "EXIT STATUS"}) {
        EXPECT_NE(help.output.find(section), std::string::npos) << section;
    }
    // An unknown option, --listen without a port, --db without its value, and zero days kept. Each
    // must end with status 2 and point to --help.
    for (const std::vector<std::string>& wrong :
         {std::vector<std::string>{STATISTICS_SERVER_PATH, "--port", "1"},
          std::vector<std::string>{STATISTICS_SERVER_PATH, "--listen", "127.0.0.1"},
          std::vector<std::string>{STATISTICS_SERVER_PATH, "--db"},
          std::vector<std::string>{STATISTICS_SERVER_PATH, "--keep-days", "0"}}) {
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

// Makes a file or folder unwritable for as long as it lives: by its mode, and for root, whom modes
// do not stop, by the immutable attribute.
class unwritable final {
public:
    // The path's current mode is saved first, so the destructor can restore it.
    explicit unwritable(std::string path) : path_(std::move(path)) {
        struct stat st {};
        ::stat(path_.c_str(), &st);
        // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
        mode_ = st.st_mode & 07777;
        ::chmod(path_.c_str(), S_ISDIR(st.st_mode) ? 0555 : 0444);
        if (::geteuid() == 0) {
            // Root ignores mode bits, so the immutable attribute is set too. Whether it took is
            // recorded, so the destructor undoes only what was done.
            immutable_ = fixtures::run_command({"chattr", "+i", path_}).exit_status == 0;
        }
    }
    // The immutable attribute comes off first, because a chmod of an immutable file fails.
    ~unwritable() {
        if (immutable_) {
            (void)fixtures::run_command({"chattr", "-i", path_});
        }
        ::chmod(path_.c_str(), mode_);
    }
    unwritable(const unwritable&) = delete;
    unwritable& operator=(const unwritable&) = delete;

    // False only for root when chattr failed, for example on a file system without the attribute.
    // The test then has no lock to check.
    [[nodiscard]] bool applied() const { return ::geteuid() != 0 || immutable_; }

private:
    std::string path_;
    mode_t mode_ = 0;
    bool immutable_ = false;
};

struct unwritable_case {
    const char* name;
    bool folder;  // the folder is unwritable rather than the file
};

void PrintTo(const unwritable_case& c, std::ostream* out) {
    *out << c.name;
}

class UnwritableDatabase : public StatisticsServer, public testing::WithParamInterface<unwritable_case> {};

TEST_P(UnwritableDatabase, EndsTheServerAtStartWithStatusOneAndTheReason) {
    const std::string folder = dir_ / "data";
    fs::create_directory(folder);
    const std::string db = folder + "/usage.db";
    {
        // A first server creates the database and stores a row, then stops at the end of the
        // block, so the files exist before they are locked.
        const auto server = fixtures::statistics_peer::server(db);
        ASSERT_EQ(upload(server->port(), HEADER + GOOD_ROW)->status, 200);
    }
    // The lock lasts to the end of the test, so the temporary folder can be removed after it is
    // undone.
    const unwritable locked(GetParam().folder ? folder : db);
    ASSERT_TRUE(locked.applied());
    const std::string errors = dir_ / "errors";
    // Both output streams go to one file, which is read back after the server ends.
    fixtures::child_process server({STATISTICS_SERVER_PATH, "--listen", "127.0.0.1:0", "--db", db},
                                   {.stdout_path = errors, .stderr_path = errors, .working_dir = {}});
    // The server must end by itself within ten seconds; still running would mean it accepted an
    // unwritable database.
    ASSERT_TRUE(fixtures::wait_until([&] { return server.try_wait().has_value(); }, 10s))
        << "the server runs on a database it cannot write";
    EXPECT_EQ(server.try_wait(), 1);
    std::ifstream in(errors);
    const std::string output{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_NE(output.find("cannot write the database " + db), std::string::npos) << output;
    // The server must refuse before it starts listening.
    EXPECT_EQ(output.find("listening"), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(Statistics, UnwritableDatabase,
                         testing::Values(unwritable_case{"File", false}, unwritable_case{"Folder", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StatisticsServer, SigtermRightAfterStart_EndsTheServerEveryTime) {
    // Forty starts, each giving a new timing between the server's start and the signal.
    for (int start = 0; start < 40; ++start) {
        const auto server = fixtures::statistics_peer::server(db_);
        ASSERT_EQ(::kill(server->process().pid(), SIGTERM), 0);
        ASSERT_TRUE(fixtures::wait_until([&] { return server->process().try_wait().has_value(); }, 10s))
            << "start " << start << " ignored SIGTERM\n"
            << server->output();
        // A stop by SIGTERM ends with status 0.
        EXPECT_EQ(server->process().try_wait(), 0);
    }
}

TEST_F(StatisticsServer, SlowAndIdleClients_HoldNobodyElseUp) {
    const auto server = fixtures::statistics_peer::server(db_);
    ASSERT_EQ(upload(server->port(), HEADER + GOOD_ROW)->status, 200);
    // The misbehaving clients come from another device than the requests that must go through.
    const std::string other_device = "127.0.0.2";
    std::vector<std::unique_ptr<statistics_client::connection>> idle;
    // Forty connections that never send a byte.
    for (int i = 0; i < 40; ++i) {
        idle.push_back(std::make_unique<statistics_client::connection>(server->port(), other_device));
    }
    std::vector<std::unique_ptr<statistics_client::connection>> dripping;
    for (int i = 0; i < 8; ++i) {
        dripping.push_back(std::make_unique<statistics_client::connection>(server->port(), other_device));
        // Each dripping request starts with "G" and later gets an "E" at a time, never reaching a
        // full request line.
        dripping.back()->send("G");
    }
    std::atomic<bool> stop{false};
    std::thread drip([&] {
        while (!stop) {
            for (auto& c : dripping) {
                c->send("E");
            }
            // A byte every two seconds, in twenty steps of 100 ms, so a stop request is seen
            // within 100 ms and the join is not delayed.
            for (int i = 0; i < 20 && !stop; ++i) {
                std::this_thread::sleep_for(100ms);
            }
        }
    });
    // The launcher gives up after 2 s; a report and an upload are answered well within that.
    for (int round = 0; round < 3; ++round) {
        const auto started = std::chrono::steady_clock::now();
        const auto report = get(server->port(), "/report.csv?from=" + DAY + "&to=" + NEXT_DAY, 2s);
        const auto stored = upload(server->port(), HEADER + row("BOX2", DAY + "T10:00:00", "b"), "file", 2s);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_TRUE(report && report->status == 200);
        EXPECT_TRUE(stored && stored->status == 200);
        EXPECT_LT(took, 2s);
        std::this_thread::sleep_for(1s);
    }
    // A stop is not held up by a client that is still dripping its request.
    const auto stopping = std::chrono::steady_clock::now();
    // The drippers keep going until the server has ended, since `stop` is set only after the wait.
    ASSERT_EQ(::kill(server->process().pid(), SIGTERM), 0);
    const bool ended = fixtures::wait_until([&] { return server->process().try_wait().has_value(); }, 30s);
    const auto took = std::chrono::steady_clock::now() - stopping;
    stop = true;
    drip.join();
    ASSERT_TRUE(ended);
    // Fifteen seconds is the bound allowed for ending while clients are still dripping.
    EXPECT_LT(took, 15s);
    EXPECT_EQ(server->process().try_wait(), 0);
}

// What the hostile connections of a few devices do with the slots they hold.
enum class hostile_kind { idle, dripping, kept_alive };

struct hostile_case {
    const char* name;
    hostile_kind kind;
};

void PrintTo(const hostile_case& c, std::ostream* out) {
    *out << c.name;
}

class HostileConnections : public StatisticsServer, public testing::WithParamInterface<hostile_case> {};

TEST_P(HostileConnections, LeaveRoomForAnUploadFromAFreshAddress) {
    // 4 devices with 4 connections each would take every slot; each connection that the server
    // closes is opened again at once, as an attacker would.
    const auto server = fixtures::statistics_peer::server(db_, {"--max-connections", "16", "--max-per-address", "4"});
    const int port = server->port();
    std::atomic<bool> stop{false};
    std::atomic<int> opened{0};
    std::thread hostile([&] {
        std::vector<std::unique_ptr<statistics_client::connection>> held(16);
        while (!stop) {
            for (std::size_t i = 0; i < held.size(); ++i) {
                auto& c = held[i];
                // A zero wait only checks whether the server has closed the connection. A
                // connection that is still open is kept, and in the dripping kind gets one more
                // byte.
                if (c && c->open() && !c->closed_by_peer(0ms)) {
                    if (GetParam().kind == hostile_kind::dripping) {
                        c->send("X");
                    }
                    continue;
                }
                // A closed or never-opened slot is replaced at once, from the same address.
                c = std::make_unique<statistics_client::connection>(port, fmt::format("127.0.0.{}", 2 + i / 4));
                ++opened;
                if (GetParam().kind == hostile_kind::dripping) {
                    // A header line that never ends.
                    c->send("POST /uploader HTTP/1.1\r\nX-Drip: ");
                } else if (GetParam().kind == hostile_kind::kept_alive) {
                    const std::string body = statistics_client::multipart_body(HEADER + GOOD_ROW);
                    // A complete upload asking to keep the connection open, after which the
                    // connection stays silent.
                    c->send(statistics_client::keep_alive_upload_request(body) + body);
                }
            }
            std::this_thread::sleep_for(200ms);
        }
    });
    // Every slot has been opened once, and the half second gives the server time to take them in.
    ASSERT_TRUE(fixtures::wait_until([&] { return opened >= 16; }, 10s));
    std::this_thread::sleep_for(500ms);
    int stored = 0;
    for (int attempt = 0; attempt < 10; ++attempt) {
        // Ten uploads from an address the hostile thread does not use, each with its own tool and
        // five seconds to be answered.
        const auto reply = upload(port, HEADER + row("HONEST", DAY + "T10:00:00", fmt::format("tool_{}", attempt)),
                                  "file", 5s, "127.0.0.9");
        stored += reply && reply->status == 200 ? 1 : 0;
    }
    stop = true;
    hostile.join();
    // All ten must succeed while the hostile connections keep reopening.
    EXPECT_EQ(stored, 10) << opened << " hostile connections opened\n" << server->output().substr(0, 3000);
}

INSTANTIATE_TEST_SUITE_P(Statistics, HostileConnections,
                         testing::Values(hostile_case{"Idle", hostile_kind::idle},
                                         hostile_case{"Dripping", hostile_kind::dripping},
                                         hostile_case{"KeptAliveAfterARequest", hostile_kind::kept_alive}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StatisticsServer, HeaderThatDripsOn_ClosedAfterTheHeaderTimeOut) {
    // A header timeout of two seconds.
    const auto server = fixtures::statistics_peer::server(db_, {"--header-timeout", "2"});
    statistics_client::connection dripping(server->port());
    ASSERT_TRUE(dripping.send("POST /uploader HTTP/1.1\r\nX-Drip: "));
    // A byte every 200 ms: never silent, so only a bound on the header's time closes it.
    const bool closed = fixtures::wait_until(
        [&] {
            dripping.send("X");
            // closed_by_peer waits up to 200 ms, so each round sends one byte about every 200 ms.
            // The connection is never quiet long enough for an idle timeout.
            return dripping.closed_by_peer(200ms);
        },
        15s, 0ms);
    // Only the header time bound can close it, within the fifteen seconds.
    EXPECT_TRUE(closed);
}

// The tools of the report's CSV for DAY and NEXT_DAY, one per line after the header.
std::vector<std::string> reported_tools(const std::string& csv) {
    std::vector<std::string> tools;
    // `at` is the CR LF that ends a line, so the next line starts at at + 2. The loop stops once
    // the CR LF is the CSV's last two bytes, and the header line is skipped.
    for (std::size_t at = csv.find("\r\n"); at + 2 < csv.size(); at = csv.find("\r\n", at + 2)) {
        // A line is day, comma, tool, comma, seconds. The tool starts after the day and its comma,
        // and NEXT_DAY has DAY's length, so this works on either day.
        const auto tool = at + 2 + DAY.size() + 1;
        tools.push_back(csv.substr(tool, csv.find(',', tool) - tool));
    }
    // Sorted, to compare with the sorted list of acknowledged tools.
    std::sort(tools.begin(), tools.end());
    return tools;
}

TEST_F(StatisticsServer, SigtermUnderKeepAliveUploaders_EndsWithinTheTimeAndAnswersEveryStoredUpload) {
    // Each trial is a new race between the stop and uploads that come on connections kept open.
    for (int trial = 0; trial < 4; ++trial) {
        // Each trial has its own database, so earlier trials' rows do not enter its comparison.
        const std::string db = db_ + std::to_string(trial);
        const auto server = fixtures::statistics_peer::server(db);
        std::mutex mutex;
        std::vector<std::string> acknowledged;
        std::atomic<int> answered{0};
        std::vector<std::thread> uploaders;
        // Twenty-four uploaders, each on its own connection kept open between uploads.
        for (int t = 0; t < 24; ++t) {
            uploaders.emplace_back([&, t] {
                auto c = std::make_unique<statistics_client::connection>(server->port());
                // The loop ends when a new connection can no longer be opened, which is after the
                // server has ended.
                for (int n = 0; c->open(); ++n) {
                    // A new tool for each upload, so each stored upload is its own line in the
                    // report.
                    const std::string tool = fmt::format("tool_{}_{}", t, n);
                    const std::string body =
                        statistics_client::multipart_body(HEADER + row("BOX1", DAY + "T10:00:00", tool));
                    const bool sent = c->send(statistics_client::keep_alive_upload_request(body) + body);
                    const auto reply = c->receive(20s);
                    if (reply && reply->status == 200) {
                        std::lock_guard lock(mutex);
                        acknowledged.push_back(tool);
                        ++answered;
                    }
                    // On a failed send, a missing reply or Connection: close, the next upload uses
                    // a new connection.
                    if (!sent || !reply || reply->header("Connection") == "close") {
                        // A new connection, as a client does after a closed one; refused once the
                        // server is gone.
                        c = std::make_unique<statistics_client::connection>(server->port());
                    }
                }
            });
        }
        // A hundred answered uploads before the stop, so the signal arrives mid-traffic.
        ASSERT_TRUE(fixtures::wait_until([&] { return answered >= 100; }, 60s)) << server->output();
        const auto stopping = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(server->process().pid(), SIGTERM), 0);
        const bool ended = fixtures::wait_until([&] { return server->process().try_wait().has_value(); }, 30s);
        const auto took = std::chrono::steady_clock::now() - stopping;
        // The threads are joined after the stop has been timed; they end once the server refuses
        // connections.
        for (auto& uploader : uploaders) {
            uploader.join();
        }
        ASSERT_TRUE(ended) << "trial " << trial;
        ASSERT_EQ(server->process().try_wait(), 0) << "trial " << trial << "\n" << server->output();
        EXPECT_LT(took, 10s) << "trial " << trial;

        // Stored are exactly the uploads answered 200: none lost, none stored without its answer.
        const auto after = fixtures::statistics_peer::server(db);
        std::sort(acknowledged.begin(), acknowledged.end());
        // An exact match: an acknowledged tool missing would be a lost upload, and an extra tool
        // would be stored without its answer.
        EXPECT_EQ(reported_tools(figures(after->port())), acknowledged) << "trial " << trial;
    }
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
                // Minutes i / 12 and seconds i % 12 * 5 give 200 rows from 10:00:00 to 10:16:35,
                // five seconds apart. Together they cover 200 * 5 = 1000 seconds.
                for (int i = 0; i < 200; ++i) {
                    file += row("BOX1", fmt::format("{}T10:{:02d}:{:02d}", DAY, i / 12, i % 12 * 5), tool);
                }
                const auto reply = upload(server->port(), file);
                if (!reply) {
                    // No reply means the server has stopped, so this sender ends.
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
    // Eight acknowledged uploads before the stop.
    ASSERT_TRUE(fixtures::wait_until([&] { return answered >= 8; }, 30s));
    ASSERT_EQ(::kill(server->process().pid(), SIGTERM), 0);
    const bool ended = fixtures::wait_until([&] { return server->process().try_wait().has_value(); }, 20s);
    // Set after the server has ended, so senders keep uploading while it stops.
    stop = true;
    for (auto& sender : senders) {
        sender.join();
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(server->process().try_wait(), 0);
    // The server logs the signal it stopped on.
    EXPECT_NE(server->output().find("stopping on signal"), std::string::npos);

    // Every acknowledged upload is there whole, read back by a fresh server from the same file.
    const auto after = fixtures::statistics_peer::server(db_);
    const std::string csv = figures(after->port());
    for (const auto& tool : acknowledged) {
        // 1000 seconds means all 200 rows of the upload are stored.
        EXPECT_NE(csv.find("," + tool + ",1000\r\n"), std::string::npos) << tool;
    }
    // Every stored upload is whole: 200 rows per tool, never a part of one.
    std::size_t lines = 0;
    // Every line after the header, ended by CR LF.
    for (std::size_t at = csv.find("\r\n"); at + 2 < csv.size(); at = csv.find("\r\n", at + 2)) {
        ++lines;
        const auto line_end = csv.find("\r\n", at + 2);
        // The five characters before the line end. Part of an upload would show fewer seconds.
        EXPECT_EQ(csv.substr(line_end - 5, 5), ",1000") << csv.substr(at + 2, line_end - at - 2);
    }
    // At least as many lines as acknowledged uploads: an upload can be stored although its reply
    // was lost in the stop.
    EXPECT_GE(lines, acknowledged.size());
}

}  // namespace
