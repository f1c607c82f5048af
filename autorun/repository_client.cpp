#include "autorun/repository_client.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include <QHttp2Configuration>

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
        const QList<QSslCertificate> extra = QSslCertificate::fromPath(QString::fromLocal8Bit(bundle), QSsl::Pem);
        if (!extra.isEmpty()) {
            // Setting an explicit list ends Qt's on-demand loading of the system roots, so they are
            // put in the list as well.
            configuration.setCaCertificates(QSslConfiguration::systemCaCertificates() + extra);
        }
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

repository_client::repository_client(QObject* parent) : QObject(parent), manager_(new QNetworkAccessManager(this)) {
    manager_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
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

repository_reply repository_client::get(const std::string& url, const std::optional<credential_pair>& auth,
                                        const request_options& options) {
    return send(false, url, auth, options);
}

repository_reply repository_client::head(const std::string& url, const std::optional<credential_pair>& auth,
                                         const request_options& options) {
    return send(true, url, auth, options);
}

repository_reply repository_client::send(bool head_only, const std::string& url,
                                         const std::optional<credential_pair>& auth, const request_options& options) {
    const QUrl origin(QString::fromStdString(url), QUrl::TolerantMode);
    if (!origin.isValid() || !is_http_or_https(origin) || origin.host().isEmpty()) {
        throw request_error(fmt::format("Invalid URL '{}': not an http or https URL with a host", url));
    }
    const std::optional<QByteArray> authorization =
        auth ? std::optional<QByteArray>(basic_authorization(*auth)) : std::nullopt;

    // A request that must not reuse anything gets a manager of its own, whose connections go with it.
    // Clearing the shared manager's cache instead would tear down every other request in flight.
    std::unique_ptr<QNetworkAccessManager, manager_deleter> own_manager;
    if (options.new_connection) {
        own_manager.reset(new QNetworkAccessManager(this));
        own_manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    }
    QNetworkAccessManager& manager = own_manager ? *own_manager : *manager_;

    QUrl target = origin;
    for (int hop = 0;; ++hop) {
        QNetworkRequest request(target);
        request.setSslConfiguration(ssl_configuration_);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        if (options.timeout) {
            request.setTransferTimeout(static_cast<int>(options.timeout->count()));
        }
        // The credentials belong to the chosen server alone and never travel in the clear.
        if (authorization && is_https(target) && same_origin(target, origin)) {
            request.setRawHeader("Authorization", *authorization);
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
            reply->setReadBufferSize(STREAM_READ_BUFFER_B);
        }
        auto status_of = [&reply] {
            const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            return status.isValid() ? status.toInt() : 0;
        };
        QEventLoop loop;
        // The consumers run inside the waiting loop, where an exception would reach the application's
        // notify and the transfer would go on. A failing consumer ends the request instead, and its
        // failure is thrown to the caller once the loop has returned.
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
                loop.quit();
            }
        };
        bool response_told = false;
        auto tell_response = [&] {
            if (!response_told && options.on_response && status_of() != 0 && !is_redirect(status_of())) {
                response_told = true;
                options.on_response(status_of(), reply->rawHeaderPairs());
            }
        };
        QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
        if (options.on_response) {
            QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, &loop, [&] { consume(tell_response); });
        }
        if (options.on_data) {
            QObject::connect(reply.get(), &QNetworkReply::readyRead, &loop, [&] {
                consume([&] {
                    tell_response();
                    if (!head_only && !is_redirect(status_of())) {
                        options.on_data(reply->readAll());
                    } else {
                        reply->readAll();
                    }
                });
            });
        }
        if (options.on_progress) {
            QObject::connect(reply.get(), &QNetworkReply::downloadProgress, &loop, [&](qint64 received, qint64 total) {
                consume([&] {
                    tell_response();
                    if (!is_redirect(status_of())) {
                        options.on_progress(received, total);
                    }
                });
            });
        }
        if (!reply->isFinished()) {
            loop.exec();
        }
        if (consumer_failure) {
            std::rethrow_exception(consumer_failure);
        }
        if (!reply->isFinished()) {
            // The loop was ended from outside (the application quits). What arrived may look like a
            // whole reply, a chunked or close-delimited one above all, but it is not one.
            reply->abort();
            throw request_cancelled(
                fmt::format("Request to {} was cancelled before it finished", target.toString().toStdString()));
        }

        const int status = status_of();
        // A connection that breaks or falls silent after the status line has still failed: the
        // body is incomplete. Qt reports such failures below 100; HTTP statuses map to higher codes.
        const bool transfer_failed = reply->error() != QNetworkReply::NoError && reply->error() < 100;
        if (status == 0 || transfer_failed) {
            const QString text = reply->errorString();
            if (reply->error() == QNetworkReply::OperationCanceledError ||
                reply->error() == QNetworkReply::TimeoutError) {
                throw request_timeout(
                    fmt::format("Request to {} timed out: {}", target.toString().toStdString(), text.toStdString()));
            }
            throw request_error(
                fmt::format("Request to {} failed: {}", target.toString().toStdString(), text.toStdString()));
        }

        if (!head_only && is_redirect(status)) {
            const QVariant location = reply->attribute(QNetworkRequest::RedirectionTargetAttribute);
            if (location.isValid()) {
                if (hop >= MAX_REDIRECTS) {
                    throw request_error(
                        fmt::format("Exceeded {} redirects at {}", MAX_REDIRECTS, target.toString().toStdString()));
                }
                const QUrl next = target.resolved(location.toUrl());
                if (!next.isValid() || !is_http_or_https(next) || next.host().isEmpty()) {
                    throw request_error(
                        fmt::format("Redirect from {} to an unusable URL", target.toString().toStdString()));
                }
                // As Qt's default redirect policy: never from an encrypted connection to a plain one.
                if (is_https(target) && !is_https(next)) {
                    throw request_error(fmt::format("Refused redirect from {} to the insecure {}",
                                                    target.toString().toStdString(), next.toString().toStdString()));
                }
                target = next;
                continue;
            }
        }

        tell_response();
        repository_reply result;
        result.status = status;
        result.url = target;
        result.headers = reply->rawHeaderPairs();
        if (!head_only) {
            if (options.on_data) {
                const QByteArray rest = reply->readAll();
                if (!rest.isEmpty()) {
                    options.on_data(rest);
                }
            } else {
                result.body = reply->readAll();
            }
        }
        return result;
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

// One request of a batch while it is under way: the URL asked for, the current hop and its reply.
struct batch_entry {
    QUrl origin;
    QUrl target;
    int hop = 0;
    reply_ptr reply;
    bool done = false;
};

}  // namespace

std::vector<batch_result> repository_client::send_all(const std::vector<batch_request>& requests,
                                                      const std::optional<credential_pair>& auth,
                                                      batch_cancel* cancel) {
    const std::optional<QByteArray> authorization =
        auth ? std::optional<QByteArray>(basic_authorization(*auth)) : std::nullopt;
    std::vector<batch_result> results(requests.size());
    std::vector<batch_entry> entries(requests.size());
    std::size_t remaining = requests.size();
    QEventLoop loop;

    auto finish = [&](std::size_t index) {
        entries[index].done = true;
        if (--remaining == 0) {
            loop.quit();
        }
    };
    auto fail = [&](std::size_t index, std::exception_ptr failure) {
        results[index].failure = std::move(failure);
        finish(index);
    };

    // Declared first, so that a reply's handler can start the next hop.
    std::function<void(std::size_t)> start;
    auto on_finished = [&](std::size_t index) {
        batch_entry& entry = entries[index];
        const batch_request& request = requests[index];
        QNetworkReply* reply = entry.reply.get();
        const QVariant status_value = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const int status = status_value.isValid() ? status_value.toInt() : 0;
        const std::string where = entry.target.toString().toStdString();
        if (cancel != nullptr && cancel->cancelled()) {
            fail(index, std::make_exception_ptr(request_error(fmt::format("Request to {} was cancelled", where))));
            return;
        }
        // As in send(): a reply cut off in its body is a failure; HTTP statuses map to codes >= 100.
        const bool transfer_failed = reply->error() != QNetworkReply::NoError && reply->error() < 100;
        if (status == 0 || transfer_failed) {
            const std::string text = reply->errorString().toStdString();
            if (reply->error() == QNetworkReply::OperationCanceledError ||
                reply->error() == QNetworkReply::TimeoutError) {
                fail(index,
                     std::make_exception_ptr(request_timeout(fmt::format("Request to {} timed out: {}", where, text))));
            } else {
                fail(index,
                     std::make_exception_ptr(request_error(fmt::format("Request to {} failed: {}", where, text))));
            }
            return;
        }
        if (!request.head_only && is_redirect(status)) {
            const QVariant location = reply->attribute(QNetworkRequest::RedirectionTargetAttribute);
            if (location.isValid()) {
                const QUrl next = entry.target.resolved(location.toUrl());
                std::string refusal;
                if (entry.hop >= MAX_REDIRECTS) {
                    refusal = fmt::format("Exceeded {} redirects at {}", MAX_REDIRECTS, where);
                } else if (!next.isValid() || !is_http_or_https(next) || next.host().isEmpty()) {
                    refusal = fmt::format("Redirect from {} to an unusable URL", where);
                } else if (is_https(entry.target) && !is_https(next)) {
                    refusal = fmt::format("Refused redirect from {} to the insecure {}", where,
                                          next.toString().toStdString());
                }
                if (!refusal.empty()) {
                    fail(index, std::make_exception_ptr(request_error(refusal)));
                    return;
                }
                entry.target = next;
                ++entry.hop;
                start(index);
                return;
            }
        }
        repository_reply result;
        result.status = status;
        result.url = entry.target;
        result.headers = reply->rawHeaderPairs();
        if (!request.head_only) {
            result.body = reply->readAll();
        }
        results[index].reply = std::move(result);
        finish(index);
    };

    start = [&](std::size_t index) {
        batch_entry& entry = entries[index];
        const batch_request& how = requests[index];
        QNetworkRequest request(entry.target);
        request.setSslConfiguration(ssl_configuration_);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, true);
        request.setHttp2Configuration(wide_http2_windows());
        if (how.options.timeout) {
            request.setTransferTimeout(static_cast<int>(how.options.timeout->count()));
        }
        if (authorization && is_https(entry.target) && same_origin(entry.target, entry.origin)) {
            request.setRawHeader("Authorization", *authorization);
        }
        entry.reply.reset(how.head_only ? manager_->head(request) : manager_->get(request));
        QObject::connect(entry.reply.get(), &QNetworkReply::finished, &loop,
                         [&on_finished, index] { on_finished(index); });
    };

    for (std::size_t index = 0; index < requests.size(); ++index) {
        batch_entry& entry = entries[index];
        entry.origin = QUrl(QString::fromStdString(requests[index].url), QUrl::TolerantMode);
        entry.target = entry.origin;
        if (!entry.origin.isValid() || !is_http_or_https(entry.origin) || entry.origin.host().isEmpty()) {
            results[index].failure = std::make_exception_ptr(request_error(
                fmt::format("Invalid URL '{}': not an http or https URL with a host", requests[index].url)));
            entry.done = true;
            --remaining;
        } else if (cancel != nullptr && cancel->cancelled()) {
            results[index].failure =
                std::make_exception_ptr(request_error(fmt::format("Request to {} was cancelled", requests[index].url)));
            entry.done = true;
            --remaining;
        } else {
            start(index);
        }
    }
    if (cancel != nullptr) {
        QObject::connect(cancel, &batch_cancel::cancel_requested, &loop, [&entries] {
            for (batch_entry& entry : entries) {
                if (!entry.done && entry.reply) {
                    entry.reply->abort();  // finishes the reply; its handler records the cancellation
                }
            }
        });
    }
    if (remaining > 0) {
        loop.exec();
    }
    return results;
}

void repository_client::preconnect(const std::string& url) {
    const QUrl origin(QString::fromStdString(url), QUrl::TolerantMode);
    if (!origin.isValid() || !is_https(origin) || origin.host().isEmpty()) {
        return;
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
    QNetworkReply* reply = manager_->get(request);
    QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
}

repository_client& launcher_repository_client() {
    static QPointer<repository_client> client;
    if (client.isNull()) {
        if (QCoreApplication::instance() == nullptr) {
            throw std::logic_error("the repository client needs the application object");
        }
        client = new repository_client(QCoreApplication::instance());  // owned by the application object
    }
    return *client;
}

}  // namespace autorun
