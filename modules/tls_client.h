// A small blocking TCP/TLS client with a time limit on every wait: the certificate check, the
// certificate dump and the mail sender share it. Not part of the public module interface.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "modules/proxy.h"

namespace modules::net_utils::tls {

// The host name could not be resolved (any getaddrinfo failure).
class resolve_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A connection attempt or a wait for the peer took longer than the time limit.
class timeout_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A TLS failure: handshake, untrusted or expired certificate, name mismatch, protocol error.
class tls_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Any other connection failure (refused, unreachable, reset, peer closed the connection).
class connection_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A failure of the proxy itself (unreachable, refused, asks for credentials, refused the tunnel),
// not of the server behind it. The message names the proxy in its redacted form only.
class proxy_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ssl_ctx_deleter {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct ssl_deleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using ssl_ctx_ptr = std::unique_ptr<SSL_CTX, ssl_ctx_deleter>;
using ssl_ptr = std::unique_ptr<SSL, ssl_deleter>;

// A client context with the library's default settings. With `verify` the platform's default trust
// store is loaded (SSL_CERT_FILE / SSL_CERT_DIR are honoured) and the peer must pass verification.
[[nodiscard]] ssl_ctx_ptr make_client_context(bool verify);

// The text of the newest error on the calling thread's OpenSSL error queue (queue cleared), with
// the certificate verification result appended when `ssl` reports one.
[[nodiscard]] std::string last_ssl_error_text(const SSL* ssl = nullptr);

class connection final {
public:
    // Resolves `host` and tries each address in turn, each attempt limited to `timeout_s`.
    connection(const std::string& host, int port, double timeout_s);
    ~connection();
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    // Runs the TLS handshake over the connection, sending `server_name` for SNI. With a verifying
    // context the certificate must also be valid for `server_name` (host name or IP address).
    void start_tls(SSL_CTX* ctx, const std::string& server_name, bool check_name);

    [[nodiscard]] SSL* ssl() const { return ssl_.get(); }

    void write_all(std::string_view data);
    // One line without its line end ("\n" or "\r\n"); throws connection_error when the peer
    // closes the connection first or the line grows beyond `max_length`.
    [[nodiscard]] std::string read_line(std::size_t max_length = std::string::npos);
    // Exactly `size` bytes; throws connection_error when the peer closes the connection first.
    [[nodiscard]] std::string read_exact(std::size_t size);

    // Closes the TLS layer (close_notify, not waiting for the peer's) and the socket. Idempotent.
    void close() noexcept;

private:
    void wait_for(short events) const;
    // Waits when an OpenSSL call asks for the socket to become ready; false for any other result.
    [[nodiscard]] bool wait_for_ssl(int ssl_error) const;
    [[nodiscard]] std::size_t read_some(char* buffer, std::size_t size);

    int fd_ = -1;
    double timeout_s_;
    ssl_ptr ssl_;
    std::string pending_;
};

// A connection to `host`:`port` through the proxy `via`, ready for start_tls: a CONNECT tunnel
// through an http proxy (Basic proxy authorisation when the URL carries a user), a SOCKS5 tunnel
// otherwise (socks5 resolves `host` here, socks5h lets the proxy resolve it). Every failure of the
// proxy is a proxy_error; a name that socks5 cannot resolve here is a resolve_error. Each connection
// attempt and each wait for the proxy is limited to `timeout_s`.
[[nodiscard]] std::unique_ptr<connection> connect_through(const proxy::proxy_url& via, const std::string& host,
                                                          int port, double timeout_s);

}  // namespace modules::net_utils::tls
