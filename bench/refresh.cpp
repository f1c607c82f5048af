// bench/refresh: the launcher's refresh of 100 tools on develop from nginx over TLS and HTTP/2 on
// loopback, reached through a relay that holds every chunk 50 ms in each direction (one round trip
// costs 100 ms). Prints the refresh time, two curl references on exactly the requests the refresh
// made (one after another on one kept-alive connection; all at once on one HTTP/2 connection plus
// the two round trips of the server check, the floor for this link), their ratios, the launcher's
// resident memory with the first page shown and the longest time the event loop did not turn.
//
// Run by hand or by scripts/bench; not a test.

#include "autorun/refresh.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "modules/gui/tk_utils.h"
#include "modules/settings.h"

#include "autorun/application.h"
#include "autorun/branch.h"
#include "autorun/controller.h"
#include "autorun/devtool.h"
#include "autorun/grid_view.h"
#include "autorun/main_window.h"
#include "autorun/repository_client.h"
#include "autorun/state.h"
#include "autorun/wiring.h"

#include "fixtures/delay_proxy.h"
#include "fixtures/nginx_server.h"
#include "fixtures/process.h"
#include "fixtures/repository_tree.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tls_fixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int TOOLS = 100;
constexpr auto ONE_WAY = 50ms;

long resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

struct served_request {
    std::string method, path;
};

// The request lines nginx logged after the first `skip` lines.
std::vector<served_request> requests_in(const std::string& log, std::size_t skip) {
    std::vector<served_request> found;
    std::istringstream lines(log);
    std::size_t index = 0;
    for (std::string line; std::getline(lines, line); ++index) {
        const auto open = line.find('"');
        const auto close = line.find('"', open + 1);
        if (index < skip || open == std::string::npos || close == std::string::npos) {
            continue;
        }
        std::istringstream request(line.substr(open + 1, close - open - 1));
        served_request r;
        request >> r.method >> r.path;
        found.push_back(r);
    }
    return found;
}

std::size_t line_count(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

double run_curl(const std::vector<std::string>& arguments) {
    const auto start = std::chrono::steady_clock::now();
    const auto result = fixtures::run_command(arguments, "");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (result.exit_status != 0) {
        std::cerr << "curl failed (" << result.exit_status << "): " << result.output << result.errors << "\n";
    }
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    fixtures::temp_dir dir("bench-refresh");
    fixtures::delay_proxy relay("127.0.0.1", 1, ONE_WAY);
    setenv("DEVTOOLS_INTERNAL_NEXUS_HOST", relay.host().c_str(), 1);
    setenv("DEVTOOLS_PUBLIC_NEXUS_HOST", ("127.0.0.1:" + std::to_string(fixtures::closed_port())).c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    const auto& settings = modules::settings::current();
    const auto ca = fixtures::make_ca(dir.path(), "ca", "DigiCert Inc", "Throwaway Root CA");
    const auto cert = fixtures::make_server_cert(
        ca, dir.path(), "server",
        {settings.cert_subject_organization, settings.cert_subject_common_name, {"localhost"}, {"127.0.0.1"}});
    const std::string trust = dir / "trust.pem";
    fixtures::write_trust_bundle(trust, {ca.cert_path});
    setenv("SSL_CERT_FILE", trust.c_str(), 1);

    fixtures::repository_options plan;
    plan.master_tools.clear();
    plan.pull_requests.clear();
    plan.develop_tools.clear();
    for (int i = 0; i < TOOLS; ++i) {
        plan.develop_tools.push_back(fmt::format("tool{:03}", i));
    }
    const auto layout = fixtures::make_repository_tree(dir / "www", plan);
    fixtures::nginx_server::options how;
    how.root = dir / "www";
    how.cert = cert;
    fixtures::nginx_server server(how);
    relay.set_upstream_port(server.port());

    // The same catalogue with icons of 100 KB, for the rate-capped link.
    fs::create_directories(dir / "big-icons");
    std::uintmax_t big_icon_bytes = 0;
    for (const std::string& name : plan.develop_tools) {
        const fs::path icon = fs::path(dir.path()) / "big-icons" / (name + ".ico");
        fixtures::write_noise_icon(icon.string(), 160);
        big_icon_bytes += fs::file_size(icon);
        plan.icons[name] = icon.string();
    }
    fixtures::make_repository_tree(dir / "www-big", plan);
    how.root = dir / "www-big";
    fixtures::nginx_server big_server(how);

    autorun::launcher_application application(argc, argv);
    const fs::path work = dir / "work";
    fs::create_directories(work);
    fs::current_path(work);
    // The packaged files, with a description that names the 100 tools, meant for every device, so
    // that each gets its time and its icon.
    const fs::path resources = fs::path(dir.path()) / "resources-base" / "resources";
    fs::create_directories(resources / "desc");
    fs::copy(fs::path(DEVTOOLS_SOURCE_DIR) / "resources" / "gui_icons", resources / "gui_icons",
             fs::copy_options::recursive);
    nlohmann::json description = nlohmann::json::object();
    for (const std::string& name : plan.develop_tools) {
        description[name] = {
            {"description", "bench tool"}, {"name", name}, {"device_visible", {"all"}}, {"on_master", true}};
    }
    std::ofstream(resources / "desc" / "description.json") << description.dump();
    modules::tk_utils::set_resource_base_directory(dir / "resources-base");
    autorun::update_global_branch("develop");
    autorun::controller state;  // the launcher's state, as main makes it
    autorun::main_window& window = autorun::create_root();
    autorun::build_main_window(window, "develop");
    autorun::connect_main_window_handlers(window);
    // As start-up does before the window shows: the trusted roots are read once.
    autorun::load_repository_trust();
    window.show();

    // The event loop's turns: a 5 ms timer notes the longest gap between its ticks.
    QElapsedTimer clock;
    qint64 last_tick = 0, longest_gap = 0, longest_at = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (clock.elapsed() - last_tick > longest_gap) {
            longest_gap = clock.elapsed() - last_tick;
            longest_at = clock.elapsed();
        }
        last_tick = clock.elapsed();
    });

    // Times from the trigger until the last cell is placed, and from the refresh's start (the
    // trigger's timer firing) to the same point.
    auto timed_refresh = [&](const char* what, const std::function<void()>& trigger) {
        const std::size_t logged_before = line_count(server.access_log());
        clock.restart();
        last_tick = 0;
        longest_gap = 0;
        ticker.start(5);
        // The refresh is a job that awaits its requests while timers run: a 1 ms timer notes its start.
        qint64 started = -1;
        QTimer start_watch;
        start_watch.setTimerType(Qt::PreciseTimer);
        QObject::connect(&start_watch, &QTimer::timeout, [&] {
            if (started < 0 && autorun::refresh_running()) {
                started = clock.elapsed();
            }
        });
        start_watch.start(1);
        trigger();
        while (!(autorun::refresh_idle() && !autorun::shown_cells().empty())) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        }
        start_watch.stop();
        const double seconds = clock.elapsed() / 1000.0;
        const double refresh_seconds = seconds - std::max<qint64>(started, 0) / 1000.0;
        ticker.stop();
        std::cout << fmt::format(
            "{:<30} trigger to last cell {:6.3f} s, refresh alone {:6.3f} s, longest "
            "event-loop stall {} ms (ended {:.3f} s after the trigger), cells {}\n",
            what, seconds, refresh_seconds, longest_gap, longest_at / 1000.0, autorun::shown_cells().size());
        return std::make_pair(refresh_seconds, requests_in(server.access_log(), logged_before));
    };

    std::cout << fmt::format("resident memory before the first refresh: {:.1f} MB\n", resident_kib() / 1024.0);
    const auto [cold_seconds, cold_requests] = timed_refresh(
        "first refresh (cold start)", [&window] { QTimer::singleShot(0, &window, [] { autorun::main_refresh(); }); });
    const long rss_kib = resident_kib();
    const auto [seconds, requests] = timed_refresh("page refresh (warm)", [] { autorun::change_branch_callback(); });
    (void)cold_requests;

    // The same requests with curl.
    const std::string base = "https://" + relay.host();
    std::ofstream sequential_config(dir / "sequential.curl"), parallel_config(dir / "parallel.curl");
    int heads = 0, gets = 0;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto& r = requests[i];
        for (std::ofstream* config : {&sequential_config, &parallel_config}) {
            if (i > 0) {
                *config << "next\n";
            }
            // Options hold for one operation only: each request names them again.
            *config << "url = \"" << base << r.path << "\"\noutput = \"/dev/null\"\ncacert = \"" << trust << "\"\n"
                    << (config == &sequential_config ? "http1.1\n" : "http2\n");
            if (r.method == "HEAD") {
                *config << "head\n";
            }
        }
        (r.method == "HEAD" ? heads : gets)++;
    }
    sequential_config.close();
    parallel_config.close();
    const double one_after_another = run_curl(
        {CURL_PATH, "--silent", "--show-error", "--http1.1", "--cacert", trust, "-K", dir / "sequential.curl"});
    const int before_curl = relay.connections();
    // curl puts at most 100 streams on one connection and opens a connection of its own for every
    // transfer beyond: more at once would pass the server's connection limit and fail.
    const double all_at_once = run_curl(
        {CURL_PATH, "--silent", "--show-error", "--parallel", "--parallel-max", "100", "-K", dir / "parallel.curl"});
    const int curl_connections = relay.connections() - before_curl;
    const double floor = all_at_once + 2 * 2 * std::chrono::duration<double>(ONE_WAY).count();

    std::cout << fmt::format("requests of the refresh: {} ({} HEAD, {} GET)\n", requests.size(), heads, gets);
    std::cout << fmt::format("curl one after another, one keep-alive connection: {:7.3f} s\n", one_after_another);
    std::cout << fmt::format("curl all at once on HTTP/2 + 2 round trips (floor): {:7.3f} s ({} connection(s))\n",
                             floor, curl_connections);
    std::cout << fmt::format("refresh / floor: {:.2f}   one-after-another / refresh: {:.1f}\n", seconds / floor,
                             one_after_another / seconds);
    std::cout << fmt::format("resident memory, 100 records, first page shown: {:.1f} MB\n", rss_kib / 1024.0);
    std::cout << fmt::format("first refresh alone {:.3f} s\n", cold_seconds);

    // A rate-capped link: 4 Mbit/s, 100 KB icons. The refresh cannot beat the bytes over the rate
    // plus the floor of the uncapped link.
    constexpr long long RATE_B_PER_S = 500 * 1000;
    relay.set_upstream_port(big_server.port());
    relay.set_rate(RATE_B_PER_S);
    // The relay changes only the connections it accepts from now on, and the launcher still holds
    // its connection to the uncapped server: it has to open new ones.
    for (auto* manager : autorun::launcher_repository_client().findChildren<QNetworkAccessManager*>()) {
        manager->clearConnectionCache();
    }
    const auto [capped_seconds, capped_requests] =
        timed_refresh("page refresh, 4 Mbit/s", [] { autorun::change_branch_callback(); });
    (void)capped_requests;
    const double capped_floor = static_cast<double>(big_icon_bytes) / RATE_B_PER_S + floor;
    std::cout << fmt::format("icon bytes {:.1f} MB; bytes / rate + floor {:.3f} s; refresh / that {:.2f}\n",
                             big_icon_bytes / 1e6, capped_floor, capped_seconds / capped_floor);
    std::cout << fmt::format("resident memory after the capped refresh: {:.1f} MB\n", resident_kib() / 1024.0);
    autorun::launcher().tools.clear();
    autorun::shown_cells().clear();
    delete autorun::root.data();
    return 0;
}
