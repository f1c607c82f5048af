#pragma once

// The figures an update shows while it downloads and copies: plain functions of the byte counts and
// the clock, so that the numbers are tested without a window.

#include <cstdint>
#include <string>

namespace autorun {

inline constexpr std::int64_t MIB_B = 1048576;  // sizes shown in "MB" are bytes divided by 1024 twice
inline constexpr std::int64_t DOWNLOAD_CHUNK_B = 4096;
inline constexpr std::int64_t COPY_BLOCK_B = MIB_B;

struct download_figures {
    double done = 0;            // percent received, with fractions
    int percentage = 0;         // `done` cut toward zero
    double projected_s = 0;     // projected duration of the whole download
    double remaining_s = 0;     // projected minus elapsed
    double speed_mib_s = 0;     // average rate so far
    std::int64_t size_mib = 0;  // the announced total in whole MiB
};

// The figures after `received` of `total` bytes arrived in `elapsed_s` seconds. An announced length
// of 0, nothing received yet, or no measurable elapsed time give speed 0 and 0 s left instead of a
// division by zero.
[[nodiscard]] download_figures download_progress(std::int64_t received, std::int64_t total, double elapsed_s);
// The same for a download that goes on after `held` bytes of an earlier one: the percentage counts the
// whole file, the speed and the time left only what came since (received - held in elapsed_s).
[[nodiscard]] download_figures download_progress(std::int64_t received, std::int64_t total, double elapsed_s,
                                                 std::int64_t held);

// "size: %iMB  speed: %.2fMB/s  time left: %isec"
[[nodiscard]] std::string download_status_text(const download_figures& figures);
// "downloading <name>: <percentage> %", a line break, then the download status.
[[nodiscard]] std::string downloading_status_line(const std::string& name, const download_figures& figures);
// "\r [<bar><filler>] %.2fMB/s left: %isec", without a line feed.
[[nodiscard]] std::string console_progress_line(const download_figures& figures);

// n: the count of whole MiB in a file of `size_b` bytes; the copy runs n + 1 blocks, 0 to n.
[[nodiscard]] std::int64_t whole_blocks(std::int64_t size_b);
// (i / n) x 100 with fractions, n counting as 1 when it is 0.
[[nodiscard]] double block_percentage(std::int64_t i, std::int64_t n);
// "saving <name>: <percentage cut toward zero> %"
[[nodiscard]] std::string saving_status_line(const std::string& name, double percentage);

}  // namespace autorun
