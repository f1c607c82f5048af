// Benchmark: a 100 MiB tool updated from a loopback repository server, from the tap on its version
// line until its cell shows "ok", against curl downloading the same file plus one dd with direct,
// synchronous 1 MiB writes on the same disk. Prints both times, their ratio and the longest time
// the event loop did not turn while the launcher worked.
//
//   bench_install [runs] [size MiB] [kept MiB] [--loopback-only | --far-only]
//       runs: default 2, the best run of each side counts; size: the tool's size, default 100;
//       kept: that much of an earlier download is on the disk with its journal entry, so the
//       update first checks it and then asks for the rest (default 0: a whole download).
//
// Each run updates the tool twice, without signing keys and with one (the tool signed by minisign,
// its signature served beside it), and prints the medians of both beside curl + dd.
//
// Then the same runs over a far link: a relay that holds every chunk 50 ms in each direction (one
// round trip costs 100 ms), for the launcher and for curl alike. Each launcher run opens its
// connections anew, as curl does, so both pay the same handshakes. Prints each run's launcher time
// over the curl + dd time of the same run, with and without a key, and their spread.

#include <QApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>
#include <utime.h>

#include "autorun/branch.h"
#include "autorun/controller.h"
#include "autorun/devtool.h"
#include "autorun/download.h"
#include "autorun/grid_view.h"
#include "autorun/jobs.h"
#include "autorun/journal.h"
#include "autorun/main_window.h"
#include "autorun/repository_client.h"
#include "autorun/server_selection.h"
#include "autorun/signature.h"
#include "autorun/state.h"
#include "autorun/update_engine.h"
#include "autorun/view_gate.h"

#include "fixtures/delay_proxy.h"
#include "fixtures/nginx_server.h"
#include "fixtures/process.h"
#include "fixtures/repository_tree.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tls_fixture.h"
#include "support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using seconds = std::chrono::duration<double>;

constexpr std::int64_t MIB = 1048576;
std::int64_t TOOL_SIZE = 100 * MIB;
std::int64_t KEPT = 0;
std::string SERVED_ETAG;  // the server's ETag of the tool, from the first request
constexpr std::int64_t TOOL_MTIME = 1709644029;
constexpr std::chrono::milliseconds ONE_WAY{50};
const char* const TOOL = "bench_tool";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_tool(const fs::path& path) {
    std::string bytes = read_file(SAMPLE_QUICK_PATH);
    std::mt19937_64 random(7);
    bytes.reserve(TOOL_SIZE);
    while (static_cast<std::int64_t>(bytes.size()) < TOOL_SIZE) {
        const auto word = random();
        bytes.append(reinterpret_cast<const char*>(&word), sizeof word);
    }
    bytes.resize(TOOL_SIZE);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

double baseline(const fs::path& work, const std::string& url, const std::string& ca) {
    const fs::path downloaded = work / "curl-download";
    const fs::path copied = work / "dd-copy";
    fs::remove(downloaded);
    fs::remove(copied);
    const auto start = std::chrono::steady_clock::now();
    const auto curl =
        fixtures::run_command({CURL_PATH, "-sS", "--fail", "--cacert", ca, "-o", downloaded.string(), url});
    const auto dd = fixtures::run_command(
        {"dd", "if=" + downloaded.string(), "of=" + copied.string(), "bs=1M", "oflag=direct,sync"});
    const double took = seconds(std::chrono::steady_clock::now() - start).count();
    if (curl.exit_status != 0 || dd.exit_status != 0 ||
        fs::file_size(copied) != static_cast<std::uintmax_t>(TOOL_SIZE)) {
        throw std::runtime_error("baseline failed: " + curl.errors + " " + dd.errors);
    }
    return took;
}

struct launcher_run {
    double seconds = 0;
    double longest_stall_ms = 0;
    double cpu_seconds = 0;  // of every thread of the process: what the machine's load cannot blur
};

double process_cpu_seconds() {
    rusage used{};
    ::getrusage(RUSAGE_SELF, &used);
    return static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
           static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
}

long resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

// What an interrupted download leaves: the first KEPT bytes of the served file and the journal entry
// that names them with the server's ETag.
void keep_part_of_an_earlier_download(const std::string& installed, const fs::path& served) {
    std::string bytes = read_file(served);
    bytes.resize(static_cast<std::size_t>(KEPT));
    std::ofstream(installed + autorun::UPDATE_SUFFIX, std::ios::binary | std::ios::trunc) << bytes;
    autorun::journal_entry entry;
    entry.path = installed;
    entry.tool = TOOL;
    entry.phase = autorun::update_phase::download;
    entry.held = KEPT;
    entry.validator = SERVED_ETAG;
    entry.held_sha1 =
        QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha1).toHex().toStdString();
    autorun::write_journal_entry(entry);
}

launcher_run launcher(const fs::path& work, const std::vector<autorun::signing_key>& keys) {
    autorun::use_signing_keys(keys);
    fs::current_path(work);
    fs::remove_all("dist");
    fs::remove_all(autorun::JOURNAL_DIR);
    autorun::setup_folders();
    const std::string installed = "dist/develop/" + std::string(TOOL);
    if (KEPT > 0) {
        keep_part_of_an_earlier_download(installed, work.parent_path() / "bench_tool");
    }
    std::ofstream(installed, std::ios::binary) << "an older build";
    fs::permissions(installed, fs::perms::owner_all);
    const utimbuf old_times{TOOL_MTIME - 3600, TOOL_MTIME - 3600};
    ::utime(installed.c_str(), &old_times);

    autorun::launcher().tools.clear();
    auto tool = std::make_shared<autorun::devtool>(TOOL);
    tool->status = autorun::STATUS_UPDATE;
    tool->unix_ts = TOOL_MTIME;
    tool->device_visible = true;
    autorun::launcher().tools.push_back(tool);
    autorun::LabelGrid* cell = autorun::add_element(autorun::root, *tool, 0, 1);
    autorun::root->show();
    QApplication::processEvents();

    // A timer that should fire every 5 ms: the longest gap between two ticks is the longest time
    // the window could not answer.
    QElapsedTimer since_tick;
    double longest = 0;
    double longest_at = 0;
    const auto start = std::chrono::steady_clock::now();
    const double cpu_at_start = process_cpu_seconds();
    auto now = [&] { return seconds(std::chrono::steady_clock::now() - start).count(); };
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const double gap = static_cast<double>(since_tick.nsecsElapsed()) / 1e6;
        if (gap > longest) {
            longest = gap;
            longest_at = now();
        }
        since_tick.restart();
    });
    double downloaded_at = 0;
    double renamed_at = 0;
    // Every step but the blocks, with its time: where an update with a key spends what it adds.
    std::string steps;
    autorun::update_step_hook = [&](const std::string& step) {
        if (step == "downloaded") {
            downloaded_at = now();
        } else if (step == "renamed") {
            renamed_at = now();
        }
        if (step.rfind("block ", 0) != 0) {
            steps += fmt::format(" {} {:.3f},", step, now());
        }
    };
    ticker.start(5);
    since_tick.start();

    QTest::mouseClick(cell->labels[4], Qt::LeftButton);
    // The tap starts the update as a job; the window's event loop runs until it has ended. A plain
    // event loop, as the launcher's: QTest::qWaitFor sleeps 10 ms between its turns, which would
    // slow the download and show up as stalls.
    QEventLoop loop;
    QTimer job_watch;
    QObject::connect(&job_watch, &QTimer::timeout, &loop, [&loop] {
        if (autorun::running_jobs() == 0) {
            loop.quit();
        }
    });
    job_watch.start(2);
    QTimer::singleShot(std::chrono::minutes(10), &loop, [&loop] { loop.exit(1); });
    if (loop.exec() != 0) {
        throw std::runtime_error("the launcher's update did not end within 10 minutes");
    }
    const double took = now();
    const double cpu = process_cpu_seconds() - cpu_at_start;
    autorun::update_step_hook = nullptr;
    std::printf("\n  download done at %.2f s, new file in place at %.2f s; longest stall ended at %.2f s\n",
                downloaded_at, renamed_at, longest_at);
    std::printf("  steps:%s end %.3f; cpu %.3f s\n", steps.c_str(), took, cpu);
    ticker.stop();
    longest = std::max(longest, static_cast<double>(since_tick.nsecsElapsed()) / 1e6);

    if (tool->status != autorun::STATUS_OK || fs::file_size(installed) != static_cast<std::uintmax_t>(TOOL_SIZE)) {
        throw std::runtime_error("the launcher's update did not complete");
    }
    autorun::shown_cells().clear();
    delete cell;
    autorun::launcher().tools.clear();
    return {took, longest, cpu};
}

}  // namespace

namespace {

// The application object, timing each event it delivers: the ticker's gaps say how long the loop did
// not come back to its timers, this says how long one piece of work held it.
class timing_application final : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override {
        QElapsedTimer took;
        took.start();
        const bool result = QApplication::notify(receiver, event);
        longest_event_ms = std::max(longest_event_ms, static_cast<double>(took.nsecsElapsed()) / 1e6);
        return result;
    }

    double longest_event_ms = 0;
};

int run(int argc, char** argv) {
    bool loopback_only = false;
    bool far_only = false;
    std::vector<std::string> numbers;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--loopback-only") {
            loopback_only = true;
        } else if (argument == "--far-only") {
            far_only = true;
        } else {
            numbers.push_back(argument);
        }
    }
    const auto number = [&numbers](std::size_t i, int otherwise) {
        return i < numbers.size() ? std::atoi(numbers[i].c_str()) : otherwise;
    };
    const int runs = std::max(1, number(0, 2));
    TOOL_SIZE = std::max(1, number(1, 100)) * MIB;
    KEPT = std::min(TOOL_SIZE - 1, std::max(0, number(2, 0)) * MIB);
    // Direct I/O needs a real disk: the work folder is in the build tree, not on tmpfs.
    fixtures::temp_dir dir("bench install", DEVTOOLS_BENCH_WORK_DIR);
    const fixtures::ca ca = fixtures::make_ca(dir.path(), "ca", "DigiCert Inc", "Throwaway Root CA");
    const fixtures::cert_pair cert =
        fixtures::make_server_cert(ca, dir.path(), "server", {"Org", "Name", {"localhost"}, {"127.0.0.1"}});
    fixtures::write_trust_bundle(dir / "trust.pem", {ca.cert_path});
    ::setenv("SSL_CERT_FILE", (dir / "trust.pem").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);

    write_tool(dir / "bench_tool");
    fixtures::repository_options plan;
    plan.master_tools.clear();
    plan.develop_tools = {TOOL};
    plan.pull_requests.clear();
    plan.executables[TOOL] = dir / "bench_tool";
    plan.modification_time = TOOL_MTIME;
    const fixtures::repository_layout layout = fixtures::make_repository_tree(dir / "www", plan);
    fixtures::nginx_server::options how;
    how.root = dir / "www";
    how.cert = cert;
    const fixtures::nginx_server server(how);
    const std::string base = layout.base_url(server.host());
    // curl wants the blanks of the path encoded; the launcher's client encodes them itself.
    std::string url = base + "develop/" + TOOL;
    for (std::size_t at = 0; (at = url.find(' ', at)) != std::string::npos;) {
        url.replace(at, 1, "%20");
    }

    timing_application application(argc, argv);
    autorun::load();
    fs::create_directories(dir / "work");
    fs::current_path(dir / "work");
    autorun::controller state;  // the launcher's state, as main makes it
    autorun::main_window& window = autorun::create_root();
    autorun::build_main_window(window, "develop");
    autorun::attach_view(state, window);
    autorun::update_global_branch("develop");
    autorun::nexus_selection.nexus_server_url = base;

    // As after the launcher's first refresh: the client exists and has talked to the server.
    const autorun::repository_reply head =
        test_support::wait_for(autorun::launcher_repository_client().head(url, std::nullopt));
    SERVED_ETAG = head.header("etag").value_or(QByteArray()).toStdString();

    {
        // The repository client alone, its body dropped: what the network side costs.
        autorun::request_options options;
        std::int64_t received = 0;
        options.on_data = [&](const QByteArray& chunk) { received += chunk.size(); };
        QElapsedTimer since_tick;
        double longest = 0;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            longest = std::max(longest, static_cast<double>(since_tick.nsecsElapsed()) / 1e6);
            since_tick.restart();
        });
        ticker.start(5);
        since_tick.start();
        const auto start = std::chrono::steady_clock::now();
        static_cast<void>(
            test_support::wait_for(autorun::launcher_repository_client().get(url, std::nullopt, options)));
        std::printf("repository client alone: %.2f s for %lld bytes, longest stall %.1f ms\n",
                    seconds(std::chrono::steady_clock::now() - start).count(), static_cast<long long>(received),
                    longest);
    }

    // The tool signed by minisign, as the repository's CI signs it, and the signature beside it.
    fs::create_directories(layout.branch_dir("develop") + "/signatures");
    const auto made =
        fixtures::run_command({"minisign", "-G", "-W", "-p", (dir / "bench.pub"), "-s", (dir / "bench.key")});
    const auto signed_it =
        fixtures::run_command({"minisign", "-S", "-s", (dir / "bench.key"), "-m", (dir / "bench_tool"), "-x",
                               layout.branch_dir("develop") + "/signatures/bench_tool.minisig"});
    std::string public_line;
    {
        std::istringstream lines(read_file(dir / "bench.pub"));
        std::getline(lines, public_line);
        std::getline(lines, public_line);
    }
    const auto key = autorun::parse_signing_key(public_line);
    if (made.exit_status != 0 || signed_it.exit_status != 0 || !key) {
        throw std::runtime_error("minisign could not sign the tool: " + made.errors + signed_it.errors);
    }

    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        const std::size_t n = values.size();
        return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    };
    // min / median / max: one figure hides how much a shared machine moves the runs.
    const auto spread = [&median](const std::vector<double>& values) {
        return fmt::format("{:.3f} / {:.3f} / {:.3f}", *std::min_element(values.begin(), values.end()), median(values),
                           *std::max_element(values.begin(), values.end()));
    };

    if (!far_only) {
        double best_baseline = 1e9;
        launcher_run best_launcher{1e9, 0};
        double longest_stall = 0;
        std::vector<double> baselines, unsigned_runs, signed_runs, unsigned_stalls, signed_stalls, unsigned_cpu,
            signed_cpu;
        for (int i = 0; i < runs; ++i) {
            const double b = baseline(dir.path(), url, ca.cert_path);
            const launcher_run l = launcher(dir / "work", {});
            const launcher_run k = launcher(dir / "work", {*key});
            std::printf(
                "run %d: curl + dd %.2f s, launcher %.2f s (stall %.1f ms), with a signing key %.2f s (stall %.1f "
                "ms)\n",
                i + 1, b, l.seconds, l.longest_stall_ms, k.seconds, k.longest_stall_ms);
            best_baseline = std::min(best_baseline, b);
            best_launcher.seconds = std::min(best_launcher.seconds, l.seconds);
            longest_stall = std::max(longest_stall, l.longest_stall_ms);
            baselines.push_back(b);
            unsigned_runs.push_back(l.seconds);
            signed_runs.push_back(k.seconds);
            unsigned_stalls.push_back(l.longest_stall_ms);
            signed_stalls.push_back(k.longest_stall_ms);
            unsigned_cpu.push_back(l.cpu_seconds);
            signed_cpu.push_back(k.cpu_seconds);
        }
        std::printf("\nloopback, %d runs, min / median / max:\n", runs);
        std::printf("  curl + dd                 %s s\n", spread(baselines).c_str());
        std::printf("  launcher                  %s s\n", spread(unsigned_runs).c_str());
        std::printf("  launcher with a key       %s s\n", spread(signed_runs).c_str());
        std::printf("  longest stall             %s ms\n", spread(unsigned_stalls).c_str());
        std::printf("  longest stall with a key  %s ms\n", spread(signed_stalls).c_str());
        std::printf("  cpu time                  %s s\n", spread(unsigned_cpu).c_str());
        std::printf("  cpu time with a key       %s s\n", spread(signed_cpu).c_str());
        std::printf(
            "with a signing key / without (medians): %.3f (target at most 1.02); with a key / curl + dd: %.2f\n",
            median(signed_runs) / median(unsigned_runs), median(signed_runs) / median(baselines));
        std::printf("longest event-loop stall with a signing key: %.1f ms (target at most 16 ms)\n",
                    *std::max_element(signed_stalls.begin(), signed_stalls.end()));
        std::printf("\ntool %lld MiB, %lld MiB of it kept from an earlier download\n",
                    static_cast<long long>(TOOL_SIZE / MIB), static_cast<long long>(KEPT / MIB));
        std::printf("baseline (curl + dd bs=1M oflag=direct,sync): %.2f s\n", best_baseline);
        std::printf("launcher (tap until the cell shows \"ok\"):     %.2f s\n", best_launcher.seconds);
        std::printf("ratio: %.2f (target at most 1.2)\n", best_launcher.seconds / best_baseline);
        std::printf("longest event-loop stall: %.1f ms (target at most 16 ms)\n", longest_stall);
    }

    if (!loopback_only) {
        // The far link: the launcher and curl both reach nginx through the relay.
        fixtures::delay_proxy relay("127.0.0.1", 1, ONE_WAY);
        relay.set_upstream_port(server.port());
        const std::string far_base = layout.base_url(relay.host());
        std::string far_url = far_base + "develop/" + TOOL;
        for (std::size_t at = 0; (at = far_url.find(' ', at)) != std::string::npos;) {
            far_url.replace(at, 1, "%20");
        }
        autorun::nexus_selection.nexus_server_url = far_base;
        // A connection kept from the run before would spare the launcher the handshakes curl pays.
        const auto fresh_connections = [] {
            for (auto* manager : autorun::launcher_repository_client().findChildren<QNetworkAccessManager*>()) {
                manager->clearConnectionCache();
            }
        };
        // Where the far link's time goes: curl's download alone, and the repository client's with its
        // body dropped (no writer, no hash), each on a new connection.
        std::vector<double> curl_alone, client_alone;
        for (int i = 0; i < runs; ++i) {
            const fs::path dropped = dir / "curl-far-download";
            const auto start = std::chrono::steady_clock::now();
            const auto curl = fixtures::run_command(
                {CURL_PATH, "-sS", "--fail", "--cacert", ca.cert_path, "-o", dropped.string(), far_url});
            curl_alone.push_back(seconds(std::chrono::steady_clock::now() - start).count());
            fs::remove(dropped);
            if (curl.exit_status != 0) {
                throw std::runtime_error("curl through the relay failed: " + curl.errors);
            }
            fresh_connections();
            autorun::request_options options;
            options.on_data = [](const QByteArray&) {};
            const auto client_start = std::chrono::steady_clock::now();
            static_cast<void>(
                test_support::wait_for(autorun::launcher_repository_client().get(far_url, std::nullopt, options)));
            client_alone.push_back(seconds(std::chrono::steady_clock::now() - client_start).count());
            std::printf("  the relay has spent %.0f ms writing to its clients so far\n",
                        static_cast<double>(relay.blocked().count()) / 1000);
        }
        std::printf("far link: curl's download alone %s s; the repository client alone %s s\n",
                    spread(curl_alone).c_str(), spread(client_alone).c_str());
        std::vector<double> baselines, unsigned_runs, signed_runs, unsigned_ratios, signed_ratios, signed_stalls;
        for (int i = 0; i < runs; ++i) {
            const double b = baseline(dir.path(), far_url, ca.cert_path);
            fresh_connections();
            const int before = relay.connections();
            const auto blocked_before = relay.blocked();
            const launcher_run l = launcher(dir / "work", {});
            fresh_connections();
            const int between = relay.connections();
            const auto blocked_between = relay.blocked();
            const launcher_run k = launcher(dir / "work", {*key});
            std::printf("  the relay spent %.0f ms writing to the launcher, with a key %.0f ms\n",
                        static_cast<double>((blocked_between - blocked_before).count()) / 1000,
                        static_cast<double>((relay.blocked() - blocked_between).count()) / 1000);
            std::printf(
                "far run %d: curl + dd %.3f s, launcher %.3f s (%.2f, %d connection(s)), with a signing key %.3f s "
                "(%.2f, %d connection(s), stall %.1f ms)\n",
                i + 1, b, l.seconds, l.seconds / b, between - before, k.seconds, k.seconds / b,
                relay.connections() - between, k.longest_stall_ms);
            baselines.push_back(b);
            unsigned_runs.push_back(l.seconds);
            signed_runs.push_back(k.seconds);
            unsigned_ratios.push_back(l.seconds / b);
            signed_ratios.push_back(k.seconds / b);
            signed_stalls.push_back(k.longest_stall_ms);
        }
        std::printf("\nfar link (%lld ms each way), %d runs, min / median / max:\n",
                    static_cast<long long>(ONE_WAY.count()), runs);
        std::printf("  curl + dd                        %s s\n", spread(baselines).c_str());
        std::printf("  launcher                         %s s\n", spread(unsigned_runs).c_str());
        std::printf("  launcher with a key              %s s\n", spread(signed_runs).c_str());
        std::printf("  launcher / curl + dd             %s\n", spread(unsigned_ratios).c_str());
        std::printf("  with a key / curl + dd           %s (target: median at most 1.0)\n",
                    spread(signed_ratios).c_str());
        std::printf("  longest stall with a key         %s ms\n", spread(signed_stalls).c_str());
        autorun::nexus_selection.nexus_server_url = base;
    }
    std::printf("longest single event: %.1f ms\n", application.longest_event_ms);
    std::printf("resident memory at the end: %.1f MB\n", static_cast<double>(resident_kib()) / 1024.0);
    fs::current_path(dir.path());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Caught here, so that the servers and folders of the run are taken down on a failure too.
    try {
        return run(argc, argv);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "bench_install: %s\n", failure.what());
        return 1;
    }
}
