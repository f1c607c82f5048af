#include "autorun/application.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "modules/setup_logging.h"

#include "autorun/cancellation.h"
#include "autorun/jobs.h"
#include "autorun/state.h"

namespace autorun {

namespace {

// The handler only writes the signal's number into this pipe; the event loop reads it.
int signal_pipe[2] = {-1, -1};

void on_termination_signal(int number) {
    const int saved_errno = errno;
    const auto byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const auto written = ::write(signal_pipe[1], &byte, 1);
    errno = saved_errno;
}

}  // namespace

launcher_application::launcher_application(int& argc, char** argv) : QApplication(argc, argv) {
    // The main window's end leads to quit_launcher(), which lets the running jobs see the quit and
    // end first; Qt's own quit at the last window would end the loop under them.
    setQuitOnLastWindowClosed(false);
}

int launcher_application::run() {
    running_ = true;
    const int code = exec();
    running_ = false;
    return code;
}

bool launcher_application::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const operation_cancelled& cancelled) {
        // The launcher is quitting; what the handler was waiting for no longer matters.
        LOG_DEBUG(log(), std::string("cancelled: ") + cancelled.what());
        return false;
    } catch (...) {
        modules::setup_logging::gui_exception_hook(std::current_exception());
        return false;
    }
}

namespace {

bool quit_requested = false;
bool exit_waits_for_jobs = false;
// Requested with the quit; a fresh one for a new run (tests make several in one process).
std::stop_source stop;

// A job that does not end within this time after a quit is left behind: the process ends anyway.
constexpr int JOBS_END_WITHIN_ms = 5000;

void notify_quit() {
    const bool first = !quit_requested;
    quit_requested = true;
    stop.request_stop();
    if (first && QCoreApplication::instance() != nullptr) {
        Q_EMIT quit_notice().requested();
    }
}

void end_main_loop() {
    exit_waits_for_jobs = false;
    QCoreApplication::exit(0);
}

}  // namespace

quit_notifier& quit_notice() {
    static QPointer<quit_notifier> notifier;
    if (notifier.isNull()) {
        notifier = new quit_notifier(QCoreApplication::instance());
    }
    return *notifier;
}

void quit_launcher() {
    notify_quit();
    auto* application = qobject_cast<launcher_application*>(QCoreApplication::instance());
    if (application == nullptr || !application->running()) {
        return;
    }
    if (running_jobs() == 0) {
        end_main_loop();
        return;
    }
    // The jobs have seen the quit and end at their next step; the loop ends after the last one.
    if (!exit_waits_for_jobs) {
        exit_waits_for_jobs = true;
        QTimer::singleShot(JOBS_END_WITHIN_ms, application, [] {
            if (exit_waits_for_jobs) {
                LOG_WARNING(log(), fmt::format("{} jobs still ran when the launcher closed", running_jobs()));
                end_main_loop();
            }
        });
    }
}

void last_job_ended() {
    if (exit_waits_for_jobs) {
        // From the event loop, once the job's own frame is gone.
        QTimer::singleShot(0, QCoreApplication::instance(), [] {
            if (exit_waits_for_jobs && running_jobs() == 0) {
                end_main_loop();
            }
        });
    }
}

void mark_quitting() {
    notify_quit();
}

bool quitting() {
    return quit_requested;
}

std::stop_token launcher_stop() {
    return stop.get_token();
}

void forget_quitting() {
    quit_requested = false;
    exit_waits_for_jobs = false;
    if (stop.stop_requested()) {
        stop = std::stop_source();
    }
}

void quit_on_termination_signals() {
    if (QCoreApplication::instance() == nullptr) {
        throw std::logic_error("quitting on signals needs the application object");
    }
    if (signal_pipe[0] >= 0) {
        return;
    }
    // Close-on-exec: started tools must not hold the launcher's pipe.
    if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot make the signal pipe");
    }
    auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        unsigned char number = 0;
        while (::read(signal_pipe[0], &number, 1) == 1) {
            LOG_INFO(log(), std::string("Received ") + (number == SIGHUP ? "SIGHUP" : "SIGTERM") + ", quitting");
        }
        quit_launcher();
    });
    struct sigaction action {};
    action.sa_handler = &on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : {SIGTERM, SIGHUP}) {
        if (::sigaction(number, &action, nullptr) != 0) {
            throw std::system_error(errno, std::generic_category(), "cannot install the termination handler");
        }
    }
}

}  // namespace autorun
