// Linked into a test, this makes every warning of Qt fail it: a client torn down after the
// application object, a connection to a deleted object, a timer started from the wrong thread.
// QT_FATAL_WARNINGS would do the same, but it also stops at the offscreen platform's own note that
// it passes no size hints to a window manager (it has none), which a shown window always gives.

#include <QString>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>

namespace {

void fail_on_warnings(QtMsgType type, const QMessageLogContext& /*context*/, const QString& message) {
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    if (type == QtDebugMsg || type == QtInfoMsg ||
        message == QLatin1String("This plugin does not support propagateSizeHints()")) {
        return;
    }
    std::fprintf(stderr, "the Qt warning above fails the test\n");
    std::abort();
}

// Installed before main, so that the warnings of the application object's own start count too.
const bool installed = [] {
    qInstallMessageHandler(&fail_on_warnings);
    return true;
}();

}  // namespace
