#pragma once

// The launcher's main window: its fixed widgets (title column, page controls, progress, status
// line, EXIT), its geometry, and the ways out through it.

#include <QFont>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <string>

#include "modules/gui/press_label.h"

class QGridLayout;
class QLabel;
class QPushButton;

namespace autorun {

// The launcher's one face, in the given point size: every text of the window is drawn in it.
[[nodiscard]] QFont helvetica(int points);

// A text variable of the main window: every write through set() notifies, also one that keeps
// the value; the value it is made with does not.
class text_variable final : public QObject {
    Q_OBJECT

public:
    text_variable(const QString& initial, QObject* parent);

    [[nodiscard]] const QString& get() const { return value_; }
    void set(const QString& value);

signals:
    void written(const QString& value);

private:
    QString value_;
};

// The launcher's one top-level window. It is made hidden; build_widgets() adds the fixed widgets.
// The window owns itself: it is deleted when it is closed or destroyed by exit().
class main_window final : public QWidget {
    Q_OBJECT

public:
    main_window();

    // Builds the fixed widgets in their order; `initial_branch` is the branch variable's first
    // value and the branch label's text after "branch: ".
    void build_widgets(const std::string& initial_branch);

    [[nodiscard]] QGridLayout* grid() const { return grid_; }

    // The fixed widgets, children of this window; null before build_widgets().
    QLabel* version_lab = nullptr;
    text_variable* branch = nullptr;
    modules::tk_utils::press_label* branch_name_lab = nullptr;  // left press: the branch menu
    QPushButton* update_all_btn = nullptr;                      // pressed(): update all
    QPushButton* exit_btn = nullptr;                            // clicked(): exit()
    QPushButton* next_page_btn = nullptr;                       // pressed(): next page; not placed at start
    QPushButton* last_page_btn = nullptr;                       // pressed(): last page; not placed at start
    QLabel* page_number_lab = nullptr;                          // not placed at start
    QLabel* wait_label = nullptr;
    QLabel* bottom_status_label = nullptr;

protected:
    // A close is a way out: see mark_quitting().
    void closeEvent(QCloseEvent* event) override;

private:
    QGridLayout* grid_;
};

// The one top-level window; its widgets are its public members. Null before start-up makes it
// and after it has been destroyed.
inline QPointer<main_window> root;

// Start-up steps on the main window `root`.

// Makes `root`, hidden.
main_window& create_root();
// Centres the window at 500 ms, gives it its geometry at 550 ms and shows it at 600 ms.
void schedule_window_placement(main_window& window);
// Title, fixed widgets, badge folder, empty record lists and the window icon.
void build_main_window(main_window& window, const std::string& initial_branch);

// The action of "EXIT": the on-screen keyboard back on, the main window destroyed; the event
// loop then ends and the process exits normally.
void exit();

// Stops the launcher: the on-screen keyboard back on, `error_message` logged at error level,
// the main window hidden, a modal box titled "ERROR" with the message; once the operator has
// closed it, the main window is destroyed and the process ends with exit status 0.
[[noreturn]] void exit_with_error(const std::string& error_message);

}  // namespace autorun
