// The refresh cycle against real repository servers: two nginx instances over TLS (internal; public
// with basic authentication), each behind a relay on loopback that can delay, fall silent or refuse,
// so that one set of installation settings serves every case. The launcher's main window is built
// and driven offscreen in this process.

#include "autorun/refresh.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QGridLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <nlohmann/json.hpp>

#include "modules/gui/grid.h"
#include "modules/gui/tk_utils.h"
#include "modules/settings.h"

#include "autorun/application.h"
#include "autorun/branch.h"
#include "autorun/branch_menu.h"
#include "autorun/controller.h"
#include "autorun/devtool.h"
#include "autorun/grid_view.h"
#include "autorun/icon.h"
#include "autorun/jobs.h"
#include "autorun/journal.h"
#include "autorun/login.h"
#include "autorun/main_window.h"
#include "autorun/page_model.h"
#include "autorun/repository_client.h"
#include "autorun/server_selection.h"
#include "autorun/state.h"
#include "autorun/statistics.h"
#include "autorun/update_engine.h"
#include "autorun/update_handlers.h"
#include "autorun/view_gate.h"
#include "autorun/wiring.h"

#include "fixtures/delay_proxy.h"
#include "fixtures/nginx_server.h"
#include "fixtures/repository_tree.h"
#include "fixtures/statistics_peers.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tls_fixture.h"
#include "support/launcher_process.h"
#include "support/log_capture.h"
#include "support/world_environment.h"

namespace {

namespace fs = std::filesystem;
namespace tk = modules::tk_utils;
using namespace std::chrono_literals;
using mode = fixtures::delay_proxy::mode;

const std::pair<std::string, std::string> CREDENTIALS{"operator", "s3cret"};
constexpr std::int64_t REMOTE_MTIME = 1709644029;  // Tue, 05 Mar 2024 13:07:09 GMT
constexpr int REFRESH_WAIT_ms = 30000;

// The servers, made once. The relays exist before the settings are first read, so the settings
// name them; the servers behind them come after the certificates.
struct refresh_world {
    fixtures::temp_dir dir{"refresh"};
    fixtures::delay_proxy internal_relay{"127.0.0.1", 1};
    fixtures::delay_proxy public_relay{"127.0.0.1", 1};
    std::unique_ptr<fixtures::nginx_server> internal_server, public_server;
    fixtures::repository_layout layout;
    int published = 0;

    refresh_world() {
        setenv("DEVTOOLS_INTERNAL_NEXUS_HOST", internal_relay.host().c_str(), 1);
        setenv("DEVTOOLS_PUBLIC_NEXUS_HOST", public_relay.host().c_str(), 1);
        const auto& settings = modules::settings::current();
        const auto ca = fixtures::make_ca(dir.path(), "ca", "DigiCert Inc", "Throwaway Root CA");
        const auto cert = fixtures::make_server_cert(
            ca, dir.path(), "server",
            {settings.cert_subject_organization, settings.cert_subject_common_name, {"localhost"}, {"127.0.0.1"}});
        fixtures::write_trust_bundle(dir / "trust.pem", {ca.cert_path});
        setenv("SSL_CERT_FILE", (dir / "trust.pem").c_str(), 1);
        publish({});
        fixtures::nginx_server::options how;
        how.root = dir / "www";
        how.cert = cert;
        internal_server = std::make_unique<fixtures::nginx_server>(how);
        how.basic_auth = CREDENTIALS;
        public_server = std::make_unique<fixtures::nginx_server>(how);
        internal_relay.set_upstream_port(internal_server->port());
        public_relay.set_upstream_port(public_server->port());
    }

    // Lays out a new tree and points the servers' document root at it.
    void publish(fixtures::repository_options plan) {
        const fs::path tree = dir / ("tree" + std::to_string(++published));
        layout = fixtures::make_repository_tree(tree.string(), plan);
        const fs::path link = dir / "www", staged = dir / "www.new";
        fs::remove(staged);
        fs::create_directory_symlink(tree, staged);
        fs::rename(staged, link);
    }
};

refresh_world* world = nullptr;

void touch(const fs::path& path, std::int64_t seconds, long nanoseconds = 0) {
    if (!fs::exists(path)) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "installed";
    }
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::vector<std::string> tool_names(int count, const std::string& prefix = "t") {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        names.push_back(prefix + (i < 10 ? "0" : "") + std::to_string(i));
    }
    return names;
}

// Lines of `output` that hold `needle`.
std::size_t count_of(const std::string& output, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = output.find(needle); at != std::string::npos; at = output.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

// A fresh working directory below the build tree and the launcher's main window, built and wired
// as start-up does, with the packaged resources of the source tree.
class Refresh : public testing::Test {
protected:
    // The launcher's state, made first so that it outlives the window and the jobs of each test.
    autorun::controller state_;

    void SetUp() override {
        ASSERT_NE(world, nullptr);
        world->internal_relay.set_mode(mode::forward);
        world->public_relay.set_mode(mode::forward);
        world->internal_relay.set_delay(0ms);
        world->public_relay.set_delay(0ms);
        world->internal_relay.set_rate(0);
        world->public_relay.set_rate(0);
        old_dir_ = fs::current_path();
        work_ = fs::path(DEVTOOLS_TEST_WORK_DIR) / testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(work_);
        fs::create_directories(work_);
        fs::current_path(work_);
        use_resources_describing_the_test_tools();
        saved_device_ = autorun::device_data;
        autorun::nexus_auth.auth.reset();
        autorun::launcher().current_tool_page = 0;
    }
    void TearDown() override {
        if (autorun::root) {
            EXPECT_TRUE(QTest::qWaitFor([] { return autorun::refresh_idle(); }, REFRESH_WAIT_ms));
            autorun::launcher().tools.clear();
            autorun::shown_cells().clear();
            delete autorun::root.data();
        }
        autorun::device_data = saved_device_;
        autorun::nexus_auth.auth.reset();
        autorun::startup_credential_reading = []() -> QCoro::Task<> { co_return; };
        autorun::gate().reset();
        fs::current_path(old_dir_);
    }

    // The packaged files of the source tree, with the description extended by the tools the tests
    // publish (t00..., d00..., p00..., q00...), meant for every device.
    void use_resources_describing_the_test_tools() {
        const fs::path base = work_ / "resources-base";
        const fs::path source = fs::path(DEVTOOLS_SOURCE_DIR) / "resources";
        fs::create_directories(base / "resources" / "desc");
        fs::copy(source / "gui_icons", base / "resources" / "gui_icons", fs::copy_options::recursive);
        std::ifstream in(source / "desc" / "description.json");
        nlohmann::json description = nlohmann::json::parse(in);
        for (const std::string prefix : {"t", "d", "p", "q"}) {
            for (const std::string& name : tool_names(20, prefix)) {
                description[name] = {{"description", "test tool " + name},
                                     {"name", name},
                                     {"device_visible", {"all"}},
                                     {"on_master", true}};
            }
        }
        std::ofstream(base / "resources" / "desc" / "description.json") << description.dump(2);
        tk::set_resource_base_directory(base.string());
    }

    // Start-up on `branch`, then the first refresh; returns once it is done.
    void start(const std::string& branch) {
        begin(branch);
        wait_for_refresh();
    }

    // Start-up on `branch` and the first refresh started.
    void begin(const std::string& branch) {
        show_window(branch);
        autorun::main_refresh();
    }

    // Start-up on `branch` up to the shown window: no refresh yet.
    void show_window(const std::string& branch) {
        autorun::update_global_branch(branch);
        window_ = &autorun::create_root();
        autorun::build_main_window(*window_, branch);
        autorun::connect_main_window_handlers(*window_);
        window_->show();
    }

    static void wait_for_refresh() {
        ASSERT_TRUE(QTest::qWaitFor([] { return autorun::refresh_idle(); }, REFRESH_WAIT_ms));
    }

    // Names of the records with a cell, by grid position, and every cell on the window.
    [[nodiscard]] std::map<std::pair<int, int>, std::string> shown() const {
        std::map<std::pair<int, int>, std::string> cells;
        for (autorun::LabelGrid* cell : autorun::shown_cells()) {
            const auto placed = tk::grid_info(window_->grid(), cell);
            EXPECT_TRUE(placed);
            if (placed) {
                cells[{placed->row, placed->column}] = cell->name;
            }
        }
        EXPECT_EQ(window_->findChildren<autorun::LabelGrid*>().size(), autorun::shown_cells().size())
            << "no cell of an earlier refresh stays";
        return cells;
    }

    [[nodiscard]] std::shared_ptr<autorun::devtool> record(const std::string& name) const {
        for (const auto& tool : autorun::launcher().tools) {
            if (tool->name == name) {
                return tool;
            }
        }
        return nullptr;
    }

    [[nodiscard]] bool placed(QWidget* widget) const { return tk::grid_info(window_->grid(), widget).has_value(); }

    autorun::main_window* window_ = nullptr;
    modules::defines::DeviceData saved_device_;
    fs::path old_dir_, work_;
};

TEST_F(Refresh, DevelopOnline_StatusesPagesAndPressesOnThePageButtons) {
    fixtures::repository_options plan;
    plan.develop_tools = tool_names(13);
    plan.modification_time = REMOTE_MTIME;
    world->publish(plan);
    touch("dist/develop/t00", REMOTE_MTIME - 1);         // one second older: "update"
    touch("dist/develop/t01", REMOTE_MTIME, 900000000);  // the same second: "ok"
    touch("dist/develop/t02", REMOTE_MTIME + 60);        // newer: "ok"
    touch("dist/develop/t02-backup", 0);                 // a side file: no record
    test_support::log_capture log(autorun::log());

    start("develop");

    ASSERT_EQ(autorun::launcher().tools.size(), 13U);
    const struct {
        const char* name;
        const char* status;
        std::int64_t local;
    } statuses[] = {{"t00", "update", REMOTE_MTIME - 1},
                    {"t01", "ok", REMOTE_MTIME},
                    {"t02", "ok", REMOTE_MTIME + 60},
                    {"t03", "new", 0}};
    for (const auto& s : statuses) {
        const auto tool = record(s.name);
        ASSERT_NE(tool, nullptr) << s.name;
        EXPECT_EQ(tool->status, s.status) << s.name;
        EXPECT_EQ(tool->local_unix_ts, s.local) << s.name;
        EXPECT_EQ(tool->unix_ts, REMOTE_MTIME) << s.name;
        EXPECT_TRUE(fs::exists(".tmp/desktop_icons/" + std::string(s.name) + ".ico")) << s.name;
    }
    // The page's icons are composed beside the window's thread: each is the picture the view would
    // draw itself, with its record's badge.
    ASSERT_FALSE(autorun::shown_cells().empty());
    for (autorun::LabelGrid* cell : autorun::shown_cells()) {
        const QImage drawn =
            QPixmap::fromImage(autorun::compose_icon_image(*cell->record, autorun::cell_icon_px())).toImage();
        EXPECT_EQ(cell->content.image.toImage(), drawn) << cell->name;
    }
    EXPECT_TRUE(fs::is_regular_file("dist/develop/desc/description.json"));
    EXPECT_EQ(log.messages(spdlog::level::info).back(), "showing all tools");
    // The log lines of the records come in record order, as one request after the other gives them.
    std::vector<std::string> debug_names;
    for (const auto& line : log.messages(spdlog::level::debug)) {
        if (line.size() == 3 && line[0] == 't') {
            debug_names.push_back(line);
        }
    }
    EXPECT_EQ(debug_names, tool_names(13));

    // Page 1 of 2: twelve cells in rows 6 to 9, both buttons and the label.
    auto cells = shown();
    ASSERT_EQ(cells.size(), 12U);
    EXPECT_EQ(cells[std::make_pair(6, 0)], "t00");
    EXPECT_EQ(cells[std::make_pair(9, 2)], "t11");
    EXPECT_TRUE(placed(window_->next_page_btn) && placed(window_->last_page_btn) && placed(window_->page_number_lab));
    EXPECT_EQ(window_->page_number_lab->text(), "page: 1/2");
    EXPECT_FALSE(placed(window_->wait_label));
    const QPointer<autorun::LabelGrid> old_cell = autorun::shown_cells().front();

    // "next ->" acts at the press: the view goes down at once, the next page comes 500 ms later.
    QTest::mousePress(window_->next_page_btn, Qt::LeftButton);
    EXPECT_EQ(autorun::launcher().current_tool_page, 1);
    EXPECT_TRUE(autorun::shown_cells().empty());
    EXPECT_TRUE(placed(window_->wait_label));
    EXPECT_EQ(window_->wait_label->text(), "grabbing info from server...");
    QTest::mouseRelease(window_->next_page_btn, Qt::LeftButton);
    wait_for_refresh();
    cells = shown();
    EXPECT_EQ(cells, (std::map<std::pair<int, int>, std::string>{{{6, 0}, "t12"}}));
    EXPECT_EQ(window_->page_number_lab->text(), "page: 2/2");
    EXPECT_TRUE(old_cell.isNull()) << "cells taken off are destroyed";

    // A further "next ->" does nothing; "<- last" returns to page 1.
    QTest::mouseClick(window_->next_page_btn, Qt::LeftButton);
    EXPECT_TRUE(autorun::refresh_idle());
    EXPECT_EQ(autorun::launcher().current_tool_page, 1);
    QTest::mouseClick(window_->last_page_btn, Qt::LeftButton);
    wait_for_refresh();
    EXPECT_EQ(shown().size(), 12U);
    EXPECT_EQ(window_->page_number_lab->text(), "page: 1/2");

    // On page 2 the catalogue shrinks to five: no cell on page 2, controls hidden, page 1 again.
    QTest::mouseClick(window_->next_page_btn, Qt::LeftButton);
    wait_for_refresh();
    plan.develop_tools = tool_names(5);
    world->publish(plan);
    autorun::change_branch_callback();
    wait_for_refresh();
    EXPECT_TRUE(shown().empty());
    EXPECT_EQ(autorun::launcher().tools.size(), 5U);
    EXPECT_FALSE(placed(window_->next_page_btn) || placed(window_->last_page_btn) || placed(window_->page_number_lab));
    EXPECT_EQ(autorun::launcher().current_tool_page, 0);
}

TEST_F(Refresh, Offline_FoundToolsAreOkNeverUpdate) {
    world->internal_relay.set_mode(mode::refuse);
    world->public_relay.set_mode(mode::refuse);
    touch("dist/develop/t00", REMOTE_MTIME - 100);
    touch("dist/develop/desktop_icons/t00.ico", REMOTE_MTIME);
    touch("dist/develop/t01", REMOTE_MTIME);  // no icon: not listed offline
    start("develop");
    ASSERT_EQ(autorun::launcher().tools.size(), 1U);
    EXPECT_EQ(autorun::launcher().tools[0]->name, "t00");
    EXPECT_EQ(autorun::launcher().tools[0]->status, "ok");
    EXPECT_EQ(autorun::launcher().tools[0]->unix_ts, 0);
    EXPECT_EQ(shown().size(), 1U);
    EXPECT_EQ(window_->wait_label->text(), "server is not reachable");
    EXPECT_FALSE(placed(window_->wait_label));
}

TEST_F(Refresh, MasterOnATestBoxKeepsItsTools_DevelopShowsAll) {
    autorun::device_data = modules::defines::DeviceData("TESTBOX-01");
    fixtures::repository_options plan;
    plan.master_tools = {"camera_calibration", "not_described", "sound_test", "testbox_selftest"};
    plan.develop_tools = plan.master_tools;
    world->publish(plan);
    test_support::log_capture log(autorun::log());
    start(autorun::MASTER_BRANCH);
    EXPECT_EQ(log.messages(spdlog::level::info).back(), "running on a TESTBOX");
    std::set<std::string> names;
    for (const auto& [where, name] : shown()) {
        names.insert(name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"Sound test", "Testbox self test"}));
    EXPECT_FALSE(fs::exists(".tmp/desktop_icons/camera_calibration.ico")) << "no icon for a tool not meant here";

    window_->branch->set("develop");  // as the branch menu writes it
    wait_for_refresh();
    EXPECT_EQ(autorun::BRANCH_NAME.path, "develop");
    EXPECT_EQ(log.messages(spdlog::level::info).back(), "showing all tools");
    EXPECT_EQ(shown().size(), 4U);
    const auto hidden = record("camera_calibration");
    ASSERT_NE(hidden, nullptr);
    EXPECT_FALSE(hidden->device_visible);
    EXPECT_EQ(hidden->unix_ts, 0) << "no time for a tool not meant for the device";
    EXPECT_TRUE(fs::exists(".tmp/desktop_icons/camera_calibration.ico")) << "but its icon on develop";
}

TEST_F(Refresh, EmptyListFromThePublicServer_OfflineListWithoutRequests) {
    fixtures::repository_options plan;
    plan.develop_tools = {"t00"};
    world->publish(plan);
    touch("dist/develop/t00", REMOTE_MTIME - 100);
    touch("dist/develop/desktop_icons/t00.ico", REMOTE_MTIME);
    world->internal_relay.set_mode(mode::refuse);
    test_support::log_capture log(autorun::log());
    start("develop");  // no credentials: the public server answers 401
    EXPECT_TRUE(autorun::nexus_selection.external_nexus_reachable);
    EXPECT_TRUE(autorun::launcher().online_but_invalid_settings);
    ASSERT_EQ(autorun::launcher().tools.size(), 1U);
    EXPECT_EQ(autorun::launcher().tools[0]->unix_ts, 0);
    EXPECT_EQ(autorun::launcher().tools[0]->status, "ok");
    for (const auto& line : log.messages(spdlog::level::debug)) {
        EXPECT_EQ(line.find("desktop_icons/t00.ico"), std::string::npos) << "no icon request: " << line;
    }
    EXPECT_FALSE(fs::exists("dist/develop/desc/description.json"));
}

TEST_F(Refresh, EmptyListFromTheInternalServer_OfflineListWithTimesAndIcons) {
    fixtures::repository_options plan;
    plan.develop_tools = {"t00"};
    plan.develop_has_artifacts = false;
    plan.modification_time = REMOTE_MTIME;
    world->publish(plan);
    touch("dist/develop/t00", REMOTE_MTIME - 100);
    touch("dist/develop/desktop_icons/t00.ico", REMOTE_MTIME);
    start("develop");
    EXPECT_TRUE(autorun::nexus_selection.internal_nexus_reachable);
    EXPECT_TRUE(autorun::launcher().online_but_invalid_settings);
    ASSERT_EQ(autorun::launcher().tools.size(), 1U);
    EXPECT_EQ(autorun::launcher().tools[0]->unix_ts, REMOTE_MTIME);
    EXPECT_EQ(autorun::launcher().tools[0]->status, "update");
    EXPECT_TRUE(fs::exists(".tmp/desktop_icons/t00.ico"));
    EXPECT_FALSE(fs::exists("dist/develop/desc/description.json")) << "no description copy with an empty list";
}

TEST_F(Refresh, BranchChangesDuringASlowRefresh_LeaveExactlyTheLastBranchsCells) {
    fixtures::repository_options plan;
    plan.develop_tools = tool_names(6, "d");
    plan.pull_requests = {{42, "Add the sample window", "2024-04-11T08:30:00Z", tool_names(3, "p"), true},
                          {12, "Fix the scanner", "2024-03-05T14:07:09Z", tool_names(2, "q"), true}};
    world->publish(plan);
    world->internal_relay.set_delay(150ms);
    show_window("develop");
    autorun::change_branch_callback();  // the first refresh, 500 ms from now
    // While that refresh runs, the operator picks two branches, one after the other: taken from
    // events, not from a machine's speed. Both come in one turn, since a superseded refresh ends at its
    // next step, which may come before the next turn.
    int picked = 0;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, window_, [&] {
        if (!autorun::refresh_running() || picked == 2) {
            return;
        }
        window_->branch->set("12/ : Fix the scanner");
        ++picked;
        window_->branch->set("42/ : Add the sample window");
        ++picked;
        EXPECT_EQ(autorun::BRANCH_NAME.path, "develop") << "the running refresh keeps its branch";
    });
    poll.start(5);
    ASSERT_TRUE(QTest::qWaitFor([&] { return picked == 2; }, REFRESH_WAIT_ms));
    poll.stop();
    wait_for_refresh();
    EXPECT_EQ(autorun::BRANCH_NAME.path, "pull-requests/42");
    std::vector<std::string> names;
    for (const auto& [where, name] : shown()) {
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, tool_names(3, "p"));
    EXPECT_EQ(autorun::launcher().tools.size(), 3U);
}

// On master the page count is that of the records shown on this device. Presses on "next ->" while a
// refresh waits for its requests must not count pages over records that the filter will drop.
TEST_F(Refresh, NextPageDuringAMasterRefresh_CountsOnlyTheToolsOfThisDevice) {
    fixtures::repository_options plan;
    plan.master_tools = tool_names(15, "t");  // described for every device
    for (const std::string& name : tool_names(20, "u")) {
        plan.master_tools.push_back(name);  // not described: for no device
    }
    world->publish(plan);
    world->internal_relay.set_delay(100ms);
    show_window(autorun::MASTER_BRANCH);
    // Two presses once the refresh asks for the records' times, while it waits for the replies.
    const std::size_t earlier_log = world->internal_server->access_log().size();
    const auto asked_for_times = [earlier_log] {
        return world->internal_server->access_log().find("\"HEAD ", earlier_log) != std::string::npos;
    };
    int presses = 0;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, window_, [&] {
        if (presses < 2 && autorun::refresh_running() && asked_for_times()) {
            ++presses;
            window_->next_page_btn->click();
        }
    });
    poll.start(5);
    autorun::main_refresh();
    wait_for_refresh();
    poll.stop();
    ASSERT_EQ(presses, 2) << "both presses came during the refresh";
    wait_for_refresh();
    ASSERT_EQ(autorun::launcher().tools.size(), 15U);
    const std::size_t cells = shown().size();
    const std::string label = window_->page_number_lab->text().toStdString();
    EXPECT_TRUE((label == "page: 1/2" && cells == 12) || (label == "page: 2/2" && cells == 3))
        << label << " with " << cells << " cells";
}

// The controller without a window: what a refresh reports is the whole view. Two presses on "next ->"
// while the refresh waits supersede it: one take-down, then one refresh that shows the latest page,
// and no cell of the superseded refresh is ever reported.
TEST_F(Refresh, ControllerWithoutAWindow_PageChangesDuringARefreshGiveOneTakeDownAndTheLatestPage) {
    fixtures::repository_options plan;
    plan.develop_tools = tool_names(30, "d");
    world->publish(plan);
    autorun::update_global_branch("develop");
    state_.branch = "develop";
    autorun::main_refresh();
    wait_for_refresh();
    ASSERT_EQ(state_.tools.size(), 30U);
    ASSERT_EQ(state_.element_list.size(), 12U);
    EXPECT_EQ(state_.element_list.front().record->name, "d00");
    EXPECT_EQ(state_.element_list.back().record->name, "d11");
    EXPECT_EQ(state_.element_list.back().place, (autorun::cell_position{.column = 2, .row = 9}));

    int take_downs = 0;
    std::vector<std::string> added;
    std::vector<std::string> labels;
    QObject::connect(&state_, &autorun::controller::view_taken_down, &state_, [&] { ++take_downs; });
    QObject::connect(&state_, &autorun::controller::cell_added, &state_,
                     [&](const autorun::devtool* tool, autorun::cell_position) { added.push_back(tool->name); });
    QObject::connect(&state_, &autorun::controller::page_completed, &state_, [&](bool hidden, const QString& label) {
        EXPECT_FALSE(hidden);
        labels.push_back(label.toStdString());
    });
    world->internal_relay.set_delay(100ms);
    const std::size_t earlier_log = world->internal_server->access_log().size();
    // Two quick presses once the refresh asks for the records' times, while it waits for the replies.
    int presses = 0;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &state_, [&] {
        if (presses == 0 && autorun::refresh_running() &&
            world->internal_server->access_log().find("\"HEAD ", earlier_log) != std::string::npos) {
            presses = 2;
            autorun::next_page();
            autorun::next_page();
        }
    });
    poll.start(5);
    autorun::schedule_refresh(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return presses == 2; }, REFRESH_WAIT_ms));
    poll.stop();
    wait_for_refresh();

    EXPECT_EQ(take_downs, 1);
    EXPECT_EQ(state_.current_tool_page, 2);
    EXPECT_EQ(added, (std::vector<std::string>{"d24", "d25", "d26", "d27", "d28", "d29"}));
    EXPECT_EQ(labels, (std::vector<std::string>{"page: 3/3"}));
    ASSERT_EQ(state_.element_list.size(), 6U);
    EXPECT_EQ(state_.element_list.front().place, (autorun::cell_position{.column = 0, .row = 6}));
}

// A refresh that runs without a take-down first (one due while an update held the view) replaces the
// cells; it never stacks a second set on the first.
TEST_F(Refresh, RefreshWithoutATakeDown_ReplacesTheCells) {
    fixtures::repository_options plan;
    plan.develop_tools = tool_names(3, "d");
    world->publish(plan);
    start("develop");
    ASSERT_EQ(shown().size(), 3U);
    autorun::schedule_refresh(0);
    ASSERT_TRUE(QTest::qWaitFor([] { return autorun::refresh_running(); }, REFRESH_WAIT_ms));
    wait_for_refresh();
    EXPECT_EQ(shown().size(), 3U);
    EXPECT_EQ(autorun::shown_cells().size(), 3U);
}

TEST_F(Refresh, BothServersSilent_TheWindowKeepsAnswering) {
    world->internal_relay.set_mode(mode::silent);
    world->public_relay.set_mode(mode::silent);
    show_window("develop");
    // The client loads the trusted roots once when it is made; that is not a wait for a server.
    static_cast<void>(autorun::launcher_repository_client());
    QElapsedTimer clock;
    qint64 last = 0, longest = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longest = std::max(longest, clock.elapsed() - last);
        last = clock.elapsed();
    });
    clock.start();
    ticker.start(10);
    autorun::change_branch_callback();
    wait_for_refresh();
    EXPECT_GT(clock.elapsed(), 1000) << "the servers were waited for";
    EXPECT_FALSE(autorun::nexus_selection.internal_nexus_reachable ||
                 autorun::nexus_selection.external_nexus_reachable);
    // Generous for a loaded machine with sanitizers; bench/refresh measures the release build.
    EXPECT_LE(longest, 300) << "the event loop stalled";
}

TEST_F(Refresh, BranchMenuOnline_TheThirteenLatestPullRequestsHighestFirst) {
    fixtures::repository_options plan;
    plan.pull_requests.clear();
    for (int i = 0; i < 20; ++i) {
        // Updated in the order of i; numbers out of that order.
        const int number = (i * 7) % 20 + 100;
        plan.pull_requests.push_back(
            {number,
             "title " + std::to_string(i),
             "2024-01-" + std::string(i + 1 < 10 ? "0" : "") + std::to_string(i + 1) + "T00:00:00Z",
             {"t00"},
             true});
    }
    world->publish(plan);
    start("develop");
    QTest::mousePress(window_->branch_name_lab, Qt::LeftButton);
    // The menu comes once its job has read the pull requests.
    ASSERT_TRUE(QTest::qWaitFor([this] { return window_->findChild<QComboBox*>("branch_menu") != nullptr; }, 10000));
    auto* menu = window_->findChild<QComboBox*>("branch_menu");
    QStringList entries;
    for (int i = 0; i < menu->count(); ++i) {
        entries << menu->itemText(i);
    }
    std::vector<int> latest;
    for (int i = 7; i < 20; ++i) {
        latest.push_back((i * 7) % 20 + 100);
    }
    std::sort(latest.rbegin(), latest.rend());
    QStringList expected{"master", "develop"};
    for (const int number : latest) {
        const int i = [number] {
            for (int k = 0; k < 20; ++k) {
                if ((k * 7) % 20 + 100 == number) {
                    return k;
                }
            }
            return -1;
        }();
        expected << QString("%1/ : title %2").arg(number).arg(i);
    }
    EXPECT_EQ(entries, expected);
    autorun::branch_list = {autorun::MASTER_BRANCH, "develop"};
}

// On a slow link the icons queue on the one connection; a time request merely waiting behind them
// is not waiting for a silent server, so it does not time out, and the installed older tools show
// "update".
// The branch menu pressed while a refresh's selection falls back to the public server: the menu
// waits for that selection and reads its URL and flags as one result, so the pull requests are in it.
TEST_F(Refresh, BranchMenuDuringASelectionThatFallsBack_ListsThePullRequests) {
    fixtures::repository_options plan;
    plan.develop_tools = tool_names(2);
    plan.pull_requests = {{42, "Add the sample window", "2024-04-11T08:30:00Z", tool_names(1, "p"), true}};
    world->publish(plan);
    world->internal_relay.set_mode(mode::refuse);
    world->public_relay.set_delay(300ms);
    autorun::nexus_selection = {};  // as at start: no selection yet
    autorun::nexus_auth.auth = CREDENTIALS;
    test_support::log_capture log(autorun::log());
    begin("develop");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const auto warnings = log.messages(spdlog::level::warn);
            return std::find(warnings.begin(), warnings.end(),
                             "No connection to internal Nexus. Trying external Nexus.") != warnings.end();
        },
        REFRESH_WAIT_ms));
    QTest::mousePress(window_->branch_name_lab, Qt::LeftButton);
    ASSERT_TRUE(
        QTest::qWaitFor([this] { return window_->findChild<QComboBox*>("branch_menu") != nullptr; }, REFRESH_WAIT_ms));
    auto* menu = window_->findChild<QComboBox*>("branch_menu");
    QStringList entries;
    for (int i = 0; i < menu->count(); ++i) {
        entries << menu->itemText(i);
    }
    EXPECT_EQ(entries, (QStringList{"master", "develop", "42/ : Add the sample window"}));
    wait_for_refresh();
    autorun::branch_list = {autorun::MASTER_BRANCH, "develop"};
}

// A login typed while a refresh runs writes new credentials before it checks them: the refresh goes
// on with the credentials it started with, so none of its requests is refused half-way.
TEST_F(Refresh, CredentialsChangedDuringARefresh_ItsRequestsKeepTheOnesItStartedWith) {
    fixtures::repository_options plan;
    plan.develop_tools = tool_names(3);
    plan.modification_time = REMOTE_MTIME;
    world->publish(plan);
    world->internal_relay.set_mode(mode::refuse);
    world->public_relay.set_delay(300ms);
    autorun::nexus_auth.auth = CREDENTIALS;
    const std::size_t served_before = world->public_server->access_log().size();
    begin("develop");
    // nginx logs the list once it has sent it; the relay holds the reply 300 ms more.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return world->public_server->access_log().substr(served_before).find("metadata.json") != std::string::npos;
        },
        REFRESH_WAIT_ms));
    autorun::nexus_auth.auth = std::pair<std::string, std::string>{"operator", "mistyped"};
    wait_for_refresh();
    const std::string served = world->public_server->access_log().substr(served_before);
    EXPECT_EQ(served.find(" 401 "), std::string::npos) << served;
    for (const std::string& name : tool_names(3)) {
        const auto tool = record(name);
        ASSERT_NE(tool, nullptr) << name;
        EXPECT_FALSE(tool->ts.empty()) << name << " has no remote time";
    }
}

TEST_F(Refresh, SlowLinkWithManyLargeIcons_NoTimeRequestTimesOutAndUpdatesShow) {
    fixtures::repository_options plan;
    std::vector<std::string> names = tool_names(20, "d");
    for (const std::string& name : tool_names(20, "t")) {
        names.push_back(name);
    }
    plan.develop_tools = names;
    plan.modification_time = REMOTE_MTIME;
    fs::create_directories(work_ / "icons");
    for (const std::string& name : names) {
        const fs::path icon = work_ / "icons" / (name + ".ico");
        fixtures::write_noise_icon(icon.string(), 160);  // 100 KiB
        plan.icons[name] = icon.string();
    }
    world->publish(plan);
    // The installed tools come last in the list: their time requests queue behind 32 icons.
    const std::vector<std::string> installed = {"t12", "t13", "t14", "t15", "t16", "t17", "t18", "t19"};
    for (const std::string& name : installed) {
        touch("dist/develop/" + name, REMOTE_MTIME - 100);
    }
    world->internal_relay.set_rate(500 * 1000);  // 4 Mbit/s: the icons take about 8 s
    test_support::log_capture log(autorun::log());

    start("develop");

    for (const std::string& name : installed) {
        const auto tool = record(name);
        ASSERT_NE(tool, nullptr) << name;
        EXPECT_EQ(tool->status, autorun::STATUS_UPDATE) << name;
        EXPECT_EQ(tool->unix_ts, REMOTE_MTIME) << name;
    }
    for (const std::string& line : log.messages(spdlog::level::warn)) {
        EXPECT_EQ(line.find("could not be had"), std::string::npos) << line;
    }
    EXPECT_TRUE(fs::exists(".tmp/desktop_icons/t19.ico"));
}

// EXIT and a window close in the middle of a refresh, in its time and icon requests or in its
// metadata request: the refresh ends as a cancellation. Nothing is applied after the quit, no later
// step runs, nothing is logged as a failure.
TEST_F(Refresh, QuitInTheMiddle_EndsTheRefreshAsACancellation) {
    fixtures::repository_options plan;
    plan.develop_tools = tool_names(15);
    plan.modification_time = REMOTE_MTIME;
    world->publish(plan);
    const struct {
        const char* way;
        const char* at;  // the log line after which the quit comes
    } cases[] = {{"EXIT", "fetching"},
                 {"window close", "fetching"},
                 {"EXIT", "Successfully connected to Nexus"},
                 {"window close", "Successfully connected to Nexus"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.way) + " after " + c.at);
        fs::remove_all(".tmp");
        world->internal_relay.set_delay(200ms);
        test_support::log_capture log(autorun::log());
        test_support::log_capture root_log(modules::setup_logging::CUSTOM_LOGGER());
        show_window("develop");
        bool quit = false;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (quit) {
                return;
            }
            for (const auto& record : log.records()) {
                if (record.message.find(c.at) == std::string::npos) {
                    continue;
                }
                quit = true;
                if (std::string(c.way) == "EXIT") {
                    QTest::mouseClick(autorun::root->exit_btn, Qt::LeftButton);
                } else {
                    autorun::root->close();
                }
                return;
            }
        });
        watch.start(5);
        autorun::schedule_refresh(0);
        // As in the program: the refresh runs from the main event loop, which the quit ends.
        QTimer bound;
        bound.setSingleShot(true);
        QObject::connect(&bound, &QTimer::timeout, [] { QCoreApplication::exit(1); });
        bound.start(REFRESH_WAIT_ms);
        EXPECT_EQ(static_cast<autorun::launcher_application*>(qApp)->run(), 0) << "ended by the quit";
        EXPECT_TRUE(autorun::root.isNull());
        EXPECT_FALSE(autorun::refresh_running());
        watch.stop();
        EXPECT_TRUE(quit);
        QTest::qWait(300);  // anything still due would run now
        for (const auto& record : root_log.records()) {
            EXPECT_LT(record.level, spdlog::level::err) << record.message;
        }
        for (const auto& record : log.records()) {
            EXPECT_LT(record.level, spdlog::level::err) << record.message;
            EXPECT_NE(record.message, "showing all tools") << "no step after the quit";
            EXPECT_EQ(record.message.find("Metadata json is None"), std::string::npos);
        }
        EXPECT_FALSE(fs::exists(".tmp/desktop_icons") && !fs::is_empty(".tmp/desktop_icons"))
            << "no icon staged after the quit";
        for (const auto& tool : autorun::launcher().tools) {
            EXPECT_EQ(tool->unix_ts, 0) << tool->name << ": no remote time applied after the quit";
        }
        autorun::launcher().tools.clear();
        autorun::shown_cells().clear();
        autorun::gate().reset();
    }
    window_ = nullptr;
}

// SIGTERM and SIGHUP (a logout) in the middle of a refresh of a launcher process: it leaves through
// the end of main with status 0 (a leak under the sanitizers would make it 1), logging no failure.
TEST_F(Refresh, TerminationSignalsInTheMiddle_ExitCleanlyWithoutFailures) {
    fixtures::repository_options plan;
    plan.develop_tools = tool_names(15);
    world->publish(plan);
    world->internal_relay.set_delay(300ms);
    const struct {
        int number;
        const char* name;
        const char* at;
    } cases[] = {{SIGTERM, "SIGTERM", "fetching"},
                 {SIGHUP, "SIGHUP", "fetching"},
                 {SIGTERM, "SIGTERM", "Successfully connected to Nexus"},
                 {SIGHUP, "SIGHUP", "Successfully connected to Nexus"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " after " + c.at);
        const fs::path work = work_ / c.name / (c.at[0] == 'f' ? "batch" : "metadata");
        fs::create_directories(work / "dist" / "develop");
        fs::copy_file(AUTORUN_BINARY, work / "dist" / "develop" / "autorun");
        test_support::launcher_process launcher(work, "dist/develop/autorun", work / "boxes.jsonl");
        ASSERT_TRUE(launcher.wait_for_output(c.at)) << launcher.output();
        ASSERT_EQ(::kill(launcher.pid(), c.number), 0);
        const auto status = launcher.wait_for_exit();
        ASSERT_TRUE(status.has_value()) << launcher.output();
        ASSERT_TRUE(WIFEXITED(*status)) << launcher.output();
        EXPECT_EQ(WEXITSTATUS(*status), 0) << launcher.output();
        const std::string& output = launcher.output();
        EXPECT_EQ(count_of(output, "Uncaught exception"), 0U) << output;
        EXPECT_EQ(count_of(output, "ERROR"), 0U) << output;
        EXPECT_EQ(count_of(output, "showing all tools"), 0U) << output;
        EXPECT_EQ(count_of(output, "Metadata json is None"), 0U) << output;
    }
}

// SIGTERM while the refresh's recovery hashes a large file on a worker: the worker watches the stop,
// so the launcher ends at once with every worker joined, and the journal entry stays for the next
// start. (Left to run, the hash of 16 GiB takes many seconds.)
TEST_F(Refresh, TerminationDuringTheRecoverysHash_EndsAtOnceAndKeepsTheEntry) {
    const fs::path work = work_ / "launcher";
    fs::create_directories(work / "dist" / "develop");
    fs::copy_file(AUTORUN_BINARY, work / "dist" / "develop" / "autorun");
    {
        // An installation cut off after its staged file replaced the tool: the tool is large.
        std::ofstream(work / "dist" / "develop" / "big-backup") << "old";
        std::ofstream(work / "dist" / "develop" / "big");
        fs::resize_file(work / "dist" / "develop" / "big", std::uintmax_t{16} << 30);  // sparse
        const fs::path back = fs::current_path();
        fs::current_path(work);
        autorun::write_journal_entry({"dist/develop/big",
                                      "big",
                                      autorun::update_phase::install,
                                      0,
                                      {},
                                      std::int64_t{16} << 30,
                                      std::string(40, '0'),
                                      {}});
        fs::current_path(back);
    }
    const auto journal = [&work] {
        return fs::is_directory(work / ".update-journal")
                   ? std::distance(fs::directory_iterator(work / ".update-journal"), fs::directory_iterator())
                   : 0;
    };
    ASSERT_EQ(journal(), 1);
    test_support::launcher_process launcher(work, "dist/develop/autorun", work / "boxes.jsonl");
    ASSERT_TRUE(launcher.wait_for_output("serving branch")) << launcher.output();
    // The recovery's hash is under way once the launcher holds the large file open.
    const fs::path big = fs::canonical(work / "dist" / "develop" / "big");
    const auto hashing = [&] {
        std::error_code error;
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(launcher.pid()) + "/fd", error)) {
            if (fs::read_symlink(fd.path(), error) == big) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(QTest::qWaitFor(hashing, REFRESH_WAIT_ms)) << launcher.output();
    QElapsedTimer clock;
    clock.start();
    ASSERT_EQ(::kill(launcher.pid(), SIGTERM), 0);
    const auto status = launcher.wait_for_exit();
    const qint64 ended_after = clock.elapsed();
    ASSERT_TRUE(status.has_value()) << launcher.output();
    ASSERT_TRUE(WIFEXITED(*status)) << launcher.output();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << launcher.output();
    // Well under a second on a quiet machine; the margin is for a loaded one with the sanitizers.
    // Without the stop, the hash ran on to the 5 s bound.
    EXPECT_LT(ended_after, 2500) << launcher.output();
    EXPECT_EQ(count_of(launcher.output(), "still ran when the launcher closed"), 0U) << launcher.output();
    EXPECT_EQ(count_of(launcher.output(), "ERROR"), 0U) << launcher.output();
    EXPECT_EQ(journal(), 1) << "the interrupted recovery leaves its entry for the next start";
    EXPECT_TRUE(fs::exists(work / "dist" / "develop" / "big-backup"));
}

// The title label tells what the first server selection decided, also when the certificate check
// of the internal server is still running when its 1500 ms timer fires.
TEST_F(Refresh, SlowCertificateCheck_TitleLabelWaitsForTheFirstSelection) {
    fixtures::repository_options plan;
    plan.develop_tools = tool_names(2);
    world->publish(plan);
    world->internal_relay.set_delay(400ms);                     // the check takes two round trips: over 1.6 s
    autorun::nexus_selection.internal_nexus_reachable = false;  // as at start
    show_window("develop");
    autorun::register_start_timers(*window_);
    QLabel* title = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            title = window_->findChild<QLabel*>("title_label");
            return title != nullptr;
        },
        REFRESH_WAIT_ms));
    EXPECT_TRUE(autorun::nexus_selection.internal_nexus_reachable);
    EXPECT_EQ(title->text(), "DevTools updater");
    wait_for_refresh();
    EXPECT_EQ(window_->findChildren<QLabel*>("title_label").size(), 1);
}

// A branch change, a page change or a login that comes while an update runs waits at the view
// gate: the cells stay while the update draws into its own, and once it has returned one refresh
// follows with what the trigger asked for.
TEST_F(Refresh, TriggersDuringAnUpdate_WaitForItAndThenRefreshOnce) {
    fixtures::repository_options plan;
    plan.develop_tools = tool_names(14);
    plan.pull_requests = {{42, "Add the sample window", "2024-04-11T08:30:00Z", tool_names(3, "p"), true}};
    const fs::path big = work_ / "big_tool";
    {
        std::ofstream out(big, std::ios::binary);
        out << std::string(3 * 1024 * 1024, 'x');
    }
    plan.executables["t00"] = big.string();
    world->publish(plan);
    const struct {
        const char* trigger;
        const char* expected_first;  // the first cell after the refresh that follows
        int page;
    } cases[] = {{"page", "t12", 1}, {"branch", "p00", 0}, {"login", "t00", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trigger);
        fs::remove_all("dist");
        autorun::launcher().current_tool_page = 0;
        start("develop");
        ASSERT_EQ(autorun::shown_cells().size(), 12U);
        const auto tool = record("t00");
        ASSERT_NE(tool, nullptr);
        autorun::LabelGrid* cell = autorun::cell_of(*tool);
        ASSERT_NE(cell, nullptr);
        world->internal_relay.set_rate(1000 * 1000);  // the download takes about 3 s
        bool triggered = false, cells_kept = false;
        QTimer::singleShot(500, window_, [&] {
            triggered = true;
            if (std::string(c.trigger) == "page") {
                QTest::mouseClick(window_->next_page_btn, Qt::LeftButton);
            } else if (std::string(c.trigger) == "branch") {
                window_->branch->set("42/ : Add the sample window");
            } else {
                autorun::take_down_view_for_login();
            }
            cells_kept = autorun::shown_cells().size() == 12 && autorun::cell_of(*tool) == cell;
        });
        QTest::mousePress(cell->labels[4], Qt::LeftButton);  // starts the update's job
        EXPECT_TRUE(autorun::update_runs(*tool));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !autorun::update_runs(*tool); }, REFRESH_WAIT_ms));
        world->internal_relay.set_rate(0);
        EXPECT_TRUE(triggered) << "the update ran long enough";
        EXPECT_TRUE(cells_kept) << "the view stays while the update runs";
        EXPECT_EQ(tool->status, autorun::STATUS_OK);
        EXPECT_EQ(fs::file_size("dist/develop/t00"), fs::file_size(big));
        wait_for_refresh();
        EXPECT_EQ(autorun::launcher().current_tool_page, c.page);
        const auto cells = shown();
        ASSERT_FALSE(cells.empty());
        EXPECT_EQ(cells.begin()->second, c.expected_first);
        autorun::launcher().tools.clear();
        autorun::shown_cells().clear();
        delete autorun::root.data();
        autorun::gate().reset();
    }
    window_ = nullptr;
}

// EXIT in the middle of an update, in its download or between its installation steps, destroys the
// window and its cells while the engine still works: the update is cancelled, nothing is installed,
// the record keeps its status, nothing is logged as a failure, and no freed cell is drawn into (the
// sanitizers would stop the test).
TEST_F(Refresh, ExitDuringAnUpdate_CancelsItAndInstallsNothing) {
    fixtures::repository_options plan;
    plan.develop_tools = tool_names(3);
    plan.modification_time = REMOTE_MTIME;
    const fs::path big = work_ / "big_tool";
    std::ofstream(big, std::ios::binary) << std::string(3 * 1024 * 1024, 'x');
    plan.executables["t00"] = big.string();
    world->publish(plan);
    const struct {
        const char* tool;
        const char* at;  // "download": 500 ms into it; otherwise the installation step it follows
    } cases[] = {{"t00", "download"}, {"t01", "journal install"}, {"t01", "staged"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " at " + c.at);
        fs::remove_all("dist");
        fs::remove_all(".update-journal");
        touch("dist/develop/t01", REMOTE_MTIME - 100);
        const std::string installed = test_support::read_file("dist/develop/t01");
        start("develop");
        const auto tool = record(c.tool);
        ASSERT_NE(tool, nullptr);
        const std::string status_before = tool->status;
        autorun::LabelGrid* cell = autorun::cell_of(*tool);
        ASSERT_NE(cell, nullptr);
        test_support::log_capture log(autorun::log());
        bool pressed_exit = false;
        auto press_exit = [&pressed_exit] {
            if (!pressed_exit && autorun::root) {
                pressed_exit = true;
                QTest::mouseClick(autorun::root->exit_btn, Qt::LeftButton);
            }
        };
        if (std::string(c.at) == "download") {
            world->internal_relay.set_rate(1000 * 1000);  // about 3 s
            QTimer::singleShot(500, press_exit);
        } else {
            autorun::update_step_hook = [&](const std::string& step) {
                if (step == c.at) {
                    press_exit();
                }
            };
        }
        QTimer::singleShot(0, cell, [cell] { QTest::mousePress(cell->labels[4], Qt::LeftButton); });
        QTimer bound;
        bound.setSingleShot(true);
        QObject::connect(&bound, &QTimer::timeout, [] { QCoreApplication::exit(1); });
        bound.start(REFRESH_WAIT_ms);
        EXPECT_EQ(static_cast<autorun::launcher_application*>(qApp)->run(), 0) << "ended by EXIT";
        autorun::update_step_hook = nullptr;
        world->internal_relay.set_rate(0);
        EXPECT_TRUE(pressed_exit);
        EXPECT_TRUE(autorun::root.isNull());
        EXPECT_EQ(tool->status, status_before) << "the record is unchanged";
        if (std::string(c.tool) == "t00") {
            EXPECT_FALSE(fs::exists("dist/develop/t00")) << "nothing installed";
        } else {
            EXPECT_EQ(test_support::read_file("dist/develop/t01"), installed) << "the old file stays";
        }
        for (const auto& record : log.records()) {
            EXPECT_LT(record.level, spdlog::level::err) << record.message;
        }
        autorun::launcher().tools.clear();
        autorun::shown_cells().clear();
        autorun::gate().reset();
    }
    window_ = nullptr;
}

// EXIT while an update's installation has begun its renames: the installation completes (or is left
// for recovery), but a quit starts nothing new. A tap on the icon of an "update" tool does not run
// the tool after its update, and "update all" begins no next update.
TEST_F(Refresh, ExitDuringTheInstallation_StartsNoToolAndNoNextUpdate) {
    fixtures::repository_options plan;
    plan.develop_tools = tool_names(3);
    plan.modification_time = REMOTE_MTIME;
    world->publish(plan);
    const struct {
        const char* press;  // "icon" of t01 (update, then run) or "update all"
        const char* at;     // the installation step after which EXIT comes
    } cases[] = {{"icon", "backup linked"}, {"icon", "renamed"}, {"update all", "renamed"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.press) + " at " + c.at);
        fs::remove_all("dist");
        fs::remove_all(".update-journal");
        touch("dist/develop/t01", REMOTE_MTIME - 100);
        start("develop");
        test_support::log_capture log(autorun::log());
        bool pressed_exit = false;
        autorun::update_step_hook = [&](const std::string& step) {
            if (step == c.at && !pressed_exit && autorun::root) {
                pressed_exit = true;
                QTest::mouseClick(autorun::root->exit_btn, Qt::LeftButton);
            }
        };
        const bool icon = std::string(c.press) == "icon";
        QTimer::singleShot(0, [icon] {
            if (icon) {
                autorun::handlers().run_tool("t01");
            } else {
                autorun::handlers().update_all();
            }
        });
        QTimer bound;
        bound.setSingleShot(true);
        QObject::connect(&bound, &QTimer::timeout, [] { QCoreApplication::exit(1); });
        bound.start(REFRESH_WAIT_ms);
        EXPECT_EQ(static_cast<autorun::launcher_application*>(qApp)->run(), 0) << "ended by EXIT";
        autorun::update_step_hook = nullptr;
        EXPECT_TRUE(pressed_exit);
        const auto messages = log.messages(spdlog::level::info);
        EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                                [](const std::string& m) { return m.rfind("Starting tool", 0) == 0; }),
                  0)
            << "no tool starts after EXIT";
        EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                                [](const std::string& m) { return m.rfind("Updating ", 0) == 0; }),
                  1)
            << "no update begins after EXIT";
        for (const auto& record : log.records()) {
            EXPECT_LT(record.level, spdlog::level::err) << record.message;
        }
        autorun::launcher().tools.clear();
        autorun::shown_cells().clear();
        autorun::gate().reset();
    }
    window_ = nullptr;
}

// ---- two operations at once ----------------------------------------------------------------------

// Each long operation, and an input that arrives while it waits. Whatever the pair, nothing crashes,
// no tool is updated twice at once, every installed file is one whole version, the page label
// matches the cells, and a row that quits ends the main loop with status 0.
enum class operation { refresh, tap_update, forced_update, update_all, login, branch_menu, statistics_upload };
enum class input { tap_same, tap_other, right_press_same, next_page, branch_change, login, exit, sigterm };

struct concurrent_case {
    operation op;
    input in;
};

std::string case_name(const testing::TestParamInfo<concurrent_case>& info) {
    static const char* const ops[] = {"Refresh", "TapUpdate",  "ForcedUpdate",    "UpdateAll",
                                      "Login",   "BranchMenu", "StatisticsUpload"};
    static const char* const ins[] = {"TapSame",      "TapOther", "RightPressSame", "NextPage",
                                      "BranchChange", "Login",    "Exit",           "Sigterm"};
    return std::string(ops[static_cast<int>(info.param.op)]) + "_" + ins[static_cast<int>(info.param.in)];
}

class TwoOperationsAtOnce : public Refresh, public testing::WithParamInterface<concurrent_case> {};

TEST_P(TwoOperationsAtOnce, NoCrashNoTwinUpdateWholeFilesAndAPageLabelThatMatches) {
    const auto [op, in] = GetParam();
    autorun::quit_on_termination_signals();
    fixtures::repository_options plan;
    plan.develop_tools = tool_names(14);
    plan.pull_requests = {{42, "Add the sample window", "2024-04-11T08:30:00Z", tool_names(3, "p"), true}};
    plan.modification_time = REMOTE_MTIME;
    std::map<std::string, std::string> published;
    for (const auto& [name, fill] : {std::pair<std::string, char>{"t00", 'x'}, {"t01", 'y'}}) {
        published[name] = std::string(3 * 1024 * 1024, fill);
        std::ofstream(work_ / name, std::ios::binary) << published[name];
        plan.executables[name] = (work_ / name).string();
    }
    world->publish(plan);
    touch("dist/develop/t00", REMOTE_MTIME - 100);
    touch("dist/develop/t01", REMOTE_MTIME - 100);
    const std::string old = test_support::read_file("dist/develop/t00");
    start("develop");
    ASSERT_EQ(autorun::shown_cells().size(), 12U);
    test_support::log_capture log(autorun::log());

    // The operation, slow enough that the input comes while it waits.
    world->internal_relay.set_rate(1000 * 1000);
    world->internal_relay.set_delay(100ms);
    world->public_relay.set_delay(300ms);
    bool waiting = false;  // the operation has reached a wait
    // The statistics server answers only after a second; the rows go from a file of their own, so
    // that a refresh's own upload (to the unreachable server of the settings) leaves them alone.
    const auto statistics = fixtures::statistics_peer::stub(200, "file uploaded successfully", 1.0);
    const std::string rows_file = (work_ / "rows.csv").string();
    std::ofstream(rows_file, std::ios::binary) << "time,hostname,tool,status,message\r\n"
                                               << "2024-03-05T13:07:09,BOX1,t00,running,\r\n";
    autorun::update_step_hook = [&waiting](const std::string& step) {
        if (step == "block 0") {
            waiting = true;
        }
    };
    const auto begin = [&] {
        switch (op) {
            case operation::refresh:
                autorun::change_branch_callback();
                break;
            case operation::tap_update:
                autorun::handlers().download("t00");
                break;
            case operation::forced_update:
                autorun::handlers().force_download("t00");
                break;
            case operation::update_all:
                autorun::handlers().update_all();
                break;
            case operation::login:
                // Only the public server passed: the submission sends its test request and waits.
                autorun::nexus_selection.internal_nexus_reachable = false;
                autorun::nexus_selection.external_nexus_reachable = true;
                autorun::nexus_selection.nexus_server_url = world->layout.base_url(world->public_relay.host());
                autorun::start_job([] { return autorun::submit_login(CREDENTIALS.first, CREDENTIALS.second); });
                break;
            case operation::branch_menu:
                autorun::start_job([] { return autorun::show_hidden_branch_option(); });
                break;
            case operation::statistics_upload:
                autorun::start_job([&] {
                    return [](std::string url, std::string file) -> QCoro::Task<> {
                        static_cast<void>(co_await autorun::upload_statistic_file(std::move(url), std::move(file)));
                    }(statistics->base_url(), rows_file);
                });
                waiting = true;  // its request is out
                break;
        }
    };
    const auto operation_waits = [&] {
        switch (op) {
            case operation::refresh:
                return autorun::refresh_running();
            case operation::login:
                return autorun::gate().holds(autorun::view_gate::activity::login);
            case operation::branch_menu:
                return autorun::gate().holds(autorun::view_gate::activity::branch_menu);
            default:
                return waiting;
        }
    };
    const auto arrive = [&] {
        switch (in) {
            case input::tap_same:
                autorun::handlers().download("t00");
                break;
            case input::tap_other:
                autorun::handlers().download("t01");
                break;
            case input::right_press_same:
                autorun::handlers().force_download("t00");
                break;
            case input::next_page:
                window_->next_page_btn->click();
                break;
            case input::branch_change:
                window_->branch->set("42/ : Add the sample window");
                break;
            case input::login:
                autorun::take_down_view_for_login();
                break;
            case input::exit:
                QTest::mouseClick(autorun::root->exit_btn, Qt::LeftButton);
                break;
            case input::sigterm:
                ::raise(SIGTERM);
                break;
        }
    };
    const bool quits = in == input::exit || in == input::sigterm;
    bool arrived = false;
    QElapsedTimer since_the_input;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!arrived && operation_waits()) {
            arrived = true;
            since_the_input.start();
            arrive();
        } else if (arrived && !quits && autorun::running_jobs() == 0 && autorun::refresh_idle()) {
            QCoreApplication::exit(0);
        }
    });
    poll.start(5);
    QTimer::singleShot(0, begin);
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    bound.start(2 * REFRESH_WAIT_ms);
    const int status = static_cast<autorun::launcher_application*>(qApp)->run();
    const qint64 ended_after = since_the_input.isValid() ? since_the_input.elapsed() : -1;
    poll.stop();
    autorun::update_step_hook = nullptr;
    world->internal_relay.set_rate(0);
    world->internal_relay.set_delay(0ms);
    world->public_relay.set_delay(0ms);

    EXPECT_TRUE(arrived) << "the input came while the operation waited";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(autorun::running_jobs(), 0);
    for (const std::string tool : {"t00", "t01"}) {
        const std::string installed = test_support::read_file("dist/develop/" + tool);
        EXPECT_TRUE(installed == old || installed == published[tool]) << tool << " is one whole version";
        const auto updates = log.messages(spdlog::level::info);
        EXPECT_LE(std::count(updates.begin(), updates.end(), "Updating " + tool), 1) << tool << " updated twice";
    }
    for (const auto& record : log.records()) {
        EXPECT_LT(record.level, spdlog::level::err) << record.message;
    }
    if (quits) {
        // Every job stops at once and every worker is joined: the loop ends well within a second,
        // never at the 5 s bound that is only the last safety.
        EXPECT_GE(ended_after, 0);
        EXPECT_LT(ended_after, 1000) << "the quit took " << ended_after << " ms";
        // EXIT destroys the window; after a signal the loop ends with it still there, as the
        // program's main then returns.
        EXPECT_EQ(autorun::root.isNull(), in == input::exit);
        delete autorun::root.data();
        autorun::launcher().tools.clear();
        autorun::shown_cells().clear();
        window_ = nullptr;
    } else {
        ASSERT_FALSE(autorun::root.isNull());
        const std::size_t records = autorun::launcher().tools.size();
        const int page = autorun::launcher().current_tool_page;
        const std::size_t on_page = std::min<std::size_t>(12, records - std::min<std::size_t>(records, 12 * page));
        EXPECT_EQ(shown().size(), on_page) << records << " records, page " << page;
        if (!autorun::page_controls_hidden(records)) {
            EXPECT_EQ(window_->page_number_lab->text().toStdString(), autorun::page_label_text(page, records));
        }
    }
}

std::vector<concurrent_case> every_pair() {
    std::vector<concurrent_case> pairs;
    for (int op = 0; op <= static_cast<int>(operation::statistics_upload); ++op) {
        for (int in = 0; in <= static_cast<int>(input::sigterm); ++in) {
            pairs.push_back({static_cast<operation>(op), static_cast<input>(in)});
        }
    }
    return pairs;
}

INSTANTIATE_TEST_SUITE_P(EveryPair, TwoOperationsAtOnce, testing::ValuesIn(every_pair()), case_name);

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    autorun::launcher_application application(argc, argv);
    testing::AddGlobalTestEnvironment(new test_support::world_environment<refresh_world>(world));  // gtest owns it
    return RUN_ALL_TESTS();
}
