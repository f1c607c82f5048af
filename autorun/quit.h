#pragma once

// How the launcher quits, as the jobs see it: no widget and no application object in here, so that
// every band can ask whether the launcher quits and wait for the notice.

#include <QObject>
#include <stop_token>

namespace autorun {

// Every way out (EXIT, a window close, SIGTERM, SIGHUP) ends here: from then on quitting() is true,
// every job's wait ends at once (quit_notice), and while the main event loop runs, it ends as soon
// as no job runs any more, without asking the windows first (a dialog may not refuse it).
void quit_launcher();
[[nodiscard]] bool quitting();
// The launcher's stop, requested by every way out. Any thread may watch it: a worker that hashes,
// copies or reads for long checks it between pieces, so that a quit never waits for it.
[[nodiscard]] std::stop_token launcher_stop();
// EXIT and a window close: quitting() is true from now on and every job's wait ends; the window
// itself goes (and quit_launcher follows) from the event loop.
void mark_quitting();

// Tells the waits of every job that the launcher quits: `requested` is emitted once per quit.
class quit_notifier final : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

signals:
    void requested();
};
// The application's one notifier; made on first use as a child of the application object.
[[nodiscard]] quit_notifier& quit_notice();
// Called when the last running job has ended: a quit that waited for it ends the main loop now.
void last_job_ended();
// A new main window starts a run that is not quitting (tests make several in one process).
void forget_quitting();

// From here on SIGTERM and SIGHUP (a desktop logout, a service stop) end the application's event
// loops as a quit does, so the program leaves through the end of main and its destructors run.
// Needs the application object; the first call counts.
void quit_on_termination_signals();

}  // namespace autorun
