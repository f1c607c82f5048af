#pragma once

#include <QLabel>

namespace modules::tk_utils {

// A label that reports mouse presses: handlers bound to a press act when the button goes down.
class press_label final : public QLabel {
    Q_OBJECT

public:
    explicit press_label(const QString& text = {}, QWidget* parent = nullptr);

signals:
    void left_pressed();
    void right_pressed();

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

}  // namespace modules::tk_utils
