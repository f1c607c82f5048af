#pragma once

// A plain HTTP/1.1 client on raw sockets for the statistics server's tests and benchmark: it sends
// exactly the bytes it is given, so a test can frame a body as it likes (chunked, without length,
// compressed), drip it byte by byte, or hold a connection idle.

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace statistics_client {

using namespace std::chrono_literals;

const std::string BOUNDARY = "----statistics-test-boundary-7MA4YWxk";

struct reply {
    int status = 0;
    std::string head;  // status line and header fields
    std::string body;

    [[nodiscard]] std::string header(std::string_view name) const {
        std::size_t at = head.find("\r\n");
        while (at != std::string::npos && at + 2 < head.size()) {
            const std::size_t end = head.find("\r\n", at + 2);
            const std::string line = head.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
            const auto colon = line.find(':');
            if (colon != std::string::npos && colon == name.size() &&
                strncasecmp(line.data(), name.data(), name.size()) == 0) {
                return std::string(line.substr(line.find_first_not_of(' ', colon + 1)));
            }
            at = end;
        }
        return {};
    }
};

// One TCP connection to 127.0.0.1:port, optionally from another loopback address (the benchmark
// gives each simulated device an address of its own).
class connection final {
public:
    explicit connection(int port, const std::string& source = {}) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            return;
        }
        if (!source.empty()) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
                close();
                return;
            }
        }
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            close();
        }
    }
    ~connection() { close(); }
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    [[nodiscard]] bool open() const { return fd_ >= 0; }

    // False once the peer has closed or reset the connection.
    bool send(std::string_view bytes) {
        while (fd_ >= 0 && !bytes.empty()) {
            const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return fd_ >= 0;
    }

    // Reads until the reply is whole (by its Content-Length) or the peer closes; nothing when no
    // status line arrived within `limit`.
    [[nodiscard]] std::optional<reply> receive(std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::string data;
        std::optional<std::size_t> whole;
        for (;;) {
            if (!whole) {
                const auto head_end = data.find("\r\n\r\n");
                if (head_end != std::string::npos) {
                    reply r;
                    r.head = data.substr(0, head_end);
                    const std::string length = r.header("Content-Length");
                    if (!length.empty()) {
                        whole = head_end + 4 + std::stoul(length);
                    }
                }
            }
            if (whole && data.size() >= *whole) {
                break;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (fd_ < 0 || left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            char buffer[65536];
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got <= 0) {
                break;
            }
            data.append(buffer, static_cast<std::size_t>(got));
        }
        const auto head_end = data.find("\r\n\r\n");
        if (data.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos) {
            return std::nullopt;
        }
        reply r;
        r.head = data.substr(0, head_end);
        r.status = std::stoi(data.substr(9, 3));
        r.body = data.substr(head_end + 4, whole ? *whole - head_end - 4 : std::string::npos);
        return r;
    }

    // True when the peer has closed the connection (reads give end of file or an error).
    [[nodiscard]] bool closed_by_peer(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        if (fd_ < 0) {
            return true;
        }
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) {
            return false;
        }
        char buffer[4096];
        return ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) <= 0;
    }

    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
};

// A CSV field as the launcher writes it: quoted only when it holds a comma, a quote, CR or LF.
inline std::string csv_quoted(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (const char c : text) {
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return quoted + "\"";
}

// The multipart form body of an upload: one part `part` named ".user_statistic_log.csv".
inline std::string multipart_body(const std::string& content, const std::string& part = "file") {
    return "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"" + part +
           "\"; filename=\".user_statistic_log.csv\"\r\nContent-Type: text/csv\r\n\r\n" + content + "\r\n--" +
           BOUNDARY + "--\r\n";
}

// A POST of `body` to /uploader with `framing` ("Content-Length: N" when empty) and `extra`
// header lines (each ended by CR LF).
inline std::string upload_request(const std::string& body, const std::string& framing = {},
                                  const std::string& extra = {}) {
    return "POST /uploader HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
           "Content-Type: multipart/form-data; boundary=" +
           BOUNDARY + "\r\n" + (framing.empty() ? fmt::format("Content-Length: {}", body.size()) : framing) + "\r\n" +
           extra + "\r\n";
}

// The same POST on a connection that stays open for the next request.
inline std::string keep_alive_upload_request(const std::string& body) {
    return "POST /uploader HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" + BOUNDARY +
           fmt::format("\r\nContent-Length: {}\r\n\r\n", body.size());
}

// `body` in chunks of `size` bytes and the last, empty chunk.
inline std::string chunked(const std::string& body, std::size_t size = 4096) {
    std::string framed;
    for (std::size_t at = 0; at < body.size(); at += size) {
        const std::string piece = body.substr(at, size);
        framed += fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
    }
    return framed + "0\r\n\r\n";
}

// Sends `request` on a connection of its own and reads the reply.
inline std::optional<reply> exchange(int port, const std::string& request, std::chrono::milliseconds limit = 10s,
                                     const std::string& source = {}) {
    connection c(port, source);
    if (!c.open() || !c.send(request)) {
        // The server may answer and close before it has read all: the reply still counts.
        return c.open() ? c.receive(limit) : std::nullopt;
    }
    return c.receive(limit);
}

inline std::optional<reply> upload(int port, const std::string& content, const std::string& part = "file",
                                   std::chrono::milliseconds limit = 10s, const std::string& source = {}) {
    const std::string body = multipart_body(content, part);
    return exchange(port, upload_request(body) + body, limit, source);
}

inline std::optional<reply> get(int port, const std::string& target, std::chrono::milliseconds limit = 10s) {
    return exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", limit);
}

}  // namespace statistics_client
