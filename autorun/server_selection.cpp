#include "autorun/server_selection.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "modules/net_utils.h"
#include "modules/settings.h"

#include "autorun/jobs.h"
#include "autorun/network_proxy.h"
#include "autorun/quit.h"
#include "autorun/state.h"

namespace autorun {

namespace {

QCoro::Task<bool> certificate_passes(const std::string& host_setting) {
    const modules::settings::host_and_port target = modules::settings::split_host_port(host_setting);
    // Chosen anew at each selection, so that a changed environment or setting applies at the next
    // refresh. A proxy that cannot be used makes the server unreachable: going direct instead could
    // send the traffic where the network forbids it.
    const modules::proxy::choice route = proxy_choice("https", target.host);
    if (route.how == modules::proxy::choice::route::invalid) {
        LOG_ERROR(log(), fmt::format("{}. Can't verify certificate of {}.", invalid_proxy_text(route), target.host));
        co_return false;
    }
    if (route.proxy) {
        LOG_INFO(log(), fmt::format("using proxy {} for {}", route.proxy->redacted(), host_setting));
    }
    // A named function, neither a lambda temporary inside the co_await nor a structured binding:
    // with those, g++ 12 left a captured string pointing into the coroutine frame, and its
    // destruction freed memory there (AddressSanitizer: "attempting free on address which was not
    // malloc()-ed").
    std::function<bool()> check = [host = target.host, port = target.port, proxy = route.proxy] {
        // The launcher names the host setting both as the host and as the expected name.
        return modules::net_utils::verify_cert(host, host, port, std::nullopt, std::nullopt,
                                               modules::net_utils::DEFAULT_ISSUER_ORGANIZATION,
                                               modules::net_utils::TLS_TIMEOUT_s, proxy);
    };
    co_return co_await run_off_gui_thread(std::move(check));
}

}  // namespace

QCoro::Task<bool> run_off_gui_thread(std::function<bool()> check) {
    // Set by a quit: the check gives up at its next wait instead of running to its time-out.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    const QMetaObject::Connection on_quit =
        QObject::connect(&quit_notice(), &quit_notifier::requested, [cancelled] { *cancelled = true; });
    if (quitting()) {
        *cancelled = true;
    }
    bool result = false;
    try {
        std::function<bool()> watched = [check = std::move(check), cancelled] {
            const modules::net_utils::cancellation_scope scope(*cancelled);
            return check();
        };
        result = co_await on_worker(watched);
    } catch (...) {
        QObject::disconnect(on_quit);
        if (!*cancelled) {
            throw;
        }
    }
    QObject::disconnect(on_quit);
    if (*cancelled) {
        throw check_abandoned("the certificate check was abandoned: the launcher is closing");
    }
    co_return result;
}

std::string repository_base_url(const std::string& host_setting, const std::string& repository_path) {
    return "https://" + host_setting + repository_path;
}

QCoro::Task<server_selection> check_nexus_connection_and_define_server() {
    const auto& settings = modules::settings::current();
    co_return co_await check_nexus_connection_and_define_server(settings.internal_nexus_host,
                                                                settings.public_nexus_host);
}

namespace {

// Decides in locals; the caller publishes the whole result at once.
QCoro::Task<server_selection> select_server(std::string internal_host, std::string public_host) {
    server_selection chosen_server;
    // The public server's flag tells of the latest selection in which it was tried.
    chosen_server.external_nexus_reachable = nexus_selection.external_nexus_reachable;
    chosen_server.internal_nexus_reachable = co_await certificate_passes(internal_host);
    if (!chosen_server.internal_nexus_reachable) {
        LOG_WARNING(log(), "No connection to internal Nexus. Trying external Nexus.");
        chosen_server.external_nexus_reachable = co_await certificate_passes(public_host);
        if (!chosen_server.external_nexus_reachable) {
            LOG_WARNING(log(),
                        "No connection to internal or external Nexus. If this is not expected, check your access "
                        "to the internet. Continuing offline.");
        }
    }
    const bool public_only = !chosen_server.internal_nexus_reachable && chosen_server.external_nexus_reachable;
    const std::string chosen = chosen_server.internal_nexus_reachable ? internal_host
                               : public_only                          ? public_host
                                                                      : "None";
    LOG_INFO(log(), "Successfully connected to Nexus: " + chosen);
    if (chosen_server.online()) {
        chosen_server.nexus_server_url = repository_base_url(chosen, NEXUS_REPOSITORY_PATH);
    } else {
        LOG_ERROR(log(), "No connection to internal or external Nexus. Please check your network connection.");
    }
    co_return chosen_server;
}

// Announces the first decided selection and every published one; a child of the application object.
class first_selection_signal final : public QObject {
    Q_OBJECT

public:
    bool done = false;
    // Selections under way (a refresh's, and a test's of its own).
    int running = 0;

signals:
    void decided();
    void published();
};

first_selection_signal& first_selection() {
    static QPointer<first_selection_signal> instance;
    if (instance.isNull()) {
        instance = new first_selection_signal;
        instance->setParent(QCoreApplication::instance());
    }
    return *instance;
}

// Counts a selection as under way for its lifetime; its end (published or abandoned) wakes the
// readers that wait for it.
class selection_under_way final {
public:
    selection_under_way() { ++first_selection().running; }
    ~selection_under_way() {
        if (QCoreApplication::instance() != nullptr) {
            --first_selection().running;
            Q_EMIT first_selection().published();
        }
    }
    selection_under_way(const selection_under_way&) = delete;
    selection_under_way& operator=(const selection_under_way&) = delete;
};

}  // namespace

bool first_selection_done() {
    return QCoreApplication::instance() != nullptr && first_selection().done;
}

void forget_first_selection() {
    if (QCoreApplication::instance() != nullptr) {
        first_selection().done = false;
    }
}

void after_first_selection(QObject* context, std::function<void()> action) {
    first_selection_signal& selection = first_selection();
    if (selection.done) {
        action();
        return;
    }
    QObject::connect(&selection, &first_selection_signal::decided, context, std::move(action),
                     Qt::SingleShotConnection);
}

QCoro::Task<server_selection> check_nexus_connection_and_define_server(std::string internal_host,
                                                                       std::string public_host) {
    // A check abandoned because the launcher quits passes on: no further server is tried, nothing
    // is chosen and no later step of the refresh runs.
    server_selection chosen;
    {
        const selection_under_way under_way;
        chosen = co_await select_server(std::move(internal_host), std::move(public_host));
        nexus_selection = chosen;
    }
    if (!chosen.internal_nexus_reachable && chosen.external_nexus_reachable) {
        co_await startup_credential_reading();
    }
    if (QCoreApplication::instance() != nullptr && !first_selection().done) {
        first_selection().done = true;
        Q_EMIT first_selection().decided();
    }
    co_return chosen;
}

QCoro::Task<server_selection> settled_server_selection() {
    // Copies, never the variable itself: QCoro's co_return of a non-const lvalue moves out of it,
    // which would empty the launcher's selection.
    if (QCoreApplication::instance() == nullptr || first_selection().running == 0) {
        const server_selection latest = nexus_selection;
        co_return latest;
    }
    completion settled;
    QObject::connect(&first_selection(), &first_selection_signal::published, &settled, &completion::finish);
    QObject::connect(&quit_notice(), &quit_notifier::requested, &settled, &completion::finish);
    if (quitting()) {
        settled.finish();
    }
    co_await settled;
    if (quitting()) {
        throw operation_cancelled("the launcher is closing");
    }
    const server_selection latest = nexus_selection;
    co_return latest;
}

}  // namespace autorun

#include "server_selection.moc"
