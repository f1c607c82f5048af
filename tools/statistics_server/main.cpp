// statistics_server: receives the usage statistics files the launchers upload, stores their rows
// in SQLite and shows each tool's running time per day. See --help.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <pthread.h>

#include "report.h"
#include "store.h"
#include "upload_csv.h"

namespace {

using namespace statistics_server;

constexpr std::size_t DEFAULT_MAX_UPLOAD_BYTES = 16 * 1024 * 1024;

constexpr const char* HELP = R"(NAME
       statistics_server - receives the launchers' usage statistics and reports them

SYNOPSIS
       statistics_server [--listen HOST:PORT] [--db FILE] [--max-upload BYTES]
       statistics_server --help

DESCRIPTION
       Every five seconds a launcher records which of its tools run, one CSV row per tool
       (time,hostname,tool,status,message), and after each online refresh it uploads the file.
       This server stores the rows in a SQLite database and reports each tool's running time
       per day (rows x 5 s). A row is keyed by host name, time and tool, so a row that arrives
       again is counted once.

OPTIONS
       --listen HOST:PORT
              Address to listen on; default 0.0.0.0:8888, the port the launchers use. An IPv6
              address goes in brackets, [::1]:8888. Port 0 takes a free port; the port taken is
              printed in the line "listening on HOST:PORT".

       --db FILE
              The SQLite database, created when missing (WAL mode); default statistics.db in
              the working directory.

       --max-upload BYTES
              Largest request body accepted; default 16777216 (16 MiB). A larger upload gets
              413 and nothing of it is stored.

       --help Shows this text.

REQUESTS
       POST /uploader
              Multipart form data with the part "file": the statistics CSV file. Answers 200
              with "file uploaded successfully" once every row is committed; 400 with the
              reason for a missing part or a file that is not the five-column CSV, 413 for a
              body over the limit. A refused file stores nothing.

       GET /report?from=YYYY-MM-DD&to=YYYY-MM-DD&host=NAME
              HTML page with a bar chart of each tool's running time per day. Every value is
              optional: the period ends today and spans 7 days unless given (at most 366), and
              without host all hosts count.

       GET /report.csv?from=...&to=...&host=...
              The same figures as CSV: day,tool,running_seconds.

LOGGING
       One line per request on standard error: time, client address, method, target, status
       and size of the reply.

SIGNALS
       SIGTERM, SIGINT
              Stop taking connections, finish the requests under way, close the database and
              exit with status 0. Every upload that was answered 200 is in the database.

EXIT STATUS
       0 after a signal, 1 when the database cannot be opened or the address not bound, 2 for
       a wrong command line.

EXAMPLES
       statistics_server --listen 127.0.0.1:8888 --db /var/lib/devtools-statistics/statistics.db
       curl -F 'file=@.user_statistic_log.csv' http://127.0.0.1:8888/uploader
)";

struct options {
    std::string host = "0.0.0.0";
    int port = 8888;
    std::string db = "statistics.db";
    std::size_t max_upload = DEFAULT_MAX_UPLOAD_BYTES;
};

std::mutex output_mutex;

void say(const std::string& line) {
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    std::lock_guard lock(output_mutex);
    std::fprintf(stderr, "%s %s\n", stamp, line.c_str());
    std::fflush(stderr);
}

bool parse_listen(std::string_view text, options& into) {
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return false;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            return false;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host.empty() || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != port.npos) {
        return false;
    }
    const int number = std::stoi(std::string(port));
    if (number > 65535) {
        return false;
    }
    into.host = std::string(host);
    into.port = number;
    return true;
}

// The options, or an exit status: 0 after --help, 2 for a wrong command line.
std::variant<options, int> parse_options(int argc, char** argv) {
    options result;
    const auto usage = [](const std::string& problem) {
        std::fprintf(stderr, "statistics_server: %s\nTry 'statistics_server --help'.\n", problem.c_str());
        return 2;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(HELP, stdout);
            return 0;
        }
        if (arg != "--listen" && arg != "--db" && arg != "--max-upload") {
            return usage(fmt::format("unknown option '{}'", arg));
        }
        if (i + 1 >= argc) {
            return usage(fmt::format("{} needs a value", arg));
        }
        const std::string_view value = argv[++i];
        if (arg == "--listen") {
            if (!parse_listen(value, result)) {
                return usage(fmt::format("--listen takes HOST:PORT, not '{}'", value));
            }
        } else if (arg == "--db") {
            if (value.empty()) {
                return usage("--db needs a file name");
            }
            result.db = std::string(value);
        } else {
            char* end = nullptr;
            const std::string text(value);
            const unsigned long long bytes = std::strtoull(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || text.front() == '-' || bytes == 0) {
                return usage(fmt::format("--max-upload takes a positive number of bytes, not '{}'", value));
            }
            result.max_upload = static_cast<std::size_t>(bytes);
        }
    }
    return result;
}

std::chrono::sys_days local_today() {
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    return std::chrono::sys_days(std::chrono::year_month_day(
        std::chrono::year(local.tm_year + 1900), std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
        std::chrono::day(static_cast<unsigned>(local.tm_mday))));
}

void refuse(httplib::Response& response, int status, const std::string& reason) {
    response.status = status;
    response.set_content(reason + "\n", "text/plain; charset=utf-8");
}

void install_routes(httplib::Server& server, statistics_store& store, const options& how) {
    server.Post("/uploader", [&store](const httplib::Request& request, httplib::Response& response) {
        if (!request.is_multipart_form_data() || !request.has_file("file")) {
            refuse(response, 400, "the upload needs the multipart form part \"file\"");
            return;
        }
        const auto parsed = parse_usage_csv(request.get_file_value("file").content);
        if (const auto* error = std::get_if<csv_error>(&parsed)) {
            refuse(response, 400, "not a statistics file, nothing stored: " + error->reason);
            return;
        }
        const auto& rows = std::get<std::vector<usage_row>>(parsed);
        const long long added = store.add_rows(rows);
        response.set_content(fmt::format("file uploaded successfully: {} rows, {} new\n", rows.size(), added),
                             "text/plain; charset=utf-8");
    });

    const auto period_of = [](const httplib::Request& request) {
        return report_period_from(request.get_param_value("from"), request.get_param_value("to"),
                                  request.get_param_value("host"), local_today());
    };
    server.Get("/report", [&store, period_of](const httplib::Request& request, httplib::Response& response) {
        const auto period = period_of(request);
        if (const auto* reason = std::get_if<std::string>(&period)) {
            refuse(response, 400, *reason);
            return;
        }
        const auto& chosen = std::get<report_period>(period);
        const auto figures = store.running_per_day(day_text(chosen.first), day_text(chosen.last), chosen.hostname);
        response.set_content(report_html(chosen, figures, store.hostnames()), "text/html; charset=utf-8");
    });
    server.Get("/report.csv", [&store, period_of](const httplib::Request& request, httplib::Response& response) {
        const auto period = period_of(request);
        if (const auto* reason = std::get_if<std::string>(&period)) {
            refuse(response, 400, *reason);
            return;
        }
        const auto& chosen = std::get<report_period>(period);
        response.set_content(
            report_csv(store.running_per_day(day_text(chosen.first), day_text(chosen.last), chosen.hostname)),
            "text/csv; charset=utf-8");
    });

    server.set_payload_max_length(how.max_upload);
    server.set_error_handler([limit = how.max_upload](const httplib::Request&, httplib::Response& response) {
        if (!response.body.empty()) {
            return;
        }
        switch (response.status) {
            case 413:
                refuse(response, 413, fmt::format("the upload is larger than {} bytes, nothing stored", limit));
                break;
            case 404:
                refuse(response, 404, "no such page; try /report");
                break;
            default:
                refuse(response, response.status, fmt::format("request refused with status {}", response.status));
        }
    });
    server.set_exception_handler(
        [](const httplib::Request& request, httplib::Response& response, std::exception_ptr failure) {
            std::string what = "unknown failure";
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            say(fmt::format("failure on {} {}: {}", request.method, request.path, what));
            refuse(response, 500, "internal error, nothing stored");
        });
    server.set_logger([](const httplib::Request& request, const httplib::Response& response) {
        say(fmt::format("{} {} {} {} {}", request.remote_addr, request.method, request.path, response.status,
                        response.body.size()));
    });
}

}  // namespace

int main(int argc, char** argv) {
    const auto parsed = parse_options(argc, argv);
    if (const auto* status = std::get_if<int>(&parsed)) {
        return *status;
    }
    const options& how = std::get<options>(parsed);

    // The signals are taken by one thread with sigwait; every other thread, the server's workers
    // included, inherits the blocked mask, so no handler runs in the middle of a request.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGUSR1);  // internal: the server ended by itself
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::unique_ptr<statistics_store> store;
    try {
        store = std::make_unique<statistics_store>(how.db);
    } catch (const std::exception& e) {
        say(e.what());
        return 1;
    }

    httplib::Server server;
    install_routes(server, *store, how);
    int port = how.port;
    if (port == 0) {
        port = server.bind_to_any_port(how.host);
    } else if (!server.bind_to_port(how.host, port)) {
        port = -1;
    }
    if (port <= 0) {
        say(fmt::format("cannot listen on {}:{}", how.host, how.port));
        return 1;
    }
    say(fmt::format("listening on {}:{}, database {}", how.host, port, how.db));

    std::thread stopper([&server, &signals] {
        int signal = 0;
        sigwait(&signals, &signal);
        if (signal != SIGUSR1) {
            say(fmt::format("stopping on signal {}", signal));
        }
        server.stop();
    });
    // Returns once the listening socket is closed and the requests under way are answered.
    server.listen_after_bind();
    pthread_kill(stopper.native_handle(), SIGUSR1);
    stopper.join();
    store.reset();
    say("stopped");
    return 0;
}
