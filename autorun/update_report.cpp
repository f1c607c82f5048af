/*
 * Carries an update's reports to their receivers. failure and cancelled log first and then build
 * the exception the caller throws. step_done reaches the test hook only when one is set. The
 * display reports forward only while launcher_if_any finds a controller, so they do nothing once
 * the launcher's state is gone.
 */
#include "autorun/update_report.h"

#include <fmt/format.h>

#include "autorun/controller.h"
#include "autorun/state.h"

namespace autorun::update_report {

void step_done(const std::string& step) {
    if (update_step_hook) {
        update_step_hook(step);
    }
}

update_error failure(const std::string& message) {
    LOG_ERROR(log(), message);
    return update_error(message);
}

update_cancelled cancelled(const std::string& name) {
    LOG_INFO(log(), fmt::format("Installation of {} cancelled", name));
    return update_cancelled(fmt::format("Installation of {} cancelled", name));
}

void show_status(const std::string& text) {
    if (controller* state = launcher_if_any()) {
        state->set_status_text(text);
    }
}

void add_cell_progressbar(const devtool& tool) {
    if (controller* state = launcher_if_any()) {
        state->progress_starts(tool);
    }
}

void show_cell_progress(const devtool& tool, double percentage) {
    if (controller* state = launcher_if_any()) {
        state->progress(tool, percentage);
    }
}

void redraw(const devtool& tool) {
    if (controller* state = launcher_if_any()) {
        state->record_changed(tool);
    }
}

}  // namespace autorun::update_report
