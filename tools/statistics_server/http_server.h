#pragma once

// The HTTP side of the statistics server on libmicrohttpd: a few event-driven threads, each
// holding many connections, with bounds on what one client can hold (connections in all and per
// address, a time-out for silence, a deadline for a whole request, memory per connection for its
// headers). Uploads are parsed as their bytes arrive and stored when the body is complete.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

struct MHD_Daemon;
struct MHD_Connection;

namespace statistics_server {

class statistics_store;

struct server_limits {
    // Bytes of a request body: the launcher sends its file in pieces of at most 1 MiB, each in a
    // multipart body whose framing adds a few hundred bytes.
    std::size_t max_upload = 1024 * 1024 + 16 * 1024;
    // Memory of all uploads and report replies in flight together.
    std::size_t memory_budget = 64 * 1024 * 1024;
    int keep_days = 30;  // days of raw rows kept
    unsigned max_connections = 512;
    unsigned max_per_address = 32;
    unsigned timeout_s = 10;  // silence before a connection is closed; a request has 3x this
};

// The memory that requests in flight hold, together: a request that would pass the limit is
// refused (503) and lets go of what it held.
class memory_budget final {
public:
    explicit memory_budget(std::size_t limit) : limit_(limit) {}
    memory_budget(const memory_budget&) = delete;
    memory_budget& operator=(const memory_budget&) = delete;

    // False, and nothing taken, when `bytes` more would pass the limit.
    [[nodiscard]] bool take(std::size_t bytes);
    void give(std::size_t bytes);

private:
    const std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

// Connections with the time their current request began; a watchdog cuts those that run past
// the deadline, which the silence time-out alone cannot catch (a client that drips a byte
// every few seconds).
class connection_deadlines final {
public:
    struct entry {
        int fd = -1;
        std::chrono::steady_clock::time_point since;
        bool cut = false;
        bool in_request = false;
    };

    entry* opened(int fd);
    void closed(entry* connection);
    // A request has begun on the connection.
    void request_begun(entry* connection);
    // The connection's request has ended; it waits for the next one.
    void restart(entry* connection);
    // Shuts down the sockets of requests older than `deadline`; the server then sees them close.
    void cut_overdue(std::chrono::steady_clock::duration deadline);
    // Shuts down the sockets of connections kept open between requests.
    void cut_idle();

private:
    std::mutex mutex_;
    std::unordered_set<entry*> entries_;
};

// Stores complete uploads on a thread of its own, so that an event thread never waits for a
// sync: each upload's connection is suspended until its rows are committed. The uploads that
// arrive while one transaction is synced go together into the next one.
class upload_writer final {
public:
    struct job {
        MHD_Connection* connection = nullptr;
        void* request = nullptr;  // the request's state
    };

    upload_writer(statistics_store& store, int keep_days);
    // Stores what was handed over, then ends.
    ~upload_writer();
    upload_writer(const upload_writer&) = delete;
    upload_writer& operator=(const upload_writer&) = delete;

    // Suspends the upload's connection and queues it; false once closed, and then the connection
    // stays as it is. Called on the connection's event thread.
    [[nodiscard]] bool submit(job upload);
    // Takes no more uploads: from here on no connection is suspended by the writer.
    void close();
    // Waits until every upload handed over so far is stored and its connection resumed.
    void drain();

private:
    void run();

    statistics_store& store_;
    int keep_days_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::vector<job> queue_;
    bool busy_ = false;
    bool closed_ = false;
    bool stop_ = false;
    std::thread thread_;  // last: it uses the members above
};

class http_server final {
public:
    // Serves on `listen_fd`, a bound and listening socket. Throws std::runtime_error when the
    // server cannot start.
    http_server(int listen_fd, statistics_store& store, const server_limits& limits);
    // Stops without waiting (see stop()).
    ~http_server();
    http_server(const http_server&) = delete;
    http_server& operator=(const http_server&) = delete;

    // Takes no more connections or requests (new requests on open connections get 503), closes
    // idle kept-alive connections, lets the requests under way finish, stores and answers every
    // upload handed to the writer, then closes every connection that is left; returns within
    // about `limit` (plus the writer's last transaction) whatever the clients do.
    void stop(std::chrono::milliseconds limit);

    // Called by libmicrohttpd.
    int on_request(MHD_Connection* connection, const char* url, const char* method, const char* upload_data,
                   std::size_t* upload_data_size, void** request);
    void on_completed(MHD_Connection* connection, void** request, int termination);
    void on_connection(MHD_Connection* connection, void** context, int event);

private:
    statistics_store& store_;
    server_limits limits_;
    memory_budget budget_;
    int listen_fd_;
    connection_deadlines deadlines_;
    std::atomic<int> requests_under_way_{0};
    std::atomic<int> uploads_unanswered_{0};  // handed to the writer, their request not yet ended
    std::atomic<bool> stopping_{false};
    upload_writer writer_;
    MHD_Daemon* daemon_ = nullptr;

    std::mutex watch_mutex_;
    std::condition_variable watch_wake_;
    bool watch_stop_ = false;
    std::thread watchdog_;  // last: it uses the members above
};

}  // namespace statistics_server
