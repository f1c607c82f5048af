#pragma once

#include <QString>
#include <functional>

class QMessageBox;
class QWidget;

namespace modules::tk_utils {

// The one way the programs show a modal message box: an error box with an OK button. Returns
// once the box has been closed.
void show_error(QWidget* parent, const QString& title, const QString& message);

// Who answers the boxes. Unset, the operator does. A test sets a function that is called with
// each box once it is shown and closes it; the program itself never sets one.
using box_answer = std::function<void(QMessageBox& box)>;
void set_box_answer(box_answer answer);

}  // namespace modules::tk_utils
