// Linked only into the launcher that the process tests start (never into the installed one): when
// DEVTOOLS_ANSWER_MODAL_BOXES names a file, every error box is written to it as one JSON line
// {"title", "text", "visible_windows": [object names of the other shown windows]} and closed at once.

#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QWidget>

#include "modules/gui/message_box.h"

namespace {

modules::tk_utils::box_answer record_to_file_answer(const QString& record_file) {
    return [record_file](QMessageBox& box) {
        QJsonArray visible;
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (window != &box && window->isVisible()) {
                visible.append(window->objectName());
            }
        }
        const QJsonObject record{{"title", box.windowTitle()}, {"text", box.text()}, {"visible_windows", visible}};
        QFile file(record_file);
        if (file.open(QIODevice::Append)) {
            file.write(QJsonDocument(record).toJson(QJsonDocument::Compact) + "\n");
        }
        box.accept();
    };
}

// Set before main runs, so that a box of the start-up is answered too.
[[maybe_unused]] const bool answering = [] {
    const QString record_file = qEnvironmentVariable("DEVTOOLS_ANSWER_MODAL_BOXES");
    if (!record_file.isEmpty()) {
        modules::tk_utils::set_box_answer(record_to_file_answer(record_file));
    }
    return true;
}();

}  // namespace
