#pragma once

// The choice of the repository server (internal first, public second, each after its certificate
// check) and its result, published as one value when a selection ends.

#include <QObject>
#include <functional>
#include <stdexcept>
#include <string>

#include <QCoro/QCoroTask>

#include "autorun/cancellation.h"

namespace autorun {

// What one server selection decided. A selection publishes it as one value when it ends, so that no
// reader ever sees the flags of one selection with the URL of another.
struct server_selection {
    // Base URL of the repository on the chosen server, ending with "/"; empty while offline.
    std::string nexus_server_url;
    // The internal server passed the certificate check.
    bool internal_nexus_reachable = false;
    // The public server passed the certificate check (it is tried only when the internal one fails).
    bool external_nexus_reachable = false;

    [[nodiscard]] bool online() const { return internal_nexus_reachable || external_nexus_reachable; }
};

// The latest complete selection (offline before the first). Only a selection's end writes it; a job
// copies it once and reads its copy. Kept beside the selection rather than in the controller: the
// login dialog and the handlers of a window without a controller (tests of the view) read it too.
inline server_selection nexus_selection;

// The latest complete selection, or, while one runs, the one under way once it has ended. Throws
// operation_cancelled when the launcher quits meanwhile.
[[nodiscard]] QCoro::Task<server_selection> settled_server_selection();

// The start-up reading of the credential file, run by the selection when only the public server
// passed. Does nothing until the credential handling provides it.
inline std::function<QCoro::Task<>()> startup_credential_reading = []() -> QCoro::Task<> { co_return; };

// Chooses the repository server from the installation's host settings: the internal one when its
// certificate passes, else the public one, else none (offline). Publishes and returns the result.
// Throws check_abandoned when the launcher quits during a check: nothing is chosen then.
QCoro::Task<server_selection> check_nexus_connection_and_define_server();

// The first selection since start has decided (the title label shows its outcome).
[[nodiscard]] bool first_selection_done();
// Runs `action` once the first selection has decided: at once when it has, else after it, while
// `context` lives.
void after_first_selection(QObject* context, std::function<void()> action);
// A new main window waits for a selection of its own.
void forget_first_selection();

// The same with the two host settings given ("name" or "name:port"); the seam for tests.
QCoro::Task<server_selection> check_nexus_connection_and_define_server(std::string internal_host,
                                                                       std::string public_host);

// "https://" + host (with ":port" when the setting carries one) + `repository_path`.
[[nodiscard]] std::string repository_base_url(const std::string& host_setting, const std::string& repository_path);

// The wait for a check ended before the check did, because the application is quitting.
class check_abandoned : public operation_cancelled {
public:
    using operation_cancelled::operation_cancelled;
};

// Runs `check` on a worker thread while the calling job waits, so the window keeps answering
// during a slow handshake. `check` must not touch launcher state. When the application quits
// meanwhile, the check's TLS waits are cancelled (see modules::net_utils::cancellation_scope) and
// this throws check_abandoned.
[[nodiscard]] QCoro::Task<bool> run_off_gui_thread(std::function<bool()> check);

}  // namespace autorun
