/*
 * Writes the server's log lines to standard error, each with a local timestamp and with bytes
 * outside printable ASCII escaped, one thread at a time.
 */
#include "server_log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

namespace statistics_server {

std::string log_escape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7e) {
            // A tab becomes \x09 and each byte of a UTF-8 letter becomes its own \xNN, so one call
            // always writes exactly one line.
            escaped += fmt::format("\\x{:02x}", u);
        } else {
            escaped += c;
        }
    }
    return escaped;
}

void say(std::string_view line) {
    static std::mutex output_mutex;
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    const std::string text = fmt::format("{} {}\n", stamp, log_escape(line));
    // Only the write is locked; the timestamp and escaping are built before, outside the lock.
    std::lock_guard lock(output_mutex);
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace statistics_server
