#pragma once

// The refresh cycle: builds the catalogue view of the current branch, and the triggers that take
// the view down and refresh it (branch change, page change, login).
//
// Every wait of a refresh turns the event loop, so presses and timers run in the middle of it. A
// trigger that comes while a refresh, an update or a login runs waits at the view gate
// (view_gate.h): a running refresh is superseded (its requests are cancelled and its results
// dropped), and once the gate opens, one further refresh starts from empty lists, however many
// triggers came. A quit in the middle ends the refresh as a cancellation: nothing more is applied.

#include <memory>
#include <string>
#include <vector>

#include "autorun/page_model.h"

namespace autorun {

class devtool;

// The refresh (`main`): run by a one-shot timer.
void main_refresh();
inline constexpr int REFRESH_DELAY_ms = 500;
// Registers the refresh after `delay_ms`; triggers that come before it fires give one refresh.
void schedule_refresh(int delay_ms = REFRESH_DELAY_ms);

// The branch variable's write notification (variable name, index, operation): resets the page,
// then takes the view down and refreshes after 500 ms.
void change_branch_callback(const std::string& name, const std::string& index, const std::string& operation);
// The page buttons' form: keeps the page.
void change_branch_callback();

// Left presses on "next ->" and "<- last": act at the press.
void next_page();
void last_page();

// The records meant for this device, in their order.
[[nodiscard]] std::vector<std::shared_ptr<devtool>> _select_visible_tools(
    const std::vector<std::shared_ptr<devtool>>& tools_list);

// Takes the view down for a submitted login, keeping page and branch, and refreshes after 500 ms;
// deferred like any other trigger while the view may not change.
void take_down_view_for_login();

// A refresh runs now.
[[nodiscard]] bool refresh_running();
// No refresh runs, none is scheduled and no trigger waits.
[[nodiscard]] bool refresh_idle();

}  // namespace autorun
