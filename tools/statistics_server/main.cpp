// statistics_server: receives the usage statistics files the launchers upload, stores their rows
// in SQLite and shows each tool's running time per day. See --help.

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <netdb.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "http_server.h"
#include "server_log.h"
#include "store.h"

namespace {

using namespace statistics_server;

// Printed whole to standard output by parse_options for --help or -h; the defaults it names match
// the initial values of options and server_limits, for example 1024 * 1024 + 16 * 1024 = 1064960
// for --max-upload.
constexpr const char* HELP = R"(NAME
       statistics_server - receives the launchers' usage statistics and reports them

SYNOPSIS
       statistics_server [--listen HOST:PORT] [--db FILE] [--max-upload BYTES] [--memory-budget BYTES]
                         [--keep-days DAYS] [--max-connections N] [--max-per-address N]
                         [--timeout SECONDS] [--header-timeout SECONDS]
       statistics_server --help

DESCRIPTION
       Every five seconds a launcher records which of its tools run, one CSV row per tool
       (time,hostname,tool,status,message), and after each online refresh it uploads the file.
       This server stores the rows in a SQLite database and reports each tool's running time
       per day: a row stands for the 5 s from its time, and the time counted is the union of
       those spans, so rows closer than 5 s count once and a day holds at most 24 h per host
       and tool. A row is keyed by host name, time and tool, so a row that arrives again is
       counted once; at most 17280 times (one per 5 s) are kept per host, tool and day, and
       rows beyond that are not counted. Raw rows are kept for --keep-days days and rolled up
       as they arrive into one record per host, tool and day (seconds of use, first and last
       time seen), which the report reads; rows of days older than that are not counted again.

OPTIONS
       --listen HOST:PORT
              Address to listen on; default 0.0.0.0:8888, the port the launchers use. An IPv6
              address goes in brackets, [::1]:8888. Port 0 takes a free port; the port taken is
              printed in the line "listening on HOST:PORT".

       --db FILE
              The SQLite database, created when missing (WAL mode, mode 0600); default
              statistics.db in the working directory.

       --max-upload BYTES
              Largest request body accepted, however it is framed; default 1064960 (1 MiB and
              16 KiB): the largest piece of file a launcher sends, 1 MiB, with room for its
              multipart framing. A larger upload gets 413 and nothing of it is stored. The
              file is read row by row as it arrives: at most 5 fields of 256 bytes a row, at
              most 10000 different host, tool and status names an upload.

       --memory-budget BYTES
              Memory that all uploads and report replies in flight may hold together; default
              67108864 (64 MiB). An upload's rows are counted as they arrive (about 24 bytes a
              row, 1 to 2 times its size); one that finds no room gets 503 with Retry-After
              and nothing of it is stored.

       --keep-days DAYS
              Days of raw rows kept, today not counted; default 30. Older raw rows are removed
              in small batches (at start and every hour); their daily figures stay. The days
              swept are marked in the database: rows of those days are not counted again, also
              after --keep-days grows or the clock went back.

       --max-connections N
              Connections held at once; default 512. One in eight of them (at least one) is
              kept for client addresses that hold no connection, so that a few addresses
              cannot take every slot. When the other slots run short, the connection that
              has waited longest for a request (kept open after a reply, or not done with its
              header) is closed to make room, unless it opened less than a second ago.

       --max-per-address N
              Connections held at once from one client address; default 32. Launchers behind
              one NAT address share it: raise it to the number of them that may upload at
              the same moment.

       --timeout SECONDS
              A connection silent this long is closed, and a request (headers and body) must
              arrive whole within three times this long; default 10.

       --header-timeout SECONDS
              A connection is closed when the whole header of a request has not arrived within
              this long of its opening or of its last reply, however the bytes trickle in;
              default 5.

       --help Shows this text.

REQUESTS
       POST /uploader
              Multipart form data with the part "file": the statistics CSV file. Answers 200
              with "file uploaded successfully" once every row is committed; 400 with the
              reason for a missing part, a file that is not the five-column CSV, a host, tool
              or status name with a control character, or a body framed two ways (two
              different Content-Length values, or one beside Transfer-Encoding), 411 for a
              body without length, 413 for a body over the limit, 415 for a compressed body,
              501 for a Transfer-Encoding other than chunked, 503 with Retry-After when the
              memory budget is used up or the server stops.
              A refused file stores nothing.

       GET /report?from=YYYY-MM-DD&to=YYYY-MM-DD&host=NAME&page=N
              HTML page with a bar chart of each tool's running time per day. Every value is
              optional: the period ends today and spans 7 days unless given (at most 366, and
              ending tomorrow at the latest: a later end gets 400), and without host all
              hosts count. A page holds at most 5000 figures (day and tool) and links to the
              next; the host is typed into a field that offers the first 100 host names and
              says how many there are. A page is counted in the memory budget until it is
              sent; one that finds no room gets 503 with Retry-After.

       GET /report.csv?from=...&to=...&host=...&page=N
              The same figures as CSV: day,tool,running_seconds, at most 5000 rows a page; a
              header "Link: <...>; rel="next"" names the next page. A cell that a spreadsheet
              would take for a formula (=, +, -, @ first) begins with an apostrophe.

LOGGING
       One line per request on standard error: time, client address, method, path, status
       and size of the reply. Every byte outside printable ASCII is written as \xNN.

SIGNALS
       SIGTERM, SIGINT
              Stop taking connections, answer requests that begin from then on with 503, close
              idle kept-alive connections, finish the requests under way and answer every
              upload in hand (10 s in all at most), close the database and exit with status 0.
              Every upload that was answered 200 is in the database, and every upload stored
              was answered.

EXIT STATUS
       0 after a signal, 1 when the database cannot be opened or written (checked at start, with
       the reason on standard error), when started as root on a database folder that belongs to
       another user (run it as that user), or the address not bound, 2 for a wrong command line.

EXAMPLES
       statistics_server --listen 127.0.0.1:8888 --db /var/lib/devtools-statistics/statistics.db
       curl -F 'file=@.user_statistic_log.csv' http://127.0.0.1:8888/uploader
)";

// The outcome of the command line; each field starts at the value used when its option is not
// given, and limits goes whole to http_server, with keep_days also going to the sweeper.
struct options {
    std::string host = "0.0.0.0";
    int port = 8888;
    std::string db = "statistics.db";
    server_limits limits;
};

// Writes into `into` only on success, so a rejected value leaves the earlier host and port as they
// were; port 0 passes and lets the kernel choose.
bool parse_listen(std::string_view text, options& into) {
    std::string_view host;
    std::string_view port;
    // A bracketed host must be followed at once by ":", so "[::1]" and "[::1]8888" are refused;
    // for "[::1]:8888" close is 4, the host is "::1" and the port "8888".
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return false;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        // The last colon splits, so an unbracketed text with several colons still yields a port:
        // "::1:8888" gives host "::1" and port "8888".
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            return false;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // An empty host is refused, so ":8888" fails and listening on all IPv4 addresses needs
    // 0.0.0.0. At most five digits and nothing but digits means stoi below can neither throw nor
    // overflow.
    if (host.empty() || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != port.npos) {
        return false;
    }
    const int number = std::stoi(std::string(port));
    // Five digits reach 99999, so ports above 65535 are cut here; leading zeros pass, "08888"
    // becoming 8888.
    if (number > 65535) {
        return false;
    }
    into.host = std::string(host);
    into.port = number;
    return true;
}

// A whole number from 1 to `most`, or nothing.
std::optional<unsigned long long> positive_number(std::string_view value, unsigned long long most) {
    // Copied into a std::string so that strtoull reads a terminated string and `end` can be
    // checked against its end.
    const std::string text(value);
    char* end = nullptr;
    errno = 0;
    const unsigned long long number = std::strtoull(text.c_str(), &end, 10);
    // Trailing characters ("12k") leave *end non-zero; a leading '-' is refused because strtoull
    // would negate it into a huge value; errno catches overflow. strtoull also takes a leading
    // '+', so "+5" gives 5.
    if (text.empty() || *end != '\0' || text.front() == '-' || errno != 0 || number == 0 || number > most) {
        return std::nullopt;
    }
    return number;
}

// The options, or an exit status: 0 after --help, 2 for a wrong command line.
std::variant<options, int> parse_options(int argc, char** argv) {
    // Options are applied in order, so a later one wins: "--timeout 5 --timeout 7" leaves 7.
    options result;
    // Prints the problem and a pointer to --help on standard error, and gives the exit status 2
    // that parse_options returns.
    const auto usage = [](const std::string& problem) {
        std::fprintf(stderr, "statistics_server: %s\nTry 'statistics_server --help'.\n", problem.c_str());
        return 2;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Returns 0 only when reached: an earlier wrong option has already returned 2.
        if (arg == "--help" || arg == "-h") {
            std::fputs(HELP, stdout);
            return 0;
        }
        // Every option handled below takes a value. A new numeric option has to be added to this
        // list and to the chain below, whose final else takes whatever is left as --timeout.
        if (arg != "--listen" && arg != "--db" && arg != "--max-upload" && arg != "--memory-budget" &&
            arg != "--keep-days" && arg != "--max-connections" && arg != "--max-per-address" && arg != "--timeout" &&
            arg != "--header-timeout") {
            return usage(fmt::format("unknown option '{}'", arg));
        }
        if (i + 1 >= argc) {
            return usage(fmt::format("{} needs a value", arg));
        }
        // The next argument is taken as the value whatever it is, so "--db --help" names a
        // database file "--help".
        const std::string_view value = argv[++i];
        if (arg == "--listen") {
            if (!parse_listen(value, result)) {
                return usage(fmt::format("--listen takes HOST:PORT, not '{}'", value));
            }
            continue;
        }
        if (arg == "--db") {
            if (value.empty()) {
                return usage("--db needs a file name");
            }
            result.db = std::string(value);
            continue;
        }
        // Upper bounds for each numeric option: byte counts up to 2^40, --keep-days up to 36500,
        // connection counts and seconds up to 1000000.
        const unsigned long long most = arg == "--max-upload" || arg == "--memory-budget" ? (1ULL << 40)
                                        : arg == "--keep-days"                            ? 36500
                                                                                          : 1000000;
        const auto number = positive_number(value, most);
        if (!number) {
            return usage(fmt::format("{} takes a whole number from 1 to {}, not '{}'", arg, most, value));
        }
        if (arg == "--max-upload") {
            result.limits.max_upload = static_cast<std::size_t>(*number);
        } else if (arg == "--memory-budget") {
            result.limits.memory_budget = static_cast<std::size_t>(*number);
        } else if (arg == "--keep-days") {
            result.limits.keep_days = static_cast<int>(*number);
        } else if (arg == "--max-connections") {
            result.limits.max_connections = static_cast<unsigned>(*number);
        } else if (arg == "--max-per-address") {
            result.limits.max_per_address = static_cast<unsigned>(*number);
        } else if (arg == "--header-timeout") {
            result.limits.header_timeout_s = static_cast<unsigned>(*number);
        } else {
            result.limits.timeout_s = static_cast<unsigned>(*number);
        }
    }
    return result;
}

// A bound, listening socket for `how`, with the port it took; -1 when none could be made.
int listen_socket(const options& how, int& port) {
    // AF_UNSPEC lets the host be an IPv4 or IPv6 address or a name; AI_PASSIVE gives the wildcard
    // address when no host is named; AI_NUMERICSERV because the port is passed as digits.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(how.host.c_str(), std::to_string(how.port).c_str(), &hints, &found) != 0) {
        return -1;
    }
    int fd = -1;
    // Tries each address found until one is bound and listening; the loop stops as soon as fd is
    // valid.
    for (addrinfo* address = found; address != nullptr && fd < 0; address = address->ai_next) {
        fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
        if (fd < 0) {
            continue;
        }
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // A socket that cannot be bound or put to listen is closed, and the next address is tried.
        if (::bind(fd, address->ai_addr, address->ai_addrlen) != 0 || ::listen(fd, 511) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd < 0) {
        return -1;
    }
    // The bound address is read back so that with port 0 the caller learns the port the kernel
    // chose; `port` is written only on success.
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    char service[NI_MAXSERV] = "";
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0 ||
        ::getnameinfo(reinterpret_cast<sockaddr*>(&bound), size, nullptr, 0, service, sizeof service, NI_NUMERICSERV) !=
            0) {
        ::close(fd);
        return -1;
    }
    port = std::atoi(service);
    return fd;
}

// Removes raw rows past the days kept at start and every hour, a small batch at a time so that
// uploads are never held up for long, until told to stop.
class raw_row_sweeper final {
public:
    // The thread starts in the initializer list and runs at once; it is declared last, so store_,
    // the mutex and the flag are already built.
    raw_row_sweeper(statistics_store& store, int keep_days)
        : store_(store), keep_days_(keep_days), thread_([this] { run(); }) {}
    // stop_ is set under the mutex so the waits' predicates see it; the notify ends either the
    // hourly wait or the 10 ms pause between batches, and join waits for a batch under way to
    // finish.
    ~raw_row_sweeper() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    raw_row_sweeper(const raw_row_sweeper&) = delete;
    raw_row_sweeper& operator=(const raw_row_sweeper&) = delete;

private:
    static constexpr int BATCH = 100;

    // Sweeps at start, then once an hour. The mutex is let go during a sweep so the destructor can
    // set stop_; wait_for returns true once stop_ is set, which ends the loop, and false after an
    // hour, which starts the next sweep.
    void run() {
        std::unique_lock lock(mutex_);
        do {
            lock.unlock();
            sweep();
            lock.lock();
        } while (!wake_.wait_for(lock, std::chrono::hours(1), [this] { return stop_; }));
    }

    // Rows of days before first_kept are removed, with first_kept being keep_days before today as
    // local_day_today counts it: with keep_days 30 the 30 days before today are kept as well as
    // today.
    void sweep() {
        const std::int32_t first_kept = local_day_today() - keep_days_;
        std::size_t removed = 0;
        try {
            for (;;) {
                // Returns how many were removed, at most BATCH; the running sum is what is logged
                // below.
                const std::size_t batch = store_.remove_raw_rows_before(first_kept, BATCH);
                removed += batch;
                std::unique_lock lock(mutex_);
                // A batch shorter than BATCH means nothing is left. Otherwise a 10 ms pause comes
                // before the next one, and a stop during that pause ends the sweep early, leaving
                // the rest for a later sweep.
                if (batch < static_cast<std::size_t>(BATCH) ||
                    wake_.wait_for(lock, std::chrono::milliseconds(10), [this] { return stop_; })) {
                    break;
                }
            }
        } catch (const std::exception& failure) {
            say(fmt::format("cannot remove old raw rows: {}", failure.what()));
        }
        if (removed > 0) {
            say(fmt::format("raw rows removed: {} host-tool-days before {}", removed, usage_day_text(first_kept)));
        }
    }

    statistics_store& store_;
    int keep_days_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;  // last: it uses the members above
};

}  // namespace

// Run as root in the service's state folder (the manual's command typed with sudo), the server
// would leave database files of root's, mode 0600, which the service user then cannot open.
std::optional<std::string> root_in_foreign_folder(const std::string& db) {
    // Only an effective user id of root is checked; anyone else runs on.
    if (::geteuid() != 0) {
        return std::nullopt;
    }
    std::error_code ignored;
    // With the error code a failure gives an empty path instead of an exception; the stat below
    // then fails and the check passes.
    const std::filesystem::path folder = std::filesystem::absolute(db, ignored).parent_path();
    struct stat info {};
    // A folder that cannot be examined (missing, say) or that root owns is no reason to refuse.
    if (::stat(folder.c_str(), &info) != 0 || info.st_uid == 0) {
        return std::nullopt;
    }
    const passwd* owner = ::getpwuid(info.st_uid);
    // The numeric user id stands in when the user has no password entry.
    const std::string user = owner != nullptr ? owner->pw_name : std::to_string(info.st_uid);
    return fmt::format(
        "refusing to run as root on {}, which belongs to {}: the database files would become root's and the "
        "service could no longer open them; run it as that user, for example: sudo -u {} statistics_server --db {}",
        folder.string(), user, user, db);
}

int main(int argc, char** argv) {
    // An int holds the exit status of --help (0) or a wrong command line (2); the program ends
    // with it at once.
    const auto parsed = parse_options(argc, argv);
    if (const auto* status = std::get_if<int>(&parsed)) {
        return *status;
    }
    const options& how = std::get<options>(parsed);

    // The signals are taken by this thread with sigwait once the server runs; every other thread
    // inherits the blocked mask, so a signal that comes early, even before the server is up, waits
    // for that sigwait instead of being lost.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A client that goes away while its reply is written is no reason to end.
    std::signal(SIGPIPE, SIG_IGN);
    // Files the server makes (the database and its companions) are the service's alone.
    ::umask(0077);

    // Checked before the store is opened, so a refusal leaves no files of root's behind.
    if (const auto refusal = root_in_foreign_folder(how.db)) {
        say(*refusal);
        return 1;
    }
    std::unique_ptr<statistics_store> store;
    try {
        // The database is opened before the socket is made, so a database that cannot be opened
        // ends the program with status 1 before anything is bound.
        store = std::make_unique<statistics_store>(how.db);
    } catch (const std::exception& e) {
        say(e.what());
        return 1;
    }
    int port = 0;
    // port receives the port actually bound, which differs from how.port only when 0 was asked
    // for.
    const int fd = listen_socket(how, port);
    if (fd < 0) {
        say(fmt::format("cannot listen on {}:{}", how.host, how.port));
        return 1;
    }
    std::unique_ptr<http_server> server;
    try {
        // When the server cannot start, the socket is closed here before the program exits with
        // status 1.
        server = std::make_unique<http_server>(fd, *store, how.limits);
    } catch (const std::exception& e) {
        ::close(fd);
        say(e.what());
        return 1;
    }
    // Started once the server is up, so the first sweep runs while requests are already being
    // served.
    auto sweeper = std::make_unique<raw_row_sweeper>(*store, how.limits.keep_days);
    // The port printed is the bound one, so this line is where a port chosen by the kernel shows.
    say(fmt::format("listening on {}:{}, database {}", how.host, port, how.db));

    int signal = 0;
    // SIGTERM and SIGINT are blocked in every thread, so only this sigwait takes them; the program
    // waits here as long as it serves.
    sigwait(&signals, &signal);
    say(fmt::format("stopping on signal {}", signal));
    // Within the 10 s the manual promises (the writer's last transaction comes on top of the 9 s),
    // also with clients that never finish a request.
    server->stop(std::chrono::seconds(9));
    // Destroyed in this order because the server and the sweeper both hold a reference to the
    // store, which has to outlive them.
    server.reset();
    sweeper.reset();
    store.reset();
    say("stopped");
    return 0;
}
