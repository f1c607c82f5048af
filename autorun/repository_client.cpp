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

std::optional<QByteArray> authorization_of(const std::optional<credential_pair>& auth) {
    return auth ? std::optional<QByteArray>(repository_client::basic_authorization(*auth)) : std::nullopt;
}

using steady = std::chrono::steady_clock;

// What the requests of one batch (repository_client::send_all) share while it runs.
struct batch_link {
    QPointer<batch_cancel> cancel;
    // Data for any request of the batch shows that the link is alive: a request that waits behind
    // others for its turn on the connection is not waiting for a silent server.
    steady::time_point last_data = steady::now();
    std::size_t remaining = 0;
    completion all_ended;

    [[nodiscard]] bool cancelled() const { return cancel != nullptr && cancel->cancelled(); }
};

// One request's exchange with the server over its hops: it makes the request of each hop, follows
// the redirects, watches the time-out, ends on a quit or on its batch's cancel, and ends once, with
// the final reply or a failure. A request on its own has the consumers of its options and Qt's
// transfer time-out; a request of a batch has only the batch's time-out rule.
class exchange final {
public:
    exchange(QNetworkAccessManager& manager, QSslConfiguration ssl_configuration, bool head_only, QUrl origin,
             std::optional<QByteArray> authorization, const request_options& options, batch_link* batch = nullptr);
    ~exchange() = default;
    Q_DISABLE_COPY_MOVE(exchange)

    void start();
    // Ends the hop under way; its end tells why (a quit, the batch's cancel, the batch's time-out).
    void abort();
    // The batch's rule: a request times out when its time-out has passed since its hop started and
    // since the last data for any request of the batch.
    void check_time_out(steady::time_point now);

    // A request on its own: awaits the end, or a quit, and gives what get() and head() give.
    [[nodiscard]] QCoro::Task<repository_reply> reply();
    // A request of a batch, once it has ended.
    [[nodiscard]] batch_result result();

private:
    void start_hop();
    [[nodiscard]] QNetworkRequest hop_request() const;
    void hop_finished();
    [[nodiscard]] std::exception_ptr hop_failure() const;
    void end(std::exception_ptr failure);
    [[nodiscard]] request_cancelled cancelled_by_quit() const;

    void note_data();
    void headers_came();
    void progress(qint64 received, qint64 total);
    void take();
    void tell_response();
    [[nodiscard]] bool may_take() const;
    template <typename Deliver>
    void consume(const Deliver& deliver);
    [[nodiscard]] QCoro::Task<> deliver_rest();

    QNetworkAccessManager& manager_;
    const QSslConfiguration ssl_configuration_;
    const bool head_only_;
    const QUrl origin_;
    const std::optional<QByteArray> authorization_;
    // The caller's, not a copy, and kept by the caller until its wait has ended: a consumer that
    // waits inside its call (tests do) can still be running when its request has ended and the
    // exchange is gone.
    const request_options& options_;
    batch_link* const batch_;

    QUrl target_;
    int hop_ = 0;
    steady::time_point hop_started_;
    bool timed_out_ = false;
    bool response_told_ = false;
    std::exception_ptr consumer_failure_;
    std::exception_ptr failure_;
    repository_reply final_;
    // Also the context of every connection the exchange makes: they go with it.
    completion ended_;
    reply_ptr reply_;
};

exchange::exchange(QNetworkAccessManager& manager, QSslConfiguration ssl_configuration, bool head_only, QUrl origin,
                   std::optional<QByteArray> authorization, const request_options& options, batch_link* batch)
    : manager_(manager),
      ssl_configuration_(std::move(ssl_configuration)),
      head_only_(head_only),
      origin_(std::move(origin)),
      authorization_(std::move(authorization)),
      options_(options),
      batch_(batch),
      target_(origin_) {}

void exchange::start() {
    // A quit ends the request at once; nothing of it is used.
    QObject::connect(&quit_notice(), &quit_notifier::requested, &ended_, [this] { abort(); });
    if (batch_ != nullptr && batch_->cancel != nullptr) {
        QObject::connect(batch_->cancel, &batch_cancel::cancel_requested, &ended_, [this] { abort(); });
    }
    if (options_.on_data && options_.flow != nullptr) {
        QObject::connect(options_.flow, &stream_flow::room, &ended_, [this] { take(); });
    }
    start_hop();
}

void exchange::abort() {
    if (!ended_.done() && reply_) {
        reply_->abort();  // finishes the reply; hop_finished() records why
    }
}

void exchange::check_time_out(steady::time_point now) {
    if (ended_.done() || !reply_ || !options_.timeout) {
        return;
    }
    if (now - std::max(hop_started_, batch_->last_data) >= *options_.timeout) {
        timed_out_ = true;
        reply_->abort();
    }
}

void exchange::start_hop() {
    const QNetworkRequest request = hop_request();
    hop_started_ = steady::now();
    reply_.reset(head_only_ ? manager_.head(request) : manager_.get(request));
    if (options_.on_data) {
        reply_->setReadBufferSize(through_proxy(target_) ? repository_client::STREAM_READ_BUFFER_THROUGH_PROXY_B
                                                         : repository_client::STREAM_READ_BUFFER_B);
    }
    QNetworkReply* reply = reply_.get();
    QObject::connect(reply, &QNetworkReply::finished, &ended_, [this] { hop_finished(); });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &ended_, [this] { headers_came(); });
    QObject::connect(reply, &QNetworkReply::downloadProgress, &ended_,
                     [this](qint64 received, qint64 total) { progress(received, total); });
    if (options_.on_data) {
        QObject::connect(reply, &QNetworkReply::readyRead, &ended_, [this] { take(); });
    }
}

// The request of one hop, with the client's TLS settings and the credentials where they belong.
QNetworkRequest exchange::hop_request() const {
    QNetworkRequest request(target_);
    request.setSslConfiguration(ssl_configuration_);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, true);
    request.setHttp2Configuration(wide_http2_windows());
    // The credentials belong to the chosen server alone and never travel in the clear.
    if (authorization_ && is_https(target_) && same_origin(target_, origin_)) {
        request.setRawHeader("Authorization", *authorization_);
    }
    // A batch's requests time out by the batch's rule instead (check_time_out).
    if (options_.timeout && batch_ == nullptr) {
        request.setTransferTimeout(static_cast<int>(options_.timeout->count()));
    }
    for (const auto& [name, value] : options_.headers) {
        request.setRawHeader(name, value);
    }
    if (options_.on_data) {
        // A streamed body is read no faster than it is taken: Qt keeps only a bounded amount
        // unread. Over HTTP/2 Qt does not hold back, so a fast server would queue the whole body
        // for the GUI thread, which then drains it without turning its event loop (timers and
        // taps wait seconds for a large file); HTTP/1.1 honours the bound.
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    }
    return request;
}

void exchange::hop_finished() {
    note_data();
    if (std::exception_ptr failure = hop_failure()) {
        end(std::move(failure));
        return;
    }
    try {
        if (const std::optional<QUrl> next = redirect_target(*reply_, target_, hop_, head_only_)) {
            target_ = *next;
            ++hop_;
            start_hop();
            return;
        }
    } catch (const request_error&) {
        end(std::current_exception());
        return;
    }
    final_ = reply_head(*reply_, target_);
    if (!head_only_ && !options_.on_data) {
        final_.body = reply_->readAll();
    }
    end(nullptr);
}

// A consumer's own failure comes first: the abort it caused is no failure of the transfer.
std::exception_ptr exchange::hop_failure() const {
    if (consumer_failure_) {
        return consumer_failure_;
    }
    if (quitting()) {
        return std::make_exception_ptr(cancelled_by_quit());
    }
    const std::string where = target_.toString().toStdString();
    if (batch_ != nullptr && batch_->cancelled()) {
        return std::make_exception_ptr(request_error(fmt::format("Request to {} was cancelled", where)));
    }
    if (timed_out_) {
        return std::make_exception_ptr(
            request_timeout(fmt::format("Request to {} timed out: no data for {} ms", where,
                                        options_.timeout.value_or(std::chrono::milliseconds(0)).count())));
    }
    return failure_of(*reply_, target_);
}

void exchange::end(std::exception_ptr failure) {
    failure_ = std::move(failure);
    ended_.finish();
    if (batch_ != nullptr && --batch_->remaining == 0) {
        batch_->all_ended.finish();
    }
}

request_cancelled exchange::cancelled_by_quit() const {
    return request_cancelled(
        fmt::format("Request to {} cancelled: the launcher is closing", target_.toString().toStdString()));
}

void exchange::note_data() {
    if (batch_ != nullptr) {
        batch_->last_data = steady::now();
    }
}

void exchange::headers_came() {
    note_data();
    if (options_.on_response) {
        consume([this] { tell_response(); });
    }
}

void exchange::progress(qint64 received, qint64 total) {
    note_data();
    if (options_.on_progress) {
        consume([&] {
            tell_response();
            if (!is_redirect(status_of(*reply_))) {
                options_.on_progress(received, total);
            }
        });
    }
}

void exchange::take() {
    consume([this] {
        tell_response();
        if (!head_only_ && !is_redirect(status_of(*reply_))) {
            // Unread bytes wait in the reply's read buffer, which then stops reading the socket.
            if (reply_->bytesAvailable() > 0 && may_take()) {
                options_.on_data(reply_->readAll());
            }
        } else {
            reply_->readAll();
        }
    });
}

void exchange::tell_response() {
    const int status = status_of(*reply_);
    if (!response_told_ && options_.on_response && status != 0 && !is_redirect(status)) {
        response_told_ = true;
        options_.on_response(status, reply_->rawHeaderPairs());
    }
}

bool exchange::may_take() const {
    return options_.flow == nullptr || !options_.flow->has_room || options_.flow->has_room();
}

// The consumers run from the reply's signals, where an exception would reach the application's
// notify and the transfer would go on. A failing consumer ends the request instead, and its
// failure is thrown to the caller once the wait has ended.
template <typename Deliver>
void exchange::consume(const Deliver& deliver) {
    if (consumer_failure_) {
        return;
    }
    try {
        deliver();
    } catch (...) {
        consumer_failure_ = std::current_exception();
        reply_->abort();
    }
}

QCoro::Task<repository_reply> exchange::reply() {
    if (!ended_.done() && !quitting()) {
        co_await ended_;
    }
    if (consumer_failure_) {
        std::rethrow_exception(consumer_failure_);
    }
    // Also when the reply ended just before the quit: nothing of the request may be used.
    if (quitting()) {
        abort();
        throw cancelled_by_quit();
    }
    if (failure_) {
        std::rethrow_exception(failure_);
    }
    tell_response();
    if (!head_only_ && options_.on_data) {
        co_await deliver_rest();
    }
    co_return std::move(final_);
}

QCoro::Task<> exchange::deliver_rest() {
    // The rest (at most one read buffer) waits for room as well.
    while (reply_->bytesAvailable() > 0 && !may_take() && !quitting()) {
        completion room;
        QObject::connect(options_.flow, &stream_flow::room, &room, &completion::finish);
        QObject::connect(&quit_notice(), &quit_notifier::requested, &room, &completion::finish);
        co_await room;
    }
    if (quitting()) {
        throw cancelled_by_quit();
    }
    const QByteArray rest = reply_->readAll();
    if (!rest.isEmpty()) {
        options_.on_data(rest);
    }
}

batch_result exchange::result() {
    batch_result result;
    if (failure_) {
        result.failure = failure_;
    } else {
        result.reply = std::move(final_);
    }
    return result;
}

// How often a batch looks for requests that waited too long.
constexpr std::chrono::milliseconds BATCH_TIMEOUT_CHECK{100};

std::vector<request_options> only_time_outs(const std::vector<batch_request>& requests) {
    std::vector<request_options> options(requests.size());
    for (std::size_t index = 0; index < requests.size(); ++index) {
        options[index].timeout = requests[index].options.timeout;
    }
    return options;
}

// The exchanges of one batch: each started in its turn, all awaited together.
class exchange_batch final {
public:
    exchange_batch(QNetworkAccessManager& manager, QSslConfiguration ssl_configuration,
                   std::vector<batch_request> requests, std::optional<QByteArray> authorization,
                   QPointer<batch_cancel> cancel);
    ~exchange_batch() = default;
    Q_DISABLE_COPY_MOVE(exchange_batch)

    [[nodiscard]] std::size_t size() const { return requests_.size(); }
    // Starts the request's exchange; a request with an unusable URL, or whose turn comes after a
    // cancel or a quit, fails at once.
    void start(std::size_t index);
    // From now on, the requests with a time-out are checked by the batch's rule.
    void watch_time_outs();
    // Until every request has ended, or the launcher quits.
    [[nodiscard]] QCoro::Task<> ended();
    void abort();
    // In the order of the requests.
    [[nodiscard]] std::vector<batch_result> results();

private:
    void check_time_outs();

    QNetworkAccessManager& manager_;
    const QSslConfiguration ssl_configuration_;
    const std::vector<batch_request> requests_;
    // Of each request's options only the time-out applies.
    const std::vector<request_options> options_;
    const std::optional<QByteArray> authorization_;
    // Before the exchanges, which point to it.
    batch_link link_;
    std::vector<batch_result> results_;
    std::vector<std::unique_ptr<exchange>> exchanges_;
    bool timed_ = false;
    QTimer time_out_check_;
};

exchange_batch::exchange_batch(QNetworkAccessManager& manager, QSslConfiguration ssl_configuration,
                               std::vector<batch_request> requests, std::optional<QByteArray> authorization,
                               QPointer<batch_cancel> cancel)
    : manager_(manager),
      ssl_configuration_(std::move(ssl_configuration)),
      requests_(std::move(requests)),
      options_(only_time_outs(requests_)),
      authorization_(std::move(authorization)),
      results_(requests_.size()),
      exchanges_(requests_.size()) {
    link_.cancel = std::move(cancel);
    link_.remaining = requests_.size();
}

void exchange_batch::start(std::size_t index) {
    const batch_request& how = requests_[index];
    QUrl origin;
    try {
        origin = checked_origin(how.url);
    } catch (const request_error&) {
        results_[index].failure = std::current_exception();
        --link_.remaining;
        return;
    }
    if (link_.cancelled() || quitting()) {
        results_[index].failure =
            std::make_exception_ptr(request_error(fmt::format("Request to {} was cancelled", how.url)));
        --link_.remaining;
        return;
    }
    exchanges_[index] = std::make_unique<exchange>(manager_, ssl_configuration_, how.head_only, std::move(origin),
                                                   authorization_, options_[index], &link_);
    exchanges_[index]->start();
    timed_ = timed_ || options_[index].timeout.has_value();
}

void exchange_batch::watch_time_outs() {
    if (timed_) {
        QObject::connect(&time_out_check_, &QTimer::timeout, &time_out_check_, [this] { check_time_outs(); });
        time_out_check_.start(BATCH_TIMEOUT_CHECK);
    }
}

void exchange_batch::check_time_outs() {
    const steady::time_point now = steady::now();
    for (const std::unique_ptr<exchange>& one : exchanges_) {
        if (one) {
            one->check_time_out(now);
        }
    }
}

QCoro::Task<> exchange_batch::ended() {
    if (link_.remaining > 0 && !quitting()) {
        co_await link_.all_ended;
    }
}

void exchange_batch::abort() {
    for (const std::unique_ptr<exchange>& one : exchanges_) {
        if (one) {
            one->abort();
        }
    }
}

std::vector<batch_result> exchange_batch::results() {
    for (std::size_t index = 0; index < exchanges_.size(); ++index) {
        if (exchanges_[index]) {
            results_[index] = exchanges_[index]->result();
        }
    }
    return std::move(results_);
}

// The longest stretch of a batch's request making between two turns of the event loop.
constexpr qint64 START_SLICE_ms = 4;

}  // namespace

QCoro::Task<repository_reply> repository_client::send(bool head_only, std::string url,
                                                      std::optional<credential_pair> auth, request_options options) {
    const QUrl origin = checked_origin(url);
    const std::optional<QByteArray> authorization = authorization_of(auth);

    // A request that must not reuse anything gets a manager of its own, whose connections go with it.
    // Clearing the shared manager's cache instead would tear down every other request in flight.
    // Declared before the exchange, so that the exchange's reply is deleted before its manager.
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
    exchange one(own_manager ? *own_manager : *manager_, ssl_configuration_, head_only, origin, authorization, options);
    one.start();
    co_return co_await one.reply();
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

QCoro::Task<std::vector<batch_result>> repository_client::send_all(std::vector<batch_request> requests,
                                                                   std::optional<credential_pair> auth,
                                                                   QPointer<batch_cancel> cancel) {
    exchange_batch batch(*manager_, ssl_configuration_, std::move(requests), authorization_of(auth), std::move(cancel));
    // Making a few hundred requests takes longer than a frame: the window answers in between, and
    // what it does meanwhile (a cancel, a quit) reaches the requests already made.
    QElapsedTimer slice;
    slice.start();
    for (std::size_t index = 0; index < batch.size(); ++index) {
        if (slice.elapsed() >= START_SLICE_ms) {
            co_await next_turn();
            slice.restart();
        }
        batch.start(index);
    }
    batch.watch_time_outs();
    co_await batch.ended();
    if (quitting()) {
        // What arrived so far is of no use to anyone.
        batch.abort();
        throw request_cancelled("Requests cancelled: the launcher is closing");
    }
    co_return batch.results();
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
