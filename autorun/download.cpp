#include "autorun/download.h"

#include <QNetworkReply>
#include <QTimer>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "modules/settings.h"

#include "autorun/branch.h"
#include "autorun/devtool.h"
#include "autorun/download_writer.h"
#include "autorun/jobs.h"
#include "autorun/journal.h"
#include "autorun/quit.h"
#include "autorun/recovery.h"
#include "autorun/repository_client.h"
#include "autorun/server_selection.h"
#include "autorun/side_files.h"
#include "autorun/state.h"
#include "autorun/update_progress.h"
#include "autorun/update_report.h"

namespace autorun {

namespace {

namespace fs = std::filesystem;
using header_list = QList<QPair<QByteArray, QByteArray>>;
using namespace update_report;

static_assert(std::string_view(UPDATE_SUFFIX) == DOWNLOAD_SUFFIX, "one name for the downloaded side file");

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

// ---- the resume rules -----------------------------------------------------------------------------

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

// ---- the signature --------------------------------------------------------------------------------

// What the signature's request gave: its status and body, or why there is none to check.
struct fetched_signature {
    int status = 0;
    std::string text;
    std::string problem;  // set: the reason the check fails with
};

// Ends the signature's request once it announces or sends more than a signature file may hold.
struct signature_too_large {};

// The GET of a signature file, read no further than MAX_SIGNATURE_FILE_B. Only a quit passes on.
QCoro::Task<fetched_signature> fetch_signature(std::string link, std::optional<credential_pair> auth) {
    fetched_signature result;
    // Shared with the options' callbacks, which the request keeps as long as it runs.
    const auto body = std::make_shared<std::string>();
    request_options options;
    options.timeout = std::chrono::seconds(TIMEOUT_s);
    options.on_response = [](int /*status*/, const header_list& headers) {
        if (const auto length = number_of(header_of(headers, "content-length"));
            length && *length > static_cast<std::int64_t>(MAX_SIGNATURE_FILE_B)) {
            throw signature_too_large{};
        }
    };
    options.on_data = [body](const QByteArray& chunk) {
        if (body->size() + static_cast<std::size_t>(chunk.size()) > MAX_SIGNATURE_FILE_B) {
            throw signature_too_large{};
        }
        body->append(chunk.constData(), static_cast<std::size_t>(chunk.size()));
    };
    try {
        const repository_reply reply = co_await launcher_repository_client().get(link, auth, options);
        result.status = reply.status;
        result.text = *body;
    } catch (const signature_too_large&) {
        result.problem = fmt::format("unreadable (over {} KiB)", MAX_SIGNATURE_FILE_B / 1024);
    } catch (const request_cancelled&) {
        throw;
    } catch (const request_error& failed) {
        result.problem = fmt::format("unreadable ({})", failed.what());
    }
    co_return result;
}

// The timestamp of the signature kept beside the installed build; none without one (a tool
// installed before keys were set, or a first installation), so that any valid signature is taken.
QCoro::Task<std::optional<std::int64_t>> read_installed_timestamp(std::string path) {
    std::optional<std::int64_t> timestamp;
    co_await on_worker([&path, &timestamp] {
        std::error_code error;
        if (!fs::is_regular_file(path, error) || fs::file_size(path, error) > MAX_SIGNATURE_FILE_B) {
            return;
        }
        std::ifstream in(path, std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        timestamp = signature_timestamp(text);
    });
    co_return timestamp;
}

// ---- the download ---------------------------------------------------------------------------------

// One download of a record's executable into P-update-version; while it goes on, every block it has
// completed is written to the staging file (the last block once the download is whole). A download
// interrupted earlier goes on from the bytes it kept. On success the staging file holds the checked
// file, synced, and the journal says so. Every way out goes through tidy_up.
//
// The result of a co_await goes into a named variable before it is tested, and these coroutines use
// no structured bindings: with a co_await inside an `if` condition and a structured binding here,
// g++ 12 resumed a coroutine frame that was gone (a crash under AddressSanitizer).
class tool_download final {
public:
    tool_download(devtool& tool, std::string server, std::optional<credential_pair> auth)
        : tool_(tool),
          name_(tool.name),
          link_(server + BRANCH_NAME.path + "/" + tool.name),
          signature_link_(server + BRANCH_NAME.path + "/signatures/" + tool.name + ".minisig"),
          auth_(std::move(auth)),
          files_(side_files_of(tool.path())),
          block_label_(tool.status == STATUS_NEW ? "save_bin" : "replace_bin") {}
    tool_download(const tool_download&) = delete;
    tool_download& operator=(const tool_download&) = delete;

    QCoro::Task<> run() {
        co_await prepare();
        std::exception_ptr failed;
        bool keep = false;  // what arrived stays for a ranged request
        try {
            co_await open_side_files();
            co_await check_kept_bytes();
            co_await request();
            co_await check_arrival();
            co_await check_signature();
            co_await stage();
        } catch (const update_cancelled&) {
            // The way out that raised it has decided what stays.
            throw;
        } catch (const kept_for_resume& way_out) {
            keep = true;
            failed = way_out.reason;
        } catch (const update_error&) {
            failed = std::current_exception();
        } catch (const std::system_error& broken) {
            failed = std::make_exception_ptr(failure(fmt::format("Download of {} failed: {}", name_, broken.what())));
        }
        if (failed) {
            co_await tidy_up(keep);
            std::rethrow_exception(failed);
        }
    }

private:
    // Ends the download keeping what arrived for the next request, then passes `reason` on.
    struct kept_for_resume {
        std::exception_ptr reason;
    };

    // An installation that was killed and not yet put right by a refresh is put right first: its
    // entry names a backup that must not be forgotten. A side-file name that holds another's file (a
    // tool named like one, a backup recovery kept) ends the update before anything is written. The
    // journal names the update before its first side file appears; a folder the launcher may not
    // write (read-only, another user's) fails there, first.
    QCoro::Task<> prepare() {
        std::optional<journal_entry> earlier = read_journal_entry(files_.executable);
        if (earlier && earlier->phase == update_phase::install) {
            const std::stop_token stop = launcher_stop();
            static_cast<void>(co_await on_worker([&earlier, &stop] { return recover_update(*earlier, true, stop); }));
            earlier = read_journal_entry(files_.executable);
        }
        if (const auto foreign = foreign_side_file(files_, earlier)) {
            throw failure(
                fmt::format("Download of {} failed: {} was not made by an update of {}", name_, *foreign, name_));
        }
        if (!trusted_signing_keys().empty()) {
            signature_path_ = installed_signature_path(name_);
            installed_timestamp_ = co_await read_installed_timestamp(signature_path_);
        }
        resume_ = resume_point_of(files_, earlier);
        validator_ = resume_.validator;
        held_ = resume_.held;
        arrived_ = held_;
        try {
            const journal_entry starting{files_.executable, name_, update_phase::download, held_, validator_, 0, {},
                                         resume_.held_sha1};
            co_await on_worker([&starting] { write_journal_entry(starting); });
        } catch (const std::system_error& broken) {
            throw failure(fmt::format("Download of {} failed: {}", name_, broken.what()));
        }
        step_done("journal download");
    }

    // The side files open: the download keeps its first `held_` bytes, the staging file is made
    // anew, and the writer's thread takes the chunks from here on.
    QCoro::Task<> open_side_files() {
        add_cell_progressbar(tool_);
        if (held_ > 0) {
            LOG_INFO(log(), fmt::format("Download of {} goes on after {} bytes", name_, held_));
        }
        const bool signed_download = !signature_path_.empty();
        writer_ = std::make_unique<download_writer>(
            files_.downloaded, files_.staging, held_, resume_.held_sha1, [this](std::int64_t i) { on_block(i); },
            signed_download);
        if (signed_download) {
            // Asked for now, so that it arrives while the executable does, not after it.
            signature_.emplace(fetch_signature(signature_link_, auth_));
        }
        // The reply waits in its read buffer while the writer's queue is full.
        flow_.has_room = [this] { return writer_->has_room(); };
        writer_->on_room([this] { Q_EMIT flow_.room(); });
        co_return;
    }

    // The resume check: the kept bytes are hashed again before the rest is asked for, and a kept
    // byte altered on disk starts the download from zero.
    QCoro::Task<> check_kept_bytes() {
        if (held_ == 0) {
            co_return;
        }
        co_await writer_caught_up();
        if (writer_->size() != held_) {
            LOG_INFO(log(),
                     fmt::format("Download of {} starts again: the kept bytes are not the ones downloaded", name_));
            held_ = 0;
            arrived_ = 0;
        }
    }

    // The GET, ranged first when bytes are kept, and once more from zero when the server's answer
    // cannot continue them.
    QCoro::Task<> request() {
        for (ranged_ = held_ > 0;; ranged_ = false) {
            request_options options;
            options.timeout = DOWNLOAD_STALL_LIMIT;
            options.flow = &flow_;
            if (ranged_) {
                // The held bytes are the file's own: a range of a compressed form would not continue them.
                options.headers = {{"Range", QByteArray::fromStdString(fmt::format("bytes={}-", held_))},
                                   {"If-Range", QByteArray::fromStdString(validator_)},
                                   {"Accept-Encoding", "identity"}};
            }
            options.on_response = [this](int code, const header_list& headers) { on_response(code, headers); };
            options.on_data = [this](const QByteArray& chunk) { on_data(chunk); };
            options.on_progress = [this](std::int64_t received, std::int64_t /*announced*/) { on_progress(received); };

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
                reply_ = co_await launcher_repository_client().get(link_, auth_, options);
            } catch (const start_from_zero&) {
                other_file = true;
            } catch (const request_cancelled&) {
                broken = std::current_exception();
            } catch (const request_error&) {
                broken = std::current_exception();
            }
            if (broken || interrupt_watch::interrupted()) {
                co_await end_request(broken);
            }
            if (other_file) {
                LOG_INFO(log(),
                         fmt::format("Download of {} starts again: the server sent the rest of another file", name_));
                start_again();
                continue;
            }
            if (reply_.status == 416 && ranged_) {
                // The held bytes are no beginning of the file as it is now.
                LOG_INFO(log(), fmt::format("Download of {} starts again: the server refused the range", name_));
                start_again();
                continue;
            }
            co_return;
        }
    }

    // A request that broke off, was interrupted from the console or ended by a quit: what arrived is
    // kept for the next request once the writer has it on the medium, and the way out is told.
    QCoro::Task<> end_request(std::exception_ptr broken) {
        bool quit = false;
        try {
            if (broken) {
                std::rethrow_exception(broken);
            }
        } catch (const request_cancelled&) {
            quit = true;
        } catch (...) {
        }
        if (quit) {
            writer_->stop();
            co_await tidy_up(true);
            LOG_INFO(log(), fmt::format("Download of {} cancelled", name_));
            throw update_cancelled(fmt::format("Download of {} cancelled", name_));
        }
        const bool written = co_await writer_->wait();
        static_cast<void>(written);
        if (interrupt_watch::interrupted()) {
            LOG_INFO(log(), "you interrupted the download");
            throw kept_for_resume{
                std::make_exception_ptr(failure(fmt::format("Download of {} failed: interrupted", name_)))};
        }
        try {
            std::rethrow_exception(broken);
        } catch (const request_timeout&) {
            throw kept_for_resume{std::make_exception_ptr(
                failure(fmt::format("Download of {} failed: no data for {} s", name_, DOWNLOAD_STALL_LIMIT.count())))};
        } catch (const request_error& failed) {
            throw kept_for_resume{
                std::make_exception_ptr(failure(fmt::format("Download of {} failed: {}", name_, failed.what())))};
        }
    }

    // The reply's status and headers decide whether its body is the file: a 200, or the 206 that
    // continues the kept bytes (the same strong validator, from the kept count on).
    void on_response(int code, const header_list& headers) {
        const auto length = number_of(header_of(headers, "content-length"));
        if (code == 206 && ranged_) {
            // Only the kept strong validator proves that the rest continues the kept bytes; a server
            // that ignores If-Range sends the rest of whatever file it has now.
            if (validator_of(headers) != validator_) {
                throw start_from_zero{};
            }
            const auto range = content_range_of(headers);
            if (!range || range->first != held_) {
                throw failure(fmt::format("Download of {} failed: the server sent another part", name_));
            }
            total_ = range->second >= 0 ? range->second : length ? held_ + *length : -1;
        } else if (code == 200) {
            if (held_ > 0) {
                // The file changed, or the server takes no ranges: from the start.
                LOG_INFO(log(), fmt::format("Download of {} starts again: the server sent the whole file", name_));
                start_again();
            }
            total_ = length.value_or(-1);
        } else {
            return;  // its body is no part of the file
        }
        accepting_ = true;
        validator_ = validator_of(headers);
        start_ = std::chrono::steady_clock::now();
        shown_upto_ = held_;
        last_percentage_ = total_ > 0 ? download_progress(held_, total_, 0, held_).percentage : 0;
    }

    // The chunk loop: each chunk goes to the writer's thread.
    void on_data(const QByteArray& chunk) {
        if (!accepting_) {
            return;
        }
        try {
            writer_->append(chunk);
        } catch (const std::system_error& broken) {
            throw failure(fmt::format("Download of {} failed: {}", name_, broken.what()));
        }
        arrived_ += chunk.size();
    }

    // Only a length the server announced counts: without one Qt names the byte count at the end,
    // which is no progress.
    void on_progress(std::int64_t received) {
        if (accepting_) {
            show_progress(std::min(held_ + received, arrived_));
        }
    }

    // The steps of 4096 bytes up to what has arrived; a step at most once per whole percent.
    void show_progress(std::int64_t upto) {
        if (total_ < 0 || !start_) {
            return;
        }
        while (shown_upto_ < upto) {
            shown_upto_ = std::min(shown_upto_ + DOWNLOAD_CHUNK_B, upto);
            const download_figures figures = download_progress(shown_upto_, total_, elapsed(), held_);
            last_ = figures;
            if (figures.percentage == last_percentage_) {
                continue;
            }
            last_percentage_ = figures.percentage;
            std::fputs(console_progress_line(figures).c_str(), stdout);
            std::fflush(stdout);
            show_status(downloading_status_line(name_, figures));
            show_cell_progress(tool_, figures.percentage);
        }
    }

    // The block writes: each block is shown once it is on the medium; while the length is unknown the
    // steps wait for the end of the download, when the count of blocks is known.
    void on_block(std::int64_t i) {
        if (total_ >= 0) {
            show_block(i, whole_blocks(total_));
        } else {
            unshown_blocks_.push_back(i);
        }
    }

    void show_block(std::int64_t i, std::int64_t n) {
        LOG_DEBUG(log(), fmt::format("{} {} {}", block_label_, name_, i));
        const double percentage = block_percentage(i, n);
        show_status(saving_status_line(name_, percentage));
        show_cell_progress(tool_, percentage);
        step_done(fmt::format("block {}", i));
    }

    // The check: everything arrived is written, the length is the announced one, and the SHA-1 is
    // the ETag's where the server gives one.
    QCoro::Task<> check_arrival() {
        if (!accepting_) {
            throw failure(fmt::format("Download of {} failed: HTTP {}", name_, reply_.status));
        }
        // The window answers while the writer catches up with the download.
        co_await writer_caught_up();
        const std::int64_t size = writer_->size();
        if (size == 0) {
            throw failure(fmt::format("Download of {} failed: empty file", name_));
        }
        if (total_ >= 0 && size != total_) {
            writer_->stop();
            throw kept_for_resume{std::make_exception_ptr(
                failure(fmt::format("Download of {} failed: received {} of {} bytes", name_, size, total_)))};
        }
        if (total_ >= 0) {
            show_progress(size);
        } else {
            last_ = download_progress(size, size, elapsed(), held_);
        }
        if (const auto etag = reply_.header("etag")) {
            if (const auto expected = sha1_from_etag(etag->toStdString())) {
                if (writer_->sha1() != *expected) {
                    throw failure(fmt::format("Download of {} failed: checksum mismatch", name_));
                }
            }
        }
        if (last_) {
            LOG_INFO(log(), download_status_text(*last_));
        }
        step_done("downloaded");
    }

    // The last block, the mode bits and times the installed file will have, synced on the writer's
    // thread like the blocks; then the journal names the installation.
    QCoro::Task<> stage() {
        const std::int64_t size = writer_->size();
        const std::int64_t n = whole_blocks(size);
        total_ = size;
        for (const std::int64_t i : unshown_blocks_) {
            show_block(i, n);
        }
        unshown_blocks_.clear();
        if (quitting()) {
            throw cancelled(name_);
        }
        writer_->write_last_block();
        struct stat model {};
        const bool first_installation = tool_.status == STATUS_NEW;
        const std::string& model_file = first_installation ? files_.downloaded : files_.executable;
        if (::stat(model_file.c_str(), &model) != 0) {
            throw failure(fmt::format("Installation of {} failed: {} is not there", name_, model_file));
        }
        if (first_installation) {
            // The download's mode bits and the owner's execute bit.
            writer_->finish((model.st_mode & 07777) | S_IXUSR, std::nullopt);
        } else {
            // The old file's mode bits and the server's time.
            writer_->finish(model.st_mode & 07777, tool_.unix_ts);
        }
        const bool staged = co_await writer_->wait();
        if (!staged) {
            writer_->stop();
            throw cancelled(name_);
        }
        step_done("staged");
        journal_entry installing{files_.executable, name_, update_phase::install, 0, {}, size, writer_->sha1(), {}};
        installing.signature = signature_path_;
        download_writer& writer = *writer_;
        const std::string& signature = signature_text_;
        co_await on_worker([&installing, &writer, &signature] {
            // The verified signature goes in with the executable: staged and synced before the
            // journal names the installation, put in place by the installation's renames or by
            // recovery.
            if (!installing.signature.empty()) {
                write_synced(installing.signature + STAGING_SUFFIX, signature);
            }
            write_journal_entry(installing);
            writer.close();
        });
        step_done("journal install");
    }

    // With signing keys, the executable is installed only with a signature by one of them, for this
    // tool, over exactly the bytes that arrived (kept bytes of a resumed download included), and no
    // older than the installed build's. Anything else ends the download: nothing is installed.
    QCoro::Task<> check_signature() {
        if (!signature_) {
            co_return;
        }
        const fetched_signature fetched = co_await *signature_;
        std::string reason = fetched.problem;
        if (reason.empty() && fetched.status == 404) {
            reason = "none on the server (404)";
        } else if (reason.empty() && fetched.status != 200) {
            reason = fmt::format("unreadable (HTTP {})", fetched.status);
        }
        if (reason.empty()) {
            const signature_verdict verdict = autorun::check_signature(fetched.text, trusted_signing_keys(),
                                                                       writer_->blake2b(), name_, installed_timestamp_);
            if (verdict.ok) {
                signature_text_ = fetched.text;
                co_return;
            }
            reason = verdict.reason;
        }
        throw failure(fmt::format("Download of {} failed: signature {}", name_, reason));
    }

    // Everything queued is on the medium; a quit meanwhile ends the download, keeping what it had.
    QCoro::Task<> writer_caught_up() {
        const bool caught_up = co_await writer_->wait();
        if (caught_up) {
            co_return;
        }
        writer_->stop();
        co_await tidy_up(true);
        throw cancelled(name_);
    }

    void start_again() {
        writer_->restart();
        held_ = 0;
        arrived_ = 0;
        unshown_blocks_.clear();
    }

    [[nodiscard]] double elapsed() const {
        return start_ ? std::chrono::duration<double>(std::chrono::steady_clock::now() - *start_).count() : 0.0;
    }

    // The tidy-up, on a worker (syncs and unlinks wait for the medium): with `resumable`, the bytes
    // the writer has written and hashed stay for a ranged request, when there are some and a strong
    // validator names them; otherwise the side files and the journal entry go. A failure to tidy up
    // never hides the one that ended the download.
    QCoro::Task<> tidy_up(bool resumable) {
        if (writer_) {
            writer_->stop();
        }
        // A plain pair, no structured binding: g++ 12 mishandles those in a coroutine's frame.
        const std::pair<std::int64_t, std::string> hashed =
            writer_ ? writer_->hashed() : std::pair<std::int64_t, std::string>{0, std::string()};
        const journal_entry entry{files_.executable, name_, update_phase::download, hashed.first, validator_, 0, {},
                                  hashed.second};
        const bool keep = resumable && hashed.first > 0 && !validator_.empty();
        const side_files& files = files_;
        const std::string staged_signature = signature_path_.empty() ? std::string() : signature_path_ + STAGING_SUFFIX;
        std::string problem;
        co_await on_worker([&keep, &files, &entry, &problem, &staged_signature] {
            try {
                if (!staged_signature.empty() && present(staged_signature)) {
                    delete_synced(staged_signature);
                }
                if (keep) {
                    // A chunk cut short by a failed write may have left bytes after the hashed ones.
                    if (::truncate(files.downloaded.c_str(), entry.held) != 0) {
                        throw std::system_error(errno, std::generic_category(), "cannot cut back " + files.downloaded);
                    }
                    sync_path(files.downloaded, false);
                    write_journal_entry(entry);
                    delete_synced(files.staging);
                } else {
                    delete_synced(files.staging);
                    delete_synced(files.downloaded);
                    remove_journal_entry(files.executable);
                }
            } catch (const std::exception& tidy) {
                problem = tidy.what();
            }
        });
        if (!problem.empty()) {
            LOG_WARNING(log(), fmt::format("cannot tidy up after the download of {}: {}", name_, problem));
        }
    }

    devtool& tool_;
    const std::string name_;
    const std::string link_;
    const std::string signature_link_;
    const std::optional<credential_pair> auth_;
    const side_files files_;
    const char* const block_label_;
    // From before the side file appears, so that an interrupt is never the default one meanwhile.
    const interrupt_watch interrupt_;

    resume_point resume_;
    std::string validator_;        // the strong ETag that names the download's bytes
    bool ranged_ = false;          // the request under way asks for the rest after held_
    std::int64_t held_ = 0;        // bytes of an earlier request at the start of this one
    std::int64_t total_ = -1;      // the whole file's announced length, -1 while unknown
    std::int64_t arrived_ = 0;     // bytes handed to the writer
    std::int64_t shown_upto_ = 0;  // bytes the chunk loop has gone through
    int last_percentage_ = 0;
    std::optional<download_figures> last_;
    bool accepting_ = false;  // the reply's body is the file (200 or the asked-for 206)
    // The clock starts when the reply's headers are in, with the first data.
    std::optional<std::chrono::steady_clock::time_point> start_;
    std::vector<std::int64_t> unshown_blocks_;
    repository_reply reply_;
    stream_flow flow_;
    // With signing keys: where the verified signature is kept, the installed build's timestamp (none
    // for a tool installed without one), the signature's request under way and its checked text.
    std::string signature_path_;
    std::optional<std::int64_t> installed_timestamp_;
    std::optional<QCoro::Task<fetched_signature>> signature_;
    std::string signature_text_;
    // Last: its thread reports into the members above until the writer is stopped and joined.
    std::unique_ptr<download_writer> writer_;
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

namespace {

std::optional<std::vector<signing_key>>& keys_in_force() {
    static std::optional<std::vector<signing_key>> keys;
    return keys;
}

}  // namespace

const std::vector<signing_key>& trusted_signing_keys() {
    std::optional<std::vector<signing_key>>& keys = keys_in_force();
    if (!keys) {
        keys.emplace();
        for (const std::string& line : modules::settings::current().signing_keys) {
            if (const auto key = parse_signing_key(line)) {
                keys->push_back(*key);
            } else {
                LOG_ERROR(log(), fmt::format("signing_keys: \"{}\" is no minisign public key; it is left out", line));
            }
        }
    }
    return *keys;
}

void use_signing_keys(std::vector<signing_key> keys) {
    keys_in_force() = std::move(keys);
}

void log_signature_policy() {
    if (trusted_signing_keys().empty()) {
        LOG_INFO(log(),
                 "No signing keys are set: downloaded executables are installed without verifying "
                 "their signatures");
    }
}

std::string installed_signature_path(const std::string& tool) {
    return "dist/" + BRANCH_NAME.path + "/signatures/" + tool + ".minisig";
}

QCoro::Task<> devtool::download_bin(std::string server, std::optional<credential_pair> auth) {
    tool_download download(*this, std::move(server), std::move(auth));
    co_await download.run();
}

}  // namespace autorun
