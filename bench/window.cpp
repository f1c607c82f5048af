// bench/window: the built launcher program itself (the `autorun` binary, as the package installs it)
// on an X server of its own (Xvfb) with Qt's xcb platform and the system's fonts, its first refresh of
// 100 tools on develop from nginx over TLS through a relay with a 100 ms round trip. Measured from
// outside the process, as a device's window manager and its memory accounting see it:
//  - the longest round trip of a _NET_WM_PING every 20 ms, from the window's first show until the
//    refresh has placed its cells and two seconds have passed (the title label comes at 1.5 s);
//  - its resident memory (VmRSS) then, and its peak (VmHWM);
//  - the window's geometry as the X server has it;
//  - the time from the start to the log line that ends the refresh.
// With --update (and --no-key), the same for an update instead: one tool of 100 MiB on develop,
// signed by minisign and served on loopback without the relay, an older build of it installed, and
// "update all" pressed on the window with signing keys set (or none); the figures cover the update
// from the key press until the new file is in place and its journal entry gone.
// One run per start; prints a summary line for scripts/bench. Run by hand or by scripts/bench; not a
// test.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <xcb/xcb.h>

#include "bench/x_ping.h"
#include "fixtures/delay_proxy.h"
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

constexpr int TOOLS = 100;
constexpr auto ONE_WAY = std::chrono::milliseconds(50);
constexpr const char* ORGANIZATION = "Example Devices GmbH";
constexpr const char* COMMON_NAME = "nexus.bench.localhost";
constexpr const char* REFRESHED = "showing all tools";
constexpr auto SETTLE = 2s;
// A tool of the packaged description, so that the launcher asks for its time.
constexpr const char* TOOL = "log_collector";
constexpr std::int64_t TOOL_SIZE = 100 * 1048576;

// The launcher's shown window, found by its title through xdotool; none until it shows.
std::optional<std::uint32_t> launcher_window() {
    const auto result =
        fixtures::run_command({XDOTOOL_PATH, "search", "--onlyvisible", "--name", "^DevTools updater$"});
    std::istringstream ids(result.output);
    unsigned long id = 0;
    if (result.exit_status == 0 && ids >> id) {
        return static_cast<std::uint32_t>(id);
    }
    return std::nullopt;
}

struct window_geometry {
    int width = 0, height = 0;
};

// The window's size as the X server has it.
window_geometry geometry_of(std::uint32_t window) {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    window_geometry size;
    if (xcb_connection_has_error(connection) == 0) {
        if (xcb_get_geometry_reply_t* reply =
                xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr)) {
            size = {reply->width, reply->height};
            std::free(reply);
        }
    }
    xcb_disconnect(connection);
    return size;
}

// A "Vm…:" line of /proc/<pid>/status in MiB; -1 when the process is gone.
double status_MiB(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + ":", 0) == 0) {
            return std::atof(line.c_str() + key.size() + 1) / 1024.0;
        }
    }
    return -1;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_tool(const fs::path& path) {
    std::mt19937_64 random(7);
    std::string bytes;
    bytes.reserve(TOOL_SIZE);
    while (static_cast<std::int64_t>(bytes.size()) < TOOL_SIZE) {
        const auto word = random();
        bytes.append(reinterpret_cast<const char*>(&word), sizeof word);
    }
    bytes.resize(TOOL_SIZE);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The first key line of a minisign public key file.
std::string public_key_line(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // the untrusted comment
    std::getline(in, line);
    return line;
}

// The update has put the new file in place and removed its journal entry.
bool update_done(const fs::path& work) {
    std::error_code error;
    if (fs::file_size(work / "dist" / "develop" / TOOL, error) != static_cast<std::uintmax_t>(TOOL_SIZE) || error) {
        return false;
    }
    for (const auto& entry : fs::directory_iterator(work / ".update-journal", error)) {
        if (entry.path().extension() == ".json") {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool update = false;
    bool with_key = true;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--update") {
            update = true;
        } else if (argument == "--no-key") {
            with_key = false;
        } else {
            std::cerr << "usage: bench_window [--update [--no-key]]\n";
            return 2;
        }
    }
    fixtures::x_server display;
    setenv("DISPLAY", display.display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    fixtures::temp_dir dir("bench-window");

    const auto ca = fixtures::make_ca(dir.path(), "ca", "DigiCert Inc", "Throwaway Root CA");
    const auto cert =
        fixtures::make_server_cert(ca, dir.path(), "server", {ORGANIZATION, COMMON_NAME, {"localhost"}, {"127.0.0.1"}});
    fixtures::write_trust_bundle(dir / "trust.pem", {ca.cert_path});
    setenv("SSL_CERT_FILE", (dir / "trust.pem").c_str(), 1);
    setenv("DEVTOOLS_CERT_SUBJECT_ORGANIZATION", ORGANIZATION, 1);
    setenv("DEVTOOLS_CERT_SUBJECT_COMMON_NAME", COMMON_NAME, 1);

    fixtures::repository_options plan;
    plan.master_tools.clear();
    plan.pull_requests.clear();
    plan.develop_tools.clear();
    if (update) {
        write_tool(dir / TOOL);
        plan.develop_tools = {TOOL};
        plan.executables[TOOL] = dir / TOOL;
        plan.modification_time = std::time(nullptr) - 3600;
    } else {
        for (int i = 0; i < TOOLS; ++i) {
            plan.develop_tools.push_back(fmt::format("tool{:03}", i));
        }
    }
    const auto layout = fixtures::make_repository_tree(dir / "www", plan);
    if (update) {
        // Signed as the repository's CI signs it, the signature beside it.
        fs::create_directories(layout.branch_dir("develop") + "/signatures");
        const auto made =
            fixtures::run_command({"minisign", "-G", "-W", "-p", (dir / "bench.pub"), "-s", (dir / "bench.key")});
        const auto signed_it =
            fixtures::run_command({"minisign", "-S", "-s", (dir / "bench.key"), "-m", (dir / TOOL), "-x",
                                   layout.branch_dir("develop") + "/signatures/" + TOOL + ".minisig"});
        if (made.exit_status != 0 || signed_it.exit_status != 0) {
            std::cerr << "bench_window: minisign could not sign the tool: " << made.errors << signed_it.errors;
            return 1;
        }
        if (with_key) {
            setenv("DEVTOOLS_SIGNING_KEYS", public_key_line(dir / "bench.pub").c_str(), 1);
        }
    }
    fixtures::nginx_server::options how;
    how.root = dir / "www";
    how.cert = cert;
    fixtures::nginx_server server(how);
    // The internal server through the far link; the public one is a closed port.
    fixtures::delay_proxy relay("127.0.0.1", 1, ONE_WAY);
    relay.set_upstream_port(server.port());
    setenv("DEVTOOLS_INTERNAL_NEXUS_HOST", (update ? server.host() : relay.host()).c_str(), 1);
    setenv("DEVTOOLS_PUBLIC_NEXUS_HOST", ("127.0.0.1:" + std::to_string(fixtures::closed_port())).c_str(), 1);

    // Started from dist/develop: the develop branch, whose tools are all shown.
    const fs::path work = dir / "work";
    fs::create_directories(work / "dist" / "develop");
    fs::copy_file(AUTORUN_BINARY, work / "dist" / "develop" / "autorun");
    if (update) {
        // An older build: the cell says "update".
        std::ofstream(work / "dist" / "develop" / TOOL) << "an older build\n";
        fs::permissions(work / "dist" / "develop" / TOOL, fs::perms::owner_all);
        fs::last_write_time(work / "dist" / "develop" / TOOL, fs::file_time_type::clock::now() - 24h * 365 * 30);
    }
    const auto started = std::chrono::steady_clock::now();
    // Its output goes to a file: a pipe that nobody reads while the update runs (the progress bar
    // writes to the console) would hold the launcher up.
    const fs::path output = work / "launcher-output.txt";
    test_support::launcher_process launcher(work, "dist/develop/autorun", work / "boxes.jsonl",
                                            {"/bin/sh", "-c", "exec \"$2\" >\"$1\" 2>&1", "", output.string()});

    // The window shows 500 to 600 ms after the start: it is pinged from then on.
    std::optional<std::uint32_t> window;
    while (!window && std::chrono::steady_clock::now() - started < 10s) {
        window = launcher_window();
        if (!window) {
            std::this_thread::sleep_for(10ms);
        }
    }
    if (!window) {
        std::cerr << "bench_window: the launcher's window never showed (the launcher "
                  << (launcher.running() ? "runs" : "ended") << ")\n"
                  << read_file(output);
        return 1;
    }
    x_ping_probe probe(*window);
    while (read_file(output).find(REFRESHED) == std::string::npos && std::chrono::steady_clock::now() - started < 30s) {
        std::this_thread::sleep_for(5ms);
    }
    if (read_file(output).find(REFRESHED) == std::string::npos) {
        std::cerr << "bench_window: the refresh did not end\n" << read_file(output);
        return 1;
    }
    const double refresh_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::this_thread::sleep_for(SETTLE);
    std::vector<double> trips = probe.take_round_trips();
    if (update) {
        // With the window focused, "update all" has the focus; the space bar presses it.
        const std::string id = std::to_string(*window);
        fixtures::run_command({XDOTOOL_PATH, "windowfocus", "--sync", id});
        static_cast<void>(probe.take_round_trips());
        const auto pressed = std::chrono::steady_clock::now();
        fixtures::run_command({XDOTOOL_PATH, "key", "space"});
        while (!update_done(work)) {
            if (std::chrono::steady_clock::now() - pressed > 60s) {
                std::cerr << "bench_window: the update did not end\n" << read_file(output);
                return 1;
            }
            std::this_thread::sleep_for(5ms);
        }
        const double update_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count();
        // With a key, the verified signature is kept beside the tool.
        if (with_key != fs::exists(work / "dist" / "develop" / "signatures" / (std::string(TOOL) + ".minisig"))) {
            std::cerr << "bench_window: the signature was " << (with_key ? "not kept" : "kept without a key") << "\n";
            return 1;
        }
        trips = probe.take_round_trips();
        double longest = 0;
        for (const double trip : trips) {
            longest = std::max(longest, trip);
        }
        std::cout << fmt::format(
            "summary platform=xcb-launcher-update-{} update_s={:.3f} ping_longest_ms={:.1f} pings={} rss_MiB={:.1f} "
            "peak_rss_MiB={:.1f}\n",
            with_key ? "key" : "nokey", update_s, longest, trips.size(), status_MiB(launcher.pid(), "VmRSS"),
            status_MiB(launcher.pid(), "VmHWM"));
        return 0;
    }
    double ping_longest = 0;
    for (const double trip : trips) {
        ping_longest = std::max(ping_longest, trip);
    }
    const double rss = status_MiB(launcher.pid(), "VmRSS");
    const double peak = status_MiB(launcher.pid(), "VmHWM");
    const window_geometry size = geometry_of(*window);
    std::cout << fmt::format(
        "summary platform=xcb-launcher start_to_refresh_s={:.3f} ping_longest_ms={:.1f} pings={} rss_MiB={:.1f} "
        "peak_rss_MiB={:.1f} window_width={} window_height={}\n",
        refresh_s, ping_longest, trips.size(), rss, peak, size.width, size.height);
    return 0;
}
