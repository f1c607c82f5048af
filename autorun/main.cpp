// The launcher's entry: loading, branch resolution and the entry sequence.

#include <QTimer>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include "modules/setup_logging.h"
#include "modules/small_utils.h"
#include "modules/utils.h"

#include "autorun/application.h"
#include "autorun/branch.h"
#include "autorun/controller.h"
#include "autorun/credentials.h"
#include "autorun/directory_lock.h"
#include "autorun/download.h"
#include "autorun/main_window.h"
#include "autorun/refresh.h"
#include "autorun/repository_client.h"
#include "autorun/server_selection.h"
#include "autorun/state.h"
#include "autorun/statistics.h"
#include "autorun/wiring.h"

namespace {

// Resolves the branch from the start path or the pin file; returns the initial branch name.
// Hands over to a pinned branch's launcher or stops with an error box instead of returning.
std::string startup_handle_branches(const std::string& start_path) {
    using action = autorun::startup_branch::action;
    const autorun::startup_branch decision = autorun::resolve_startup_branch(start_path);
    switch (decision.what) {
        case action::hand_over: {
            LOG_INFO(autorun::log(),
                     fmt::format("handing over to {} of pinned branch {}", decision.launcher, decision.pinned));
            autorun::log()->flush();
            // The launcher is its only argument, so the new process finds "dist/" in its start path.
            std::string launcher = decision.launcher;
            char* const arguments[] = {launcher.data(), nullptr};
            autorun::keep_working_directory_lock_across_exec();
            ::execv(launcher.c_str(), arguments);
            autorun::close_working_directory_lock_on_exec();
            throw std::system_error(errno, std::generic_category(), "cannot start " + launcher);
        }
        case action::launcher_missing:
            autorun::exit_with_error(autorun::missing_launcher_message(decision.pinned, decision.launcher));
        case action::serve_from_path:
            autorun::update_global_branch(decision.branch);
            break;
        case action::stay_on_master:
            break;
    }
    LOG_DEBUG(autorun::log(),
              fmt::format("serving branch {} (path {})", autorun::BRANCH_NAME.name, autorun::BRANCH_NAME.path));
    return decision.what == action::serve_from_path ? decision.branch : autorun::MASTER_BRANCH;
}

std::string running_executable() {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error).string();
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything else: failures until the logging set-up reach the system's crash reporter.
    modules::utils::install_crash_reporter_hook();
    // Copied before the application object may take its own options out of argv.
    const std::vector<std::string> arguments(argv, argv + argc);
    autorun::launcher_application application(argc, argv);
    // The launcher's state: the jobs write it, the window draws it; it outlives the window.
    autorun::controller launcher_state;
    try {
        autorun::load();
        // One launcher at a time works on a store: a second one ends here, having touched nothing.
        if (!autorun::acquire_working_directory_lock()) {
            return 0;
        }
        autorun::quit_on_termination_signals();
        // With only the public server reachable, every server selection reads the credential file.
        autorun::startup_credential_reading = autorun::read_credential_file;
        LOG_DEBUG(autorun::log(), fmt::format("version={} arguments={} executable={:?}",
                                              modules::utils::get_tool_version(modules::utils::own_program_path()),
                                              arguments, running_executable()));
        modules::utils::hide_on_screen_keyboard(true);
        autorun::main_window& window = autorun::create_root();
        const std::string initial_branch = startup_handle_branches(arguments.empty() ? std::string() : arguments[0]);
        autorun::schedule_window_placement(window);
        autorun::build_main_window(window, initial_branch);
        // The window is shown from the event loop; the first request must not stall it.
        autorun::load_repository_trust();
        autorun::log_signature_policy();

        // Handlers of the fixed widgets, then the timers: the first refresh after 500 ms, the
        // running-state poll after 1000 ms (then every 1000 ms), the title label after 1500 ms and
        // the statistics append after 5000 ms (then every 5000 ms).
        autorun::connect_main_window_handlers(window);
        autorun::register_start_timers(window);
        QTimer::singleShot(autorun::STATISTIC_APPEND_INTERVAL, &window, &autorun::append_csv_user_statistic_log);
    } catch (...) {
        // Start-up ends without a window; the failure is logged like any uncaught one.
        modules::setup_logging::gui_exception_hook(std::current_exception());
        return 1;
    }
    return application.run();
}
