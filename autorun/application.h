#pragma once

// The launcher's application object and its way out: the last catch of Qt's event dispatch, and
// SIGTERM and SIGHUP turned into a quit from the event loop.

#include <QApplication>

#include "autorun/quit.h"

namespace autorun {

// The launcher's application object. No exception may cross Qt's event dispatch, so every one
// that escapes a timer or input handler ends here and goes to the logging module's handler for
// uncaught failures; the event loop goes on.
class launcher_application final : public QApplication {
    Q_OBJECT

public:
    launcher_application(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;

    // The main event loop: exec(), which quit_launcher() ends once no job runs.
    int run();
    [[nodiscard]] bool running() const { return running_; }

private:
    bool running_ = false;
};

}  // namespace autorun
