/*
 * Connects the main window's fixed widgets to the launcher's handlers and starts the start-up
 * timers. Every connection and single-shot timer takes the window as its context object, so Qt
 * drops them when the window is destroyed. Clicks run their handlers from the event loop; the
 * branch label's handler runs as a job.
 */
#include "autorun/wiring.h"

#include <QPushButton>
#include <QTimer>

#include "modules/gui/press_label.h"

#include "autorun/branch_menu.h"
#include "autorun/controller.h"
#include "autorun/grid_view.h"
#include "autorun/jobs.h"
#include "autorun/main_window.h"
#include "autorun/refresh.h"
#include "autorun/running_poll.h"
#include "autorun/server_selection.h"
#include "autorun/title_label.h"

namespace autorun {

void connect_main_window_handlers(main_window& window) {
    attach_view(launcher(), window);
    QObject::connect(window.branch, &text_variable::written, &window, [](const QString& value) {
        // Stored before the callback runs, so change_branch_callback sees the new branch in the
        // launcher's state.
        launcher().branch = value.toStdString();
        change_branch_callback("branch", "", "write");
    });
    QObject::connect(window.branch_name_lab, &modules::tk_utils::press_label::left_pressed, &window,
                     [] { start_job([] { return show_hidden_branch_option(); }); });
    QObject::connect(window.update_all_btn, &QPushButton::pressed, &window, [] { handlers().update_all(); });
    QObject::connect(window.next_page_btn, &QPushButton::pressed, &window, [] { next_page(); });
    QObject::connect(window.last_page_btn, &QPushButton::pressed, &window, [] { last_page(); });
}

void register_start_timers(main_window& window) {
    schedule_refresh(REFRESH_DELAY_ms);
    QTimer::singleShot(CHECK_TOOLS_STATUS_ms, &window, &check_tools_status);
    // The label tells whether the internal server is reachable, which the first server selection
    // decides; a slow certificate check may still run at 1500 ms.
    QTimer::singleShot(1500, &window, [&window] { after_first_selection(&window, &update_label); });
}

}  // namespace autorun
