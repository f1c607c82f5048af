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
// each box once it is shown and closes it.
using box_answer = std::function<void(QMessageBox& box)>;
void set_box_answer(box_answer answer);

// The answer used when the environment variable DEVTOOLS_ANSWER_MODAL_BOXES names a file, so
// that a test can drive a program in a process of its own: every box is written to that file as
// one JSON line {"title", "text", "visible_windows": [object names of the other shown windows]}
// and closed at once.
[[nodiscard]] box_answer record_to_file_answer(const QString& record_file);

}  // namespace modules::tk_utils
