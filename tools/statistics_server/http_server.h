#pragma once

// The HTTP side of the statistics server on libmicrohttpd: a few event-driven threads, each
// holding many connections, with bounds on what one client can hold (connections in all and per
// address, with a share of them kept for addresses that hold none, a time-out for silence, one
// for a request's header, a deadline for a whole request, memory per connection for its
// headers). Uploads are parsed as their bytes arrive and stored when the body is complete.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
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
    // Time for the whole header of a request, from the connection's opening or its last reply.
    unsigned header_timeout_s = 5;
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
// every few seconds). They are also the count of connections in all and per client address
// by which a new connection is let in or not.
class connection_deadlines final {
public:
    struct entry {
        int fd = -1;
        std::string address;
        std::chrono::steady_clock::time_point since;  // opened, or its last request ended
        bool cut = false;                             // shut down: counted no more
        bool leaving = false;                         // closes after its reply: no longer counted for its address
        bool in_request = false;
    };

    // At most `most` connections at once; the last `reserved` slots are for addresses that hold
    // none, so that a few addresses cannot take every slot from the others.
    connection_deadlines(unsigned most, unsigned reserved);

    // Whether a connection from `address` may open. When the slots that are not reserved run
    // short, the connection that has waited longest for a request is closed to make room.
    [[nodiscard]] bool admit(const std::string& address);
    // A connection opened; one past the limits (let in before the others were counted) is cut.
    entry* opened(int fd, std::string address);
    void closed(entry* connection);
    // A request has begun on the connection.
    void request_begun(entry* connection);
    // The connection's request has ended; it waits for the next one.
    void restart(entry* connection);
    // The connection closes after the reply just queued: it no longer counts for its address,
    // which may open the next one at once.
    void leaving(entry* connection);
    // Shuts down the sockets of requests older than `deadline` and of connections that have not
    // sent a request's whole header within `header_deadline`; the server then sees them close.
    void cut_overdue(std::chrono::steady_clock::duration deadline, std::chrono::steady_clock::duration header_deadline);
    // Shuts down the sockets of connections kept open between requests.
    void cut_idle();

private:
    void cut(entry* connection);
    void uncount(entry* connection);

    // Whether one more connection from `address` would pass the limits.
    [[nodiscard]] bool over_limits(const std::string& address) const;

    const unsigned most_;
    const unsigned shared_;  // slots for any address
    std::mutex mutex_;
    std::unordered_set<entry*> entries_;
    std::unordered_map<std::string, unsigned> per_address_;  // connections not cut, by address
    unsigned held_ = 0;                                      // connections not cut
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
    [[nodiscard]] bool on_accept(const std::string& address);

private:
    int respond(MHD_Connection* connection, const char* url, const char* method, const char* upload_data,
                std::size_t* upload_data_size, void** request);

public:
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
