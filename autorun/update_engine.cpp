#include "autorun/update_engine.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QNetworkReply>
#include <QTimer>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include "modules/utils.h"

#include "autorun/branch.h"
#include "autorun/controller.h"
#include "autorun/devtool.h"
#include "autorun/jobs.h"
#include "autorun/quit.h"
#include "autorun/repository_client.h"
#include "autorun/server_selection.h"
#include "autorun/state.h"
#include "autorun/update_progress.h"
#include "autorun/view_gate.h"

namespace autorun {

namespace {

namespace fs = std::filesystem;
using header_list = QList<QPair<QByteArray, QByteArray>>;

static_assert(std::string_view(UPDATE_SUFFIX) == DOWNLOAD_SUFFIX, "one name for the downloaded side file");

void step_done(const std::string& step) {
    if (update_step_hook) {
        update_step_hook(step);
    }
}

// Logs the failure at ERROR and gives the exception that passes it on.
update_error failure(const std::string& message) {
    LOG_ERROR(log(), message);
    return update_error(message);
}

// ---- the progress, as the launcher's state reports it to the window ------------------------------

// Every report looks the controller up: the launcher's state may end under a running update.
void show_status(const std::string& text) {
    if (controller* state = launcher_if_any()) {
        state->set_status_text(text);
    }
}

void add_cell_progressbar(const devtool& tool) {
    if (controller* state = launcher_if_any()) {
        state->progress_starts(tool);
    }
}

void show_cell_progress(const devtool& tool, double percentage) {
    if (controller* state = launcher_if_any()) {
        state->progress(tool, percentage);
    }
}

void redraw(const devtool& tool) {
    if (controller* state = launcher_if_any()) {
        state->record_changed(tool);
    }
}

// The records of the current refresh; none when the launcher's state is gone.
std::vector<std::shared_ptr<devtool>> current_records() {
    const controller* state = launcher_if_any();
    return state != nullptr ? state->tools : std::vector<std::shared_ptr<devtool>>{};
}

// ---- console interrupt during a download ---------------------------------------------------------

volatile std::sig_atomic_t interrupt_seen = 0;

extern "C" void note_interrupt(int /*signal*/) {
    interrupt_seen = 1;
}

// Catches the console interrupt for the time of the downloads that run; the previous effect comes
// back after the last of them. Downloads of different tools run side by side, so the first one in
// installs the catch and the last one out takes it off again.
class interrupt_watch final {
public:
    interrupt_watch() {
        if (watches_++ == 0) {
            interrupt_seen = 0;
            struct sigaction action {};
            action.sa_handler = note_interrupt;
            sigemptyset(&action.sa_mask);
            ::sigaction(SIGINT, &action, &previous_);
        }
    }
    ~interrupt_watch() {
        if (--watches_ == 0) {
            ::sigaction(SIGINT, &previous_, nullptr);
        }
    }
    interrupt_watch(const interrupt_watch&) = delete;
    interrupt_watch& operator=(const interrupt_watch&) = delete;

    [[nodiscard]] static bool interrupted() { return interrupt_seen != 0; }

private:
    static inline int watches_ = 0;
    static inline struct sigaction previous_ {};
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

// ---- the download ---------------------------------------------------------------------------------

// Whether the application quits (EXIT, SIGTERM, SIGHUP, the window closed): every way out goes
// through quit_launcher() or mark_quitting().
bool application_quits() {
    return quitting();
}

update_cancelled cancelled(const std::string& name) {
    LOG_INFO(log(), fmt::format("Installation of {} cancelled", name));
    return update_cancelled(fmt::format("Installation of {} cancelled", name));
}

// Between two steps of the installation: a quit that came while the window answered during the last
// one ends the installation while nothing is installed yet.
void stop_if_quitting(const std::string& name) {
    if (application_quits()) {
        throw cancelled(name);
    }
}

std::optional<QByteArray> header_of(const header_list& headers, const QByteArray& name) {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value.trimmed();
        }
    }
    return std::nullopt;
}

std::optional<std::int64_t> number_of(const std::optional<QByteArray>& text) {
    if (!text) {
        return std::nullopt;
    }
    bool number = false;
    const qlonglong value = text->toLongLong(&number);
    return number && value >= 0 ? std::optional<std::int64_t>(value) : std::nullopt;
}

// What a ranged request names in If-Range and its 206 must carry again: the strong ETag; empty
// without one. Last-Modified is no such proof: a file replaced within its second keeps it, and a
// server that ignores If-Range sends the rest of whatever it has now.
std::string validator_of(const header_list& headers) {
    if (const auto etag = header_of(headers, "etag"); etag && !etag->isEmpty() && !etag->startsWith("W/")) {
        return etag->toStdString();
    }
    return {};
}

// Thrown from the reply's headers to end a ranged request whose body continues no kept bytes.
struct start_from_zero {};

// "bytes <first>-<last>/<length>" of a 206: the first byte and the whole length (-1 for "*").
std::optional<std::pair<std::int64_t, std::int64_t>> content_range_of(const header_list& headers) {
    const auto range = header_of(headers, "content-range");
    if (!range || !range->startsWith("bytes ")) {
        return std::nullopt;
    }
    const QByteArray byte_range = range->mid(6).trimmed();
    const auto dash = byte_range.indexOf('-');
    const auto slash = byte_range.indexOf('/');
    if (dash <= 0 || slash <= dash) {
        return std::nullopt;
    }
    const auto first = number_of(byte_range.left(dash));
    const QByteArray length_text = byte_range.mid(slash + 1);
    const auto length = length_text == "*" ? std::optional<std::int64_t>(-1) : number_of(length_text);
    if (!first || !length) {
        return std::nullopt;
    }
    return std::make_pair(*first, *length);
}

// The bytes an interrupted download of P left for a ranged request, with the strong validator it
// names and their checksum.
struct resume_point {
    std::int64_t held = 0;
    std::string validator;
    std::string held_sha1;
};

resume_point resume_point_of(const side_files& files, const std::optional<journal_entry>& entry) {
    struct stat info {};
    if (!entry || entry->phase != update_phase::download || entry->held <= 0 || entry->validator.empty() ||
        entry->validator.rfind("W/", 0) == 0 || entry->held_sha1.empty() ||
        ::stat(files.downloaded.c_str(), &info) != 0 || info.st_size < entry->held) {
        return {};
    }
    return {entry->held, entry->validator, entry->held_sha1};
}

// Each step of the installation waits for the medium (a sync of the folder, the unlink of a large
// file): on a file thread, while the window answers.
QCoro::Task<> delete_step(std::string path) {
    co_await on_worker([&path] { delete_synced(path); });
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

// Whether the tool's update runs; says so in the log when it does.
bool update_of_runs(const devtool& tool) {
    if (updates_running().count(tool.path()) == 0) {
        return false;
    }
    LOG_INFO(log(), fmt::format("The update of {} runs already", tool.name));
    return true;
}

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
    // The repository server's own form.
    constexpr std::string_view open = "{SHA1{";
    constexpr std::string_view close = "}}";
    if (value.size() > open.size() + close.size() && value.compare(0, open.size(), open) == 0 &&
        value.compare(value.size() - close.size(), close.size(), close) == 0) {
        value = value.substr(open.size(), value.size() - open.size() - close.size());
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

QCoro::Task<int> recover_before_local_scan() {
    // A repair may hash a whole tool: off the GUI thread.
    co_return co_await on_worker<int>([] { return recover_from_journal(); });
}

// ---- the record's operations ------------------------------------------------------------------

// Downloads into P-update-version and, while the download goes on, writes every block it has
// completed to the staging file (the last block once the download is whole). A download that was
// interrupted earlier goes on from the bytes it kept. On success the staging file holds the checked
// file, synced, and the journal says so.
QCoro::Task<> devtool::download_bin(std::string server) {
    const side_files files = side_files_of(path());
    const char* const block_label = status == STATUS_NEW ? "save_bin" : "replace_bin";
    // From before the side file appears, so that an interrupt is never the default one meanwhile.
    interrupt_watch interrupt;
    // An installation that was killed and not yet put right by a refresh is put right first: its
    // entry names a backup that must not be forgotten.
    std::optional<journal_entry> earlier = read_journal_entry(files.executable);
    if (earlier && earlier->phase == update_phase::install) {
        static_cast<void>(co_await on_worker<int>([&earlier] { return recover_update(*earlier, true); }));
        earlier = read_journal_entry(files.executable);
    }
    // A side-file name that holds another's file (a tool named like one, a backup recovery kept) ends
    // the update before anything is written: that file is never deleted, truncated or renamed.
    if (const auto foreign = foreign_side_file(files, earlier)) {
        throw failure(fmt::format("Download of {} failed: {} was not made by an update of {}", name, *foreign, name));
    }
    const resume_point resume = resume_point_of(files, earlier);
    // The journal names the update before its first side file appears. A folder the launcher may not
    // write (read-only, another user's) fails here, first. Its syncs wait for the medium: off the
    // window's thread.
    try {
        const journal_entry starting{
            files.executable, name, update_phase::download, resume.held, resume.validator, 0, {}, resume.held_sha1};
        co_await on_worker([&starting] { write_journal_entry(starting); });
    } catch (const std::system_error& broken) {
        throw failure(fmt::format("Download of {} failed: {}", name, broken.what()));
    }
    step_done("journal download");

    std::string validator = resume.validator;
    const download_writer* active_writer = nullptr;
    // Keeps what arrived for a ranged request, when there is something and a strong validator to name
    // it: the bytes the writer has written and hashed, with their checksum.
    auto keep_for_resume = [&] {
        const auto [kept, kept_sha1] =
            active_writer != nullptr ? active_writer->hashed() : std::pair<std::int64_t, std::string>{0, {}};
        if (kept > 0 && !validator.empty()) {
            // A chunk cut short by a failed write may have left bytes after the hashed ones.
            if (::truncate(files.downloaded.c_str(), kept) != 0) {
                throw std::system_error(errno, std::generic_category(), "cannot cut back " + files.downloaded);
            }
            sync_path(files.downloaded, false);
            write_journal_entry({files.executable, name, update_phase::download, kept, validator, 0, {}, kept_sha1});
            delete_synced(files.staging);
        } else {
            delete_synced(files.staging);
            delete_synced(files.downloaded);
            remove_journal_entry(files.executable);
        }
    };
    auto drop_download = [&] {
        delete_synced(files.staging);
        delete_synced(files.downloaded);
        remove_journal_entry(files.executable);
    };
    // The way out decides what stays; a failure to tidy up never hides the one that ended the download.
    bool left = false;
    auto leave = [&](bool resumable) {
        left = true;
        try {
            if (resumable) {
                keep_for_resume();
            } else {
                drop_download();
            }
        } catch (const std::exception& tidy) {
            LOG_WARNING(log(), fmt::format("cannot tidy up after the download of {}: {}", name, tidy.what()));
        }
    };

    try {
        const std::string link = server + BRANCH_NAME.path + "/" + name;
        add_cell_progressbar(*this);
        std::int64_t held = resume.held;  // bytes of an earlier request at the start of this one
        if (held > 0) {
            LOG_INFO(log(), fmt::format("Download of {} goes on after {} bytes", name, held));
        }
        std::int64_t total = -1;      // the whole file's announced length, -1 while unknown
        std::int64_t arrived = held;  // bytes handed to the writer
        std::int64_t shown_upto = 0;  // bytes the chunk loop has gone through
        int last_percentage = 0;
        std::optional<download_figures> last;
        bool accepting = false;  // the reply's body is the file (200 or the asked-for 206)
        // The clock starts when the reply's headers are in, with the first data.
        std::optional<std::chrono::steady_clock::time_point> start;
        auto elapsed = [&] {
            return start ? std::chrono::duration<double>(std::chrono::steady_clock::now() - *start).count() : 0.0;
        };

        // Each block is shown once it is on the medium; while the length is unknown the steps wait
        // for the end of the download, when the count of blocks is known.
        std::vector<std::int64_t> unshown_blocks;
        auto show_block = [&](std::int64_t i, std::int64_t n) {
            LOG_DEBUG(log(), fmt::format("{} {} {}", block_label, name, i));
            const double percentage = block_percentage(i, n);
            show_status(saving_status_line(name, percentage));
            show_cell_progress(*this, percentage);
            step_done(fmt::format("block {}", i));
        };
        download_writer writer(files.downloaded, files.staging, held, resume.held_sha1, [&](std::int64_t i) {
            if (total >= 0) {
                show_block(i, whole_blocks(total));
            } else {
                unshown_blocks.push_back(i);
            }
        });
        active_writer = &writer;
        // The reply waits in its read buffer while the writer's queue is full.
        stream_flow flow;
        flow.has_room = [&writer] { return writer.has_room(); };
        writer.on_room([&flow] { Q_EMIT flow.room(); });
        // The kept bytes are checked against their checksum before the rest is asked for.
        if (held > 0) {
            if (!co_await writer.wait()) {
                writer.stop();
                leave(true);
                throw cancelled(name);
            }
            if (writer.size() != held) {
                LOG_INFO(log(),
                         fmt::format("Download of {} starts again: the kept bytes are not the ones downloaded", name));
                held = 0;
                arrived = 0;
            }
        }
        auto start_again = [&] {
            writer.restart();
            held = 0;
            arrived = 0;
            unshown_blocks.clear();
        };
        // The chunk loop of 4096 bytes up to what has arrived; a step at most once per whole percent.
        auto show_progress = [&](std::int64_t upto) {
            if (total < 0 || !start) {
                return;
            }
            while (shown_upto < upto) {
                shown_upto = std::min(shown_upto + DOWNLOAD_CHUNK_B, upto);
                const download_figures figures = download_progress(shown_upto, total, elapsed(), held);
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

        repository_reply reply;
        for (bool ranged = held > 0;; ranged = false) {
            request_options options;
            options.timeout = DOWNLOAD_STALL_LIMIT;
            options.flow = &flow;
            if (ranged) {
                // The held bytes are the file's own: a range of a compressed form would not continue them.
                options.headers = {{"Range", QByteArray::fromStdString(fmt::format("bytes={}-", held))},
                                   {"If-Range", QByteArray::fromStdString(validator)},
                                   {"Accept-Encoding", "identity"}};
            }
            options.on_response = [&](int code, const header_list& headers) {
                const auto length = number_of(header_of(headers, "content-length"));
                if (code == 206 && ranged) {
                    // Only the kept strong validator proves that the rest continues the kept bytes; a
                    // server that ignores If-Range sends the rest of whatever file it has now.
                    if (validator_of(headers) != validator) {
                        throw start_from_zero{};
                    }
                    const auto range = content_range_of(headers);
                    if (!range || range->first != held) {
                        throw failure(fmt::format("Download of {} failed: the server sent another part", name));
                    }
                    total = range->second >= 0 ? range->second : length ? held + *length : -1;
                } else if (code == 200) {
                    if (held > 0) {
                        // The file changed, or the server takes no ranges: from the start.
                        LOG_INFO(log(),
                                 fmt::format("Download of {} starts again: the server sent the whole file", name));
                        start_again();
                    }
                    total = length.value_or(-1);
                } else {
                    return;  // its body is no part of the file
                }
                accepting = true;
                validator = validator_of(headers);
                start = std::chrono::steady_clock::now();
                shown_upto = held;
                last_percentage = total > 0 ? download_progress(held, total, 0, held).percentage : 0;
            };
            options.on_data = [&](const QByteArray& chunk) {
                if (!accepting) {
                    return;
                }
                try {
                    writer.append(chunk);
                } catch (const std::system_error& broken) {
                    throw failure(fmt::format("Download of {} failed: {}", name, broken.what()));
                }
                arrived += chunk.size();
            };
            options.on_progress = [&](std::int64_t received, std::int64_t /*announced*/) {
                // Only a length the server announced counts: without one Qt names the byte count at
                // the end, which is no progress.
                if (accepting) {
                    show_progress(std::min(held + received, arrived));
                }
            };

            QTimer interrupt_poll;
            interrupt_poll.setInterval(50);
            QObject::connect(&interrupt_poll, &QTimer::timeout, [] {
                if (interrupt_watch::interrupted()) {
                    abort_requests();
                }
            });
            interrupt_poll.start();

            std::exception_ptr broken;
            bool other_file = false;
            try {
                reply = co_await launcher_repository_client().get(link, nexus_auth.auth, options);
            } catch (const start_from_zero&) {
                other_file = true;
            } catch (const request_cancelled&) {
                writer.stop();
                leave(true);
                LOG_INFO(log(), fmt::format("Download of {} cancelled", name));
                throw update_cancelled(fmt::format("Download of {} cancelled", name));
            } catch (const request_error&) {
                broken = std::current_exception();
            }
            if (broken) {
                // What arrived is kept for the next request once the writer has it on the medium.
                static_cast<void>(co_await writer.wait());
                leave(true);
                if (interrupt_watch::interrupted()) {
                    LOG_INFO(log(), "you interrupted the download");
                    throw failure(fmt::format("Download of {} failed: interrupted", name));
                }
                try {
                    std::rethrow_exception(broken);
                } catch (const request_timeout&) {
                    throw failure(
                        fmt::format("Download of {} failed: no data for {} s", name, DOWNLOAD_STALL_LIMIT.count()));
                } catch (const request_error& failed) {
                    throw failure(fmt::format("Download of {} failed: {}", name, failed.what()));
                }
            }
            if (interrupt_watch::interrupted()) {
                static_cast<void>(co_await writer.wait());
                leave(true);
                LOG_INFO(log(), "you interrupted the download");
                throw failure(fmt::format("Download of {} failed: interrupted", name));
            }
            if (other_file) {
                LOG_INFO(log(),
                         fmt::format("Download of {} starts again: the server sent the rest of another file", name));
                start_again();
                continue;
            }
            if (reply.status == 416 && ranged) {
                // The held bytes are no beginning of the file as it is now.
                LOG_INFO(log(), fmt::format("Download of {} starts again: the server refused the range", name));
                start_again();
                continue;
            }
            break;
        }

        if (!accepting) {
            throw failure(fmt::format("Download of {} failed: HTTP {}", name, reply.status));
        }
        // The window answers while the writer catches up with the download.
        if (!co_await writer.wait()) {
            writer.stop();
            leave(true);
            throw cancelled(name);
        }
        const std::int64_t size = writer.size();
        if (size == 0) {
            throw failure(fmt::format("Download of {} failed: empty file", name));
        }
        if (total >= 0 && size != total) {
            writer.stop();
            leave(true);
            throw failure(fmt::format("Download of {} failed: received {} of {} bytes", name, size, total));
        }
        if (total >= 0) {
            show_progress(size);
        } else {
            last = download_progress(size, size, elapsed(), held);
        }
        if (const auto etag = reply.header("etag")) {
            if (const auto expected = sha1_from_etag(etag->toStdString())) {
                if (writer.sha1() != *expected) {
                    throw failure(fmt::format("Download of {} failed: checksum mismatch", name));
                }
            }
        }
        if (last) {
            LOG_INFO(log(), download_status_text(*last));
        }
        step_done("downloaded");

        // The steps of the blocks written meanwhile, then the last block.
        const std::int64_t n = whole_blocks(size);
        total = size;
        for (const std::int64_t i : unshown_blocks) {
            show_block(i, n);
        }
        unshown_blocks.clear();
        if (application_quits()) {
            throw cancelled(name);
        }
        writer.write_last_block();
        // The staging file gets the mode bits and times the installed file will have, and is synced
        // with them, on the writer's thread like the blocks.
        struct stat model {};
        const std::string& model_file = status == STATUS_NEW ? files.downloaded : files.executable;
        if (::stat(model_file.c_str(), &model) != 0) {
            throw failure(fmt::format("Installation of {} failed: {} is not there", name, model_file));
        }
        if (status == STATUS_NEW) {
            // A first installation: the download's mode bits and the owner's execute bit.
            writer.finish((model.st_mode & 07777) | S_IXUSR, std::nullopt);
        } else {
            // A replacement: the old file's mode bits and the server's time.
            writer.finish(model.st_mode & 07777, unix_ts);
        }
        if (!co_await writer.wait()) {
            writer.stop();
            throw cancelled(name);
        }
        step_done("staged");
        const journal_entry installing{files.executable, name, update_phase::install, 0, {}, size, writer.sha1(), {}};
        co_await on_worker([&installing, &writer] {
            write_journal_entry(installing);
            writer.close();
        });
        step_done("journal install");
    } catch (const update_cancelled&) {
        throw;
    } catch (const update_error&) {
        // A download kept for a ranged request was left as it is; anything else of it goes.
        if (!left) {
            leave(false);
        }
        throw;
    } catch (const std::system_error& broken) {
        leave(false);
        throw failure(fmt::format("Download of {} failed: {}", name, broken.what()));
    }
}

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
    const bool linked = co_await on_worker<bool>([&files] { return keep_backup(files.executable, files.backup); });
    step_done(linked ? "backup linked" : "backup renamed");
    co_await on_worker([&files] { rename_synced(files.staging, files.executable); });
    step_done("renamed");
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
    co_await on_worker([&files] { remove_journal_entry(files.executable); });
    step_done("journal removed");
}

bool update_runs(const devtool& tool) {
    return updates_running().count(tool.path()) > 0;
}

QCoro::Task<> devtool::update() {
    if (update_of_runs(*this)) {
        co_return;
    }
    const one_update only(path());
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
        co_await download_bin(nexus_server_url);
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
                static_cast<void>(co_await on_worker<int>([&entry] { return recover_update(*entry, false); }));
            }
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

// ---- handlers -----------------------------------------------------------------------------------

namespace {

// download_callback, with a cancelled update passed on to the caller.
QCoro::Task<> download_records(std::string tool_name) {
    if (!callback_enabled()) {
        co_return;
    }
    // The list may be replaced meanwhile; the records stay alive through their shared pointers.
    const auto records = current_records();
    for (const auto& tool : records) {
        if (tool->fullname != tool_name) {
            continue;
        }
        LOG_DEBUG(log(), "tool to update: " + tool->name);
        if (update_of_runs(*tool)) {
            continue;
        }
        if (tool->status != STATUS_OK) {
            LOG_DEBUG(log(), "update starts");
            const update_running running;
            const guard_cleared guard;
            co_await tool->update();
            redraw(*tool);
        } else {
            LOG_WARNING(log(), "no update available");
        }
    }
}

}  // namespace

QCoro::Task<> download_callback(std::string tool_name) {
    try {
        co_await download_records(tool_name);
    } catch (const update_cancelled&) {
        // The application quits; nothing more is done.
    }
}

QCoro::Task<> force_download_callback(std::string tool_name) {
    if (!callback_enabled()) {
        co_return;
    }
    LOG_DEBUG(log(), "force_download_callback: " + tool_name);
    const auto records = current_records();
    for (const auto& tool : records) {
        if (tool->fullname != tool_name) {
            continue;
        }
        if (update_of_runs(*tool)) {
            continue;
        }
        LOG_DEBUG(log(), "Froce update: " + tool->name);
        if (tool->status != STATUS_NEW) {
            tool->status = STATUS_UPDATE;
        }
        const update_running running;
        try {
            co_await tool->update();
        } catch (const update_cancelled&) {
            co_return;
        }
        redraw(*tool);
    }
}

QCoro::Task<> run_tool_callback(std::string tool_name) {
    const auto records = current_records();
    for (const auto& tool : records) {
        if (tool->fullname != tool_name) {
            continue;
        }
        if (tool->status == STATUS_UPDATE || tool->status == STATUS_NEW) {
            try {
                co_await download_records(tool_name);
            } catch (const update_cancelled&) {
                co_return;  // nothing is started while the application quits
            }
        }
        LOG_INFO(log(), "Starting tool `" + tool->fullname + "`.");
        // The launcher replacing itself keeps the working directory's lock; a failed exec gives it
        // back its close-on-exec, so that tools started later do not inherit it.
        struct lock_across_exec {
            bool kept;
            ~lock_across_exec() {
                if (kept) {
                    close_working_directory_lock_on_exec();
                }
            }
        } lock{tool->name == "autorun"};
        if (lock.kept) {
            keep_working_directory_lock_across_exec();
        }
        const pid_t started = tool->run();
        if (started == 0) {
            LOG_ERROR(log(), "Failed to start `" + tool->fullname + "`!");
        } else {
            tool->pid = started;
        }
    }
}

QCoro::Task<> update_all() {
    // One update after the other; no view change may come between two of them.
    const update_running running;
    const auto records = current_records();
    for (const auto& tool : records) {
        const controller* state = launcher_if_any();
        if (state != nullptr && state->shown(*tool)) {
            try {
                co_await download_records(tool->fullname);
            } catch (const update_cancelled&) {
                co_return;
            }
        }
    }
}

}  // namespace autorun
