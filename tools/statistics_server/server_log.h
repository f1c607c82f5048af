#pragma once

// The server's log: one line per event on standard error, after the local time.

#include <string>
#include <string_view>

namespace statistics_server {

// Every byte outside printable ASCII as \xNN, so that a value from a request (a decoded path, a
// host name) can neither end the line nor send a terminal an escape sequence.
[[nodiscard]] std::string log_escape(std::string_view text);

// Writes "<local time> <line>" with the line escaped; safe from any thread.
void say(std::string_view line);

}  // namespace statistics_server
