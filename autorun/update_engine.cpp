#include "autorun/update_engine.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QLabel>
#include <QNetworkReply>
#include <QTimer>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "modules/utils.h"

#include "autorun/devtool.h"
#include "autorun/grid_view.h"
#include "autorun/main_window.h"
#include "autorun/refresh.h"
#include "autorun/repository_client.h"
#include "autorun/server_selection.h"
#include "autorun/state.h"
#include "autorun/update_progress.h"
#include "autorun/view_gate.h"

namespace autorun {

namespace {

namespace fs = std::filesystem;

void step_done(const std::string& step) {
    if (update_step_hook) {
        update_step_hook(step);
    }
}

bool present(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

std::string folder_of(const std::string& path) {
    const fs::path parent = fs::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

void sync(const std::string& path, bool directory) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot open " + path + " to sync it");
    }
    const int result = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (result != 0) {
        throw std::system_error(error, std::generic_category(), "cannot sync " + path);
    }
}

// A rename or deletion is only on the medium once its folder is synced.
void sync_folder_of(const std::string& path) {
    sync(folder_of(path), true);
}

// Logs the failure at ERROR and gives the exception that passes it on.
update_error failure(const std::string& message) {
    LOG_ERROR(log(), message);
    return update_error(message);
}

// What an interrupted or failed update left beside P; see recover_interrupted_update.
int tidy_side_files(const std::string& path, bool warn) {
    const std::string staging = path + STAGING_SUFFIX;
    const std::string downloaded = path + UPDATE_SUFFIX;
    const std::string backup = path + BACKUP_SUFFIX;
    int repairs = 0;
    auto repaired = [&](const std::string& message) {
        ++repairs;
        if (warn) {
            LOG_WARNING(log(), message);
        }
    };
    std::error_code error;
    if (present(staging) && fs::remove(staging, error)) {
        repaired(fmt::format("deleted {}, the unfinished copy of an interrupted update", staging));
    }
    if (present(downloaded) && fs::remove(downloaded, error)) {
        repaired(fmt::format("deleted {}, the download of an interrupted update", downloaded));
    }
    if (present(backup)) {
        if (present(path)) {
            // P only ever appears whole (one rename), so the backup is no longer needed.
            if (fs::remove(backup, error)) {
                repaired(fmt::format("deleted {}: {} is complete", backup, path));
            }
        } else if (::rename(backup.c_str(), path.c_str()) == 0) {
            repaired(fmt::format("renamed {} back to {} after an interrupted update", backup, path));
        }
    }
    if (repairs > 0) {
        sync_folder_of(path);
    }
    return repairs;
}

// ---- the window's side of the progress ---------------------------------------------------------

void show_status(const std::string& text) {
    if (root && root->bottom_status_label != nullptr) {
        root->bottom_status_label->setText(QString::fromStdString(text));
        // Drawn at the next turn of the event loop, which comes within the chunk or block.
        root->bottom_status_label->update();
    }
}

// The cell is looked up at every step: a page change, a branch change or EXIT may have destroyed it.
void add_cell_progressbar(devtool& tool) {
    if (LabelGrid* cell = cell_of(tool)) {
        cell->add_progressbar();
    }
}

void show_cell_progress(devtool& tool, double percentage) {
    LabelGrid* cell = cell_of(tool);
    if (cell != nullptr && cell->progress != nullptr) {
        cell->update_progressbar(percentage);
        cell->update();
    }
}

// ---- console interrupt during a download ---------------------------------------------------------

volatile std::sig_atomic_t interrupt_seen = 0;

extern "C" void note_interrupt(int /*signal*/) {
    interrupt_seen = 1;
}

// Catches the console interrupt for the time of a download; the previous effect comes back after.
class interrupt_watch final {
public:
    interrupt_watch() {
        interrupt_seen = 0;
        struct sigaction action {};
        action.sa_handler = note_interrupt;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, &previous_);
    }
    ~interrupt_watch() { ::sigaction(SIGINT, &previous_, nullptr); }
    interrupt_watch(const interrupt_watch&) = delete;
    interrupt_watch& operator=(const interrupt_watch&) = delete;

    [[nodiscard]] static bool interrupted() { return interrupt_seen != 0; }

private:
    struct sigaction previous_ {};
};

// The request itself waits in the repository client's event loop, also while no data comes, so
// the interrupt is looked for on a timer and ends the request from there.
void abort_requests() {
    for (QNetworkReply* reply : launcher_repository_client().findChildren<QNetworkReply*>()) {
        if (!reply->isFinished()) {
            reply->abort();
        }
    }
}

// ---- the block copy -------------------------------------------------------------------------------

// Copies U into the staging file in blocks of 1 MiB with direct, synchronous writes, showing the
// percentage per block; the event loop turns between blocks.
void copy_blocks(devtool& tool, const std::string& downloaded, const std::string& staging, const char* what) {
    const auto size = static_cast<std::int64_t>(fs::file_size(downloaded));
    const std::int64_t n = whole_blocks(size);
    add_cell_progressbar(tool);
    for (std::int64_t i = 0; i <= n; ++i) {
        LOG_DEBUG(log(), fmt::format("{} {} {}", what, tool.name, i));
        const double percentage = block_percentage(i, n);
        show_status(saving_status_line(tool.name, percentage));
        show_cell_progress(tool, percentage);
        QCoreApplication::processEvents();
        const modules::utils::dd_copy_result copied =
            modules::utils::dd_copy_status(downloaded, staging, true, fmt::format("skip={} seek={} count=1", i, i));
        if (!copied.ok()) {
            throw failure(fmt::format("Installation of {} failed: block {} could not be copied", tool.name, i));
        }
        step_done(fmt::format("block {}", i));
    }
}

void set_times(const std::string& path, std::int64_t unix_ts) {
    const timespec times[2] = {{static_cast<time_t>(unix_ts), 0}, {static_cast<time_t>(unix_ts), 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot set the times of " + path);
    }
}

void change_mode(const std::string& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot set the mode of " + path);
    }
}

void rename_file(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot rename " + from + " to " + to);
    }
    sync_folder_of(to);
}

void delete_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw std::system_error(errno, std::generic_category(), "cannot delete " + path);
    }
    sync_folder_of(path);
    step_done("deleted " + path);
}

// Clears the download guard for its lifetime; set again on every way out.
class guard_cleared final {
public:
    guard_cleared() = default;
    guard_cleared(const guard_cleared&) = delete;
    guard_cleared& operator=(const guard_cleared&) = delete;

private:
    view_gate::hold hold_{view_gate::activity::download_guard};
};

// Marks an update and its redraw as running, so that view changes wait; nests. A branch change,
// page change or login that came meanwhile runs once the handler has returned (the gate opens from
// the event loop), not while its caller still holds the record.
class update_running final {
public:
    update_running() = default;
    update_running(const update_running&) = delete;
    update_running& operator=(const update_running&) = delete;

private:
    view_gate::hold hold_{view_gate::activity::update};
};

}  // namespace

std::optional<std::string> sha1_from_etag(const std::string& etag) {
    std::string value = etag;
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) {
        value.pop_back();
    }
    const auto start = value.find_first_not_of(" \t");
    value = start == std::string::npos ? std::string() : value.substr(start);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
    }
    if (value.size() != 40) {
        return std::nullopt;
    }
    for (char& c : value) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return value;
}

int recover_interrupted_update(const std::string& path) {
    return tidy_side_files(path, true);
}

int recover_interrupted_updates(const std::string& dir) {
    std::error_code error;
    if (!fs::is_directory(dir, error)) {
        return 0;
    }
    std::set<std::string> executables;
    for (const auto& entry : fs::directory_iterator(dir, error)) {
        const std::string file = entry.path().filename().string();
        for (const std::string suffix : {STAGING_SUFFIX, UPDATE_SUFFIX, BACKUP_SUFFIX}) {
            if (file.size() > suffix.size() && file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0) {
                executables.insert((fs::path(dir) / file.substr(0, file.size() - suffix.size())).string());
                break;
            }
        }
    }
    int repairs = 0;
    for (const std::string& path : executables) {
        repairs += recover_interrupted_update(path);
    }
    return repairs;
}

int recover_before_local_scan() {
    return recover_interrupted_updates("dist/" + BRANCH_NAME.path) + recover_interrupted_update("autorun");
}

// ---- the record's operations ------------------------------------------------------------------

void devtool::download_bin(const std::string& server) {
    const std::string downloaded = path() + UPDATE_SUFFIX;
    // From before the side file appears, so that an interrupt is never the default one meanwhile.
    interrupt_watch interrupt;
    try {
        QFile file(QString::fromStdString(downloaded));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            throw failure(fmt::format("Download of {} failed: cannot write {}: {}", name, downloaded,
                                      file.errorString().toStdString()));
        }
        const std::string link = server + BRANCH_NAME.path + "/" + name;
        add_cell_progressbar(*this);

        QCryptographicHash sha1(QCryptographicHash::Sha1);
        std::int64_t written = 0;     // bytes in the side file
        std::int64_t shown_upto = 0;  // bytes the chunk loop has gone through
        std::int64_t total = -1;      // the announced length, -1 while unknown
        int last_percentage = 0;
        std::optional<download_figures> last;
        // The clock starts when the reply's headers are in, with the first data.
        std::optional<std::chrono::steady_clock::time_point> start;
        // The chunk loop of 4096 bytes up to what has arrived; a step at most once per whole percent.
        auto show_progress = [&](std::int64_t upto) {
            if (total < 0 || !start) {
                return;
            }
            while (shown_upto < upto) {
                shown_upto = std::min(shown_upto + DOWNLOAD_CHUNK_B, upto);
                const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - *start).count();
                const download_figures figures = download_progress(shown_upto, total, elapsed);
                last = figures;
                if (figures.percentage == last_percentage) {
                    continue;
                }
                last_percentage = figures.percentage;
                std::fputs(console_progress_line(figures).c_str(), stdout);
                std::fflush(stdout);
                show_status(downloading_status_line(name, figures));
                show_cell_progress(*this, figures.percentage);
            }
        };

        request_options options;
        options.timeout = DOWNLOAD_STALL_LIMIT;
        options.on_data = [&](const QByteArray& chunk) {
            if (!start) {
                start = std::chrono::steady_clock::now();
            }
            if (file.write(chunk) != chunk.size()) {
                throw failure(fmt::format("Download of {} failed: cannot write {}: {}", name, downloaded,
                                          file.errorString().toStdString()));
            }
            sha1.addData(chunk);
            written += chunk.size();
        };
        options.on_progress = [&](std::int64_t received, std::int64_t announced) {
            total = announced;
            show_progress(std::min(received, written));
        };

        QTimer interrupt_poll;
        interrupt_poll.setInterval(50);
        QObject::connect(&interrupt_poll, &QTimer::timeout, [] {
            if (interrupt_watch::interrupted()) {
                abort_requests();
            }
        });
        interrupt_poll.start();

        repository_reply reply;
        try {
            reply = launcher_repository_client().get(link, nexus_auth.auth, options);
        } catch (const request_error& broken) {
            if (interrupt_watch::interrupted()) {
                LOG_INFO(log(), "you interrupted the download");
                throw failure(fmt::format("Download of {} failed: interrupted", name));
            }
            if (dynamic_cast<const request_timeout*>(&broken) != nullptr) {
                throw failure(
                    fmt::format("Download of {} failed: no data for {} s", name, DOWNLOAD_STALL_LIMIT.count()));
            }
            throw failure(fmt::format("Download of {} failed: {}", name, broken.what()));
        }
        if (interrupt_watch::interrupted()) {
            LOG_INFO(log(), "you interrupted the download");
            throw failure(fmt::format("Download of {} failed: interrupted", name));
        }
        if (reply.status != 200) {
            throw failure(fmt::format("Download of {} failed: HTTP {}", name, reply.status));
        }
        if (const auto length = reply.header("content-length")) {
            bool number = false;
            const qlonglong announced = length->trimmed().toLongLong(&number);
            if (!number || announced != written) {
                throw failure(fmt::format("Download of {} failed: received {} of {} bytes", name, written,
                                          length->toStdString()));
            }
            total = announced;
            show_progress(written);
        }
        if (!file.flush()) {
            throw failure(fmt::format("Download of {} failed: cannot write {}: {}", name, downloaded,
                                      file.errorString().toStdString()));
        }
        file.close();
        if (const auto etag = reply.header("etag")) {
            if (const auto expected = sha1_from_etag(etag->toStdString())) {
                if (sha1.result().toHex().toStdString() != *expected) {
                    throw failure(fmt::format("Download of {} failed: checksum mismatch", name));
                }
            }
        }
        if (last) {
            LOG_INFO(log(), download_status_text(*last));
        }
    } catch (...) {
        std::error_code error;
        fs::remove(downloaded, error);
        throw;
    }
}

void devtool::replace_bin() {
    LOG_DEBUG(log(), "  -> replace executable");
    const std::string executable = path();
    const std::string downloaded = executable + UPDATE_SUFFIX;
    const std::string backup = executable + BACKUP_SUFFIX;
    const std::string staging = executable + STAGING_SUFFIX;
    struct stat installed {};
    if (::stat(executable.c_str(), &installed) != 0) {
        throw failure(fmt::format("Installation of {} failed: {} is not there", name, executable));
    }
    copy_blocks(*this, downloaded, staging, "replace_bin");
    change_mode(staging, installed.st_mode & 07777);
    set_times(staging, unix_ts);
    sync(staging, false);
    step_done("staged");
    // The old file stays reachable under the backup name until the new one has replaced it; as a
    // second link, so that P itself never goes missing.
    if (present(backup)) {
        delete_file(backup);
    }
    if (::link(executable.c_str(), backup.c_str()) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot keep " + executable + " as " + backup);
    }
    sync_folder_of(backup);
    step_done("backup linked");
    rename_file(staging, executable);
    step_done("renamed");
    delete_file(downloaded);
    delete_file(backup);
}

void devtool::save_bin() {
    const std::string executable = path();
    const std::string downloaded = executable + UPDATE_SUFFIX;
    const std::string staging = executable + STAGING_SUFFIX;
    copy_blocks(*this, downloaded, staging, "save_bin");
    struct stat copied {};
    if (::stat(staging.c_str(), &copied) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot read the mode of " + staging);
    }
    change_mode(staging, (copied.st_mode & 07777) | S_IXUSR);
    sync(staging, false);
    step_done("staged");
    rename_file(staging, executable);
    step_done("renamed");
    delete_file(downloaded);
}

void devtool::update() {
    LOG_INFO(log(), "Updating " + name);
    LOG_DEBUG(log(), "download_bin");
    const std::string executable = path();
    try {
        download_bin(nexus_server_url);
        step_done("downloaded");
        if (status == STATUS_NEW) {
            LOG_DEBUG(log(), "save_bin");
            save_bin();
        } else {
            LOG_DEBUG(log(), "replace_bin");
            replace_bin();
        }
    } catch (...) {
        // Nothing of a failed update stays: P is as it was, and no side file is left.
        static_cast<void>(tidy_side_files(executable, false));
        show_cell_progress(*this, 100);
        show_status("");
        throw;
    }
    LOG_DEBUG(log(), "save_icon");
    save_icon();
    LOG_DEBUG(log(), "update status and ts");
    status = STATUS_OK;
    local_version = modules::utils::get_tool_version(path());
    local_unix_ts = unix_ts;
    show_status("");
}

// ---- handlers -----------------------------------------------------------------------------------

void download_callback(const std::string& tool_name) {
    if (!callback_enabled()) {
        return;
    }
    // The list may be replaced meanwhile; the records stay alive through their shared pointers.
    const auto records = tools;
    for (const auto& tool : records) {
        if (tool->fullname != tool_name) {
            continue;
        }
        LOG_DEBUG(log(), "tool to update: " + tool->name);
        if (tool->status != STATUS_OK) {
            LOG_DEBUG(log(), "update starts");
            const update_running running;
            const guard_cleared guard;
            tool->update();
            update_element(*tool);
        } else {
            LOG_WARNING(log(), "no update available");
        }
    }
}

void force_download_callback(const std::string& tool_name) {
    if (!callback_enabled()) {
        return;
    }
    LOG_DEBUG(log(), "force_download_callback: " + tool_name);
    const auto records = tools;
    for (const auto& tool : records) {
        if (tool->fullname != tool_name) {
            continue;
        }
        LOG_DEBUG(log(), "Froce update: " + tool->name);
        if (tool->status != STATUS_NEW) {
            tool->status = STATUS_UPDATE;
        }
        const update_running running;
        tool->update();
        update_element(*tool);
    }
}

void run_tool_callback(const std::string& tool_name) {
    const auto records = tools;
    for (const auto& tool : records) {
        if (tool->fullname != tool_name) {
            continue;
        }
        if (tool->status == STATUS_UPDATE || tool->status == STATUS_NEW) {
            download_callback(tool_name);
        }
        LOG_INFO(log(), "Starting tool `" + tool->fullname + "`.");
        const pid_t started = tool->run();
        if (started == 0) {
            LOG_ERROR(log(), "Failed to start `" + tool->fullname + "`!");
        } else {
            tool->pid = started;
        }
    }
}

void update_all() {
    // One update after the other; no view change may come between two of them.
    const update_running running;
    const auto records = tools;
    for (const auto& tool : records) {
        if (cell_of(*tool) != nullptr) {
            download_callback(tool->fullname);
        }
    }
}

}  // namespace autorun
