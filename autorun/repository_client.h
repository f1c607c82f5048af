#pragma once

// The launcher's HTTP client of the repository server: one network manager, basic authentication,
// time-outs, redirects, streamed bodies with a bounded read buffer, and batches of many requests.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSslConfiguration>
#include <QUrl>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <QCoro/QCoroTask>

#include "autorun/cancellation.h"

class QNetworkAccessManager;
class QNetworkReply;

namespace autorun {

// User name and password for HTTP basic authentication.
using credential_pair = std::pair<std::string, std::string>;

// The request itself failed: no HTTP reply was received (no connection, TLS failure, unusable URL,
// refused redirect, ...).
class request_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// No connection or no data within the request's time-out.
class request_timeout : public request_error {
public:
    using request_error::request_error;
};

// The wait for a request ended before its reply did, because the launcher is quitting. No failure
// of the server or the link: nothing of the request may be used.
class request_cancelled : public operation_cancelled {
public:
    using operation_cancelled::operation_cancelled;
};

// A user name or password holds a character that Latin-1 cannot encode.
class credential_encoding_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct repository_reply {
    int status = 0;
    QByteArray body;  // empty for streamed requests and for HEAD
    QList<QPair<QByteArray, QByteArray>> headers;
    QUrl url;  // where the reply came from, after any redirects

    // Header names compare without regard to case.
    [[nodiscard]] std::optional<QByteArray> header(const QByteArray& name) const;
};

// Back-pressure for a streamed body: while has_room() says no, the reply's bytes stay in its bounded
// read buffer (and, once that is full, in the socket and the server's send window) instead of being
// handed to on_data; the consumer emits room() when it takes bytes again.
class stream_flow final : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    std::function<bool()> has_room;

signals:
    void room();
};

struct request_options {
    // Limit for connecting and for each wait for data; none waits without a limit. In a batch, a
    // request waits for data only while nothing arrives for any request of the batch: one that is
    // merely queued behind others on a slow link does not time out.
    std::optional<std::chrono::milliseconds> timeout;
    // Runs on connections of its own, so that nothing of an earlier request is reused; requests
    // in flight meanwhile keep theirs.
    bool new_connection = false;
    // Streamed GET: the final reply's body goes here chunk by chunk instead of into `body`.
    std::function<void(const QByteArray& chunk)> on_data;
    // When set, on_data is given bytes only while the flow has room.
    stream_flow* flow = nullptr;
    // Progress of the final reply: bytes received and the total (-1 when the server does not say).
    std::function<void(std::int64_t received, std::int64_t total)> on_progress;
    // Extra request headers (for example Range and If-Range), sent on every hop.
    QList<QPair<QByteArray, QByteArray>> headers;
    // The final reply's status and headers, once, before its first body chunk reaches on_data.
    std::function<void(int status, const QList<QPair<QByteArray, QByteArray>>& headers)> on_response;
    // An exception thrown by on_data or on_progress aborts the request and is thrown by get() or
    // head() as it was thrown.
};

// One request of a batch (repository_client::send_all). Only the options' time-out applies.
struct batch_request {
    bool head_only = false;
    std::string url;
    request_options options;
};

// What one request of a batch gave: its reply, or the failure that get() or head() would have thrown.
struct batch_result {
    std::optional<repository_reply> reply;
    std::exception_ptr failure;

    // The reply; throws the failure.
    [[nodiscard]] const repository_reply& value() const;
};

// Ends a running batch early: its unfinished requests fail with request_error. Cancelling before
// the batch starts makes every request of it fail at once.
class batch_cancel final : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    void cancel();
    [[nodiscard]] bool cancelled() const { return cancelled_; }

signals:
    void cancel_requested();

private:
    bool cancelled_ = false;
};

// The one way to the repository server: HTTPS with normal certificate verification, basic
// authentication, time-outs, and redirects followed by GET (not by HEAD). Each request is a
// coroutine that the calling job awaits; the event loop runs meanwhile.
//
// Credentials are attached only to https requests whose scheme, host and port equal those of the
// URL the caller asked for; a redirect elsewhere is followed without them, and a redirect from
// https to plain http is refused.
class repository_client final : public QObject {
public:
    explicit repository_client(QObject* parent = nullptr);
    ~repository_client() override;
    repository_client(const repository_client&) = delete;
    repository_client& operator=(const repository_client&) = delete;

    // Throws request_error (request_timeout) when no complete HTTP reply is had (also when the
    // connection breaks or falls silent while the body comes), request_cancelled when the launcher
    // quits meanwhile, credential_encoding_error for credentials outside Latin-1, and what a
    // consumer of the options threw. Any HTTP status is a reply, not a failure.
    [[nodiscard]] QCoro::Task<repository_reply> get(std::string url, std::optional<credential_pair> auth,
                                                    request_options options = {});
    [[nodiscard]] QCoro::Task<repository_reply> head(std::string url, std::optional<credential_pair> auth,
                                                     request_options options = {});

    // Sends every request at once on the client's kept-alive connections (one HTTP/2 connection
    // when the server offers it) and awaits all of them. Results come in the order of `requests`; a failed request
    // fails alone. Throws credential_encoding_error (before sending anything) for credentials outside Latin-1, and
    // request_cancelled when the launcher quits before every request has ended.
    [[nodiscard]] QCoro::Task<std::vector<batch_result>> send_all(std::vector<batch_request> requests,
                                                                  std::optional<credential_pair> auth,
                                                                  QPointer<batch_cancel> cancel = nullptr);

    // Opens a kept-alive connection (TLS handshake included, HTTP/2 offered) to the origin of `url`
    // without waiting for it, so that later requests find it ready. Does nothing for a URL that is
    // no https URL with a host.
    void preconnect(const std::string& url);
    // The same on a connection of its own, kept for the next request to that origin that asks for
    // a new connection; it serves that one request alone. A later call replaces it.
    void prepare_new_connection(const std::string& url);

    // "Basic " and the Base64 of user ":" password, both encoded as Latin-1 (RFC 7617).
    [[nodiscard]] static QByteArray basic_authorization(const credential_pair& auth);

    static constexpr int MAX_REDIRECTS = 30;
    // What a streamed GET lets Qt hold unread. Qt reads the socket 64 KiB at a time; a larger bound
    // hands the window fewer, larger pieces and the download got slower (100 MiB over loopback TLS:
    // 0.23-0.27 s at 64 KiB, 0.46-0.50 s at 1 MiB) and its longest event longer.
    static constexpr qint64 STREAM_READ_BUFFER_B = 64 * 1024;
    // The same through a proxy's tunnel, where Qt 6.4 can stop for good once the bound is reached
    // with the rest of a reply already read off the socket: a 233 KiB tool through a local CONNECT
    // proxy never got its headers in 6 of 10 downloads at 64 KiB, in none of 35 at 1 MiB.
    static constexpr qint64 STREAM_READ_BUFFER_THROUGH_PROXY_B = 1024 * 1024;

private:
    QCoro::Task<repository_reply> send(bool head_only, std::string url, std::optional<credential_pair> auth,
                                       request_options options);

    // Opens a connection like preconnect() on `manager`; false for a URL that is no https URL.
    bool preconnect_on(QNetworkAccessManager& manager, const QUrl& origin) const;

    QNetworkAccessManager* manager_;  // child of this object
    // The manager of prepare_new_connection(), a child of this object, and the origin it is for.
    QPointer<QNetworkAccessManager> prepared_;
    QUrl prepared_origin_;
    QSslConfiguration ssl_configuration_;
};

// The platform's trusted roots, plus the certificates of the file named by SSL_CERT_FILE when it is
// set: Qt's OpenSSL backend reads only the certificate directories by itself. The platform's roots
// stay in their directories and are read one by one as chains need them.
[[nodiscard]] QSslConfiguration repository_ssl_configuration();

// Reads repository_ssl_configuration() once per application object; every client takes that result.
// A large bundle named by SSL_CERT_FILE takes most of a second to read, so the launcher calls this
// at start, before its window is shown, and no request stalls the window for it.
void load_repository_trust();

// The launcher's one client. Made on first use as a child of the application object, so it goes
// with the application; a later application gets a new one.
[[nodiscard]] repository_client& launcher_repository_client();

}  // namespace autorun
