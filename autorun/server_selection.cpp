#include "autorun/server_selection.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "modules/net_utils.h"
#include "modules/settings.h"

#include "autorun/state.h"

namespace autorun {

namespace {

bool certificate_passes(const std::string& host_setting) {
    const auto [host, port] = modules::settings::split_host_port(host_setting);
    return run_off_gui_thread([host = host, port = port] {
        // The launcher names the host setting both as the host and as the expected name.
        return modules::net_utils::verify_cert(host, host, port);
    });
}

}  // namespace

bool run_off_gui_thread(const std::function<bool()>& check) {
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr || QThread::currentThread() != application->thread()) {
        return check();
    }
    QEventLoop loop;
    bool result = false;
    std::exception_ptr failure;
    std::atomic<bool> finished{false};
    std::atomic<bool> cancelled{false};
    std::thread worker([&] {
        const modules::net_utils::cancellation_scope scope(cancelled);
        try {
            result = check();
        } catch (...) {
            failure = std::current_exception();
        }
        finished = true;
        // Queued, so it is handled once the loop below runs, even when the check ends first.
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    if (!finished) {
        // The application is quitting and ended every event loop: nobody needs the result, so the
        // check gives up at its next wait instead of running to its time-out.
        cancelled = true;
    }
    worker.join();
    if (cancelled) {
        throw check_abandoned("the certificate check was abandoned: the launcher is closing");
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    return result;
}

std::string repository_base_url(const std::string& host_setting, const std::string& repository_path) {
    return "https://" + host_setting + repository_path;
}

void check_nexus_connection_and_define_server() {
    const auto& settings = modules::settings::current();
    check_nexus_connection_and_define_server(settings.internal_nexus_host, settings.public_nexus_host);
}

namespace {

void select_server(const std::string& internal_host, const std::string& public_host) {
    internal_nexus_reachable = certificate_passes(internal_host);
    if (!internal_nexus_reachable) {
        LOG_WARNING(log(), "No connection to internal Nexus. Trying external Nexus.");
        external_nexus_reachable = certificate_passes(public_host);
        if (!external_nexus_reachable) {
            LOG_WARNING(log(),
                        "No connection to internal or external Nexus. If this is not expected, check your access "
                        "to the internet. Continuing offline.");
        }
    }
    const bool public_only = !internal_nexus_reachable && external_nexus_reachable;
    const std::string chosen = internal_nexus_reachable ? internal_host : public_only ? public_host : "None";
    LOG_INFO(log(), "Successfully connected to Nexus: " + chosen);
    if (internal_nexus_reachable || public_only) {
        nexus_server_url = repository_base_url(chosen, NEXUS_REPOSITORY_PATH);
    } else {
        LOG_ERROR(log(), "No connection to internal or external Nexus. Please check your network connection.");
        nexus_server_url.clear();
    }
    if (public_only) {
        startup_credential_reading();
    }
}

// Announces the first decided selection; a child of the application object.
class first_selection_signal final : public QObject {
    Q_OBJECT

public:
    bool done = false;

signals:
    void decided();
};

first_selection_signal& first_selection() {
    static QPointer<first_selection_signal> instance;
    if (instance.isNull()) {
        instance = new first_selection_signal;
        instance->setParent(QCoreApplication::instance());
    }
    return *instance;
}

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

void check_nexus_connection_and_define_server(const std::string& internal_host, const std::string& public_host) {
    // A check abandoned because the launcher quits passes on: no further server is tried, nothing
    // is chosen and no later step of the refresh runs.
    select_server(internal_host, public_host);
    if (QCoreApplication::instance() != nullptr && !first_selection().done) {
        first_selection().done = true;
        Q_EMIT first_selection().decided();
    }
}

}  // namespace autorun

#include "server_selection.moc"
