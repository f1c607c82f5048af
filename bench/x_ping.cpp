/*
 * Measures how quickly an X window answers _NET_WM_PING messages, from a second connection to the
 * X server that a background thread drives. The constructor connects, finds the root window of the
 * screen named by DISPLAY, interns the two atoms and selects structure events on that root before
 * it starts the thread, so answers to the first ping can already arrive. The thread sends a
 * numbered ping every INTERVAL, matches each echoed answer by its number and records the round
 * trip. The map of pending pings and the list of round trips are shared with take_round_trips
 * under the mutex. The destructor stops and joins the thread before it closes the connection the
 * thread uses.
 */
#include "x_ping.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <poll.h>

namespace {

// Passing 0 for only_if_exists makes the server create the atom when it is missing, so a null
// reply means the request failed, not that the name is unknown.
xcb_atom_t intern(xcb_connection_t* connection, const std::string& name) {
    const auto cookie = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str());
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(connection, cookie, nullptr), &std::free);
    if (!reply) {
        throw std::runtime_error("x_ping_probe: no atom " + name);
    }
    return reply->atom;
}

}  // namespace

x_ping_probe::x_ping_probe(std::uint32_t window) : window_(window) {
    int screen_number = 0;
    connection_ = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(connection_) != 0) {
        xcb_disconnect(connection_);
        throw std::runtime_error("x_ping_probe: cannot connect to the X server");
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    // xcb_connect reports which screen DISPLAY names; the roots iterator is stepped that many
    // times to reach that screen's root.
    for (int i = 0; i < screen_number; ++i) {
        xcb_screen_next(&screens);
    }
    root_ = screens.data->root;
    wm_protocols_ = intern(connection_, "WM_PROTOCOLS");
    net_wm_ping_ = intern(connection_, "_NET_WM_PING");
    // The window sends its answer to the root window for the clients that watch the root's
    // structure or redirect its children (Qt names both); many clients may watch the structure.
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection_);
    thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
}

x_ping_probe::~x_ping_probe() {
    // The thread polls its stop token between polls of at most about one interval, so the join
    // ends soon; only after it may the connection be closed.
    thread_.request_stop();
    thread_.join();
    xcb_disconnect(connection_);
}

std::vector<double> x_ping_probe::take_round_trips() {
    const std::lock_guard lock(mutex_);
    std::vector<double> taken = std::move(round_trips_ms_);
    round_trips_ms_.clear();
    const auto now = std::chrono::steady_clock::now();
    // Unanswered pings stay in sent_, so an answer that comes after this call still completes them
    // later.
    for (const auto& [serial, sent] : sent_) {
        taken.push_back(std::chrono::duration<double, std::milli>(now - sent).count());
    }
    return taken;
}

void x_ping_probe::run(const std::stop_token& stop) {
    using clock = std::chrono::steady_clock;
    auto next_ping = clock::now();
    while (!stop.stop_requested()) {
        const auto now = clock::now();
        if (now >= next_ping) {
            xcb_client_message_event_t ping{};
            ping.response_type = XCB_CLIENT_MESSAGE;
            ping.format = 32;
            ping.window = window_;
            ping.type = wm_protocols_;
            ping.data.data32[0] = net_wm_ping_;
            {
                const std::lock_guard lock(mutex_);
                ping.data.data32[1] = next_serial_;  // the time stamp field carries the ping's number
                sent_[next_serial_++] = now;
            }
            ping.data.data32[2] = window_;
            // No event mask: the event goes to the client that made the window.
            xcb_send_event(connection_, 0, window_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ping));
            xcb_flush(connection_);
            // Advancing from the previous deadline rather than from now keeps a fixed schedule:
            // when the loop falls behind, the next wait is clamped to zero and the missed pings go
            // out one per pass.
            next_ping += INTERVAL;
        }
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
            const auto arrived = clock::now();
            // The high bit marks events delivered by SendEvent, which the window's answer is;
            // masking it lets those answers match.
            if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                const auto* answer = reinterpret_cast<const xcb_client_message_event_t*>(event);
                if (answer->type == wm_protocols_ && answer->data.data32[0] == net_wm_ping_) {
                    const std::lock_guard lock(mutex_);
                    const auto found = sent_.find(answer->data.data32[1]);
                    // An answer whose number is not pending, such as a repeat, is ignored.
                    if (found != sent_.end()) {
                        round_trips_ms_.push_back(
                            std::chrono::duration<double, std::milli>(arrived - found->second).count());
                        sent_.erase(found);
                    }
                }
            }
            std::free(event);
        }
        // With the connection broken the thread ends, and take_round_trips then reports only what
        // was gathered.
        if (xcb_connection_has_error(connection_) != 0) {
            return;
        }
        // The wait is whole milliseconds to the next ping, floored at zero, plus one so that a
        // remainder below a millisecond does not spin: 0.4 ms left gives 0, and poll waits 1 ms.
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_ping - clock::now()).count();
        pollfd readable{xcb_get_file_descriptor(connection_), POLLIN, 0};
        ::poll(&readable, 1, static_cast<int>(std::max<long long>(wait, 0) + 1));
    }
}
