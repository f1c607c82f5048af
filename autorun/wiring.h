#pragma once

// Start-up wiring of the main window: which handler each fixed widget calls, and the start timers.

namespace autorun {

class main_window;

// Makes the window the view of the launcher's state (attach_view), and connects the window's fixed
// widgets to their handlers: the branch variable to
// change_branch_callback, the branch label to show_hidden_branch_option, "update all" to
// update_all, the page buttons to next_page and last_page; and the view gate to the take-down.
void connect_main_window_handlers(main_window& window);
// The first refresh after 500 ms, the running-state poll after 1000 ms (then every 1000 ms) and
// the title label after 1500 ms (once the first server selection has decided).
void register_start_timers(main_window& window);

}  // namespace autorun
