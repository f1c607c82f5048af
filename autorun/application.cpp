#include "autorun/application.h"

#include <exception>

#include "modules/setup_logging.h"

namespace autorun {

launcher_application::launcher_application(int& argc, char** argv) : QApplication(argc, argv) {}

bool launcher_application::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        modules::setup_logging::gui_exception_hook(std::current_exception());
        return false;
    }
}

}  // namespace autorun
