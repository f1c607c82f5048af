#pragma once

// The refresh cycle: builds the catalogue view of the current branch, the page model and the
// triggers that take the view down and refresh it (branch change, page change, login).
//
// Every wait of a refresh turns the event loop, so presses and timers run in the middle of it. A
// trigger that comes while a refresh runs, or while an update runs (update_in_progress), is
// deferred: the running refresh is superseded (its requests are cancelled and its results
// dropped), and once it has returned, one further refresh starts from empty lists, however many
// triggers came.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace autorun {

class devtool;
class main_window;

// ---- the page model and the statuses (no window) ------------------------------------------------

struct cell_position {
    int column = 0;
    int row = 0;
    bool operator==(const cell_position&) const = default;
};

// Where record `index` goes when `page` is shown; none when it is on another page.
[[nodiscard]] std::optional<cell_position> position_on_page(std::size_t index, int page);
// Pages for `records` records: records / MAX_GRID_LAYOUT rounded up.
[[nodiscard]] int page_count(std::size_t records);
// "page: <page + 1>/<page_count>"
[[nodiscard]] std::string page_label_text(int page, std::size_t records);
// Whether "next ->" and "<- last" act on `page`.
[[nodiscard]] bool next_page_allowed(int page, std::size_t records);
[[nodiscard]] bool last_page_allowed(int page);
// The page controls are hidden (and the page reset) with this many records or fewer.
[[nodiscard]] bool page_controls_hidden(std::size_t records);
// A found executable's status: "update" when it is older in whole seconds than the server's copy,
// "ok" otherwise (also when the server's time is unknown, 0).
[[nodiscard]] std::string installed_status(std::int64_t local_unix_ts, std::int64_t unix_ts);

// One new record per name, in order; a name that ends with "/" gets none.
[[nodiscard]] std::vector<std::shared_ptr<devtool>> make_tool_records(const std::vector<std::string>& names);

// ---- the refresh and its triggers ---------------------------------------------------------------

// The refresh (`main`): run by a one-shot timer.
void main_refresh();
inline constexpr int REFRESH_DELAY_ms = 500;

// The branch variable's write notification (variable name, index, operation): resets the page,
// then takes the view down and refreshes after 500 ms.
void change_branch_callback(const std::string& name, const std::string& index, const std::string& operation);
// The page buttons' form: keeps the page.
void change_branch_callback();

// Left presses on "next ->" and "<- last": act at the press.
void next_page();
void last_page();

// Places the page controls and labels the page; with `forget` takes them off again and resets the page.
void add_next_last_button(bool forget = false);

// The records meant for this device, in their order.
[[nodiscard]] std::vector<std::shared_ptr<devtool>> _select_visible_tools(
    const std::vector<std::shared_ptr<devtool>>& tools_list);

// Takes the view down for a submitted login, keeping page and branch, and refreshes after 500 ms;
// deferred like any other trigger while a refresh or an update runs.
void take_down_view_for_login();

// Whether a trigger may take the view down now (no refresh and no update runs).
[[nodiscard]] bool view_change_allowed();
// Runs a deferred trigger once the view may change; the update engine calls it when an update and
// its redraw are done (a poll calls it too).
void run_deferred_triggers();
// A refresh runs now.
[[nodiscard]] bool refresh_running();
// No refresh runs, none is scheduled and no trigger waits.
[[nodiscard]] bool refresh_idle();

// ---- start-up wiring ----------------------------------------------------------------------------

// Connects the window's fixed widgets to their handlers: the branch variable to
// change_branch_callback, the branch label to show_hidden_branch_option, "update all" to
// update_all, the page buttons to next_page and last_page.
void connect_main_window_handlers(main_window& window);
// The first refresh after 500 ms, the running-state poll after 1000 ms (then every 1000 ms) and
// the title label after 1500 ms.
void register_start_timers(main_window& window);

}  // namespace autorun
