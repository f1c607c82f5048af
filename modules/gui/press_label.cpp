#include "modules/gui/press_label.h"

#include <QMouseEvent>
#include <QPointer>

namespace modules::tk_utils {

press_label::press_label(const QString& text, QWidget* parent) : QLabel(text, parent) {}

void press_label::mousePressEvent(QMouseEvent* event) {
    // A handler may take the label down; touch it afterwards only while it exists.
    const QPointer<press_label> alive(this);
    if (event->button() == Qt::LeftButton) {
        Q_EMIT left_pressed();
    } else if (event->button() == Qt::RightButton) {
        Q_EMIT right_pressed();
    }
    if (alive) {
        QLabel::mousePressEvent(event);
    }
}

}  // namespace modules::tk_utils
