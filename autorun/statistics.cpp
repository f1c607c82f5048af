#include "autorun/statistics.h"

#include <QCoreApplication>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "autorun/controller.h"
#include "autorun/devtool.h"
#include "autorun/jobs.h"
#include "autorun/network_proxy.h"
#include "autorun/quit.h"
#include "autorun/repository_client.h"
#include "autorun/state.h"

namespace autorun {

namespace fs = std::filesystem;

namespace {

constexpr const char* UPLOAD_SUCCESS_WORD = "successfully";

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Closes the descriptor when the scope ends.
struct fd_guard {
    int fd;
    ~fd_guard() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

void write_all(int fd, const std::string& text, const std::string& file) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno("cannot write " + file);
        }
        done += static_cast<std::size_t>(written);
    }
}

std::string read_whole_file(const std::string& file) {
    fd_guard in{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) {
        throw_errno("cannot open " + file);
    }
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(in.fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno("cannot read " + file);
        }
        if (got == 0) {
            return content;
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

// Replaces `file` by `content` in one rename, so that a failure leaves either the old or the new
// file, never a part of one.
void replace_file(const std::string& file, const std::string& content) {
    const std::string staging = file + ".tmp";
    {
        fd_guard out{::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
        if (out.fd < 0) {
            throw_errno("cannot create " + staging);
        }
        try {
            write_all(out.fd, content, staging);
            if (::fsync(out.fd) != 0) {
                throw_errno("cannot sync " + staging);
            }
        } catch (...) {
            ::unlink(staging.c_str());
            throw;
        }
    }
    if (::rename(staging.c_str(), file.c_str()) != 0) {
        const int error = errno;
        ::unlink(staging.c_str());
        throw std::system_error(error, std::generic_category(), "cannot replace " + file);
    }
}

// After the server confirmed `piece` (the header row and whole rows): takes those rows out of
// `file` and keeps every row after them, also those appended while the upload waited. A file that
// no longer begins with the piece has been changed by someone else and is left alone; the server
// counts re-sent rows once. Returns false when the rows could not be removed.
bool remove_sent_rows(const std::string& file, const std::string& piece, std::size_t header_bytes) {
    try {
        const std::string current = read_whole_file(file);
        if (current.compare(0, piece.size(), piece) != 0) {
            LOG_WARNING(log(), fmt::format("{} changed during the upload; it is kept as it is", file));
            return false;
        }
        const std::string rest = current.substr(piece.size());
        if (rest.empty()) {
            if (::unlink(file.c_str()) != 0) {
                throw_errno("cannot remove " + file);
            }
        } else {
            replace_file(file, current.substr(0, header_bytes) + rest);
        }
        return true;
    } catch (const std::system_error& failure) {
        LOG_WARNING(log(), fmt::format("the uploaded rows stay in {}: {}", file, failure.what()));
        return false;
    }
}

// The statistics server is another peer than the repository, over plain HTTP and without
// credentials, so it has a manager of its own. Made on first use as a child of the application
// object, so it goes with the application.
QNetworkAccessManager& statistics_network() {
    static QPointer<QNetworkAccessManager> manager;
    if (manager.isNull()) {
        manager = new QNetworkAccessManager(QCoreApplication::instance());
        route_through_proxy(*manager);
        // Gone before the application object, like the repository client.
        qAddPostRoutine([] { delete manager.data(); });
    }
    return *manager;
}

bool is_connection_failure(QNetworkReply::NetworkError error) {
    // Qt's codes below 100 are failures of the connection itself (refused, closed, host not found,
    // time-out, ...); 101 to 199 are the same failures on the way through a proxy.
    return (error >= 1 && error < 100) || (error > 100 && error < 200);
}

}  // namespace

std::string csv_field(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        return std::string(text);
    }
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"') {
            quoted += '"';
        }
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string csv_row(const std::vector<std::string>& fields) {
    std::string row;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) {
            row += ',';
        }
        row += csv_field(fields[i]);
    }
    row += "\r\n";
    return row;
}

std::string statistic_header_row() {
    return csv_row({"time", "hostname", "tool", "status", "message"});
}

std::string statistic_time(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto seconds = floor<std::chrono::seconds>(when);
    const auto micros = duration_cast<microseconds>(when - seconds).count();
    const std::time_t whole = system_clock::to_time_t(seconds);
    std::tm local{};
    if (::localtime_r(&whole, &local) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "cannot convert the time to local time");
    }
    std::string text = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", local.tm_year + 1900, local.tm_mon + 1,
                                   local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    if (micros != 0) {
        text += fmt::format(".{:06d}", micros);
    }
    return text;
}

std::string statistic_row(const std::string& time, const std::string& host, const std::string& tool) {
    return csv_row({time, host, tool, "running", ""});
}

std::size_t csv_row_length(std::string_view text) {
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"') {
            quoted = !quoted;  // a doubled quote toggles twice
        } else if (text[i] == '\n' && !quoted) {
            return i + 1;
        }
    }
    return text.size();
}

std::size_t statistic_piece_length(std::string_view rows, std::size_t header_bytes, std::size_t limit) {
    std::size_t taken = 0;
    while (taken < rows.size()) {
        const std::size_t next = csv_row_length(rows.substr(taken));
        if (taken > 0 && header_bytes + taken + next > limit) {
            break;
        }
        taken += next;
    }
    return taken;
}

void append_statistic_rows(const std::string& file, const std::vector<std::shared_ptr<devtool>>& records,
                           const std::string& host, const statistic_clock& clock) {
    std::error_code error;
    const bool missing = !fs::exists(fs::symlink_status(file, error));
    std::string text = missing ? statistic_header_row() : std::string();
    for (const auto& record : records) {
        if (record && record->is_running()) {
            text += statistic_row(statistic_time(clock()), host, record->name);
        }
    }
    if (text.empty()) {
        return;
    }

    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
    fd_guard out{::open(file.c_str(), flags, 0644)};
    if (out.fd < 0) {
        throw_errno("cannot open " + file);
    }
    struct stat before {};
    if (::fstat(out.fd, &before) != 0) {
        throw_errno("cannot examine " + file);
    }
    try {
        write_all(out.fd, text, file);
    } catch (...) {
        // A cut row would make the whole file unreadable for the server: take the run back.
        if (missing) {
            ::unlink(file.c_str());
        } else if (::ftruncate(out.fd, before.st_size) != 0) {
            LOG_ERROR(log(), fmt::format("{} may end in a partial row", file));
        }
        throw;
    }
    if (::close(out.fd) != 0) {
        out.fd = -1;
        throw_errno("cannot write " + file);
    }
    out.fd = -1;
}

namespace {

const std::vector<std::shared_ptr<devtool>>& no_records() {
    static const std::vector<std::shared_ptr<devtool>> none;
    return none;
}

}  // namespace

void append_csv_user_statistic_log() {
    try {
        const controller* state = launcher_if_any();
        append_statistic_rows(USER_STATISTIC_LOG_NAME, state != nullptr ? state->tools : no_records(), HOSTNAME);
    } catch (const std::exception& failure) {
        // A passing fault (disk full) must not end the record until the next start.
        LOG_ERROR(log(), fmt::format("usage statistics not recorded: {}", failure.what()));
    }
    // Tied to the launcher's state, so that the appends end with it.
    QObject* context = launcher_if_any();
    if (context != nullptr) {
        QTimer::singleShot(STATISTIC_APPEND_INTERVAL, context, &append_csv_user_statistic_log);
    }
}

namespace {

// One request with `sent` as the file; logs its outcome.
QCoro::Task<upload_outcome> send_statistic_piece(std::string base_url, std::string sent,
                                                 std::chrono::milliseconds timeout) {
    LOG_INFO(log(), "uploading statistics files");

    const QUrl url(QString::fromStdString(base_url + "/uploader"));
    if (!url.isValid() || url.host().isEmpty()) {
        throw request_error(fmt::format("Invalid statistics server URL '{}'", base_url));
    }
    if (const auto route = proxy_choice("http", url.host().toStdString());
        route.how == modules::proxy::choice::route::invalid) {
        LOG_ERROR(log(), fmt::format("{}. Statistics not uploaded to {}.", invalid_proxy_text(route), base_url));
        co_return upload_outcome::connection_refused;
    }
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    auto multipart = std::make_unique<QHttpMultiPart>(QHttpMultiPart::FormDataType);
    QHttpPart part;
    part.setHeader(QNetworkRequest::ContentDispositionHeader,
                   QStringLiteral("form-data; name=\"file\"; filename=\"%1\"").arg(USER_STATISTIC_LOG_NAME));
    part.setBody(QByteArray::fromStdString(sent));
    multipart->append(part);

    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(statistics_network().post(request, multipart.get()),
                                                                   [](QNetworkReply* r) { r->deleteLater(); });
    multipart.release()->setParent(reply.get());

    // Qt's transfer time-out cannot tell a connection that was never made from a server that
    // falls silent, and the two end differently; so one timer watches both, restarted by every
    // sign of progress.
    bool connected = false;
    bool timed_out = false;
    completion finished;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, &finished, [&] {
        timed_out = true;
        reply->abort();
    });
    const auto progress = [&] { watchdog.start(timeout); };
    const auto made = [&] {
        connected = true;
        progress();
    };
    QObject::connect(reply.get(), &QNetworkReply::requestSent, &finished, made);
    QObject::connect(reply.get(), &QNetworkReply::uploadProgress, &finished, [&](qint64 bytes, qint64) {
        if (bytes > 0) {
            made();
        }
    });
    QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, &finished, progress);
    QObject::connect(reply.get(), &QNetworkReply::downloadProgress, &finished, progress);
    QObject::connect(reply.get(), &QNetworkReply::finished, &finished, &completion::finish);
    QObject::connect(&quit_notice(), &quit_notifier::requested, reply.get(), &QNetworkReply::abort);
    watchdog.start(timeout);
    if (!reply->isFinished() && !quitting()) {
        co_await finished;
    }
    watchdog.stop();
    if (quitting()) {
        reply->abort();
        throw operation_cancelled("the statistics upload was cancelled: the launcher is closing");
    }

    const QVariant status_attribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int status = status_attribute.isValid() ? status_attribute.toInt() : 0;
    if (timed_out && connected) {
        throw request_timeout(
            fmt::format("statistics server {} did not answer within {} ms", base_url, timeout.count()));
    }
    // A connection dropped while the reply came counts as one never made: its body is incomplete.
    if (timed_out || is_connection_failure(reply->error())) {
        LOG_WARNING(log(), fmt::format("statistics server connection refused: {}", base_url));
        co_return upload_outcome::connection_refused;
    }
    if (status == 0) {
        throw request_error(
            fmt::format("Upload to {} failed: {}", url.toString().toStdString(), reply->errorString().toStdString()));
    }
    if (status != 200) {
        LOG_WARNING(log(), "statisic file could not be uploaded");
        co_return upload_outcome::not_accepted;
    }
    const QByteArray body = reply->readAll();
    if (!body.contains(UPLOAD_SUCCESS_WORD)) {
        LOG_WARNING(log(), "statistic upload did not work \n" + body.toStdString());
        co_return upload_outcome::not_confirmed;
    }
    LOG_INFO(log(), "statistics file uploaded");
    co_return upload_outcome::uploaded;
}

}  // namespace

QCoro::Task<upload_outcome> upload_statistic_file(std::string base_url, std::string file,
                                                  std::chrono::milliseconds timeout) {
    const std::string whole = read_whole_file(file);
    const std::size_t header_bytes = csv_row_length(whole);
    const std::string_view header = std::string_view(whole).substr(0, header_bytes);
    const std::string_view rows = std::string_view(whole).substr(header_bytes);
    // The rows as they were when the upload began; pieces are sent and removed from the front.
    std::size_t sent = 0;
    do {
        const std::size_t length =
            statistic_piece_length(rows.substr(sent), header_bytes, STATISTIC_UPLOAD_PIECE_BYTES);
        const std::string piece = std::string(header) + std::string(rows.substr(sent, length));
        const upload_outcome outcome = co_await send_statistic_piece(base_url, piece, timeout);
        if (outcome != upload_outcome::uploaded) {
            co_return outcome;
        }
        if (!remove_sent_rows(file, piece, header_bytes)) {
            co_return outcome;
        }
        sent += length;
    } while (sent < rows.size());
    LOG_INFO(log(), "old statistics file deleted");
    co_return upload_outcome::uploaded;
}

QCoro::Task<> upload_csv_user_statistic_log() {
    static_cast<void>(co_await upload_statistic_file(STATISTIC_SERVER(), USER_STATISTIC_LOG_NAME));
}

}  // namespace autorun
