/*
 * Turns byte counts and elapsed seconds into the figures and text lines an update shows.
 * download_progress fills a download_figures, which the three text functions format. whole_blocks,
 * block_percentage and saving_status_line serve the block-by-block copy. Every whole number shown
 * passes through cut, so fractions are dropped.
 */
#include "autorun/update_progress.h"

#include <fmt/format.h>

namespace autorun {

namespace {

// Whole numbers shown are cut toward zero, never rounded.
std::int64_t cut(double value) {
    // The cast truncates toward zero: 99.9 gives 99, and -0.5 gives 0.
    return static_cast<std::int64_t>(value);
}

}  // namespace

download_figures download_progress(std::int64_t received, std::int64_t total, double elapsed_s) {
    download_figures figures;
    figures.size_mib = total / MIB_B;
    // A total of 0 or less counts as a finished download, with speed and time left kept at 0.
    if (total <= 0) {
        figures.done = 100;
        figures.percentage = 100;
        return figures;
    }
    figures.done = 100.0 * static_cast<double>(received) / static_cast<double>(total);
    figures.percentage = static_cast<int>(cut(figures.done));
    if (figures.done <= 0 || elapsed_s <= 0) {
        return figures;
    }
    // Example: 25 of 100 bytes in 10 s gives done 25, projected 10 / 25 × 100 = 40 s and remaining
    // 30 s.
    figures.projected_s = elapsed_s / figures.done * 100;
    figures.remaining_s = figures.projected_s - elapsed_s;
    figures.speed_mib_s = static_cast<double>(total) / static_cast<double>(MIB_B) / figures.projected_s;
    return figures;
}

download_figures download_progress(std::int64_t received, std::int64_t total, double elapsed_s, std::int64_t held) {
    if (held <= 0) {
        return download_progress(received, total, elapsed_s);
    }
    download_figures figures;
    figures.size_mib = total / MIB_B;
    if (total <= 0) {
        figures.done = 100;
        figures.percentage = 100;
        return figures;
    }
    figures.done = 100.0 * static_cast<double>(received) / static_cast<double>(total);
    figures.percentage = static_cast<int>(cut(figures.done));
    // Only this run's bytes count toward the rate, so a resumed download that got nothing new yet
    // keeps speed and time left at 0.
    const auto fresh = static_cast<double>(received - held);
    if (fresh <= 0 || elapsed_s <= 0) {
        return figures;
    }
    figures.speed_mib_s = fresh / static_cast<double>(MIB_B) / elapsed_s;
    // Example: held 40 and received 60 of 100 in 10 s give fresh 20, remaining 40 / 20 × 10 = 20 s
    // and projected 30 s.
    figures.remaining_s = static_cast<double>(total - received) / fresh * elapsed_s;
    figures.projected_s = elapsed_s + figures.remaining_s;
    return figures;
}

std::string download_status_text(const download_figures& figures) {
    return fmt::format("size: {}MB  speed: {:.2f}MB/s  time left: {}sec", figures.size_mib, figures.speed_mib_s,
                       cut(figures.remaining_s));
}

std::string downloading_status_line(const std::string& name, const download_figures& figures) {
    return fmt::format("downloading {}: {} %\n{}", name, figures.percentage, download_status_text(figures));
}

std::string console_progress_line(const download_figures& figures) {
    // Each 2 percent fills one of 50 columns: 37 % gives 18 '=' and cut(31.5) = 31 spaces.
    const double half = figures.percentage / 2.0;
    const auto bar = static_cast<std::size_t>(cut(half));
    const auto filler = static_cast<std::size_t>(cut(50 - half));
    return fmt::format("\r [{}{}] {:.2f}MB/s left: {}sec", std::string(bar, '='), std::string(filler, ' '),
                       figures.speed_mib_s, cut(figures.remaining_s));
}

std::int64_t whole_blocks(std::int64_t size_b) {
    return size_b / COPY_BLOCK_B;
}

double block_percentage(std::int64_t i, std::int64_t n) {
    const std::int64_t divisor = n == 0 ? 1 : n;
    return static_cast<double>(i) / static_cast<double>(divisor) * 100;
}

std::string saving_status_line(const std::string& name, double percentage) {
    return fmt::format("saving {}: {} %", name, cut(percentage));
}

}  // namespace autorun
