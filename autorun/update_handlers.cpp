#include "autorun/update_handlers.h"

#include <memory>
#include <string>
#include <vector>

#include "autorun/controller.h"
#include "autorun/devtool.h"
#include "autorun/directory_lock.h"
#include "autorun/quit.h"
#include "autorun/state.h"
#include "autorun/update_engine.h"
#include "autorun/view_gate.h"

namespace autorun {

namespace {

using update_report::redraw;

// The records of the current refresh; none when the launcher's state is gone.
std::vector<std::shared_ptr<devtool>> current_records() {
    const controller* state = launcher_if_any();
    return state != nullptr ? state->tools : std::vector<std::shared_ptr<devtool>>{};
}

// Clears the download guard for its lifetime; set again on every way out.
class guard_cleared final {
public:
    guard_cleared() = default;
    guard_cleared(const guard_cleared&) = delete;
    guard_cleared& operator=(const guard_cleared&) = delete;

private:
    view_gate::hold hold_{view_gate::activity::download_guard};
};

// Marks an update and its redraw as running, so that view changes wait; nests. A branch change,
// page change or login that came meanwhile runs once the handler has returned (the gate opens from
// the event loop), not while its caller still holds the record.
class update_running final {
public:
    update_running() = default;
    update_running(const update_running&) = delete;
    update_running& operator=(const update_running&) = delete;

private:
    view_gate::hold hold_{view_gate::activity::update};
};

// download_callback, with a cancelled update passed on to the caller.
QCoro::Task<> download_records(std::string tool_name) {
    if (!callback_enabled()) {
        co_return;
    }
    // The list may be replaced meanwhile; the records stay alive through their shared pointers.
    const auto records = current_records();
    for (const auto& tool : records) {
        if (tool->fullname != tool_name) {
            continue;
        }
        if (quitting()) {
            co_return;  // a quit starts no further update
        }
        LOG_DEBUG(log(), "tool to update: " + tool->name);
        if (update_of_runs(*tool)) {
            continue;
        }
        if (tool->status != STATUS_OK) {
            LOG_DEBUG(log(), "update starts");
            const update_running running;
            const guard_cleared guard;
            co_await tool->update();
            redraw(*tool);
        } else {
            LOG_WARNING(log(), "no update available");
        }
    }
}

}  // namespace

QCoro::Task<> download_callback(std::string tool_name) {
    try {
        co_await download_records(tool_name);
    } catch (const update_cancelled&) {
        // The application quits; nothing more is done.
    }
}

QCoro::Task<> force_download_callback(std::string tool_name) {
    if (!callback_enabled()) {
        co_return;
    }
    LOG_DEBUG(log(), "force_download_callback: " + tool_name);
    const auto records = current_records();
    for (const auto& tool : records) {
        if (tool->fullname != tool_name) {
            continue;
        }
        if (quitting()) {
            co_return;
        }
        if (update_of_runs(*tool)) {
            continue;
        }
        LOG_DEBUG(log(), "Froce update: " + tool->name);
        if (tool->status != STATUS_NEW) {
            tool->status = STATUS_UPDATE;
        }
        const update_running running;
        try {
            co_await tool->update();
        } catch (const update_cancelled&) {
            co_return;
        }
        redraw(*tool);
    }
}

QCoro::Task<> run_tool_callback(std::string tool_name) {
    const auto records = current_records();
    for (const auto& tool : records) {
        if (tool->fullname != tool_name) {
            continue;
        }
        if (tool->status == STATUS_UPDATE || tool->status == STATUS_NEW) {
            try {
                co_await download_records(tool_name);
            } catch (const update_cancelled&) {
                co_return;  // nothing is started while the application quits
            }
        }
        // An update may have run to its end while the quit came (its rename had begun): the tool
        // is installed, but a quit starts nothing, and for the launcher's own record no exec
        // restarts what was asked to end.
        if (quitting()) {
            co_return;
        }
        LOG_INFO(log(), "Starting tool `" + tool->fullname + "`.");
        // The launcher replacing itself keeps the working directory's lock; a failed exec gives it
        // back its close-on-exec, so that tools started later do not inherit it.
        struct lock_across_exec {
            bool kept;
            ~lock_across_exec() {
                if (kept) {
                    close_working_directory_lock_on_exec();
                }
            }
        } lock{tool->name == "autorun"};
        if (lock.kept) {
            keep_working_directory_lock_across_exec();
        }
        const pid_t started = tool->run();
        if (started == 0) {
            LOG_ERROR(log(), "Failed to start `" + tool->fullname + "`!");
        } else {
            tool->pid = started;
        }
    }
}

QCoro::Task<> update_all() {
    // One update after the other; no view change may come between two of them.
    const update_running running;
    const auto records = current_records();
    for (const auto& tool : records) {
        if (quitting()) {
            co_return;  // the update under way completed or stopped; no next one begins
        }
        const controller* state = launcher_if_any();
        if (state != nullptr && state->shown(*tool)) {
            try {
                co_await download_records(tool->fullname);
            } catch (const update_cancelled&) {
                co_return;
            }
        }
    }
}

}  // namespace autorun
