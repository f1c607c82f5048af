#include "autorun/update_engine.h"

#include <exception>
#include <set>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <malloc.h>

#include "modules/utils.h"

#include "autorun/devtool.h"
#include "autorun/jobs.h"
#include "autorun/journal.h"
#include "autorun/quit.h"
#include "autorun/recovery.h"
#include "autorun/server_selection.h"
#include "autorun/side_files.h"
#include "autorun/state.h"

namespace autorun {

namespace {

using namespace update_report;

// Between two steps of the installation: a quit that came while the window answered during the last
// one ends the installation while nothing is installed yet.
void stop_if_quitting(const std::string& name) {
    if (quitting()) {
        throw cancelled(name);
    }
}

// Each step of the installation waits for the medium (a sync of the folder, the unlink of a large
// file): on a file thread, while the window answers.
QCoro::Task<> delete_step(std::string path) {
    co_await on_worker([&path] { delete_synced(path); });
    step_done("deleted " + path);
}

// The executables whose update runs. A second update of the same file would truncate and rename
// the first one's side files under it, and the two could install a file made of both downloads.
std::set<std::string>& updates_running() {
    static std::set<std::string> running;
    return running;
}

// Marks the update of one executable as running for its lifetime.
class one_update final {
public:
    explicit one_update(std::string executable) : executable_(std::move(executable)) {
        updates_running().insert(executable_);
    }
    ~one_update() { updates_running().erase(executable_); }
    one_update(const one_update&) = delete;
    one_update& operator=(const one_update&) = delete;

private:
    std::string executable_;
};

}  // namespace

QCoro::Task<int> recover_before_local_scan() {
    // A repair may hash a whole tool: off the GUI thread, watching the quit.
    const std::stop_token stop = launcher_stop();
    co_return co_await on_worker([&stop] { return recover_from_journal(stop); });
}

bool update_runs(const devtool& tool) {
    return updates_running().count(tool.path()) > 0;
}

bool update_of_runs(const devtool& tool) {
    if (!update_runs(tool)) {
        return false;
    }
    LOG_INFO(log(), fmt::format("The update of {} runs already", tool.name));
    return true;
}

// ---- the installation steps ---------------------------------------------------------------------

QCoro::Task<> devtool::replace_bin() {
    const side_files files = side_files_of(path());
    if (!present(files.executable)) {
        throw failure(fmt::format("Installation of {} failed: {} is not there", name, files.executable));
    }
    // The staging file is complete and synced, so the download is no longer needed. Deleted first,
    // its unwritten pages are dropped instead of being flushed by the syncs of the folder below.
    co_await delete_step(files.downloaded);
    stop_if_quitting(name);
    // The old file stays reachable under the backup name until the new one has replaced it.
    const bool linked = co_await on_worker([&files] { return keep_backup(files.executable, files.backup); });
    step_done(linked ? "backup linked" : "backup renamed");
    co_await on_worker([&files] { rename_synced(files.staging, files.executable); });
    step_done("renamed");
    co_await on_worker([&files] { place_staged_signature(files.executable); });
    co_await delete_step(files.backup);
    co_await on_worker([&files] { remove_journal_entry(files.executable); });
    step_done("journal removed");
}

QCoro::Task<> devtool::save_bin() {
    const side_files files = side_files_of(path());
    co_await delete_step(files.downloaded);
    stop_if_quitting(name);
    co_await on_worker([&files] { rename_synced(files.staging, files.executable); });
    step_done("renamed");
    co_await on_worker([&files] { place_staged_signature(files.executable); });
    co_await on_worker([&files] { remove_journal_entry(files.executable); });
    step_done("journal removed");
}

QCoro::Task<> devtool::update() {
    if (update_of_runs(*this)) {
        co_return;
    }
    const one_update only(path());
    // The server and the credentials of the moment the update starts: its requests all carry them.
    const server_selection selection = nexus_selection;
    const std::optional<credential_pair> auth = nexus_auth.auth;
    LOG_INFO(log(), "Updating " + name);
    LOG_DEBUG(log(), "download_bin");
    const std::string executable = path();
    const bool first_installation = status == STATUS_NEW;
    // The blocks are written while the download goes on, so the installation starts with it.
    LOG_DEBUG(log(), first_installation ? "save_bin" : "replace_bin");
    if (!first_installation) {
        LOG_DEBUG(log(), "  -> replace executable");
    }
    std::exception_ptr failed;
    try {
        co_await download_bin(selection.nexus_server_url, auth);
        if (first_installation) {
            co_await save_bin();
        } else {
            co_await replace_bin();
        }
    } catch (const update_error&) {
        failed = std::current_exception();
    } catch (const operation_cancelled&) {
        failed = std::current_exception();
    } catch (const std::exception& broken) {
        // Renames and deletions of the installation fail as the engine's own ERROR, never raw.
        failed = std::make_exception_ptr(failure(fmt::format("Installation of {} failed: {}", name, broken.what())));
    } catch (...) {
        failed = std::current_exception();
    }
    // The download's pieces went through the heaps of three threads, and what they leave free stays
    // with the process unless it is given back (50 MB after a 500 MiB update).
    co_await on_worker([] { ::malloc_trim(0); });
    if (failed) {
        // Nothing of a failed update is installed: P is as it was; only a download kept for a ranged
        // request stays.
        try {
            if (const auto entry = read_journal_entry(executable)) {
                const std::stop_token stop = launcher_stop();
                static_cast<void>(co_await on_worker([&entry, &stop] { return recover_update(*entry, false, stop); }));
            }
        } catch (const work_stopped&) {
            // The launcher quits: the journal entry stays, and the next start puts the rest right.
        } catch (const std::exception& tidy) {
            LOG_WARNING(log(), fmt::format("cannot tidy up after the update of {}: {}", name, tidy.what()));
        }
        show_cell_progress(*this, 100);
        show_status("");
        std::rethrow_exception(failed);
    }
    LOG_DEBUG(log(), "save_icon");
    co_await on_worker([this] { save_icon(); });
    LOG_DEBUG(log(), "update status and ts");
    status = STATUS_OK;
    local_version = modules::utils::get_tool_version(path());
    local_unix_ts = unix_ts;
    show_status("");
}

}  // namespace autorun
