/*
 * Provides a blocking TCP/TLS client built on non-blocking sockets: every wait goes through poll
 * with the connection's time limit, and it can be cut short by a cancellation flag that a
 * cancellation_scope sets for the calling thread. The connection constructor resolves and
 * connects, start_tls then puts OpenSSL on the same descriptor, and reads and writes go through
 * OpenSSL once it is set, or plain recv/send before that. read_line and read_exact share the
 * pending_ buffer, so bytes read beyond what one call needs are kept for the next. connect_through
 * opens a connection to a proxy and runs either an HTTP CONNECT or a SOCKS5 exchange over it, then
 * returns it ready for start_tls.
 */
#include "modules/tls_client.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <optional>

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "modules/net_utils.h"
#include "modules/sigpipe_guard.h"

namespace modules::net_utils::tls {

namespace {

struct addrinfo_deleter {
    void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

// The buffer is sized for an IPv6 address, which covers the 4 bytes an IPv4 address needs; only
// the parse result is used, never the bytes.
[[nodiscard]] bool is_ip_literal(const std::string& name) {
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

// Rounds to the nearest millisecond, so 2.5 s gives 2500 ms and 0.0004 s gives 0 ms; zero or
// negative limits give 0, which makes poll return at once.
[[nodiscard]] int timeout_ms(double timeout_s) {
    return timeout_s <= 0 ? 0 : static_cast<int>(timeout_s * 1000.0 + 0.5);
}

// Set by a cancellation_scope on the calling thread.
thread_local const std::atomic<bool>* cancellation = nullptr;

// How often a cancellable wait looks at its flag.
constexpr int CANCELLATION_SLICE_ms = 50;

// poll() for one descriptor within `timeout_s`; 0 also when the thread's check was cancelled.
[[nodiscard]] int wait_ready(pollfd& waiting, double timeout_s) {
    // The deadline is fixed once, so retries after EINTR and the short cancellation slices never
    // stretch the total wait beyond the limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms(timeout_s));
    for (;;) {
        if (cancellation != nullptr && cancellation->load()) {
            return 0;
        }
        const auto left = std::max<long long>(
            0,
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        // Without a flag the whole remaining time goes to one poll. With a flag each poll lasts at
        // most 50 ms, so a 120 ms limit polls for 50, 50 and then 20 ms, and returns 0 after the
        // last one.
        const int slice =
            static_cast<int>(cancellation == nullptr ? left : std::min<long long>(left, CANCELLATION_SLICE_ms));
        const int ready = poll(&waiting, 1, slice);
        // A signal interrupting poll restarts the wait against the same deadline.
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // Returns the ready count, or -1 with errno set by poll. It returns 0 only once the slice
        // just waited covered all the time that was left.
        if (ready != 0 || left <= slice) {
            return ready;
        }
    }
}

}  // namespace

// Only verification is configured here; every other setting stays at the library's defaults.
ssl_ctx_ptr make_client_context(bool verify) {
    ssl_ctx_ptr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
        throw tls_error(last_ssl_error_text());
    }
    if (verify) {
        if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
            throw tls_error(last_ssl_error_text());
        }
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    } else {
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    }
    return ctx;
}

std::string last_ssl_error_text(const SSL* ssl) {
    // ERR_peek_last_error reads the newest entry without removing it. The whole queue is cleared
    // at the end, so a later call does not report this failure again.
    const unsigned long error = ERR_peek_last_error();
    std::string text;
    if (error != 0) {
        const char* reason = ERR_reason_error_string(error);
        // An error code with no reason string is shown as eight hex digits.
        text = reason != nullptr ? reason : fmt::format("error:{:08X}", error);
    } else {
        text = "unknown TLS failure";
    }
    if (ssl != nullptr) {
        const long verify_result = SSL_get_verify_result(ssl);
        if (verify_result != X509_V_OK) {
            text += fmt::format(": {}", X509_verify_cert_error_string(verify_result));
        }
    }
    ERR_clear_error();
    return text;
}

// Each address gets its own full timeout_s, so a name with several addresses can take several
// times the limit in total.
connection::connection(const std::string& host, int port, double timeout_s) : timeout_s_(timeout_s) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        throw resolve_error(gai_strerror(rc));
    }
    const std::unique_ptr<addrinfo, addrinfo_deleter> addresses(found);

    // Only the last address's failure is reported. A timeout_error is thrown only when the final
    // attempt timed out, even if earlier ones did too.
    std::optional<std::runtime_error> last_failure;
    bool last_was_timeout = false;
    for (const addrinfo* address = addresses.get(); address != nullptr; address = address->ai_next) {
        const int fd =
            socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->ai_protocol);
        if (fd < 0) {
            last_failure.emplace(std::strerror(errno));
            last_was_timeout = false;
            continue;
        }
        int error = 0;
        if (::connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
            error = errno;
            if (error == EINPROGRESS) {
                // On a non-blocking socket, connect finishing shows up as the socket becoming
                // writable, and SO_ERROR then gives its result.
                pollfd waiting{fd, POLLOUT, 0};
                const int ready = wait_ready(waiting, timeout_s_);
                if (ready == 0) {
                    ::close(fd);
                    last_failure.emplace("timed out");
                    last_was_timeout = true;
                    continue;
                }
                socklen_t length = sizeof(error);
                // When poll itself failed, errno still holds poll's error.
                if (ready < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                    error = errno;
                }
            }
        }
        // error stays 0 both when connect succeeded at once and when SO_ERROR reported success.
        if (error != 0) {
            ::close(fd);
            last_failure.emplace(std::strerror(error));
            last_was_timeout = false;
            continue;
        }
        // The descriptor stays non-blocking; every later read and write waits through wait_for.
        fd_ = fd;
        return;
    }
    if (last_was_timeout) {
        throw timeout_error(last_failure->what());
    }
    // The fallback text covers getaddrinfo succeeding with an empty address list.
    throw connection_error(last_failure ? last_failure->what() : "no address to connect to");
}

connection::~connection() {
    close();
}

void connection::close() noexcept {
    if (ssl_) {
        // SSL_shutdown writes close_notify to a socket the peer may already have closed; the guard
        // keeps that write from raising SIGPIPE.
        const sigpipe_guard guard;
        // Only our close_notify; waiting for the peer's would be one more blocking step.
        SSL_shutdown(ssl_.get());
        ssl_.reset();
        // Errors from the shutdown are dropped so they do not show up in the next
        // last_ssl_error_text.
        ERR_clear_error();
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void connection::wait_for(short events) const {
    pollfd waiting{fd_, events, 0};
    const int ready = wait_ready(waiting, timeout_s_);
    // wait_ready also returns 0 when the thread's cancellation flag is set, so a cancelled wait is
    // reported as a timeout.
    if (ready == 0) {
        throw timeout_error("timed out");
    }
    if (ready < 0) {
        throw connection_error(std::strerror(errno));
    }
}

void connection::start_tls(SSL_CTX* ctx, const std::string& server_name, bool check_name) {
    // Bytes already buffered here were read from the socket in plain text, and OpenSSL reads the
    // socket itself, so it would never see them.
    if (!pending_.empty()) {
        throw connection_error("peer sent data before the TLS handshake");
    }
    // Clearing the queue first means any error text reported below comes from this handshake only.
    ERR_clear_error();
    ssl_.reset(SSL_new(ctx));
    if (!ssl_ || SSL_set_fd(ssl_.get(), fd_) != 1) {
        throw tls_error(last_ssl_error_text());
    }
    const bool ip_literal = is_ip_literal(server_name);
    // Server name indication carries host names only, never addresses.
    if (!ip_literal && !server_name.empty() && SSL_set_tlsext_host_name(ssl_.get(), server_name.c_str()) != 1) {
        throw tls_error(last_ssl_error_text());
    }
    if (check_name) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl_.get());
        // Wildcards only match a whole leftmost label. An IP literal is checked against the
        // certificate's IP addresses instead of its names.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        const int ok = ip_literal ? X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str())
                                  : X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), server_name.size());
        if (ok != 1) {
            throw tls_error(last_ssl_error_text());
        }
    }
    const sigpipe_guard guard;
    while (true) {
        // errno is reset so that an SSL_ERROR_SYSCALL with errno still 0 can be told apart from a
        // real socket error.
        errno = 0;
        const int rc = SSL_connect(ssl_.get());
        if (rc == 1) {
            return;
        }
        const int error = SSL_get_error(ssl_.get(), rc);
        // A handshake that needs the socket waits at most timeout_s per step and then retries
        // SSL_connect.
        if (wait_for_ssl(error)) {
            continue;
        }
        switch (error) {
            case SSL_ERROR_SYSCALL:
                if (errno != 0) {
                    throw connection_error(std::strerror(errno));
                }
                throw tls_error(last_ssl_error_text(ssl_.get()));
            default:
                throw tls_error(last_ssl_error_text(ssl_.get()));
        }
    }
}

void connection::write_all(std::string_view data) {
    const sigpipe_guard guard;
    // Loops until every byte is out. Each successful write removes what it wrote, so a partial
    // write just continues with the rest.
    while (!data.empty()) {
        if (ssl_) {
            std::size_t written = 0;
            errno = 0;
            const int rc = SSL_write_ex(ssl_.get(), data.data(), data.size(), &written);
            if (rc == 1) {
                data.remove_prefix(written);
                continue;
            }
            const int error = SSL_get_error(ssl_.get(), rc);
            if (wait_for_ssl(error)) {
                continue;
            }
            switch (error) {
                case SSL_ERROR_SYSCALL:
                    // A syscall failure with errno still 0 means the peer went away with no error
                    // code.
                    throw connection_error(errno != 0 ? std::strerror(errno) : "connection closed by peer");
                default:
                    throw tls_error(last_ssl_error_text());
            }
        } else {
            // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE on this plain-socket path.
            const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (sent >= 0) {
                data.remove_prefix(static_cast<std::size_t>(sent));
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                wait_for(POLLOUT);
            } else if (errno != EINTR) {
                throw connection_error(std::strerror(errno));
            }
        }
    }
}

bool connection::wait_for_ssl(int ssl_error) const {
    // OpenSSL asks to wait for the socket in either direction, whatever the call was.
    if (ssl_error == SSL_ERROR_WANT_READ) {
        wait_for(POLLIN);
        return true;
    }
    if (ssl_error == SSL_ERROR_WANT_WRITE) {
        wait_for(POLLOUT);
        return true;
    }
    return false;
}

// Returns at least one byte, or 0 at end of stream. On the TLS path, both the peer's close_notify
// and a close with errno still 0 count as end of stream.
std::size_t connection::read_some(char* buffer, std::size_t size) {
    while (true) {
        if (ssl_) {
            std::size_t got = 0;
            errno = 0;
            const int rc = SSL_read_ex(ssl_.get(), buffer, size, &got);
            if (rc == 1) {
                return got;
            }
            const int error = SSL_get_error(ssl_.get(), rc);
            if (wait_for_ssl(error)) {
                continue;
            }
            switch (error) {
                case SSL_ERROR_ZERO_RETURN:
                    return 0;
                case SSL_ERROR_SYSCALL:
                    if (errno == 0) {
                        return 0;
                    }
                    throw connection_error(std::strerror(errno));
                default:
                    throw tls_error(last_ssl_error_text());
            }
        } else {
            // recv returning 0 means the peer closed; that 0 is passed up as end of stream.
            const ssize_t got = ::recv(fd_, buffer, size, 0);
            if (got >= 0) {
                return static_cast<std::size_t>(got);
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                wait_for(POLLIN);
            } else if (errno != EINTR) {
                throw connection_error(std::strerror(errno));
            }
        }
    }
}

// Asks only for the bytes still missing, so it never reads past `size`. For example, with 2 bytes
// pending and size 6, it asks for at most 4; surplus bytes pending from earlier calls stay
// pending.
std::string connection::read_exact(std::size_t size) {
    while (pending_.size() < size) {
        char buffer[4096];
        const std::size_t got = read_some(buffer, std::min(sizeof(buffer), size - pending_.size()));
        if (got == 0) {
            throw connection_error("connection closed by peer");
        }
        pending_.append(buffer, got);
    }
    std::string bytes = pending_.substr(0, size);
    pending_.erase(0, size);
    return bytes;
}

// Bytes after the newline stay in pending_. A read that brings "HTTP/1.1 200 OK\r\n\r\n" returns
// "HTTP/1.1 200 OK" and keeps "\r\n", which the next call returns as an empty line.
std::string connection::read_line(std::size_t max_length) {
    while (true) {
        if (const auto end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            return line;
        }
        // The length is checked only while no newline is buffered, before each further read of up
        // to 4096 bytes.
        if (pending_.size() > max_length) {
            throw connection_error("line too long");
        }
        char buffer[4096];
        const std::size_t got = read_some(buffer, sizeof(buffer));
        if (got == 0) {
            throw connection_error("connection closed by peer");
        }
        pending_.append(buffer, got);
    }
}

namespace {

// A CONNECT answer larger than this is no proxy's answer.
constexpr int MAX_CONNECT_HEADER_LINES = 100;
constexpr std::size_t MAX_CONNECT_LINE_B = 8192;
// How much of the proxy's status text a message quotes.
constexpr std::size_t MAX_STATUS_TEXT_B = 100;

// The proxy's status text as a log line may carry it: printable ASCII only, and not too long.
[[nodiscard]] std::string printable(std::string_view text) {
    std::string result;
    // Cuts to 100 bytes first, then replaces each byte outside 0x20..0x7e with '?'. Because char
    // may be signed, bytes of 0x80 and above fail the first test and become '?' as well.
    for (const char c : text.substr(0, MAX_STATUS_TEXT_B)) {
        result += c >= 0x20 && c < 0x7f ? c : '?';
    }
    return result;
}

[[nodiscard]] std::string base64(const std::string& data) {
    // EVP_EncodeBlock writes 4 characters per started 3 bytes plus a terminating NUL, hence the
    // extra byte. For 5 input bytes the buffer is 9 and the returned length is 8, and the resize
    // drops the NUL.
    std::string encoded(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    encoded.resize(static_cast<std::size_t>(length));
    return encoded;
}

// "host:port", with brackets around an IPv6 address.
[[nodiscard]] std::string authority(const std::string& host, int port) {
    // Any colon is taken as an IPv6 address: "::1" and 443 give "[::1]:443", while "example.org"
    // and 443 give "example.org:443".
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

void http_connect(connection& tunnel, const proxy::proxy_url& via, const std::string& host, int port) {
    const std::string target = authority(host, port);
    std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target);
    if (via.user) {
        // A user with no password is sent as "user:", with an empty password.
        request += "Proxy-Authorization: Basic " + base64(*via.user + ":" + via.password.value_or("")) + "\r\n";
    }
    request += "\r\n";
    tunnel.write_all(request);

    // For "HTTP/1.1 200 Connection established", index 8 is the space and indexes 9 to 11 hold
    // "200"; anything shorter than 12 characters is rejected.
    const std::string status_line = tunnel.read_line(MAX_CONNECT_LINE_B);
    // "HTTP/1.x NNN reason"
    if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ' ||
        !std::all_of(status_line.begin() + 9, status_line.begin() + 12,
                     [](unsigned char c) { return std::isdigit(c) != 0; })) {
        throw proxy_error(fmt::format("Proxy {} sent no HTTP answer to CONNECT.", via.redacted()));
    }
    // stoi cannot fail here, since the three characters were checked to be digits.
    const int status = std::stoi(status_line.substr(9, 3));
    // Header lines are read and thrown away up to the blank line, so a successful tunnel starts
    // right after it. The blank line must come within the first 101 lines after the status line.
    for (int lines = 0;; ++lines) {
        if (lines > MAX_CONNECT_HEADER_LINES) {
            throw proxy_error(fmt::format("Proxy {} sent an overlong answer to CONNECT.", via.redacted()));
        }
        if (tunnel.read_line(MAX_CONNECT_LINE_B).empty()) {
            break;
        }
    }
    // The server behind the proxy has no say before the tunnel stands: a 401 here is the proxy's
    // own refusal too (tinyproxy answers wrong credentials so).
    const std::string status_text = printable(std::string_view(status_line).substr(9));
    if (status == 407 || status == 401) {
        throw proxy_error(via.user ? fmt::format("Proxy {} asks for credentials: the ones given were refused ({}).",
                                                 via.redacted(), status_text)
                                   : fmt::format("Proxy {} asks for credentials ({}).", via.redacted(), status_text));
    }
    // Any 2xx code is accepted as an open tunnel.
    if (status / 100 != 2) {
        throw proxy_error(fmt::format("Proxy {} refused the tunnel to {}: {}.", via.redacted(), target, status_text));
    }
}

// Codes outside 1 to 8 give "unknown failure".
[[nodiscard]] const char* socks5_reply_text(unsigned char code) {
    switch (code) {
        case 1:
            return "general failure";
        case 2:
            return "not allowed by the proxy's rules";
        case 3:
            return "network unreachable";
        case 4:
            return "host unreachable";
        case 5:
            return "connection refused";
        case 6:
            return "time to live expired";
        case 7:
            return "command not supported";
        case 8:
            return "address type not supported";
        default:
            return "unknown failure";
    }
}

// The target's address as SOCKS5 carries it: type byte, address bytes. socks5 sends the address
// this host resolves; socks5h sends the name (an address literal goes as an address either way).
[[nodiscard]] std::string socks5_address(const proxy::proxy_url& via, const std::string& host) {
    unsigned char buffer[sizeof(in6_addr)];
    // An IPv4 literal is type byte 1 plus 4 address bytes, 5 bytes in all; an IPv6 literal is type
    // byte 4 plus 16 bytes.
    if (inet_pton(AF_INET, host.c_str(), buffer) == 1) {
        return std::string("\x01") + std::string(reinterpret_cast<const char*>(buffer), 4);
    }
    if (inet_pton(AF_INET6, host.c_str(), buffer) == 1) {
        return std::string("\x04") + std::string(reinterpret_cast<const char*>(buffer), sizeof(in6_addr));
    }
    if (via.scheme == proxy::scheme::socks5h) {
        // A name travels behind a single length byte, so it must be 1 to 255 bytes long.
        if (host.empty() || host.size() > 255) {
            throw proxy_error(fmt::format("Proxy {} cannot carry the name {}.", via.redacted(), host));
        }
        return std::string("\x03") + static_cast<char>(host.size()) + host;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
        throw resolve_error(gai_strerror(rc));
    }
    const std::unique_ptr<addrinfo, addrinfo_deleter> addresses(found);
    // Only the first address getaddrinfo returns is used; any family other than IPv4 is read as
    // IPv6.
    if (found->ai_family == AF_INET) {
        const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
        return std::string("\x01") + std::string(reinterpret_cast<const char*>(&address->sin_addr), 4);
    }
    const auto* address = reinterpret_cast<const sockaddr_in6*>(found->ai_addr);
    return std::string("\x04") + std::string(reinterpret_cast<const char*>(&address->sin6_addr), sizeof(in6_addr));
}

void socks5_connect(connection& tunnel, const proxy::proxy_url& via, const std::string& address,
                    const std::string& host, int port) {
    const std::string name = via.redacted();
    const auto malformed = [&name] {
        return proxy_error(fmt::format("Proxy {} sent a malformed SOCKS5 answer.", name));
    };

    constexpr char NO_AUTHENTICATION = 0x00;
    constexpr char USER_PASSWORD = 0x02;
    // The greeting is version 5, the number of methods, then the methods. No authentication is
    // always offered, and user/password as well when the URL carries a user.
    tunnel.write_all(via.user ? std::string{0x05, 0x02, NO_AUTHENTICATION, USER_PASSWORD}
                              : std::string{0x05, 0x01, NO_AUTHENTICATION});
    // The answer is the version byte and the method the proxy chose.
    const std::string method = tunnel.read_exact(2);
    if (method[0] != 0x05) {
        throw malformed();
    }
    if (method[1] == USER_PASSWORD && via.user) {
        const std::string& user = *via.user;
        const std::string password = via.password.value_or("");
        if (user.size() > 255 || password.size() > 255) {
            throw proxy_error(fmt::format("Proxy {}: user or password longer than SOCKS5 allows.", name));
        }
        // Sub-negotiation version 1, with user and password each behind a length byte; a second
        // reply byte of 0 means accepted.
        tunnel.write_all(std::string{0x01} + static_cast<char>(user.size()) + user +
                         static_cast<char>(password.size()) + password);
        if (tunnel.read_exact(2)[1] != 0x00) {
            throw proxy_error(fmt::format("Proxy {} asks for credentials: the ones given were refused.", name));
        }
    } else if (method[1] != NO_AUTHENTICATION) {
        throw proxy_error(via.user ? fmt::format("Proxy {} accepts none of the offered ways to log in.", name)
                                   : fmt::format("Proxy {} asks for credentials.", name));
    }

    // Connect request: version 5, command 1, a reserved 0, the address, then the port high byte
    // first, so 443 goes out as 0x01 0xBB.
    tunnel.write_all(std::string{0x05, 0x01, 0x00} + address + static_cast<char>((port >> 8) & 0xff) +
                     static_cast<char>(port & 0xff));
    // The reply header is version, reply code, reserved byte and address type; the bound address
    // that follows is read and discarded below.
    const std::string reply = tunnel.read_exact(4);
    if (reply[0] != 0x05) {
        throw malformed();
    }
    if (reply[1] != 0x00) {
        throw proxy_error(fmt::format("Proxy {} could not open a tunnel to {}: {}.", name, authority(host, port),
                                      socks5_reply_text(static_cast<unsigned char>(reply[1]))));
    }
    // The address the proxy bound, which nobody here needs, then the port.
    switch (reply[3]) {
        case 0x01:
            (void)tunnel.read_exact(4 + 2);
            break;
        case 0x04:
            (void)tunnel.read_exact(16 + 2);
            break;
        case 0x03:
            (void)tunnel.read_exact(static_cast<unsigned char>(tunnel.read_exact(1)[0]) + 2U);
            break;
        default:
            throw malformed();
    }
}

}  // namespace

std::unique_ptr<connection> connect_through(const proxy::proxy_url& via, const std::string& host, int port,
                                            double timeout_s) {
    // Nothing but a host name or an address may reach the proxy's request line.
    if (host.empty() || std::any_of(host.begin(), host.end(), [](unsigned char c) {
            // Only letters, digits, '-', '.', '_' and ':' pass, so no CR, LF or space can reach
            // the CONNECT line.
            return std::isalnum(c) == 0 && c != '-' && c != '.' && c != '_' && c != ':';
        })) {
        throw resolve_error("not a host name");
    }
    // Resolved before the proxy is contacted, so that a name this host cannot resolve is told as
    // the server's failure, not the proxy's.
    const std::string socks_address = via.scheme == proxy::scheme::http ? std::string() : socks5_address(via, host);

    const std::string name = via.redacted();
    std::unique_ptr<connection> tunnel;
    // Every failure to reach the proxy becomes a proxy_error. For a resolve failure the message is
    // fixed, and the underlying text is not quoted.
    try {
        tunnel = std::make_unique<connection>(via.host, via.port, timeout_s);
    } catch (const resolve_error&) {
        throw proxy_error(fmt::format("Connection to proxy {} failed with get address info failed.", name));
    } catch (const timeout_error&) {
        throw proxy_error(fmt::format("Connection to proxy {} timed out.", name));
    } catch (const std::exception& failure) {
        throw proxy_error(fmt::format("Connection to proxy {} failed: {}.", name, failure.what()));
    }
    // Only timeouts and connection failures are translated here. proxy_error thrown by the
    // exchanges passes through unchanged, and a resolve_error from socks5_address has already been
    // thrown above.
    try {
        if (via.scheme == proxy::scheme::http) {
            http_connect(*tunnel, via, host, port);
        } else {
            socks5_connect(*tunnel, via, socks_address, host, port);
        }
    } catch (const timeout_error&) {
        throw proxy_error(fmt::format("Proxy {} did not answer in time.", name));
    } catch (const connection_error& failure) {
        throw proxy_error(fmt::format("Connection to proxy {} failed: {}.", name, failure.what()));
    }
    // Any bytes the proxy sent after its answer stay in the connection's buffer, and start_tls
    // then refuses to run.
    return tunnel;
}

}  // namespace modules::net_utils::tls

namespace modules::net_utils {

// Saves the thread's previous flag and restores it on destruction, so scopes nest. The flag must
// outlive the scope, and only waits on this thread see it.
cancellation_scope::cancellation_scope(const std::atomic<bool>& cancelled) : previous_(tls::cancellation) {
    tls::cancellation = &cancelled;
}

cancellation_scope::~cancellation_scope() {
    tls::cancellation = previous_;
}

}  // namespace modules::net_utils
