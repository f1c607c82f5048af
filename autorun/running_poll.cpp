#include "autorun/running_poll.h"

#include <QTimer>

#include "autorun/application.h"
#include "autorun/controller.h"
#include "autorun/devtool.h"
#include "autorun/grid_view.h"
#include "autorun/main_window.h"

namespace autorun {

void check_tools_status() {
    // Registered again first, so that a failure of one poll does not end the polling.
    if (root) {
        QTimer::singleShot(CHECK_TOOLS_STATUS_ms, root.data(), &check_tools_status);
    }
    const controller* state = launcher_if_any();
    if (state == nullptr) {
        return;
    }
    const auto records = state->tools;  // a copy: the list may be replaced, never while this runs
    for (const auto& record : records) {
        const bool running = record->is_running();
        if (LabelGrid* cell = cell_of(*record)) {
            cell->_running(running);
        }
    }
}

}  // namespace autorun
