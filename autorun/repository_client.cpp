#include "autorun/repository_client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include <QHttp2Configuration>

#include "autorun/jobs.h"
#include "autorun/network_proxy.h"
#include "autorun/quit.h"

namespace autorun {

namespace {

struct reply_deleter {
    void operator()(QNetworkReply* reply) const { reply->deleteLater(); }
};
using reply_ptr = std::unique_ptr<QNetworkReply, reply_deleter>;

// Deleted from the event loop, after the replies it made have gone.
struct manager_deleter {
    void operator()(QNetworkAccessManager* manager) const { manager->deleteLater(); }
};

int default_port(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return url.port(scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : -1);
}

bool same_origin(const QUrl& a, const QUrl& b) {
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && default_port(a) == default_port(b);
}

bool is_https(const QUrl& url) {
    return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
}

bool is_http_or_https(const QUrl& url) {
    return is_https(url) || url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0;
}

// HTTP/2 receive windows wide enough that a hundred icons in flight are not held back by window
// updates on a link with a long round trip (the default 64 KiB allows 64 KiB per round trip).
QHttp2Configuration wide_http2_windows() {
    QHttp2Configuration configuration;
    configuration.setSessionReceiveWindowSize(32 * 1024 * 1024);
    configuration.setStreamReceiveWindowSize(8 * 1024 * 1024);
    return configuration;
}

// A manager as every request of the client needs it: redirects are the client's to follow, and
// every connection takes the proxy that the setting or the environment names for its URL.
QNetworkAccessManager* new_manager(QObject* parent) {
    auto* manager = new QNetworkAccessManager(parent);
    manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    route_through_proxy(*manager);
    return manager;
}

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

QByteArray latin1(const std::string& utf8, const char* what) {
    const QString text = QString::fromStdString(utf8);
    for (const QChar c : text) {
        if (c.unicode() > 0xff) {
            throw credential_encoding_error(fmt::format("the {} holds a character that Latin-1 cannot encode", what));
        }
    }
    return text.toLatin1();
}

}  // namespace

std::optional<QByteArray> repository_reply::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

QSslConfiguration repository_ssl_configuration() {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    const char* bundle = std::getenv("SSL_CERT_FILE");
    if (bundle != nullptr && *bundle != '\0') {
        // Added by path, the file's certificates join the roots while the platform's roots are
        // still looked up in their directories when a chain needs one. Setting an explicit list
        // would end that lookup, and the platform's roots would then have to be read in whole:
        // about 2 MB of heap for the life of the launcher.
        configuration.addCaCertificates(QString::fromLocal8Bit(bundle), QSsl::Pem);
    }
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return configuration;
}

namespace {

// Lives with the application object, as the clients do: the certificates must go before Qt's TLS
// back end does.
class trust_holder final : public QObject {
public:
    using QObject::QObject;
    QSslConfiguration configuration;
};

QPointer<trust_holder>& loaded_trust() {
    static QPointer<trust_holder> trust;
    return trust;
}

}  // namespace

void load_repository_trust() {
    if (loaded_trust().isNull()) {
        if (QCoreApplication::instance() == nullptr) {
            throw std::logic_error("the repository trust needs the application object");
        }
        auto* trust = new trust_holder(QCoreApplication::instance());  // owned by the application object
        trust->configuration = repository_ssl_configuration();
        loaded_trust() = trust;
    }
}

repository_client::repository_client(QObject* parent) : QObject(parent), manager_(new_manager(this)) {
    if (QCoreApplication::instance() != nullptr) {
        load_repository_trust();
        ssl_configuration_ = loaded_trust()->configuration;
    } else {
        ssl_configuration_ = repository_ssl_configuration();
    }
}

repository_client::~repository_client() = default;

QByteArray repository_client::basic_authorization(const credential_pair& auth) {
    const QByteArray pair = latin1(auth.first, "user name") + ':' + latin1(auth.second, "password");
    return "Basic " + pair.toBase64();
}

QCoro::Task<repository_reply> repository_client::get(std::string url, std::optional<credential_pair> auth,
                                                     request_options options) {
    return send(false, std::move(url), std::move(auth), std::move(options));
}

QCoro::Task<repository_reply> repository_client::head(std::string url, std::optional<credential_pair> auth,
                                                      request_options options) {
    return send(true, std::move(url), std::move(auth), std::move(options));
}

namespace {

int status_of(const QNetworkReply& reply) {
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return status.isValid() ? status.toInt() : 0;
}

// The failure a finished reply stands for, or none when it is an HTTP reply. A connection that
// breaks or falls silent after the status line has still failed: the body is incomplete. Qt
// reports such failures below 100; HTTP statuses map to higher codes.
std::exception_ptr failure_of(const QNetworkReply& reply, const QUrl& target) {
    const bool transfer_failed = reply.error() != QNetworkReply::NoError && reply.error() < 100;
    if (status_of(reply) != 0 && !transfer_failed) {
        return nullptr;
    }
    const std::string where = target.toString().toStdString();
    const std::string text = reply.errorString().toStdString();
    if (reply.error() == QNetworkReply::OperationCanceledError || reply.error() == QNetworkReply::TimeoutError) {
        return std::make_exception_ptr(request_timeout(fmt::format("Request to {} timed out: {}", where, text)));
    }
    return std::make_exception_ptr(request_error(fmt::format("Request to {} failed: {}", where, text)));
}

// The redirect policy: where a finished reply sends a GET next, none when it is the final reply.
// A HEAD is never redirected. Throws request_error for a redirect that is refused.
std::optional<QUrl> redirect_target(const QNetworkReply& reply, const QUrl& target, int hop, bool head_only) {
    if (head_only || !is_redirect(status_of(reply))) {
        return std::nullopt;
    }
    const QVariant location = reply.attribute(QNetworkRequest::RedirectionTargetAttribute);
    if (!location.isValid()) {
        return std::nullopt;
    }
    const std::string where = target.toString().toStdString();
    if (hop >= repository_client::MAX_REDIRECTS) {
        throw request_error(fmt::format("Exceeded {} redirects at {}", repository_client::MAX_REDIRECTS, where));
    }
    const QUrl next = target.resolved(location.toUrl());
    if (!next.isValid() || !is_http_or_https(next) || next.host().isEmpty()) {
        throw request_error(fmt::format("Redirect from {} to an unusable URL", where));
    }
    // As Qt's default redirect policy: never from an encrypted connection to a plain one.
    if (is_https(target) && !is_https(next)) {
        throw request_error(
            fmt::format("Refused redirect from {} to the insecure {}", where, next.toString().toStdString()));
    }
    return next;
}

QUrl checked_origin(const std::string& url) {
    const QUrl origin(QString::fromStdString(url), QUrl::TolerantMode);
    if (!origin.isValid() || !is_http_or_https(origin) || origin.host().isEmpty()) {
        throw request_error(fmt::format("Invalid URL '{}': not an http or https URL with a host", url));
    }
    return origin;
}

repository_reply reply_head(const QNetworkReply& reply, const QUrl& target) {
    repository_reply result;
    result.status = status_of(reply);
    result.url = target;
    result.headers = reply.rawHeaderPairs();
    return result;
}

}  // namespace

QNetworkRequest repository_client::make_request(const QUrl& target, const QUrl& origin,
                                                const std::optional<QByteArray>& authorization) const {
    QNetworkRequest request(target);
    request.setSslConfiguration(ssl_configuration_);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, true);
    request.setHttp2Configuration(wide_http2_windows());
    // The credentials belong to the chosen server alone and never travel in the clear.
    if (authorization && is_https(target) && same_origin(target, origin)) {
        request.setRawHeader("Authorization", *authorization);
    }
    return request;
}

QCoro::Task<repository_reply> repository_client::send(bool head_only, std::string url,
                                                      std::optional<credential_pair> auth, request_options options) {
    const QUrl origin = checked_origin(url);
    const std::optional<QByteArray> authorization =
        auth ? std::optional<QByteArray>(basic_authorization(*auth)) : std::nullopt;

    // A request that must not reuse anything gets a manager of its own, whose connections go with it.
    // Clearing the shared manager's cache instead would tear down every other request in flight.
    std::unique_ptr<QNetworkAccessManager, manager_deleter> own_manager;
    if (options.new_connection) {
        if (prepared_ && same_origin(prepared_origin_, origin)) {
            // Opened for this request alone; it serves no other.
            own_manager.reset(prepared_.data());
            prepared_ = nullptr;
        } else {
            own_manager.reset(new_manager(this));
        }
    }
    QNetworkAccessManager& manager = own_manager ? *own_manager : *manager_;

    QUrl target = origin;
    for (int hop = 0;; ++hop) {
        QNetworkRequest request = make_request(target, origin, authorization);
        if (options.timeout) {
            request.setTransferTimeout(static_cast<int>(options.timeout->count()));
        }
        for (const auto& [name, value] : options.headers) {
            request.setRawHeader(name, value);
        }
        if (options.on_data) {
            // A streamed body is read no faster than it is taken: Qt keeps only a bounded amount
            // unread. Over HTTP/2 Qt does not hold back, so a fast server would queue the whole body
            // for the GUI thread, which then drains it without turning its event loop (timers and
            // taps wait seconds for a large file); HTTP/1.1 honours the bound.
            request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
        }
        reply_ptr reply(head_only ? manager.head(request) : manager.get(request));
        if (options.on_data) {
            reply->setReadBufferSize(through_proxy(target) ? STREAM_READ_BUFFER_THROUGH_PROXY_B : STREAM_READ_BUFFER_B);
        }
        completion finished;
        // The consumers run from the reply's signals, where an exception would reach the application's
        // notify and the transfer would go on. A failing consumer ends the request instead, and its
        // failure is thrown to the caller once the wait has ended.
        std::exception_ptr consumer_failure;
        auto consume = [&](auto&& deliver) {
            if (consumer_failure) {
                return;
            }
            try {
                deliver();
            } catch (...) {
                consumer_failure = std::current_exception();
                reply->abort();
            }
        };
        bool response_told = false;
        auto tell_response = [&] {
            const int status = status_of(*reply);
            if (!response_told && options.on_response && status != 0 && !is_redirect(status)) {
                response_told = true;
                options.on_response(status, reply->rawHeaderPairs());
            }
        };
        QObject::connect(reply.get(), &QNetworkReply::finished, &finished, &completion::finish);
        // A quit ends the request at once; nothing of it is used.
        QObject::connect(&quit_notice(), &quit_notifier::requested, reply.get(), &QNetworkReply::abort);
        if (options.on_response) {
            QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, &finished, [&] { consume(tell_response); });
        }
        auto may_take = [&] { return options.flow == nullptr || !options.flow->has_room || options.flow->has_room(); };
        if (options.on_data) {
            auto take = [&] {
                consume([&] {
                    tell_response();
                    if (!head_only && !is_redirect(status_of(*reply))) {
                        // Unread bytes wait in the reply's read buffer, which then stops reading the socket.
                        if (reply->bytesAvailable() > 0 && may_take()) {
                            options.on_data(reply->readAll());
                        }
                    } else {
                        reply->readAll();
                    }
                });
            };
            QObject::connect(reply.get(), &QNetworkReply::readyRead, &finished, take);
            if (options.flow != nullptr) {
                QObject::connect(options.flow, &stream_flow::room, &finished, take);
            }
        }
        if (options.on_progress) {
            QObject::connect(reply.get(), &QNetworkReply::downloadProgress, &finished,
                             [&](qint64 received, qint64 total) {
                                 consume([&] {
                                     tell_response();
                                     if (!is_redirect(status_of(*reply))) {
                                         options.on_progress(received, total);
                                     }
                                 });
                             });
        }
        if (!reply->isFinished() && !quitting()) {
            co_await finished;
        }
        if (consumer_failure) {
            std::rethrow_exception(consumer_failure);
        }
        if (quitting()) {
            reply->abort();
            throw request_cancelled(
                fmt::format("Request to {} cancelled: the launcher is closing", target.toString().toStdString()));
        }
        if (const std::exception_ptr failure = failure_of(*reply, target)) {
            std::rethrow_exception(failure);
        }
        if (const std::optional<QUrl> next = redirect_target(*reply, target, hop, head_only)) {
            target = *next;
            continue;
        }
        tell_response();
        repository_reply result = reply_head(*reply, target);
        if (!head_only) {
            if (options.on_data) {
                // The rest (at most one read buffer) waits for room as well.
                while (reply->bytesAvailable() > 0 && !may_take() && !quitting()) {
                    completion room;
                    QObject::connect(options.flow, &stream_flow::room, &room, &completion::finish);
                    QObject::connect(&quit_notice(), &quit_notifier::requested, &room, &completion::finish);
                    co_await room;
                }
                if (quitting()) {
                    throw request_cancelled(fmt::format("Request to {} cancelled: the launcher is closing",
                                                        target.toString().toStdString()));
                }
                const QByteArray rest = reply->readAll();
                if (!rest.isEmpty()) {
                    options.on_data(rest);
                }
            } else {
                result.body = reply->readAll();
            }
        }
        co_return result;
    }
}

const repository_reply& batch_result::value() const {
    if (failure) {
        std::rethrow_exception(failure);
    }
    if (!reply) {
        throw std::logic_error("batch result without reply or failure");
    }
    return *reply;
}

void batch_cancel::cancel() {
    cancelled_ = true;
    Q_EMIT cancel_requested();
}

namespace {

using steady = std::chrono::steady_clock;

// One request of a batch while it is under way: the URL asked for, the current hop and its reply.
struct batch_entry {
    QUrl origin;
    QUrl target;
    int hop = 0;
    reply_ptr reply;
    steady::time_point started;
    bool timed_out = false;
    bool done = false;
};

// How often a batch looks for requests that waited too long.
constexpr std::chrono::milliseconds BATCH_TIMEOUT_CHECK{100};
// The longest stretch of a batch's request making between two turns of the event loop.
constexpr qint64 START_SLICE_ms = 4;

}  // namespace

QCoro::Task<std::vector<batch_result>> repository_client::send_all(std::vector<batch_request> requests,
                                                                   std::optional<credential_pair> auth,
                                                                   QPointer<batch_cancel> cancel) {
    const std::optional<QByteArray> authorization =
        auth ? std::optional<QByteArray>(basic_authorization(*auth)) : std::nullopt;
    std::vector<batch_result> results(requests.size());
    std::vector<batch_entry> entries(requests.size());
    std::size_t remaining = requests.size();
    completion all_ended;
    // Data for any request of the batch shows that the link is alive: a request that waits behind
    // others for its turn on the connection is not waiting for a silent server.
    steady::time_point last_data = steady::now();

    auto finish = [&](std::size_t index) {
        entries[index].done = true;
        if (--remaining == 0) {
            all_ended.finish();
        }
    };
    auto fail = [&](std::size_t index, std::exception_ptr failure) {
        results[index].failure = std::move(failure);
        finish(index);
    };

    // Declared first, so that a reply's handler can start the next hop.
    std::function<void(std::size_t)> start;
    auto on_finished = [&](std::size_t index) {
        last_data = steady::now();
        batch_entry& entry = entries[index];
        const QNetworkReply& reply = *entry.reply;
        const std::string where = entry.target.toString().toStdString();
        if (cancel != nullptr && cancel->cancelled()) {
            fail(index, std::make_exception_ptr(request_error(fmt::format("Request to {} was cancelled", where))));
            return;
        }
        if (entry.timed_out) {
            fail(index, std::make_exception_ptr(request_timeout(fmt::format(
                            "Request to {} timed out: no data for {} ms", where,
                            requests[index].options.timeout.value_or(std::chrono::milliseconds(0)).count()))));
            return;
        }
        if (const std::exception_ptr failure = failure_of(reply, entry.target)) {
            fail(index, failure);
            return;
        }
        try {
            if (const std::optional<QUrl> next =
                    redirect_target(reply, entry.target, entry.hop, requests[index].head_only)) {
                entry.target = *next;
                ++entry.hop;
                start(index);
                return;
            }
        } catch (const request_error&) {
            fail(index, std::current_exception());
            return;
        }
        repository_reply result = reply_head(reply, entry.target);
        if (!requests[index].head_only) {
            result.body = entry.reply->readAll();
        }
        results[index].reply = std::move(result);
        finish(index);
    };

    start = [&](std::size_t index) {
        batch_entry& entry = entries[index];
        const batch_request& how = requests[index];
        const QNetworkRequest request = make_request(entry.target, entry.origin, authorization);
        entry.started = steady::now();
        entry.reply.reset(how.head_only ? manager_->head(request) : manager_->get(request));
        QNetworkReply* reply = entry.reply.get();
        QObject::connect(reply, &QNetworkReply::finished, &all_ended, [&on_finished, index] { on_finished(index); });
        QObject::connect(reply, &QNetworkReply::metaDataChanged, &all_ended,
                         [&last_data] { last_data = steady::now(); });
        QObject::connect(reply, &QNetworkReply::downloadProgress, &all_ended,
                         [&last_data] { last_data = steady::now(); });
    };

    auto abort_all = [&entries] {
        for (batch_entry& entry : entries) {
            if (!entry.done && entry.reply) {
                entry.reply->abort();  // finishes the reply; its handler records the cancellation
            }
        }
    };
    if (cancel != nullptr) {
        QObject::connect(cancel, &batch_cancel::cancel_requested, &all_ended, abort_all);
    }
    QObject::connect(&quit_notice(), &quit_notifier::requested, &all_ended, abort_all);

    // Making a few hundred requests takes longer than a frame: the window answers in between, and
    // what it does meanwhile (a cancel, a quit) reaches the requests already made.
    bool timed = false;
    QElapsedTimer slice;
    slice.start();
    for (std::size_t index = 0; index < requests.size(); ++index) {
        if (slice.elapsed() >= START_SLICE_ms) {
            co_await next_turn();
            slice.restart();
        }
        batch_entry& entry = entries[index];
        try {
            entry.origin = checked_origin(requests[index].url);
        } catch (const request_error&) {
            results[index].failure = std::current_exception();
            entry.done = true;
            --remaining;
            continue;
        }
        entry.target = entry.origin;
        if ((cancel != nullptr && cancel->cancelled()) || quitting()) {
            results[index].failure =
                std::make_exception_ptr(request_error(fmt::format("Request to {} was cancelled", requests[index].url)));
            entry.done = true;
            --remaining;
        } else {
            start(index);
            timed = timed || requests[index].options.timeout.has_value();
        }
    }
    QTimer timeout_check;
    if (timed) {
        QObject::connect(&timeout_check, &QTimer::timeout, &all_ended, [&] {
            const steady::time_point now = steady::now();
            for (std::size_t index = 0; index < entries.size(); ++index) {
                batch_entry& entry = entries[index];
                const auto& limit = requests[index].options.timeout;
                if (entry.done || !entry.reply || !limit) {
                    continue;
                }
                if (now - std::max(entry.started, last_data) >= *limit) {
                    entry.timed_out = true;
                    entry.reply->abort();
                }
            }
        });
        timeout_check.start(BATCH_TIMEOUT_CHECK);
    }
    if (remaining > 0 && !quitting()) {
        co_await all_ended;
    }
    if (quitting()) {
        // What arrived so far is of no use to anyone.
        abort_all();
        throw request_cancelled("Requests cancelled: the launcher is closing");
    }
    co_return results;
}

void repository_client::preconnect(const std::string& url) {
    static_cast<void>(preconnect_on(*manager_, QUrl(QString::fromStdString(url), QUrl::TolerantMode)));
}

void repository_client::prepare_new_connection(const std::string& url) {
    if (prepared_) {
        prepared_->deleteLater();
    }
    auto* manager = new_manager(this);
    const QUrl origin(QString::fromStdString(url), QUrl::TolerantMode);
    if (!preconnect_on(*manager, origin)) {
        delete manager;
        return;
    }
    prepared_ = manager;
    prepared_origin_ = origin;
}

bool repository_client::preconnect_on(QNetworkAccessManager& manager, const QUrl& origin) const {
    if (!origin.isValid() || !is_https(origin) || origin.host().isEmpty()) {
        return false;
    }
    // What QNetworkAccessManager::connectToHostEncrypted does, with the HTTP/2 windows of the
    // batches: a connection keeps the windows of the request that opened it.
    QUrl target;
    target.setScheme(QStringLiteral("preconnect-https"));
    target.setHost(origin.host());
    target.setPort(default_port(origin));
    QNetworkRequest request(target);
    QSslConfiguration configuration = ssl_configuration_;
    configuration.setAllowedNextProtocols(
        {QSslConfiguration::ALPNProtocolHTTP2, QSslConfiguration::NextProtocolHttp1_1});
    request.setSslConfiguration(configuration);
    request.setHttp2Configuration(wide_http2_windows());
    QNetworkReply* reply = manager.get(request);
    QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
    return true;
}

repository_client& launcher_repository_client() {
    static QPointer<repository_client> client;
    if (client.isNull()) {
        if (QCoreApplication::instance() == nullptr) {
            throw std::logic_error("the repository client needs the application object");
        }
        client = new repository_client(QCoreApplication::instance());  // owned by the application object
        // Its TLS sockets close while it is destroyed, and they still need the application object:
        // as one of its children it would go after the application has been taken down.
        qAddPostRoutine([] { delete client.data(); });
    }
    return *client;
}

}  // namespace autorun
