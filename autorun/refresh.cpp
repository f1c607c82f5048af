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
#include "autorun/icon.h"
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

// Ends a refresh that a trigger superseded, or whose launcher state went: quietly, applying nothing more.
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

// Where a refresh may end: after each wait, and every few milliseconds of a stretch that computes
// rather than waits (applying a hundred records, placing the cells with their icons), where it also
// lets the window answer. A quit ends the refresh as a cancellation; a trigger that superseded it,
// or the end of the launcher's state, ends it quietly.
class checkpoint final {
public:
    explicit checkpoint(QPointer<controller> state) : state_(std::move(state)) { clock_.start(); }

    // After a wait: ends the refresh when it was stopped or superseded meanwhile.
    QCoro::Task<> operator()() {
        if (quitting()) {
            throw operation_cancelled("the launcher is closing");
        }
        if (gate().superseded() || state_.isNull() || launcher_if_any() != state_.data()) {
            throw superseded_refresh();
        }
        co_return;
    }

    // Within a stretch of work: one turn of the event loop every TURN_ms, then as after a wait.
    QCoro::Task<> turn() {
        if (clock_.elapsed() >= TURN_ms) {
            co_await next_turn();
            clock_.restart();
        }
        co_await (*this)();
    }

private:
    static constexpr qint64 TURN_ms = 4;
    QPointer<controller> state_;
    QElapsedTimer clock_;
};

// The icons of a page's cells, composed on a worker: reading and resizing one takes 2 ms of a quiet
// machine and up to 20 ms of a busy one, which the window's thread no longer waits for. From the
// first icon that cannot be composed on, none is given: the view composes those itself and reports
// the failure as it always has.
QCoro::Task<std::vector<QImage>> compose_page_icons(std::vector<icon_sources> sources) {
    std::vector<QImage> icons;
    const int side = cell_icon_px();
    co_await on_worker([&sources, &icons, side] {
        try {
            for (const icon_sources& source : sources) {
                icons.push_back(compose_icon_image(source, side));
            }
        } catch (const std::exception&) {
        }
    });
    icons.resize(sources.size());
    co_return icons;
}

// Steps 1 to 15, in their order; each wait is followed by the checkpoint.
QCoro::Task<> refresh_steps(QPointer<controller> state, batch_cancel& cancel) {
    checkpoint still_wanted(state);
    setup_folders();
    // Before anything reads the local store: what an interrupted update left is put right.
    static_cast<void>(co_await recover_before_local_scan());
    co_await still_wanted();
    open_connections_ahead();
    const server_selection selection = co_await check_nexus_connection_and_define_server();
    co_await still_wanted();
    // The credentials of this refresh, once the selection has read the credential file: every
    // request below carries these, also when a login writes others meanwhile.
    const std::optional<credential_pair> auth = nexus_auth.auth;
    std::vector<std::string> names = co_await download_tools_list(selection.nexus_server_url, auth);
    co_await still_wanted();

    const bool online = selection.online();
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

    request_plan plan(selection.nexus_server_url, auth, records, online && !online_but_invalid_settings,
                      (online && !online_but_invalid_settings) || selection.internal_nexus_reachable);
    co_await plan.send(cancel);
    co_await still_wanted();
    co_await plan.apply(records, [&still_wanted]() -> QCoro::Task<> { co_await still_wanted.turn(); });
    scan_local_store(records);
    co_await still_wanted();

    if (on_master()) {
        LOG_INFO(log(), device_data.is_testbox() ? "running on a TESTBOX" : "running on a MASTER");
        state->tools = _select_visible_tools(records);
    } else {
        LOG_INFO(log(), "showing all tools");
    }

    // A refresh that came without a take-down (one that was due while an update held the gate)
    // finds the earlier cells still there: they go before this refresh's cells are placed.
    state->clear_cells();
    const std::vector<std::shared_ptr<devtool>> shown = state->tools;
    std::vector<std::pair<std::shared_ptr<devtool>, cell_position>> page;
    std::vector<icon_sources> sources;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (const auto place = position_on_page(i, state->current_tool_page)) {
            page.emplace_back(shown[i], *place);
            sources.push_back(icon_sources_of(*shown[i]));
        }
    }
    std::vector<QImage> icons = co_await compose_page_icons(sources);
    co_await still_wanted();
    for (std::size_t k = 0; k < page.size(); ++k) {
        co_await still_wanted.turn();
        // A record whose status changed meanwhile (an update ended) gets its icon from the view.
        if (icon_sources_of(*page[k].first) != sources[k]) {
            icons[k] = QImage();
        }
        state->add_cell(page[k].first, page[k].second, std::move(icons[k]));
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
