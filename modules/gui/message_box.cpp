#include "modules/gui/message_box.h"

#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QTimer>
#include <optional>

namespace modules::tk_utils {
namespace {

std::optional<box_answer>& chosen_answer() {
    static std::optional<box_answer> answer;
    return answer;
}

const box_answer& current_answer() {
    auto& answer = chosen_answer();
    if (!answer) {
        const QString record_file = qEnvironmentVariable("DEVTOOLS_ANSWER_MODAL_BOXES");
        answer = record_file.isEmpty() ? box_answer{} : record_to_file_answer(record_file);
    }
    return *answer;
}

}  // namespace

void show_error(QWidget* parent, const QString& title, const QString& message) {
    QMessageBox box(QMessageBox::Critical, title, message, QMessageBox::Ok, parent);
    box.setObjectName("error_box");
    if (const auto& answer = current_answer()) {
        // Runs inside the box's own event loop, once the box is shown.
        QTimer::singleShot(0, &box, [&box, &answer] { answer(box); });
    }
    box.exec();
}

void set_box_answer(box_answer answer) {
    chosen_answer() = std::move(answer);
}

box_answer record_to_file_answer(const QString& record_file) {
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

}  // namespace modules::tk_utils
