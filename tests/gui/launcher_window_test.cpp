// The window of the real launcher process as a device shows it: `autorun_under_test` (the launcher's
// main.cpp) on an X server of its own (Xvfb) with Qt's xcb platform and the system's fonts, against
// nginx over TLS on loopback. Its geometry is read from the X server, and it keeps 700 x 980 with its
// real version line, the title with "LOGIN", a full page and the page controls, also after a page
// change.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/nginx_server.h"
#include "fixtures/process.h"
#include "fixtures/repository_tree.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tls_fixture.h"
#include "fixtures/x_server.h"
#include "support/launcher_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* ORGANIZATION = "Example Devices GmbH";
constexpr const char* COMMON_NAME = "nexus.window.localhost";
constexpr const char* REFRESHED = "showing all tools";

// How long the geometry is watched after a refresh has placed its cells, and the least time after
// the start (the title label comes 1500 ms after it, the window's placement at 500 to 600 ms).
constexpr auto SETTLE = 2s;
constexpr auto AFTER_START = 6s;

struct geometry {
    int x = 0, y = 0, width = 0, height = 0;
    auto operator<=>(const geometry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const geometry& g) {
    return out << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

std::string xdotool(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{XDOTOOL_PATH};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const auto result = fixtures::run_command(command);
    return result.exit_status == 0 ? result.output : std::string();
}

// The shown top-level window titled "DevTools updater", once the X server has one.
std::optional<std::string> launcher_window() {
    std::istringstream ids(xdotool({"search", "--onlyvisible", "--name", "^DevTools updater$"}));
    std::string id;
    if (ids >> id) {
        return id;
    }
    return std::nullopt;
}

std::optional<geometry> geometry_of(const std::string& window) {
    std::istringstream lines(xdotool({"getwindowgeometry", "--shell", window}));
    geometry g;
    int found = 0;
    for (std::string line; std::getline(lines, line);) {
        const auto equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, equals);
        const int value = std::atoi(line.c_str() + equals + 1);
        for (auto [name, field] : {std::pair{"X", &g.x}, {"Y", &g.y}, {"WIDTH", &g.width}, {"HEIGHT", &g.height}}) {
            if (key == name) {
                *field = value;
                ++found;
            }
        }
    }
    return found == 4 ? std::optional(g) : std::nullopt;
}

// Reads the window's geometry from the X server every 50 ms on a thread of its own, from the moment
// the window shows until the object ends, and keeps every geometry it saw.
class geometry_watch final {
public:
    geometry_watch()
        : thread_([this](std::stop_token stop) {
              std::optional<std::string> window;
              while (!stop.stop_requested()) {
                  if (!window) {
                      window = launcher_window();
                  }
                  if (window) {
                      if (const auto g = geometry_of(*window)) {
                          const std::lock_guard lock(mutex_);
                          seen_.insert(*g);
                      }
                  }
                  std::this_thread::sleep_for(50ms);
              }
          }) {}

    // The geometries seen so far; the set starts anew.
    std::set<geometry> take() {
        const std::lock_guard lock(mutex_);
        return std::exchange(seen_, {});
    }

private:
    std::mutex mutex_;
    std::set<geometry> seen_;
    std::jthread thread_;  // last: it stops and is joined before the members it uses end
};

std::string described(const std::set<geometry>& seen) {
    std::ostringstream out;
    for (const geometry& g : seen) {
        out << g << " ";
    }
    return out.str();
}

// nginx over TLS as the only reachable repository server: the public one, so that the title reads
// "DevTools updater" over "LOGIN". The internal server's port is closed.
struct launcher_world {
    fixtures::temp_dir dir{"launcher-window"};
    fixtures::x_server display;
    fixtures::cert_pair cert;
    fixtures::ca trusted_ca;

    launcher_world() {
        trusted_ca = fixtures::make_ca(dir.path(), "ca", "DigiCert Inc", "Throwaway Root CA");
        cert = fixtures::make_server_cert(trusted_ca, dir.path(), "server",
                                          {ORGANIZATION, COMMON_NAME, {"localhost"}, {"127.0.0.1"}});
        fixtures::write_trust_bundle(dir / "trust.pem", {trusted_ca.cert_path});
        setenv("SSL_CERT_FILE", (dir / "trust.pem").c_str(), 1);
        setenv("DEVTOOLS_CERT_SUBJECT_ORGANIZATION", ORGANIZATION, 1);
        setenv("DEVTOOLS_CERT_SUBJECT_COMMON_NAME", COMMON_NAME, 1);
        setenv("DEVTOOLS_INTERNAL_NEXUS_HOST", ("127.0.0.1:" + std::to_string(fixtures::closed_port())).c_str(), 1);
        setenv("DISPLAY", display.display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
    }
};

struct window_case {
    const char* name;
    int tools;
    bool page_change;  // "next ->" pressed after the first refresh
};

void PrintTo(const window_case& c, std::ostream* out) {
    *out << c.name;
}

class LauncherWindow : public testing::TestWithParam<window_case> {
protected:
    static void SetUpTestSuite() { world_ = new launcher_world; }
    static void TearDownTestSuite() {
        delete world_;
        world_ = nullptr;
    }

    static launcher_world* world_;
};

launcher_world* LauncherWindow::world_ = nullptr;

// Watches the geometry until the refresh numbered `refreshes` has placed its cells, SETTLE has
// passed after it and AFTER_START after `started`; the window must have kept one geometry, 700 x
// 980 at +15+15, inside the screen.
void expect_window_kept_its_size(test_support::launcher_process& launcher, geometry_watch& watch, std::size_t refreshes,
                                 std::chrono::steady_clock::time_point started) {
    ASSERT_TRUE(launcher.wait_for_output(REFRESHED, refreshes)) << launcher.output();
    const auto until = std::max(std::chrono::steady_clock::now() + SETTLE, started + AFTER_START);
    std::this_thread::sleep_until(until);
    ASSERT_TRUE(launcher.running()) << launcher.output();
    const std::set<geometry> seen = watch.take();
    ASSERT_FALSE(seen.empty()) << "the window never showed";
    const geometry expected{15, 15, 700, 980};
    EXPECT_EQ(seen, std::set<geometry>{expected}) << "geometries seen: " << described(seen);
    for (const geometry& g : seen) {
        EXPECT_LE(g.y + g.height, fixtures::x_server::SCREEN_HEIGHT_px) << g;
    }
}

TEST_P(LauncherWindow, RealVersionLineTitleWithLoginFullPageAndPageControls_KeepSevenHundredByNineHundredEighty) {
    const window_case& c = GetParam();
    const fs::path work = fs::path(DEVTOOLS_TEST_WORK_DIR) / c.name;
    fs::remove_all(work);
    fs::create_directories(work / "dist" / "develop");

    fixtures::repository_options plan;
    plan.master_tools.clear();
    plan.pull_requests.clear();
    plan.develop_tools.clear();
    for (int i = 0; i < c.tools; ++i) {
        plan.develop_tools.push_back("tool_with_a_long_name_" + std::to_string(i));
    }
    const fs::path root = work / "www";
    fixtures::make_repository_tree(root, plan);
    fixtures::nginx_server::options how;
    how.root = root;
    how.cert = world_->cert;
    fixtures::nginx_server server(how);
    setenv("DEVTOOLS_PUBLIC_NEXUS_HOST", server.host().c_str(), 1);

    // Started from dist/develop: the develop branch, whose tools are all shown.
    fs::copy_file(AUTORUN_BINARY, work / "dist" / "develop" / "autorun");
    geometry_watch watch;
    const auto started = std::chrono::steady_clock::now();
    test_support::launcher_process launcher(work, "dist/develop/autorun", work / "boxes.jsonl");
    {
        SCOPED_TRACE("first refresh");
        expect_window_kept_its_size(launcher, watch, 1, started);
    }
    if (c.page_change) {
        SCOPED_TRACE("page change");
        const auto window = launcher_window();
        ASSERT_TRUE(window.has_value());
        // With the window focused, "update all" takes the focus first; going backwards, the focus
        // passes "<- last" and comes to "next ->", whose press the space bar gives.
        xdotool({"windowfocus", "--sync", *window});
        xdotool({"key", "--delay", "100", "shift+Tab", "shift+Tab", "space"});
        expect_window_kept_its_size(launcher, watch, 2, started);
    }
}

INSTANTIATE_TEST_SUITE_P(Pages, LauncherWindow,
                         testing::Values(window_case{"one_full_page", 12, false},
                                         window_case{"two_pages_and_a_page_change", 15, true}),
                         [](const testing::TestParamInfo<window_case>& info) { return std::string(info.param.name); });

}  // namespace
