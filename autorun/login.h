#pragma once

// The login dialog of the public server's credentials and its submission job.

#include <QPointer>
#include <QWidget>
#include <string>

#include <QCoro/QCoroTask>

namespace autorun {

// The login dialog while one is open.
inline QPointer<QWidget> popup;

// Height of the dialog's entries and button: large enough to hit with a finger on the touch screen.
inline constexpr int FINGER_SIZE_px = 56;

// The title label's press: opens the login dialog "Login" when none is open; otherwise does
// nothing, not even raise the open one. The on-screen keyboard is shown while the dialog is open.
void get_nexus_login_and_pass();

// The action of "Submit", with the entries' texts as they stand: saves the credentials to ".auth";
// with only the public server reachable sets and tests them; closes the dialog and refreshes the
// view keeping page and branch. A failing test request passes on (the job's top logs it) and
// leaves the dialog open.
[[nodiscard]] QCoro::Task<> submit_login(std::string username, std::string password);

// The window manager closed the dialog: it is destroyed and forgotten, nothing else happens.
void on_popup_close();

}  // namespace autorun
