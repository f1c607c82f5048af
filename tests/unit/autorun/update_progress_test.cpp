// The figures an update shows, without a window: block counts and percentages of the copy, the
// download status, the console bar and the cases that would divide by zero.

#include "autorun/update_progress.h"

#include <string>

#include <gtest/gtest.h>

#include "autorun/update_engine.h"

namespace {

using namespace autorun;

std::string saving_percentages(std::int64_t size) {
    const std::int64_t n = whole_blocks(size);
    std::string shown;
    for (std::int64_t i = 0; i <= n; ++i) {
        shown += (i == 0 ? "" : " ") +
                 saving_status_line("t", block_percentage(i, n)).substr(std::string("saving t: ").size());
    }
    return shown;
}

TEST(UpdateProgress, CopyRunsOneBlockPerWholeMibPlusTheRemainder) {
    struct row {
        std::int64_t size;
        std::int64_t runs;
        std::string status_lines;  // the percentage of each run as the status line shows it
    };
    const row rows[] = {
        {2 * MIB_B + MIB_B / 2, 3, "0 % 50 % 100 %"},  // 1 MiB, 1 MiB, 0.5 MiB
        {2 * MIB_B, 3, "0 % 50 % 100 %"},              // the last run copies nothing
        {MIB_B - 1, 1, "0 %"},                         // under 1 MiB: one block at 0 %
        {0, 1, "0 %"},
        {3 * MIB_B + 7, 4, "0 % 33 % 66 % 100 %"},  // cut toward zero, never rounded
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.size);
        EXPECT_EQ(whole_blocks(r.size) + 1, r.runs);
        EXPECT_EQ(saving_percentages(r.size), r.status_lines);
    }
    EXPECT_DOUBLE_EQ(block_percentage(1, 3), 100.0 / 3);  // the bar gets the fractions
    EXPECT_EQ(saving_status_line("sample_quick", 99.99), "saving sample_quick: 99 %");
}

TEST(UpdateProgress, DownloadFiguresAndTexts) {
    struct row {
        std::int64_t received, total;
        double elapsed;
        std::string status, console;
    };
    const std::string bar37 = std::string(18, '=') + std::string(31, ' ');
    const std::string bar38 = std::string(19, '=') + std::string(31, ' ');
    const row rows[] = {
        // 10 MiB: size 10; 37 % after 2 s: projected 5.405 s, 1.85 MB/s, 3.4 s left cut to 3.
        {3879732, 10485760, 2.0, "size: 10MB  speed: 1.85MB/s  time left: 3sec",
         "\r [" + bar37 + "] 1.85MB/s left: 3sec"},
        {3984589, 10485760, 2.0, "size: 10MB  speed: 1.90MB/s  time left: 3sec",
         "\r [" + bar38 + "] 1.90MB/s left: 3sec"},
        {10485759, 10485759, 4.0, "size: 9MB  speed: 2.50MB/s  time left: 0sec",
         "\r [" + std::string(50, '=') + "] 2.50MB/s left: 0sec"},
        // No measurable time yet, and an announced length of 0: no division by zero.
        {4096, 10485760, 0.0, "size: 10MB  speed: 0.00MB/s  time left: 0sec",
         "\r [" + std::string(50, ' ') + "] 0.00MB/s left: 0sec"},
        {0, 0, 1.0, "size: 0MB  speed: 0.00MB/s  time left: 0sec",
         "\r [" + std::string(50, '=') + "] 0.00MB/s left: 0sec"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.received) + "/" + std::to_string(r.total));
        const download_figures figures = download_progress(r.received, r.total, r.elapsed);
        EXPECT_EQ(download_status_text(figures), r.status);
        EXPECT_EQ(console_progress_line(figures), r.console);
    }
    EXPECT_EQ(download_progress(3879732, 10485760, 2.0).percentage, 37);
    EXPECT_EQ(downloading_status_line("sample_quick", download_progress(3879732, 10485760, 2.0)),
              "downloading sample_quick: 37 %\nsize: 10MB  speed: 1.85MB/s  time left: 3sec");
}

// A download that goes on after 6 MiB of 10 MiB: the percentage counts the whole file, the speed and
// the time left only the 2 MiB that came in 4 s.
TEST(UpdateProgress, ResumedDownloadCountsTheWholeFileButTimesOnlyTheRest) {
    const download_figures figures = download_progress(8 * MIB_B, 10 * MIB_B, 4.0, 6 * MIB_B);
    EXPECT_EQ(figures.percentage, 80);
    EXPECT_EQ(figures.size_mib, 10);
    EXPECT_DOUBLE_EQ(figures.speed_mib_s, 0.5);
    EXPECT_DOUBLE_EQ(figures.remaining_s, 4.0);
    EXPECT_EQ(download_status_text(figures), "size: 10MB  speed: 0.50MB/s  time left: 4sec");
    const download_figures fresh = download_progress(3879732, 10485760, 2.0, 0);
    EXPECT_EQ(download_status_text(fresh), download_status_text(download_progress(3879732, 10485760, 2.0)));
}

TEST(UpdateProgress, OnlyAFortyDigitHexEtagIsAChecksum_AlsoInTheRepositoryServersForm) {
    const std::string sha1 = "8ae191681fa09d78923d555996d8746f8601146a";
    struct row {
        std::string etag;
        std::optional<std::string> checksum;
    };
    const row rows[] = {
        {"\"" + sha1 + "\"", sha1},
        {sha1, sha1},
        {" \"8AE191681FA09D78923D555996D8746F8601146A\" ", sha1},
        {"\"{SHA1{" + sha1 + "}}\"", sha1},  // what the repository server sends
        {"{SHA1{" + sha1 + "}}", sha1},
        {"\"{SHA1{8AE191681FA09D78923D555996D8746F8601146A}}\"", sha1},
        {"\"{SHA1{" + sha1.substr(1) + "}}\"", std::nullopt},
        {"\"{SHA1{" + sha1 + "}\"", std::nullopt},
        {"\"{MD5{" + sha1 + "}}\"", std::nullopt},
        {"W/\"{SHA1{" + sha1 + "}}\"", std::nullopt},
        {"W/\"" + sha1 + "\"", std::nullopt},  // a weak tag names no bytes
        {"\"5f2a1c-88a0\"", std::nullopt},     // the web server's own mtime-size tag
        {"\"" + sha1.substr(1) + "\"", std::nullopt},
        {"\"" + sha1.substr(1) + "g\"", std::nullopt},
        {"", std::nullopt},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.etag);
        EXPECT_EQ(sha1_from_etag(r.etag), r.checksum);
    }
}

}  // namespace
