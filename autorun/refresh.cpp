#include "autorun/refresh.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <malloc.h>
#include <sys/stat.h>

#include "modules/utils.h"

#include "autorun/branch.h"
#include "autorun/cancellation.h"
#include "autorun/catalogue.h"
#include "autorun/controller.h"
#include "autorun/devtool.h"
#include "autorun/jobs.h"
#include "autorun/quit.h"
#include "autorun/repository_client.h"
#include "autorun/request_plan.h"
#include "autorun/server_selection.h"
#include "autorun/state.h"
#include "autorun/statistics.h"
#include "autorun/update_engine.h"
#include "autorun/view_gate.h"

namespace autorun {
namespace {

namespace fs = std::filesystem;

// Thrown out of the records' loop when a trigger supersedes the refresh there.
struct superseded_refresh {};

QPointer<QTimer>& timer_slot() {
    static QPointer<QTimer> timer;
    return timer;
}

QTimer& refresh_timer() {
    QPointer<QTimer>& timer = timer_slot();
    if (timer.isNull()) {
        // Owned by the application object: one timer, so triggers that come before it fires give
        // one refresh.
        timer = new QTimer(QCoreApplication::instance());
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, timer, &main_refresh);
    }
    return *timer;
}

// Steps 2 to 6 of the trigger: cells off the grid and destroyed, the branch read (unless a login
// took the view down), both lists emptied, the waiting label shown, the refresh registered.
void take_down_view(bool read_branch) {
    controller* state = launcher_if_any();
    if (state == nullptr) {
        return;  // the launcher's state is gone: nothing to show any more
    }
    if (read_branch) {
        update_global_branch(state->branch);
    }
    state->take_down();
    schedule_refresh(REFRESH_DELAY_ms);
}

void trigger(bool read_branch) {
    gate().set_take_down(&take_down_view);
    gate().trigger(read_branch);
}

// The modification time of `file` in whole seconds (the fraction dropped).
std::optional<std::int64_t> whole_second_mtime(const std::string& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(info.st_mtim.tv_sec);
}

// Steps 9 and 10: the installed executables give version, time and status.
void scan_local_store(std::vector<std::shared_ptr<devtool>>& records) {
    const std::string base = "dist/" + BRANCH_NAME.path;
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(base)) {
        entries.push_back(entry.path().filename().string());
    }
    if (on_master() && fs::is_regular_file("autorun")) {
        entries.emplace_back("autorun");
    }
    for (const std::string& entry : entries) {
        const std::string file = entry == "autorun" && on_master() ? std::string("autorun") : base + "/" + entry;
        const std::optional<std::int64_t> seconds = whole_second_mtime(file);
        if (!seconds) {
            // A link that leads nowhere has no time; it is no installed tool.
            LOG_WARNING(log(), fmt::format("no modification time of {}", file));
            continue;
        }
        for (const auto& record : records) {
            if (record->name == entry) {
                record->local_version = modules::utils::get_tool_version(record->path());
                record->local_unix_ts = *seconds;
                record->status = installed_status(record->local_unix_ts, record->unix_ts);
            }
        }
    }
}

// The connections the refresh's requests will take, opened (TCP and TLS, no request) while the
// certificate check of the internal server runs, so that their handshakes do not come after it.
// Nothing is sent on them before a check has passed.
void open_connections_ahead() {
    const std::string& internal_host = INTERNAL_NEXUS_URL();
    if (internal_host.empty()) {
        return;
    }
    const std::string url = repository_base_url(internal_host, NEXUS_REPOSITORY_PATH);
    launcher_repository_client().preconnect(url);
    launcher_repository_client().prepare_new_connection(url);
}

// After a wait: a quit meanwhile ends the refresh as a cancellation.
void leave_when_quitting() {
    if (quitting()) {
        throw operation_cancelled("the launcher is closing");
    }
}

// The stretches of a refresh that compute rather than wait (applying a hundred records, placing the
// cells with their icons) let the window answer every few milliseconds, as the waits do. A trigger
// that comes there waits at the gate; a quit ends the refresh at once.
class answering final {
public:
    QCoro::Task<> operator()() {
        if (clock_.elapsed() < TURN_ms) {
            co_return;
        }
        co_await next_turn();
        clock_.restart();
        leave_when_quitting();
    }

private:
    static constexpr qint64 TURN_ms = 4;
    QElapsedTimer clock_ = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
};

// After a wait: the controller may have gone (the launcher's state ended under the job).
bool gone(const QPointer<controller>& state) {
    return state.isNull() || launcher_if_any() != state.data();
}

// Steps 1 to 15; returns early when a trigger superseded the refresh.
QCoro::Task<> refresh_steps(QPointer<controller> state, batch_cancel& cancel) {
    answering answer;
    const view_gate& g = gate();
    setup_folders();
    // Before anything reads the local store: what an interrupted update left is put right.
    static_cast<void>(co_await recover_before_local_scan());
    leave_when_quitting();
    open_connections_ahead();
    co_await check_nexus_connection_and_define_server();
    leave_when_quitting();
    if (g.superseded()) {
        co_return;
    }
    std::vector<std::string> names = co_await download_tools_list(nexus_server_url);
    leave_when_quitting();
    if (g.superseded()) {
        co_return;
    }
    if (gone(state)) {
        co_return;
    }
    const bool online = internal_nexus_reachable || external_nexus_reachable;
    const bool online_but_invalid_settings = online && names.empty();
    state->online_but_invalid_settings = online_but_invalid_settings;
    if (!online || online_but_invalid_settings) {
        names = generate_offline_tools_list();
        LOG_DEBUG(log(), fmt::format("{}", names));
    }
    std::vector<std::shared_ptr<devtool>> records = make_tool_records(names);
    // From here on handlers and "next ->" see this refresh's records, also when a later step fails.
    // On master only the records meant for this device are shown, and which those are is known once
    // the descriptions are applied: until then the list stays empty, so that no page is counted
    // over records that will not be shown.
    if (!on_master()) {
        state->tools = records;
    }

    request_plan plan(nexus_server_url, records, online && !online_but_invalid_settings,
                      (online && !online_but_invalid_settings) || internal_nexus_reachable);
    co_await plan.send(cancel);
    leave_when_quitting();
    if (g.superseded()) {
        co_return;
    }
    co_await plan.apply(records, [&]() -> QCoro::Task<> {
        co_await answer();
        if (g.superseded()) {
            throw superseded_refresh();
        }
    });
    scan_local_store(records);
    if (gone(state)) {
        co_return;
    }

    if (on_master()) {
        LOG_INFO(log(), device_data.is_testbox() ? "running on a TESTBOX" : "running on a MASTER");
        state->tools = _select_visible_tools(records);
    } else {
        LOG_INFO(log(), "showing all tools");
    }
    if (g.superseded()) {
        co_return;
    }

    // A refresh that came without a take-down (one that was due while an update held the gate)
    // finds the earlier cells still there: they go before this refresh's cells are placed.
    state->clear_cells();
    const std::vector<std::shared_ptr<devtool>> shown = state->tools;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (const auto place = position_on_page(i, state->current_tool_page)) {
            co_await answer();
            if (g.superseded() || gone(state)) {
                co_return;
            }
            state->add_cell(shown[i], *place);
        }
    }
    state->page_complete();
    if (online && fs::is_regular_file(USER_STATISTIC_LOG_NAME)) {
        co_await upload_csv_user_statistic_log();
    }
}

// The refresh job: holds the gate while it runs, and ends a superseded or cancelled run quietly.
QCoro::Task<> refresh_job(QPointer<controller> state) {
    const view_gate::hold running(view_gate::activity::refresh);
    gate().begin_refresh();
    batch_cancel cancel;
    gate().set_refresh_cancel(&cancel);
    struct forget_cancel {
        ~forget_cancel() { gate().set_refresh_cancel(nullptr); }
    } forget;
    try {
        co_await refresh_steps(state, cancel);
        // The replies of a hundred records are gone now: their heap goes back to the system, so
        // the launcher keeps only what the shown page needs. The trim walks every free chunk of
        // every heap (3-9 ms after a refresh), so the window's thread does not wait for it.
        co_await on_worker([] { ::malloc_trim(0); });
    } catch (const superseded_refresh&) {
        // Its results are dropped; the trigger that superseded it takes the view down.
    } catch (const operation_cancelled& cancelled) {
        // The launcher is quitting: nothing of this refresh is applied and nothing follows.
        LOG_DEBUG(log(), fmt::format("refresh cancelled: {}", cancelled.what()));
    }
}

}  // namespace

// ---- the refresh --------------------------------------------------------------------------------

void schedule_refresh(int delay_ms) {
    refresh_timer().start(delay_ms);
}

void main_refresh() {
    controller* state = launcher_if_any();
    view_gate& g = gate();
    if (state == nullptr || quitting() || g.holds(view_gate::activity::refresh)) {
        return;
    }
    if (!g.open()) {
        // An update or a login runs: the refresh comes once the gate opens.
        QObject::connect(
            &g, &view_gate::opened, state, [] { schedule_refresh(0); }, Qt::SingleShotConnection);
        return;
    }
    // The job holds the gate from its first step, before this returns.
    start_job([state = QPointer<controller>(state)] { return refresh_job(state); });
}

std::vector<std::shared_ptr<devtool>> _select_visible_tools(const std::vector<std::shared_ptr<devtool>>& tools_list) {
    std::vector<std::shared_ptr<devtool>> visible;
    for (const auto& record : tools_list) {
        if (record->device_visible) {
            visible.push_back(record);
        }
    }
    return visible;
}

// ---- triggers -----------------------------------------------------------------------------------

void change_branch_callback(const std::string& /*name*/, const std::string& /*index*/,
                            const std::string& /*operation*/) {
    launcher().current_tool_page = 0;
    trigger(true);
}

void change_branch_callback() {
    trigger(true);
}

void next_page() {
    controller& state = launcher();
    if (next_page_allowed(state.current_tool_page, state.tools.size())) {
        ++state.current_tool_page;
        change_branch_callback();
    }
}

void last_page() {
    controller& state = launcher();
    if (last_page_allowed(state.current_tool_page)) {
        --state.current_tool_page;
        change_branch_callback();
    }
}

void take_down_view_for_login() {
    trigger(false);
}

bool refresh_running() {
    return gate().holds(view_gate::activity::refresh);
}

bool refresh_idle() {
    const QPointer<QTimer>& timer = timer_slot();
    return !refresh_running() && !gate().pending() && (timer.isNull() || !timer->isActive());
}

}  // namespace autorun
