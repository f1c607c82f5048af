#include "modules/gui/message_box.h"

#include <QMessageBox>
#include <QTimer>
#include <utility>

namespace modules::tk_utils {
namespace {

box_answer& chosen_answer() {
    static box_answer answer;
    return answer;
}

}  // namespace

void show_error(QWidget* parent, const QString& title, const QString& message) {
    QMessageBox box(QMessageBox::Critical, title, message, QMessageBox::Ok, parent);
    box.setObjectName("error_box");
    if (const box_answer& answer = chosen_answer()) {
        // Runs inside the box's own event loop, once the box is shown.
        QTimer::singleShot(0, &box, [&box, &answer] { answer(box); });
    }
    box.exec();
}

void set_box_answer(box_answer answer) {
    chosen_answer() = std::move(answer);
}

}  // namespace modules::tk_utils
