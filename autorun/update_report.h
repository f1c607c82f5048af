#pragma once

// What an update tells on its way: its failures and cancellation as exceptions, its steps to a test
// hook, and its progress to the launcher's state (status line, the cell's bar, the redraw). Shared by
// the download and the installation steps.

#include <functional>
#include <stdexcept>
#include <string>

#include "autorun/cancellation.h"

namespace autorun {

class devtool;

// An update that failed; its message is the ERROR record the engine wrote. Nothing was installed.
class update_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An update ended because the application quits (SIGTERM, SIGHUP, the window closed): nothing was
// installed, the record is unchanged, and it is no failure. A download keeps what it had for the next
// start.
class update_cancelled : public operation_cancelled {
public:
    using operation_cancelled::operation_cancelled;
};

// Seam for tests: when set, called at every step boundary of an update with the step's name
// ("journal download", "block <i>", "downloaded", "journal install", "staged", "backup linked" or
// "backup renamed", "renamed", "deleted <file>", "journal removed"). Empty in the program.
inline std::function<void(const std::string& step)> update_step_hook;

namespace update_report {

// Tells the test hook that `step` is done.
void step_done(const std::string& step);
// Logs `message` at ERROR and gives the exception that passes it on.
[[nodiscard]] update_error failure(const std::string& message);
// Logs "Installation of <name> cancelled" and gives the exception that passes it on.
[[nodiscard]] update_cancelled cancelled(const std::string& name);

// Each report looks the controller up: the launcher's state may end under a running update.
void show_status(const std::string& text);
void add_cell_progressbar(const devtool& tool);
void show_cell_progress(const devtool& tool, double percentage);
void redraw(const devtool& tool);

}  // namespace update_report

}  // namespace autorun
