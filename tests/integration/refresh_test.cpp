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
#include "autorun/devtool.h"
#include "autorun/grid_view.h"
#include "autorun/main_window.h"
#include "autorun/repository_client.h"
#include "autorun/server_selection.h"
#include "autorun/state.h"

#include "fixtures/delay_proxy.h"
#include "fixtures/nginx_server.h"
#include "fixtures/repository_tree.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tls_fixture.h"
#include "support/log_capture.h"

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

class world_environment final : public testing::Environment {
public:
    void SetUp() override {
        world_ = std::make_unique<refresh_world>();
        world = world_.get();
    }
    void TearDown() override {
        world = nullptr;
        world_.reset();
    }

private:
    std::unique_ptr<refresh_world> world_;
};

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

// A fresh working directory below the build tree and the launcher's main window, built and wired
// as start-up does, with the packaged resources of the source tree.
class Refresh : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(world, nullptr);
        world->internal_relay.set_mode(mode::forward);
        world->public_relay.set_mode(mode::forward);
        world->internal_relay.set_delay(0ms);
        world->public_relay.set_delay(0ms);
        old_dir_ = fs::current_path();
        work_ = fs::path(DEVTOOLS_TEST_WORK_DIR) / testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(work_);
        fs::create_directories(work_);
        fs::current_path(work_);
        use_resources_describing_the_test_tools();
        saved_device_ = autorun::device_data;
        autorun::nexus_auth.auth.reset();
        autorun::current_tool_page = 0;
    }
    void TearDown() override {
        if (autorun::root) {
            EXPECT_TRUE(QTest::qWaitFor([] { return autorun::refresh_idle(); }, REFRESH_WAIT_ms));
            autorun::tools.clear();
            autorun::element_list.clear();
            delete autorun::root.data();
        }
        autorun::device_data = saved_device_;
        autorun::nexus_auth.auth.reset();
        autorun::startup_credential_reading = [] {};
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
        autorun::update_global_branch(branch);
        window_ = &autorun::create_root();
        autorun::build_main_window(*window_, branch);
        autorun::connect_main_window_handlers(*window_);
        window_->show();
        autorun::main_refresh();
        wait_for_refresh();
    }

    static void wait_for_refresh() {
        ASSERT_TRUE(QTest::qWaitFor([] { return autorun::refresh_idle(); }, REFRESH_WAIT_ms));
    }

    // Names of the records with a cell, by grid position, and every cell on the window.
    [[nodiscard]] std::map<std::pair<int, int>, std::string> shown() const {
        std::map<std::pair<int, int>, std::string> cells;
        for (autorun::LabelGrid* cell : autorun::element_list) {
            const auto placed = tk::grid_info(window_->grid(), cell);
            EXPECT_TRUE(placed);
            if (placed) {
                cells[{placed->row, placed->column}] = cell->name;
            }
        }
        EXPECT_EQ(window_->findChildren<autorun::LabelGrid*>().size(), autorun::element_list.size())
            << "no cell of an earlier refresh stays";
        return cells;
    }

    [[nodiscard]] std::shared_ptr<autorun::devtool> record(const std::string& name) const {
        for (const auto& tool : autorun::tools) {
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

    ASSERT_EQ(autorun::tools.size(), 13U);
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
    const QPointer<autorun::LabelGrid> old_cell = autorun::element_list.front();

    // "next ->" acts at the press: the view goes down at once, the next page comes 500 ms later.
    QTest::mousePress(window_->next_page_btn, Qt::LeftButton);
    EXPECT_EQ(autorun::current_tool_page, 1);
    EXPECT_TRUE(autorun::element_list.empty());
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
    EXPECT_EQ(autorun::current_tool_page, 1);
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
    EXPECT_EQ(autorun::tools.size(), 5U);
    EXPECT_FALSE(placed(window_->next_page_btn) || placed(window_->last_page_btn) || placed(window_->page_number_lab));
    EXPECT_EQ(autorun::current_tool_page, 0);
}

TEST_F(Refresh, Offline_FoundToolsAreOkNeverUpdate) {
    world->internal_relay.set_mode(mode::refuse);
    world->public_relay.set_mode(mode::refuse);
    touch("dist/develop/t00", REMOTE_MTIME - 100);
    touch("dist/develop/desktop_icons/t00.ico", REMOTE_MTIME);
    touch("dist/develop/t01", REMOTE_MTIME);  // no icon: not listed offline
    start("develop");
    ASSERT_EQ(autorun::tools.size(), 1U);
    EXPECT_EQ(autorun::tools[0]->name, "t00");
    EXPECT_EQ(autorun::tools[0]->status, "ok");
    EXPECT_EQ(autorun::tools[0]->unix_ts, 0);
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
    EXPECT_TRUE(autorun::external_nexus_reachable);
    EXPECT_TRUE(autorun::online_but_invalid_settings);
    ASSERT_EQ(autorun::tools.size(), 1U);
    EXPECT_EQ(autorun::tools[0]->unix_ts, 0);
    EXPECT_EQ(autorun::tools[0]->status, "ok");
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
    EXPECT_TRUE(autorun::internal_nexus_reachable);
    EXPECT_TRUE(autorun::online_but_invalid_settings);
    ASSERT_EQ(autorun::tools.size(), 1U);
    EXPECT_EQ(autorun::tools[0]->unix_ts, REMOTE_MTIME);
    EXPECT_EQ(autorun::tools[0]->status, "update");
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
    autorun::update_global_branch("develop");
    window_ = &autorun::create_root();
    autorun::build_main_window(*window_, "develop");
    autorun::connect_main_window_handlers(*window_);
    window_->show();
    autorun::change_branch_callback();  // the first refresh, 500 ms from now
    // While that refresh waits for the slow server, the operator picks two branches. The refresh
    // waits in nested event loops, where timers run.
    bool ran_during_refresh = false;
    QTimer::singleShot(1100, window_, [&] {
        ran_during_refresh = autorun::refresh_running();
        window_->branch->set("12/ : Fix the scanner");
    });
    QTimer::singleShot(1300, window_, [&] {
        window_->branch->set("42/ : Add the sample window");
        EXPECT_EQ(autorun::BRANCH_NAME.path, "develop") << "the running refresh keeps its branch";
    });
    QTest::qWait(1400);
    EXPECT_TRUE(ran_during_refresh);
    wait_for_refresh();
    EXPECT_EQ(autorun::BRANCH_NAME.path, "pull-requests/42");
    std::vector<std::string> names;
    for (const auto& [where, name] : shown()) {
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, tool_names(3, "p"));
    EXPECT_EQ(autorun::tools.size(), 3U);
}

TEST_F(Refresh, BothServersSilent_TheWindowKeepsAnswering) {
    world->internal_relay.set_mode(mode::silent);
    world->public_relay.set_mode(mode::silent);
    autorun::update_global_branch("develop");
    window_ = &autorun::create_root();
    autorun::build_main_window(*window_, "develop");
    autorun::connect_main_window_handlers(*window_);
    window_->show();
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
    EXPECT_FALSE(autorun::internal_nexus_reachable || autorun::external_nexus_reachable);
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
    auto* menu = window_->findChild<QComboBox*>("branch_menu");
    ASSERT_NE(menu, nullptr);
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

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    autorun::launcher_application application(argc, argv);
    testing::AddGlobalTestEnvironment(new world_environment);  // gtest owns it
    return RUN_ALL_TESTS();
}
