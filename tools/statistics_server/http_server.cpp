#include "http_server.h"

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "report.h"
#include "server_log.h"
#include "store.h"
#include "upload_parser.h"

namespace statistics_server {

namespace {

// The memory libmicrohttpd gives one connection for its request line, headers and read buffer:
// headers beyond it are refused (431) before any of our code sees them.
constexpr std::size_t CONNECTION_MEMORY_BYTES = 32 * 1024;
// Event threads; a store commit holds one of them, the others go on.
constexpr unsigned EVENT_THREADS = 4;
// How much of a body past its refusal is still read and dropped, so that the client gets its
// reply; beyond it the connection is closed.
constexpr std::size_t DISCARD_BYTES = 1024 * 1024;

constexpr const char* TEXT = "text/plain; charset=utf-8";
// Seconds a client is asked to wait before it tries again after a 503.
constexpr const char* RETRY_AFTER_S = "5";
// One slot in this many is kept for client addresses that hold no connection.
constexpr unsigned RESERVED_SHARE = 8;

// Of a stop's time, what is kept for storing and answering the uploads in hand.
constexpr std::chrono::milliseconds ANSWER_TIME{2000};

struct request_state {
    std::string method;
    std::string path;
    int status = 0;
    std::size_t reply_bytes = 0;
    bool closing = false;    // the server stops: the connection closes after the reply
    bool submitted = false;  // handed to the writer

    // An upload under way; the readers go as soon as it is refused.
    std::size_t received = 0;
    std::unique_ptr<usage_csv_reader> csv;
    std::unique_ptr<multipart_reader> multipart;
    int refusal_status = 0;
    std::string refusal;
    std::optional<upload_outcome> stored;  // set by the writer

    memory_budget* budget = nullptr;
    std::size_t charged = 0;  // taken from the budget

    request_state() = default;
    request_state(const request_state&) = delete;
    request_state& operator=(const request_state&) = delete;
    ~request_state() { release(); }

    void refuse(int with, std::string reason) {
        if (refusal_status == 0) {
            refusal_status = with;
            refusal = std::move(reason);
        }
        multipart.reset();
        csv.reset();
        release();
    }

    // Brings the budget's share up to what the readers hold now; false when the budget has no
    // room for it.
    [[nodiscard]] bool charge() {
        const std::size_t held = (csv ? csv->held_bytes() : 0) + (multipart ? multipart->held_bytes() : 0);
        if (held <= charged) {
            return true;
        }
        if (!budget->take(held - charged)) {
            return false;
        }
        charged = held;
        return true;
    }

    void release() {
        if (charged > 0) {
            budget->give(charged);
            charged = 0;
        }
    }
};

constexpr const char* BUSY = "the server is busy, nothing stored; try again later";

MHD_Result answer(MHD_Connection* connection, request_state& state, int status, const std::string& body,
                  const char* type) {
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) {
        return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    if (status == MHD_HTTP_SERVICE_UNAVAILABLE) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER, RETRY_AFTER_S);
    }
    if (state.closing) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    }
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(status), response);
    MHD_destroy_response(response);
    state.status = status;
    state.reply_bytes = body.size();
    return queued;
}

MHD_Result refuse(MHD_Connection* connection, request_state& state, int status, const std::string& reason) {
    return answer(connection, state, status, reason + "\n", TEXT);
}

std::string header(MHD_Connection* connection, const char* name) {
    const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    return value != nullptr ? value : "";
}

// What is wrong with the way a request frames its body, as a status and a reason; status 0 when
// nothing is. A body whose end two parts of the chain could see in different places (two
// lengths, a length beside a coding) is how one request is smuggled inside another.
struct framing_fault {
    int status = 0;
    std::string reason;
};

framing_fault framing_of(MHD_Connection* connection) {
    struct seen {
        std::vector<std::string> lengths;
        std::vector<std::string> codings;
    } found;
    MHD_get_connection_values(
        connection, MHD_HEADER_KIND,
        [](void* into, MHD_ValueKind /*kind*/, const char* name, const char* value) {
            auto& headers = *static_cast<seen*>(into);
            const std::string_view text = value != nullptr ? value : "";
            if (strcasecmp(name, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) {
                headers.lengths.emplace_back(text);
            } else if (strcasecmp(name, MHD_HTTP_HEADER_TRANSFER_ENCODING) == 0) {
                headers.codings.emplace_back(text);
            }
            return MHD_YES;
        },
        &found);
    if (!found.codings.empty() && (found.codings.size() > 1 || strcasecmp(found.codings[0].c_str(), "chunked") != 0)) {
        return {MHD_HTTP_NOT_IMPLEMENTED, "the Transfer-Encoding is not taken: only \"chunked\" is, nothing stored"};
    }
    if (!found.codings.empty() && !found.lengths.empty()) {
        return {MHD_HTTP_BAD_REQUEST, "a Content-Length together with a Transfer-Encoding, nothing stored"};
    }
    for (const std::string& length : found.lengths) {
        if (length != found.lengths.front()) {
            return {MHD_HTTP_BAD_REQUEST, "two different Content-Length values, nothing stored"};
        }
    }
    return {};
}

bool contains_ignoring_case(std::string_view text, std::string_view word) {
    for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
        if (strncasecmp(text.data() + at, word.data(), word.size()) == 0) {
            return true;
        }
    }
    return false;
}

std::string argument(MHD_Connection* connection, const char* name) {
    const char* value = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, name);
    return value != nullptr ? value : "";
}

std::string address_text(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = "-";
    if (address == nullptr) {
        return text;
    }
    if (address->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    } else if (address->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
    }
    return text;
}

std::string client_address(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    return address_text(info != nullptr ? info->client_addr : nullptr);
}

std::chrono::sys_days today() {
    return std::chrono::sys_days(std::chrono::days(local_day_today()));
}

// A reply body handed to the library as it is, without a copy, and counted in the budget until
// the library lets go of it: a client that does not read its reply holds no more than that.
struct owned_reply {
    std::string body;
    memory_budget* budget = nullptr;
};

void let_go(void* reply) {
    auto* owned = static_cast<owned_reply*>(reply);
    owned->budget->give(owned->body.size());
    delete owned;
}

MHD_Result answer_owned(MHD_Connection* connection, request_state& state, std::string body, const char* type,
                        memory_budget& budget, const std::string& next_page) {
    if (!budget.take(body.size())) {
        return refuse(connection, state, MHD_HTTP_SERVICE_UNAVAILABLE, "the server is busy; try again later");
    }
    const std::size_t size = body.size();
    auto* owned = new owned_reply{std::move(body), &budget};
    MHD_Response* response =
        MHD_create_response_from_buffer_with_free_callback_cls(size, owned->body.data(), &let_go, owned);
    if (response == nullptr) {
        let_go(owned);
        return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    if (!next_page.empty()) {
        MHD_add_response_header(response, "Link", ("<" + next_page + ">; rel=\"next\"").c_str());
    }
    if (state.closing) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    }
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    state.status = MHD_HTTP_OK;
    state.reply_bytes = size;
    return queued;
}

// GET /report and /report.csv: one page of at most MAX_REPORT_ROWS figures.
MHD_Result answer_report(MHD_Connection* connection, request_state& state, statistics_store& store,
                         memory_budget& budget) {
    const std::string host = argument(connection, "host");
    // The page says it is UTF-8; a name that is not would make it lie.
    if (!is_utf8(host)) {
        return refuse(connection, state, MHD_HTTP_BAD_REQUEST, "\"host\" is not UTF-8 text");
    }
    const auto period = report_period_from(argument(connection, "from"), argument(connection, "to"), host, today(),
                                           argument(connection, "page"));
    if (const auto* reason = std::get_if<std::string>(&period)) {
        return refuse(connection, state, MHD_HTTP_BAD_REQUEST, *reason);
    }
    const auto& chosen = std::get<report_period>(period);
    try {
        const std::string first = day_text(chosen.first);
        const std::string last = day_text(chosen.last);
        auto figures = store.running_per_day(first, last, chosen.hostname, (chosen.page - 1) * MAX_REPORT_ROWS,
                                             MAX_REPORT_ROWS + 1);
        report_extent extent;
        extent.more_pages = figures.size() > MAX_REPORT_ROWS;
        if (extent.more_pages) {
            figures.pop_back();
        }
        const std::string next_page = extent.more_pages ? state.path + "?" + page_query(chosen, chosen.page + 1) : "";
        if (state.path == "/report.csv") {
            return answer_owned(connection, state, report_csv(figures), "text/csv; charset=utf-8", budget, next_page);
        }
        extent.hosts = store.host_count();
        extent.total_seconds = store.running_total(first, last, chosen.hostname);
        return answer_owned(connection, state, report_html(chosen, figures, store.hostnames(MAX_LISTED_HOSTS), extent),
                            "text/html; charset=utf-8", budget, next_page);
    } catch (const std::exception& failure) {
        say(fmt::format("failure on {} {}: {}", state.method, state.path, failure.what()));
        return refuse(connection, state, MHD_HTTP_INTERNAL_SERVER_ERROR, "internal error");
    }
}

// ---- the C callbacks ----------------------------------------------------------------------------

MHD_Result on_request(void* server, MHD_Connection* connection, const char* url, const char* method,
                      const char* /*version*/, const char* upload_data, std::size_t* upload_data_size, void** request) {
    return static_cast<http_server*>(server)->on_request(connection, url, method, upload_data, upload_data_size,
                                                         request) != 0
               ? MHD_YES
               : MHD_NO;
}

void on_completed(void* server, MHD_Connection* connection, void** request, MHD_RequestTerminationCode code) {
    static_cast<http_server*>(server)->on_completed(connection, request, static_cast<int>(code));
}

MHD_Result on_accept(void* server, const sockaddr* address, socklen_t /*size*/) {
    return static_cast<http_server*>(server)->on_accept(address_text(address)) ? MHD_YES : MHD_NO;
}

void on_connection(void* server, MHD_Connection* connection, void** context, MHD_ConnectionNotificationCode code) {
    static_cast<http_server*>(server)->on_connection(connection, context, static_cast<int>(code));
}

void on_library_message(void* /*unused*/, const char* format, va_list arguments) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    std::string line = text;
    while (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    say("http: " + line);
}

}  // namespace

// ---- the memory budget ----------------------------------------------------------------------------

bool memory_budget::take(std::size_t bytes) {
    std::size_t used = used_.load();
    do {
        if (bytes > limit_ || used > limit_ - bytes) {
            return false;
        }
    } while (!used_.compare_exchange_weak(used, used + bytes));
    return true;
}

void memory_budget::give(std::size_t bytes) {
    used_ -= bytes;
}

// ---- deadlines ------------------------------------------------------------------------------------

namespace {

// A connection that opened this recently is not closed to make room: its header may be on the way.
constexpr std::chrono::seconds EVICTION_GRACE{1};

}  // namespace

connection_deadlines::connection_deadlines(unsigned most, unsigned reserved)
    : most_(most), shared_(most > reserved ? most - reserved : 1) {}

bool connection_deadlines::over_limits(const std::string& address) const {
    return held_ >= most_ || (held_ >= shared_ && per_address_.find(address) != per_address_.end());
}

connection_deadlines::entry* connection_deadlines::opened(int fd, std::string address) {
    auto* made = new entry{fd, std::move(address), std::chrono::steady_clock::now(), false, false, false};
    std::lock_guard lock(mutex_);
    // Connections accepted at once by several event threads are counted only here.
    const bool over = over_limits(made->address);
    entries_.insert(made);
    if (over) {
        made->cut = true;
        made->leaving = true;
        ::shutdown(fd, SHUT_RDWR);
        return made;
    }
    ++per_address_[made->address];
    ++held_;
    return made;
}

void connection_deadlines::closed(entry* connection) {
    {
        // The library closes the socket after this returns, so no cut reaches a reused descriptor.
        std::lock_guard lock(mutex_);
        uncount(connection);
        entries_.erase(connection);
    }
    delete connection;
}

void connection_deadlines::uncount(entry* connection) {
    if (connection->cut) {
        return;
    }
    connection->cut = true;
    --held_;
    if (!connection->leaving) {
        connection->leaving = true;
        if (--per_address_[connection->address] == 0) {
            per_address_.erase(connection->address);
        }
    }
}

void connection_deadlines::cut(entry* connection) {
    if (!connection->cut) {
        uncount(connection);
        ::shutdown(connection->fd, SHUT_RDWR);
    }
}

void connection_deadlines::leaving(entry* connection) {
    // A client that uploads again as soon as it has its reply must not find its address still
    // holding the connection that the library is about to close.
    std::lock_guard lock(mutex_);
    if (!connection->cut && !connection->leaving) {
        connection->leaving = true;
        if (--per_address_[connection->address] == 0) {
            per_address_.erase(connection->address);
        }
    }
}

bool connection_deadlines::admit(const std::string& address) {
    std::lock_guard lock(mutex_);
    if (held_ >= shared_) {
        // Slots run short: the connection that has waited longest for a request goes, unless
        // it opened only now (a client may need a moment for its header).
        const auto now = std::chrono::steady_clock::now();
        entry* oldest = nullptr;
        for (entry* connection : entries_) {
            if (!connection->cut && !connection->in_request && now - connection->since >= EVICTION_GRACE &&
                (oldest == nullptr || connection->since < oldest->since)) {
                oldest = connection;
            }
        }
        if (oldest != nullptr) {
            cut(oldest);
        }
    }
    return !over_limits(address);
}

void connection_deadlines::request_begun(entry* connection) {
    std::lock_guard lock(mutex_);
    connection->in_request = true;
}

void connection_deadlines::restart(entry* connection) {
    std::lock_guard lock(mutex_);
    connection->since = std::chrono::steady_clock::now();
    connection->in_request = false;
}

void connection_deadlines::cut_idle() {
    std::lock_guard lock(mutex_);
    for (entry* connection : entries_) {
        if (!connection->in_request) {
            cut(connection);
        }
    }
}

void connection_deadlines::cut_overdue(std::chrono::steady_clock::duration deadline,
                                       std::chrono::steady_clock::duration header_deadline) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    for (entry* connection : entries_) {
        if (now - connection->since > (connection->in_request ? deadline : header_deadline)) {
            cut(connection);
        }
    }
}

// ---- the server ---------------------------------------------------------------------------------

http_server::http_server(int listen_fd, statistics_store& store, const server_limits& limits)
    : store_(store),
      limits_(limits),
      budget_(limits.memory_budget),
      listen_fd_(listen_fd),
      deadlines_(limits.max_connections, std::max(1U, limits.max_connections / RESERVED_SHARE)),
      writer_(store, limits.keep_days) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &size);
    unsigned flags =
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC | MHD_USE_ERROR_LOG | MHD_ALLOW_SUSPEND_RESUME;
    if (address.ss_family == AF_INET6) {
        flags |= MHD_USE_IPv6;
    }
    // The count of on_accept() is the limit; the library's leaves room for connections that
    // were cut and are not closed yet, and is shared out among the event threads.
    const unsigned library_limit = limits.max_connections + limits.max_connections / 4 + 4 * EVENT_THREADS;
    daemon_ = MHD_start_daemon(
        flags, 0, &statistics_server::on_accept, this, &statistics_server::on_request, this, MHD_OPTION_EXTERNAL_LOGGER,
        &on_library_message, nullptr, MHD_OPTION_LISTEN_SOCKET, listen_fd, MHD_OPTION_THREAD_POOL_SIZE, EVENT_THREADS,
        MHD_OPTION_CONNECTION_LIMIT, library_limit, MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits.max_per_address,
        MHD_OPTION_CONNECTION_TIMEOUT, limits.timeout_s, MHD_OPTION_CONNECTION_MEMORY_LIMIT, CONNECTION_MEMORY_BYTES,
        MHD_OPTION_NOTIFY_COMPLETED, &statistics_server::on_completed, this, MHD_OPTION_NOTIFY_CONNECTION,
        &statistics_server::on_connection, this, MHD_OPTION_END);
    if (daemon_ == nullptr) {
        throw std::runtime_error("the HTTP server did not start");
    }
    watchdog_ = std::thread([this] {
        const auto deadline = std::chrono::seconds(3 * limits_.timeout_s);
        const auto header_deadline = std::chrono::seconds(limits_.header_timeout_s);
        std::unique_lock lock(watch_mutex_);
        while (!watch_wake_.wait_for(lock, std::chrono::milliseconds(250), [this] { return watch_stop_; })) {
            deadlines_.cut_overdue(deadline, header_deadline);
        }
    });
}

http_server::~http_server() {
    stop(std::chrono::milliseconds(0));
}

void http_server::stop(std::chrono::milliseconds limit) {
    if (daemon_ == nullptr) {
        return;
    }
    const auto end = std::chrono::steady_clock::now() + limit;
    const auto wait_until = [](std::chrono::steady_clock::time_point until, const auto& done) {
        while (!done() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    // From here every request that begins gets 503 and every reply closes its connection.
    stopping_ = true;
    // Closed rather than left unserved: a client that connects now is refused at once instead of
    // waiting in the backlog for an answer that never comes.
    if (MHD_quiesce_daemon(daemon_) == listen_fd_) {
        ::close(listen_fd_);
        listen_fd_ = -1;
    }
    deadlines_.cut_idle();
    wait_until(end - ANSWER_TIME, [this] { return requests_under_way_ == 0; });
    // A request still under way may end its body only now: the writer takes no more, so that no
    // connection is suspended once drain() returns (libmicrohttpd aborts a stop that finds one).
    writer_.close();
    writer_.drain();
    // The uploads stored are answered before their connections go.
    wait_until(end, [this] { return uploads_unanswered_ == 0; });
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
    }
    {
        std::lock_guard lock(watch_mutex_);
        watch_stop_ = true;
    }
    watch_wake_.notify_all();
    watchdog_.join();
}

bool http_server::on_accept(const std::string& address) {
    return deadlines_.admit(address);
}

void http_server::on_connection(MHD_Connection* connection, void** context, int event) {
    if (event == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        *context = deadlines_.opened(info != nullptr ? info->connect_fd : -1, client_address(connection));
    } else if (event == MHD_CONNECTION_NOTIFY_CLOSED && *context != nullptr) {
        deadlines_.closed(static_cast<connection_deadlines::entry*>(*context));
        *context = nullptr;
    }
}

void http_server::on_completed(MHD_Connection* connection, void** request, int termination) {
    auto* state = static_cast<request_state*>(*request);
    *request = nullptr;
    if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        info != nullptr && info->socket_context != nullptr) {
        deadlines_.restart(static_cast<connection_deadlines::entry*>(info->socket_context));
    }
    if (state == nullptr) {
        return;
    }
    const std::string status = state->status != 0 ? std::to_string(state->status) : std::string("-");
    say(fmt::format("{} {} {} {} {}{}", client_address(connection), state->method, state->path, status,
                    state->reply_bytes, termination == MHD_REQUEST_TERMINATED_COMPLETED_OK ? "" : " (cut off)"));
    if (state->submitted) {
        --uploads_unanswered_;
    }
    delete state;
    --requests_under_way_;
}

int http_server::on_request(MHD_Connection* connection, const char* url, const char* method, const char* upload_data,
                            std::size_t* upload_data_size, void** request) {
    const int result = respond(connection, url, method, upload_data, upload_data_size, request);
    const auto* state = static_cast<const request_state*>(*request);
    if (state != nullptr && state->status != 0) {
        const char* asked = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONNECTION);
        const bool closes =
            state->closing || (asked != nullptr && contains_ignoring_case(asked, "close")) || result == MHD_NO;
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        if (closes && info != nullptr && info->socket_context != nullptr) {
            deadlines_.leaving(static_cast<connection_deadlines::entry*>(info->socket_context));
        }
    }
    return result;
}

int http_server::respond(MHD_Connection* connection, const char* url, const char* method, const char* upload_data,
                         std::size_t* upload_data_size, void** request) {
    auto* state = static_cast<request_state*>(*request);
    if (state == nullptr) {
        state = new request_state;
        state->budget = &budget_;
        state->method = method;
        state->path = url;
        *request = state;
        ++requests_under_way_;
        if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
            info != nullptr && info->socket_context != nullptr) {
            deadlines_.request_begun(static_cast<connection_deadlines::entry*>(info->socket_context));
        }
        if (stopping_) {
            state->closing = true;
            return refuse(connection, *state, MHD_HTTP_SERVICE_UNAVAILABLE, "the server is stopping, nothing stored");
        }
        if (const framing_fault fault = framing_of(connection); fault.status != 0) {
            // Where this body ends is unknown, so nothing after it can be read as a request.
            state->closing = true;
            return refuse(connection, *state, fault.status, fault.reason);
        }
        const std::string_view path = state->path;
        const std::string_view verb = state->method;
        if (path == "/uploader") {
            if (verb != MHD_HTTP_METHOD_POST) {
                return refuse(connection, *state, MHD_HTTP_METHOD_NOT_ALLOWED, "/uploader takes POST");
            }
            // What a compressed body expands to is unknown until it has been expanded.
            const std::string encoding = header(connection, MHD_HTTP_HEADER_CONTENT_ENCODING);
            if (!encoding.empty() && encoding != "identity") {
                return refuse(connection, *state, MHD_HTTP_UNSUPPORTED_MEDIA_TYPE,
                              "compressed uploads are not taken, nothing stored");
            }
            const std::string length = header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
            // framing_of() has let through no coding but "chunked".
            const bool chunked = !header(connection, MHD_HTTP_HEADER_TRANSFER_ENCODING).empty();
            if (length.empty() && !chunked) {
                return refuse(connection, *state, MHD_HTTP_LENGTH_REQUIRED,
                              "the upload needs a Content-Length or chunked transfer coding, nothing stored");
            }
            std::size_t announced = 0;
            const auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), announced);
            const std::string too_large =
                fmt::format("the upload is larger than {} bytes, nothing stored", limits_.max_upload);
            if (!length.empty() && (error != std::errc() || end != length.data() + length.size() ||
                                    announced > limits_.max_upload + DISCARD_BYTES)) {
                return refuse(connection, *state, MHD_HTTP_CONTENT_TOO_LARGE, too_large);
            }
            // A body a little over the limit is read and dropped before the reply: a client that
            // is still sending when the connection closes may lose the reply to the reset.
            if (announced > limits_.max_upload) {
                state->refuse(MHD_HTTP_CONTENT_TOO_LARGE, too_large);
                return MHD_YES;
            }
            std::string problem;
            const auto boundary = multipart_boundary(header(connection, MHD_HTTP_HEADER_CONTENT_TYPE), &problem);
            if (!boundary) {
                return refuse(connection, *state, MHD_HTTP_BAD_REQUEST, problem + ", nothing stored");
            }
            state->csv = std::make_unique<usage_csv_reader>();
            state->multipart = std::make_unique<multipart_reader>(
                *boundary, [csv = state->csv.get()](std::string_view data) { return csv->feed(data); });
            return MHD_YES;
        }
        if (path == "/report" || path == "/report.csv") {
            if (verb != MHD_HTTP_METHOD_GET && verb != MHD_HTTP_METHOD_HEAD) {
                return refuse(connection, *state, MHD_HTTP_METHOD_NOT_ALLOWED, "the report takes GET");
            }
            return answer_report(connection, *state, store_, budget_);
        }
        return refuse(connection, *state, MHD_HTTP_NOT_FOUND, "no such page; try /report");
    }

    state->closing = stopping_;
    if (*upload_data_size > 0) {
        const std::string_view data(upload_data, *upload_data_size);
        *upload_data_size = 0;
        state->received += data.size();
        if (state->received > limits_.max_upload) {
            state->refuse(MHD_HTTP_CONTENT_TOO_LARGE,
                          fmt::format("the upload is larger than {} bytes, nothing stored", limits_.max_upload));
            // A body without a length that goes on and on is not read to its end.
            return state->received <= limits_.max_upload + DISCARD_BYTES ? MHD_YES : MHD_NO;
        }
        if (state->multipart && !state->multipart->feed(data)) {
            state->refuse(MHD_HTTP_BAD_REQUEST,
                          state->multipart->reason().empty()
                              ? "not a statistics file, nothing stored: " + state->csv->reason()
                              : "not a multipart upload, nothing stored: " + state->multipart->reason());
        }
        // Checked as the rows grow, so that all uploads together stay within the budget whatever
        // their number and size; the rest of a refused body is read and dropped.
        if (state->multipart && !state->charge()) {
            state->refuse(MHD_HTTP_SERVICE_UNAVAILABLE, BUSY);
        }
        return MHD_YES;
    }

    // The whole body has come; or, on the call after the writer resumed the connection, its
    // rows are stored.
    if (state->stored) {
        const upload_outcome& stored = *state->stored;
        std::string text = fmt::format("file uploaded successfully: {} rows, {} new", stored.rows, stored.added);
        if (stored.too_old > 0) {
            text += fmt::format(", {} older than {} days not counted", stored.too_old, limits_.keep_days);
        }
        if (stored.over_cap > 0) {
            text += fmt::format(", {} over {} a day (one per {} s) not counted", stored.over_cap, TIMES_PER_DAY,
                                SECONDS_PER_ROW);
        }
        if (stored.swept > 0) {
            text += fmt::format(", {} of days whose raw rows were removed not counted", stored.swept);
        }
        state->multipart.reset();
        state->csv.reset();
        state->release();
        return answer(connection, *state, MHD_HTTP_OK, text + "\n", TEXT);
    }
    if (state->refusal_status != 0) {
        return refuse(connection, *state, state->refusal_status, state->refusal);
    }
    if (!state->multipart->finish()) {
        return refuse(connection, *state, MHD_HTTP_BAD_REQUEST,
                      state->multipart->reason().empty()
                          ? "not a statistics file, nothing stored: " + state->csv->reason()
                          : state->multipart->reason() + ", nothing stored");
    }
    if (!state->csv->finish()) {
        return refuse(connection, *state, MHD_HTTP_BAD_REQUEST,
                      "not a statistics file, nothing stored: " + state->csv->reason());
    }
    // Sorted here, where the event threads share the work; stored by the writer, while this
    // thread goes on with its other connections.
    statistics_store::sort_rows(state->csv->rows());
    ++uploads_unanswered_;
    state->submitted = true;
    if (!writer_.submit({connection, state})) {
        state->submitted = false;
        --uploads_unanswered_;
        return refuse(connection, *state, MHD_HTTP_SERVICE_UNAVAILABLE, "the server is stopping, nothing stored");
    }
    return MHD_YES;
}

// ---- the writer ---------------------------------------------------------------------------------

upload_writer::upload_writer(statistics_store& store, int keep_days)
    : store_(store), keep_days_(keep_days), thread_([this] { run(); }) {}

upload_writer::~upload_writer() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

bool upload_writer::submit(job upload) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return false;
        }
        // Suspended before the writer can see it, so that its resume never comes first.
        MHD_suspend_connection(upload.connection);
        queue_.push_back(upload);
    }
    wake_.notify_all();
    return true;
}

void upload_writer::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

void upload_writer::run() {
    std::vector<job> taken;
    std::vector<statistics_store::pending_upload> uploads;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (queue_.empty()) {
                return;  // stopped, and every upload handed over is answered
            }
            taken.assign(queue_.begin(), queue_.end());
            queue_.clear();
            busy_ = true;
        }
        uploads.clear();
        for (const job& upload : taken) {
            auto* state = static_cast<request_state*>(upload.request);
            uploads.push_back({&state->csv->rows(), &state->csv->names(), {}});
        }
        // The uploads that came while the last transaction was synced share the next one.
        try {
            store_.add_uploads(uploads, keep_days_);
            for (std::size_t i = 0; i < taken.size(); ++i) {
                static_cast<request_state*>(taken[i].request)->stored = uploads[i].outcome;
            }
        } catch (const std::exception& failure) {
            say(fmt::format("failure on storing {} uploads: {}", taken.size(), failure.what()));
            for (const job& upload : taken) {
                static_cast<request_state*>(upload.request)
                    ->refuse(MHD_HTTP_INTERNAL_SERVER_ERROR, "internal error, nothing stored");
            }
        }
        for (const job& upload : taken) {
            MHD_resume_connection(upload.connection);
        }
        {
            std::lock_guard lock(mutex_);
            busy_ = false;
        }
        idle_.notify_all();
    }
}

void upload_writer::drain() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

}  // namespace statistics_server
