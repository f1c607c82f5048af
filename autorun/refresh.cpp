#include "autorun/refresh.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "modules/gui/grid.h"
#include "modules/gui/tk_utils.h"
#include "modules/utils.h"

#include "autorun/catalogue.h"
#include "autorun/devtool.h"
#include "autorun/grid_view.h"
#include "autorun/main_window.h"
#include "autorun/repository_client.h"
#include "autorun/server_selection.h"
#include "autorun/state.h"
#include "autorun/statistics.h"
#include "autorun/update_engine.h"

namespace autorun {
namespace {

namespace fs = std::filesystem;
namespace tk = modules::tk_utils;

// How often a trigger deferred by an update looks whether the update is done.
constexpr int DEFERRED_POLL_ms = 100;

// The refresh cycle's own state; the GUI thread alone touches it.
struct refresh_state {
    bool running = false;
    bool superseded = false;            // a trigger came while the running refresh ran
    bool pending = false;               // a deferred trigger waits
    bool pending_reads_branch = false;  // one of the deferred triggers was a branch or page change
    QPointer<batch_cancel> cancel;      // the running refresh's requests
    QPointer<QTimer> timer;             // the one-shot timer of the next refresh
    QPointer<QTimer> deferred_poll;
};

refresh_state& state() {
    static refresh_state s;
    return s;
}

QTimer& refresh_timer() {
    refresh_state& s = state();
    if (s.timer.isNull()) {
        // Owned by the application object: one timer, so triggers that come before it fires give
        // one refresh.
        s.timer = new QTimer(QCoreApplication::instance());
        s.timer->setSingleShot(true);
        QObject::connect(s.timer, &QTimer::timeout, s.timer, &main_refresh);
    }
    return *s.timer;
}

void schedule_refresh(int delay_ms) {
    refresh_timer().start(delay_ms);
}

void ensure_deferred_poll() {
    refresh_state& s = state();
    if (s.deferred_poll.isNull()) {
        s.deferred_poll = new QTimer(QCoreApplication::instance());
        QObject::connect(s.deferred_poll, &QTimer::timeout, s.deferred_poll, &run_deferred_triggers);
    }
    if (!s.deferred_poll->isActive()) {
        s.deferred_poll->start(DEFERRED_POLL_ms);
    }
}

// Steps 2 to 6 of the trigger: cells off the grid and destroyed, the branch read (unless a login
// took the view down), both lists emptied, the waiting label shown, the refresh registered.
void take_down_view(bool read_branch) {
    main_window* window = root.data();
    for (const auto& record : tools) {
        record->LabelGrid = nullptr;  // a handler may still hold the record
    }
    for (LabelGrid* cell : element_list) {
        if (window != nullptr) {
            tk::grid_forget(window->grid(), cell);
        }
        cell->deleteLater();
    }
    if (read_branch && window != nullptr) {
        update_global_branch(window->branch->get().toStdString());
    }
    tools.clear();
    element_list.clear();
    if (window != nullptr) {
        window->wait_label->setText("grabbing info from server...");
        tk::grid(window->grid(), window->wait_label,
                 {.row = 5, .column = 0, .columnspan = 3, .pady = 15, .alignment = tk::sticky::fill_x});
    }
    schedule_refresh(REFRESH_DELAY_ms);
}

void trigger(bool read_branch) {
    refresh_state& s = state();
    if (!view_change_allowed()) {
        s.pending = true;
        s.pending_reads_branch = s.pending_reads_branch || read_branch;
        if (s.running) {
            s.superseded = true;
            if (s.cancel) {
                s.cancel->cancel();
            }
        }
        if (update_in_progress) {
            ensure_deferred_poll();
        }
        return;
    }
    take_down_view(read_branch);
}

// The modification time of `file` in whole seconds (the fraction dropped).
std::optional<std::int64_t> whole_second_mtime(const std::string& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(info.st_mtim.tv_sec);
}

std::optional<nlohmann::json> packaged_description() {
    try {
        std::ifstream in(tk::resource_path("resources/desc/description.json"), std::ios::binary);
        if (!in) {
            return std::nullopt;
        }
        return nlohmann::json::parse(in);
    } catch (const std::exception&) {
        // load_description meets the same fault for the first record and passes it on there.
        return std::nullopt;
    }
}

// Steps 7 and 8: the description copy, then per record its description, remote time and icon.
// All requests are in flight together; their outcomes are applied in record order, so records,
// files and log lines are those of one request after the other. False when superseded.
bool describe_and_fetch(std::vector<std::shared_ptr<devtool>>& records, bool online_and_valid, batch_cancel& cancel) {
    const std::string server = nexus_server_url;
    const bool fetch = online_and_valid || internal_nexus_reachable;

    std::vector<batch_request> requests;
    std::optional<std::size_t> description_request;
    std::string description_link;
    if (online_and_valid) {
        description_link = server + BRANCH_NAME.path + "/desc/description.json";
        description_request = requests.size();
        requests.push_back({.head_only = false, .url = description_link, .options = {}});
    }
    struct record_requests {
        std::optional<std::string> dates_link, icon_link;
        std::optional<std::size_t> dates, icon;
    };
    std::vector<record_requests> planned(records.size());
    if (fetch) {
        const std::optional<nlohmann::json> description = packaged_description();
        const device_family family = device_family_of(device_data);
        for (std::size_t i = 0; i < records.size(); ++i) {
            devtool probe = *records[i];
            probe.device_visible = description && visible_after_description(probe, *description, family);
            record_requests& plan = planned[i];
            plan.dates_link = probe.dates_link(server);
            plan.icon_link = probe.icon_link(server);
            if (plan.dates_link) {
                plan.dates = requests.size();
                requests.push_back({.head_only = true, .url = *plan.dates_link, .options = devtool::dates_options()});
            }
            if (plan.icon_link) {
                plan.icon = requests.size();
                requests.push_back({.head_only = false, .url = *plan.icon_link, .options = {}});
            }
        }
    }
    std::vector<batch_result> results;
    if (!requests.empty()) {
        results = launcher_repository_client().send_all(requests, nexus_auth.auth, &cancel);
    }
    if (state().superseded) {
        return false;
    }

    if (description_request) {
        LOG_DEBUG(log(), description_link);
        store_description(results[*description_request].value());
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
        devtool& record = *records[i];
        LOG_DEBUG(log(), record.name);
        record.load_description();
        if (!fetch) {
            continue;
        }
        const record_requests& plan = planned[i];
        // The plan rests on the packaged description read ahead; should the record have come out
        // otherwise, it asks on its own, as it would have without the plan.
        if (record.dates_link(server) == plan.dates_link) {
            if (plan.dates) {
                record.apply_dates(results[*plan.dates]);
            }
        } else {
            record.download_dates(server);
        }
        if (record.icon_link(server) == plan.icon_link) {
            if (plan.icon) {
                LOG_DEBUG(log(), *plan.icon_link);
                record.apply_icon(results[*plan.icon]);
            }
        } else {
            record.download_icon(server);
        }
    }
    return !state().superseded;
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

}  // namespace

// ---- the page model -----------------------------------------------------------------------------

std::optional<cell_position> position_on_page(std::size_t index, int page) {
    if (page < 0 || index / MAX_GRID_LAYOUT != static_cast<std::size_t>(page)) {
        return std::nullopt;
    }
    const int q = static_cast<int>(index % MAX_GRID_LAYOUT);
    return cell_position{.column = q % 3, .row = 6 + q / 3};
}

int page_count(std::size_t records) {
    return static_cast<int>((records + MAX_GRID_LAYOUT - 1) / MAX_GRID_LAYOUT);
}

std::string page_label_text(int page, std::size_t records) {
    return fmt::format("page: {}/{}", page + 1, page_count(records));
}

bool next_page_allowed(int page, std::size_t records) {
    return static_cast<std::size_t>(page + 1) * MAX_GRID_LAYOUT < records;
}

bool last_page_allowed(int page) {
    return page > 0;
}

bool page_controls_hidden(std::size_t records) {
    return records <= static_cast<std::size_t>(MAX_GRID_LAYOUT);
}

std::vector<std::shared_ptr<devtool>> make_tool_records(const std::vector<std::string>& names) {
    std::vector<std::shared_ptr<devtool>> records;
    for (const std::string& name : names) {
        if (!name.empty() && name.back() == '/') {
            continue;
        }
        records.push_back(std::make_shared<devtool>(name));
    }
    return records;
}

std::string installed_status(std::int64_t local_unix_ts, std::int64_t unix_ts) {
    return local_unix_ts < unix_ts ? STATUS_UPDATE : STATUS_OK;
}

// ---- the refresh --------------------------------------------------------------------------------

void main_refresh() {
    refresh_state& s = state();
    main_window* window = root.data();
    if (window == nullptr || s.running) {
        return;
    }
    if (update_in_progress) {
        // Runs once the update is done.
        s.pending = true;
        ensure_deferred_poll();
        return;
    }
    s.running = true;
    s.superseded = false;
    batch_cancel cancel;
    s.cancel = &cancel;
    struct finish {
        refresh_state& s;
        ~finish() {
            s.running = false;
            s.cancel = nullptr;
            // A trigger that came meanwhile gets its refresh once this one has returned.
            QTimer::singleShot(0, QCoreApplication::instance(), &run_deferred_triggers);
        }
    } on_return{s};

    setup_folders();
    // Before anything reads the local store: what an interrupted update left is put right.
    static_cast<void>(recover_before_local_scan());
    check_nexus_connection_and_define_server();
    if (s.superseded) {
        return;
    }
    // The records' requests go over the client's kept-alive connection; its handshake runs while
    // the tool list is fetched on a connection of its own.
    launcher_repository_client().preconnect(nexus_server_url);
    std::vector<std::string> names = download_tools_list(nexus_server_url);
    if (s.superseded) {
        return;
    }
    const bool online = internal_nexus_reachable || external_nexus_reachable;
    online_but_invalid_settings = online && names.empty();
    if (!online || online_but_invalid_settings) {
        names = generate_offline_tools_list();
        LOG_DEBUG(log(), fmt::format("{}", names));
    }
    std::vector<std::shared_ptr<devtool>> records = make_tool_records(names);
    if (!describe_and_fetch(records, online && !online_but_invalid_settings, cancel)) {
        return;
    }
    scan_local_store(records);

    if (on_master()) {
        LOG_INFO(log(), device_data.is_testbox() ? "running on a TESTBOX" : "running on a MASTER");
        records = _select_visible_tools(records);
    } else {
        LOG_INFO(log(), "showing all tools");
    }
    if (s.superseded || root.data() != window) {
        return;
    }

    // Published: from here on the view shows this refresh's records.
    tools = std::move(records);
    for (std::size_t i = 0; i < tools.size(); ++i) {
        if (const auto place = position_on_page(i, current_tool_page)) {
            tools[i]->LabelGrid = add_element(window, *tools[i], place->column, place->row);
        }
    }
    add_next_last_button(page_controls_hidden(tools.size()));
    tk::grid_forget(window->grid(), window->wait_label);
    if (online && fs::is_regular_file(USER_STATISTIC_LOG_NAME)) {
        upload_csv_user_statistic_log();
    }
}

void add_next_last_button(bool forget) {
    main_window* window = root.data();
    if (window == nullptr) {
        return;
    }
    tk::grid(window->grid(), window->last_page_btn,
             {.row = 4, .column = 0, .padx = 10, .pady = 5, .alignment = tk::sticky::fill_x});
    tk::grid(window->grid(), window->next_page_btn,
             {.row = 4, .column = 2, .padx = 10, .pady = 5, .alignment = tk::sticky::fill_x});
    window->page_number_lab->setText(QString::fromStdString(page_label_text(current_tool_page, tools.size())));
    tk::grid(window->grid(), window->page_number_lab, {.row = 4, .column = 1, .alignment = tk::sticky::fill_x});
    if (forget) {
        tk::grid_forget(window->grid(), window->last_page_btn);
        tk::grid_forget(window->grid(), window->next_page_btn);
        tk::grid_forget(window->grid(), window->page_number_lab);
        current_tool_page = 0;
    }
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
    current_tool_page = 0;
    trigger(true);
}

void change_branch_callback() {
    trigger(true);
}

void next_page() {
    if (next_page_allowed(current_tool_page, tools.size())) {
        ++current_tool_page;
        change_branch_callback();
    }
}

void last_page() {
    if (last_page_allowed(current_tool_page)) {
        --current_tool_page;
        change_branch_callback();
    }
}

void take_down_view_for_login() {
    trigger(false);
}

bool view_change_allowed() {
    return !state().running && !update_in_progress;
}

void run_deferred_triggers() {
    refresh_state& s = state();
    if (!s.pending) {
        if (s.deferred_poll) {
            s.deferred_poll->stop();
        }
        return;
    }
    if (!view_change_allowed()) {
        return;
    }
    const bool read_branch = s.pending_reads_branch;
    s.pending = false;
    s.pending_reads_branch = false;
    if (s.deferred_poll) {
        s.deferred_poll->stop();
    }
    take_down_view(read_branch);
}

bool refresh_running() {
    return state().running;
}

bool refresh_idle() {
    const refresh_state& s = state();
    return !s.running && !s.pending && (s.timer.isNull() || !s.timer->isActive());
}

// ---- start-up wiring ----------------------------------------------------------------------------

void connect_main_window_handlers(main_window& window) {
    QObject::connect(window.branch, &text_variable::written, &window,
                     [] { change_branch_callback("branch", "", "write"); });
    QObject::connect(window.branch_name_lab, &tk::press_label::left_pressed, &window,
                     [] { show_hidden_branch_option(); });
    QObject::connect(window.update_all_btn, &QPushButton::pressed, &window, [] { handlers().update_all(); });
    QObject::connect(window.next_page_btn, &QPushButton::pressed, &window, [] { next_page(); });
    QObject::connect(window.last_page_btn, &QPushButton::pressed, &window, [] { last_page(); });
}

void register_start_timers(main_window& window) {
    schedule_refresh(REFRESH_DELAY_ms);
    QTimer::singleShot(CHECK_TOOLS_STATUS_ms, &window, &check_tools_status);
    QTimer::singleShot(1500, &window, &update_label);
}

}  // namespace autorun
