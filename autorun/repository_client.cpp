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

repository_client::repository_client(QObject* parent)
    : QObject(parent), manager_(new QNetworkAccessManager(this)), ssl_configuration_(repository_ssl_configuration()) {
    manager_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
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

        reply_ptr reply(head_only ? manager.head(request) : manager.get(request));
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
        QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
        if (options.on_data) {
            QObject::connect(reply.get(), &QNetworkReply::readyRead, &loop, [&] {
                consume([&] {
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
