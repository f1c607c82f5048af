#pragma once

// The window's answers as a window manager sees them: every 20 ms a _NET_WM_PING goes to the window
// over a connection of its own to the X server, and the time until the window's answer arrives is
// noted. A window whose thread does not turn answers late, so the longest round trip is the longest
// stall that a person at the screen sees (within one ping interval).

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <xcb/xcb.h>

class x_ping_probe final {
public:
    static constexpr auto INTERVAL = std::chrono::milliseconds(20);

    // Pings `window` (an X window id) on the display named by DISPLAY until the object ends.
    // Throws std::runtime_error when the X server cannot be reached.
    explicit x_ping_probe(std::uint32_t window);
    ~x_ping_probe();
    x_ping_probe(const x_ping_probe&) = delete;
    x_ping_probe& operator=(const x_ping_probe&) = delete;

    // The round trips answered since the last call, in milliseconds; pings still unanswered count
    // with their time so far.
    std::vector<double> take_round_trips();

private:
    void run(const std::stop_token& stop);

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_window_t window_ = 0;
    xcb_atom_t wm_protocols_ = 0;
    xcb_atom_t net_wm_ping_ = 0;

    std::mutex mutex_;
    std::uint32_t next_serial_ = 1;
    std::map<std::uint32_t, std::chrono::steady_clock::time_point> sent_;
    std::vector<double> round_trips_ms_;
    std::jthread thread_;  // last: stopped and joined before the members above end
};
