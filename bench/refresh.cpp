// bench/refresh: the launcher's refresh of 100 tools on develop from nginx over TLS and HTTP/2 on
// loopback, reached through a relay that holds every chunk 50 ms in each direction (one round trip
// costs 100 ms). Prints the refresh time, two curl references on exactly the requests the refresh
// made (one after another on one kept-alive connection; all at once on one HTTP/2 connection plus
// the two round trips of the server check, the floor for this link), their ratios, the launcher's
// resident memory with the first page shown and the longest time the event loop did not turn.
//
// The window runs as on the devices: on an X server (a private Xvfb) with Qt's xcb platform, started
// by the same timers as the launcher's (placement and show at 500-600 ms, the first refresh at 500
// ms, the title at 1500 ms). Its stalls are measured from outside as well, as the round trips of a
// window manager's _NET_WM_PING every 20 ms. With --platform=offscreen the window is drawn into
// memory only and no ping can reach it. --first-refresh-only ends after the first refresh and prints
// a summary line for scripts/bench's runs; --mappings lists the largest resident mappings after the first
// refresh.
//
// Run by hand or by scripts/bench; not a test.

#include "autorun/refresh.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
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
#include "autorun/title_label.h"
#include "autorun/wiring.h"

#include "bench/x_ping.h"
#include "fixtures/delay_proxy.h"
#include "fixtures/nginx_server.h"
#include "fixtures/process.h"
#include "fixtures/repository_tree.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tls_fixture.h"
#include "fixtures/x_server.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int TOOLS = 100;
constexpr auto ONE_WAY = 50ms;

struct distribution {
    double median = 0, longest = 0;
    std::size_t count = 0;
};

distribution distribution_of(std::vector<double> values) {
    if (values.empty()) {
        return {};
    }
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.back(), n};
}

// A field of /proc/self/status in KiB: VmRSS, or its parts RssAnon, RssFile, RssShmem.
long status_kib(const std::string& field = "VmRSS") {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
        }
    }
    return -1;
}

long resident_kib() {
    return status_kib();
}

// Where the resident memory lies: the heap and other private memory, mapped files (the libraries,
// the fonts), shared memory (the window's image shared with the X server).
std::string resident_parts() {
    return fmt::format("anonymous {:.1f}, files {:.1f}, shared {:.1f} MiB", status_kib("RssAnon") / 1024.0,
                       status_kib("RssFile") / 1024.0, status_kib("RssShmem") / 1024.0);
}

// The resident memory per mapped file (anonymous mappings by their kind: [heap], [anon], ...),
// largest first: where the memory of the first page lies, per library, font and cache.
std::string largest_mappings(std::size_t count) {
    std::ifstream smaps("/proc/self/smaps");
    std::map<std::string, long> kib_per_name;
    std::string name;
    for (std::string line; std::getline(smaps, line);) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (first.find('-') != std::string::npos && first.back() != ':') {
            std::string permissions, offset, device, inode;
            fields >> permissions >> offset >> device >> inode;
            name.clear();
            std::getline(fields >> std::ws, name);
            if (name.empty()) {
                name = "[anon]";
            }
        } else if (first == "Rss:") {
            long kib = 0;
            fields >> kib;
            kib_per_name[name] += kib;
        }
    }
    std::vector<std::pair<long, std::string>> sorted;
    for (const auto& [mapped, kib] : kib_per_name) {
        sorted.emplace_back(kib, mapped);
    }
    std::sort(sorted.rbegin(), sorted.rend());
    sorted.resize(std::min(sorted.size(), count));
    std::string text;
    for (const auto& [kib, mapped] : sorted) {
        text += fmt::format("  {:8.2f} MiB  {}\n", kib / 1024.0, mapped);
    }
    return text;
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
    bool on_x_server = true;
    bool first_refresh_only = false;
    bool show_mappings = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--platform=offscreen") {
            on_x_server = false;
        } else if (argument == "--first-refresh-only") {
            first_refresh_only = true;
        } else if (argument == "--mappings") {
            show_mappings = true;
        } else if (argument != "--platform=xcb") {
            std::cerr << "usage: bench_refresh [--platform=xcb|offscreen] [--first-refresh-only] [--mappings]\n";
            return 2;
        }
    }
    // Before the application object: Qt reads the platform and the display when it is made.
    std::optional<fixtures::x_server> display;
    if (on_x_server) {
        display.emplace();
        setenv("DISPLAY", display->display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
    } else {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    fixtures::temp_dir dir("bench-refresh");
    fixtures::delay_proxy relay("127.0.0.1", 1, ONE_WAY);
    setenv("DEVTOOLS_INTERNAL_NEXUS_HOST", relay.host().c_str(), 1);
    setenv("DEVTOOLS_PUBLIC_NEXUS_HOST", ("127.0.0.1:" + std::to_string(fixtures::closed_port())).c_str(), 1);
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
    // The window's X id exists from here on; the window answers pings once its thread turns.
    std::unique_ptr<x_ping_probe> probe;
    if (on_x_server) {
        probe = std::make_unique<x_ping_probe>(static_cast<std::uint32_t>(window.winId()));
    }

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

    double ping_longest = -1, loop_longest = -1;
    // Times from the trigger until the last cell is placed, and from the refresh's start (the
    // trigger's timer firing) to the same point.
    // `also` is what else has to be there at the end.
    auto timed_refresh = [&](
                             const char* what, const std::function<void()>& trigger,
                             const std::function<bool()>& also = [] { return true; }) {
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
        if (probe) {
            static_cast<void>(probe->take_round_trips());
        }
        trigger();
        qint64 cells_at = -1;
        for (;;) {
            const bool placed = autorun::refresh_idle() && !autorun::shown_cells().empty();
            if (placed && cells_at < 0) {
                cells_at = clock.elapsed();
            }
            if (placed && also()) {
                break;
            }
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        }
        start_watch.stop();
        const double seconds = cells_at / 1000.0;
        const double refresh_seconds = seconds - std::max<qint64>(started, 0) / 1000.0;
        ticker.stop();
        std::cout << fmt::format(
            "{:<30} trigger to last cell {:6.3f} s, refresh alone {:6.3f} s, longest "
            "event-loop stall {} ms (ended {:.3f} s after the trigger), cells {}\n",
            what, seconds, refresh_seconds, longest_gap, longest_at / 1000.0, autorun::shown_cells().size());
        if (probe) {
            const distribution pings = distribution_of(probe->take_round_trips());
            std::cout << fmt::format(
                "{:<30} X server ping round trips: {} pings, median {:.1f} ms, longest {:.1f} ms\n", "", pings.count,
                pings.median, pings.longest);
            ping_longest = pings.longest;
        }
        loop_longest = static_cast<double>(longest_gap);
        return std::make_pair(refresh_seconds, requests_in(server.access_log(), logged_before));
    };

    std::cout << fmt::format("resident memory before the first refresh: {:.1f} MiB ({})\n", resident_kib() / 1024.0,
                             resident_parts());
    // As main starts the launcher: the window placed and shown at 500 to 600 ms while the first
    // refresh, due at 500 ms, runs; the start is over once the title label is there too (1500 ms).
    const auto [cold_seconds, cold_requests] = timed_refresh(
        "first refresh (cold start)",
        [&window] {
            autorun::schedule_window_placement(window);
            autorun::register_start_timers(window);
        },
        [] { return autorun::label_text.has_value(); });
    const long rss_kib = resident_kib();
    std::cout << fmt::format("resident memory, 100 records, first page shown: {:.1f} MiB ({})\n", rss_kib / 1024.0,
                             resident_parts());
    if (show_mappings) {
        std::cout << "largest mappings (resident):\n" << largest_mappings(30);
    }
    if (first_refresh_only) {
        std::cout << fmt::format(
            "summary platform={} first_refresh_s={:.3f} loop_stall_ms={:.0f} ping_longest_ms={:.1f} rss_MiB={:.1f}\n",
            on_x_server ? "xcb" : "offscreen", cold_seconds, loop_longest, ping_longest, rss_kib / 1024.0);
        probe.reset();
        autorun::launcher().tools.clear();
        autorun::shown_cells().clear();
        delete autorun::root.data();
        return 0;
    }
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
    std::cout << fmt::format("resident memory after the capped refresh: {:.1f} MiB\n", resident_kib() / 1024.0);
    probe.reset();
    autorun::launcher().tools.clear();
    autorun::shown_cells().clear();
    delete autorun::root.data();
    return 0;
}
