#include "autorun/devtool.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "modules/gui/tk_utils.h"
#include "modules/utils.h"

#include "autorun/branch.h"
#include "autorun/catalogue.h"
#include "autorun/repository_client.h"
#include "autorun/state.h"

extern char** environ;

namespace autorun {

namespace {

namespace fs = std::filesystem;

// Processes started by `run`, by id: false while running, true once reaped. Kept for the whole run,
// so that a tool whose record a refresh dropped is still reaped and no id is mistaken for a
// stranger that later got the same number.
std::map<pid_t, bool>& started_tools() {
    static std::map<pid_t, bool> tools;
    return tools;
}

std::string local_time_text(std::time_t when, const char* format) {
    std::tm local{};
    localtime_r(&when, &local);
    std::array<char, 64> text{};
    const std::size_t length = std::strftime(text.data(), text.size(), format, &local);
    return std::string(text.data(), length);
}

// "+01:00" for the local zone at `when`.
std::string utc_offset_text(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    const long offset = local.tm_gmtoff;
    const long magnitude = offset < 0 ? -offset : offset;
    return fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600, (magnitude % 3600) / 60);
}

int month_number(const std::string& name) {
    static constexpr std::array<const char*, 12> months = {"jan", "feb", "mar", "apr", "may", "jun",
                                                           "jul", "aug", "sep", "oct", "nov", "dec"};
    std::string lower;
    for (const char c : name) {
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (std::size_t i = 0; i < months.size(); ++i) {
        if (lower == months[i]) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

}  // namespace

// Icon files on the server hold an ICO or any other image the launcher can read (PNG under the
// ".ico" name is common); the form is told by the content, not by the name.
bool is_icon_image(const QByteArray& bytes) {
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    return !reader.read().isNull();
}

std::optional<std::int64_t> parse_http_date(const std::string& text) {
    // The three forms of an HTTP date; the month names are English whatever the locale says:
    //   Sun, 06 Nov 1994 08:49:37 GMT    Sunday, 06-Nov-94 08:49:37 GMT    Sun Nov  6 08:49:37 1994
    std::string normal = text;
    for (char& c : normal) {
        if (c == ',' || c == '-') {
            c = ' ';
        }
    }
    std::istringstream words(normal);
    std::vector<std::string> parts;
    for (std::string word; words >> word;) {
        parts.push_back(word);
    }
    // Day and year are plain decimal digits (no sign, no overflow); anything else is unreadable.
    const auto digits = [](const std::string& word, std::size_t most) {
        if (word.empty() || word.size() > most || word.find_first_not_of("0123456789") != std::string::npos) {
            return -1;
        }
        return std::stoi(word);
    };
    std::tm when{};
    std::string clock;
    std::string year_text;
    int year = -1;
    if (parts.size() == 6 && parts[5] == "GMT") {  // IMF-fixdate or RFC 850
        when.tm_mday = digits(parts[1], 2);
        when.tm_mon = month_number(parts[2]);
        year_text = parts[3];
        clock = parts[4];
    } else if (parts.size() == 5) {  // asctime
        when.tm_mon = month_number(parts[1]);
        when.tm_mday = digits(parts[2], 2);
        clock = parts[3];
        year_text = parts[4];
    } else {
        return std::nullopt;
    }
    year = digits(year_text, 4);
    if (year_text.size() == 2) {
        year += year < 70 ? 2000 : 1900;
    }
    int hour = -1, minute = -1, second = -1;
    char extra = 0;
    if (std::sscanf(clock.c_str(), "%2d:%2d:%2d%c", &hour, &minute, &second, &extra) != 3) {
        return std::nullopt;
    }
    // Only a day the month has: "31 Feb" must not become a day of March. Years before 1970 or beyond
    // 9999 are no modification time of a file on the server.
    static constexpr std::array<int, 12> days_in_month = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (when.tm_mon < 0 || year < 1970 || year > 9999 || when.tm_mday < 1 ||
        when.tm_mday > days_in_month[static_cast<std::size_t>(when.tm_mon)] ||
        (when.tm_mon == 1 && when.tm_mday == 29 && !leap) || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 60) {
        return std::nullopt;
    }
    when.tm_year = year - 1900;
    when.tm_hour = hour;
    when.tm_min = minute;
    when.tm_sec = second;
    return static_cast<std::int64_t>(timegm(&when));
}

void reap_started_tools() {
    for (auto& [pid, ended] : started_tools()) {
        if (!ended) {
            int status = 0;
            const pid_t reaped = waitpid(pid, &status, WNOHANG);
            ended = reaped == pid || (reaped == -1 && errno == ECHILD);
        }
    }
}

devtool::devtool(std::string name_, std::string desc_, std::string ts_, std::int64_t unix_ts_,
                 std::string local_version_, std::int64_t local_unix_ts_, std::string status_)
    : name(std::move(name_)),
      fullname(name),
      desc(std::move(desc_)),
      ts(std::move(ts_)),
      unix_ts(unix_ts_),
      local_version(std::move(local_version_)),
      local_unix_ts(local_unix_ts_),
      status(std::move(status_)) {}

bool devtool::is_master_autorun() const {
    return name == "autorun" && on_master();
}

std::string devtool::path() const {
    if (is_master_autorun()) {
        return "autorun";
    }
    return "dist/" + BRANCH_NAME.path + "/" + name;
}

std::string devtool::staged_icon_path() const {
    return std::string(ICON_STAGING_DIR) + "/" + name + ".ico";
}

std::string devtool::stored_icon_path() const {
    return "dist/" + BRANCH_NAME.path + "/desktop_icons/" + name + ".ico";
}

std::optional<std::string> devtool::icon_link(const std::string& server) const {
    if (on_master() && !device_visible) {
        return std::nullopt;
    }
    return server + BRANCH_NAME.path + "/desktop_icons/" + name + ".ico";
}

QCoro::Task<> devtool::download_icon(std::string server, std::optional<credential_pair> auth) {
    const std::optional<std::string> link = icon_link(server);
    if (!link) {
        co_return;
    }
    LOG_DEBUG(log(), *link);
    batch_result result;
    try {
        result.reply = co_await launcher_repository_client().get(*link, auth);
    } catch (const operation_cancelled&) {
        throw;
    } catch (...) {
        result.failure = std::current_exception();
    }
    apply_icon(result);
}

void devtool::apply_icon(const batch_result& result) {
    const repository_reply& reply = result.value();
    if (reply.status == 404) {
        return;
    }
    if (reply.status != 200 || !is_icon_image(reply.body)) {
        // The cell opens the staged file and an update copies it into the store, so only an image may
        // replace what is there.
        LOG_WARNING(log(),
                    fmt::format("icon of {} not staged: the server answered {} without an image", name, reply.status));
        return;
    }
    fs::create_directories(ICON_STAGING_DIR);
    // An icon staged earlier with the same bytes stays as it is: every refresh fetches every icon,
    // and a synced rewrite of each unchanged one would cost a disk flush per tool.
    if (QFile staged(QString::fromStdString(staged_icon_path()));
        staged.size() == reply.body.size() && staged.open(QIODevice::ReadOnly) && staged.readAll() == reply.body) {
        return;
    }
    // A staged icon is a cache that the next refresh fetches again: it appears whole, by one rename,
    // but is not synced, so a refresh of many tools costs no disk flush per icon.
    std::string temporary = staged_icon_path() + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "could not write " + staged_icon_path());
    }
    const char* data = reply.body.constData();
    std::size_t left = static_cast<std::size_t>(reply.body.size());
    int error = 0;
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            error = written < 0 ? errno : EIO;
            break;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    // mkstemp makes the file 0600; a staged icon is as readable as any other file the launcher writes.
    if (error == 0 && ::fchmod(fd, 0644) != 0) {
        error = errno;
    }
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && ::rename(temporary.c_str(), staged_icon_path().c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(temporary.c_str());
        throw std::system_error(error, std::generic_category(), "could not write " + staged_icon_path());
    }
}

void devtool::save_icon() {
    // In this process: a dd and a chmod per icon cost tens of milliseconds at the end of every update.
    // The stored icon is on the medium with the staged file's mode bits when this returns; a failed
    // copy is reported in the log, and the update stands.
    const std::string staged = staged_icon_path();
    const std::string stored = stored_icon_path();
    int error = 0;
    const char* step = "read";
    struct stat mode {};
    QByteArray bytes;
    if (QFile in(QString::fromStdString(staged)); ::stat(staged.c_str(), &mode) != 0) {
        error = errno;
    } else if (!in.open(QIODevice::ReadOnly)) {
        error = EACCES;
    } else {
        bytes = in.readAll();
    }
    if (error == 0) {
        step = "write";
        const int fd = ::open(stored.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode.st_mode & 07777);
        if (fd < 0) {
            error = errno;
        } else {
            for (qsizetype done = 0; error == 0 && done < bytes.size();) {
                const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<std::size_t>(bytes.size() - done));
                if (n < 0 && errno != EINTR) {
                    error = errno;
                }
                done += n > 0 ? n : 0;
            }
            if (error == 0 && (::fchmod(fd, mode.st_mode & 07777) != 0 || ::fsync(fd) != 0)) {
                error = errno;
            }
            if (::close(fd) != 0 && error == 0) {
                error = errno;
            }
        }
    }
    if (error == ENOENT && step[0] == 'r') {
        // The server has no icon for the tool: nothing was staged, and nothing is stored.
        LOG_DEBUG(log(), fmt::format("no staged icon of {}", name));
    } else if (error != 0) {
        LOG_WARNING(log(), fmt::format("could not {} the icon {} of {}: {}", step, step[0] == 'r' ? staged : stored,
                                       name, std::strerror(error)));
    }
}

std::optional<std::string> devtool::dates_link(const std::string& server) const {
    if (!device_visible) {
        return std::nullopt;
    }
    return server + BRANCH_NAME.path + "/" + name;
}

request_options devtool::dates_options() {
    request_options options;
    options.timeout = std::chrono::seconds(TIMEOUT_s);
    return options;
}

QCoro::Task<> devtool::download_dates(std::string server, std::optional<credential_pair> auth) {
    const std::optional<std::string> link = dates_link(server);
    if (!link) {
        co_return;
    }
    batch_result result;
    try {
        result.reply = co_await launcher_repository_client().head(*link, auth, dates_options());
    } catch (const operation_cancelled&) {
        throw;
    } catch (...) {
        result.failure = std::current_exception();
    }
    apply_dates(result);
}

void devtool::apply_dates(const batch_result& result) {
    std::optional<QByteArray> last_modified;
    try {
        last_modified = result.value().header("last-modified");
    } catch (const request_error& failure) {
        LOG_WARNING(log(), fmt::format("modification time of {} could not be had: {}", name, failure.what()));
        return;
    }
    const std::optional<std::int64_t> when =
        last_modified ? parse_http_date(last_modified->toStdString()) : std::nullopt;
    if (!when) {
        LOG_DEBUG(log(), fmt::format("no modification time of {} from the server", name));
        return;
    }
    const auto instant = static_cast<std::time_t>(*when);
    LOG_DEBUG(log(),
              fmt::format("{}{}   {}", local_time_text(instant, "%Y-%m-%d %H:%M:%S"), utc_offset_text(instant), *when));
    ts = local_time_text(instant, "%d.%m.%Y %H:%M:%S");
    unix_ts = *when;
}

namespace {

// The packaged description, parsed once for as long as the file stays the same: a refresh reads it
// for every record, and a parse per record of a large catalogue would hold the window.
struct parsed_description {
    std::string file;
    fs::file_time_type written{};
    std::uintmax_t size = 0;
    std::shared_ptr<const nlohmann::json> document;
};

std::shared_ptr<const nlohmann::json> read_description(const std::string& file) {
    static parsed_description cache;
    std::error_code error;
    const fs::file_time_type written = fs::last_write_time(file, error);
    const std::uintmax_t size = error ? 0 : fs::file_size(file, error);
    if (!error && cache.document && cache.file == file && cache.written == written && cache.size == size) {
        return cache.document;
    }
    std::ifstream in(file, std::ios::binary);
    auto document = std::make_shared<const nlohmann::json>(nlohmann::json::parse(in));
    if (!error) {
        cache = {file, written, size, document};
    }
    return document;
}

}  // namespace

void devtool::load_description() {
    const std::string file = modules::tk_utils::resource_path("resources/desc/description.json");
    if (!fs::is_regular_file(file) || !std::ifstream(file, std::ios::binary)) {
        LOG_ERROR(log(), "description file not found");
        return;
    }
    apply_description(*this, *read_description(file), device_family_of(device_data));
}

pid_t devtool::run() {
    const std::string location = path();
    if (name == "autorun") {
        std::vector<char*> argv = {const_cast<char*>(location.c_str()), nullptr};
        ::execv(location.c_str(), argv.data());
        throw std::system_error(errno, std::generic_category(), "could not start " + location);
    }
    if (!fs::is_regular_file(location)) {
        return 0;
    }
    std::vector<char*> argv = {const_cast<char*>(location.c_str()), nullptr};
    pid_t child = 0;
    const int error = ::posix_spawn(&child, location.c_str(), nullptr, nullptr, argv.data(), environ);
    if (error != 0) {
        throw std::system_error(error, std::generic_category(), "could not start " + location);
    }
    started_tools()[child] = false;
    return child;
}

void devtool::remove() {
    if (is_master_autorun()) {
        return;
    }
    for (const std::string& file : {path(), stored_icon_path()}) {
        std::error_code error;
        if (fs::exists(fs::symlink_status(file, error)) && !fs::remove(file, error)) {
            LOG_WARNING(log(), fmt::format("removing {} did not work", name));
        }
    }
    status = STATUS_NEW;
}

bool devtool::is_running() {
    reap_started_tools();
    if (pid && *pid != 0) {
        const auto started = started_tools().find(*pid);
        const bool reaped = started != started_tools().end() && started->second;
        if (reaped) {
            started_tools().erase(started);
        } else if (modules::utils::check_pid_running(*pid)) {
            return true;
        }
    }
    pid.reset();
    return false;
}

// ---- the description's entry of a record ---------------------------------------------------------

device_family device_family_of(const modules::defines::DeviceData& device) {
    return {[&device] { return device.is_kta(); }, [&device] { return device.is_sorel(); },
            [&device] { return device.is_trolley(); }, [&device] { return device.is_testbox(); }};
}

namespace {

// apply_description without its log line; false when the document has no entry for the record.
bool apply_description_quietly(devtool& tool, const nlohmann::json& description, const device_family& device) {
    if (!description.is_object() || !description.contains(tool.name)) {
        return false;
    }
    const nlohmann::json& entry = description.at(tool.name);
    // Everything is read before anything is set, so an incomplete entry leaves the record as it was.
    auto desc = entry.at("description").get<std::string>();
    auto fullname = entry.at("name").get<std::string>();
    const auto tags = entry.at("device_visible").get<std::vector<std::string>>();
    const bool on_master = json_truth(entry.at("on_master"));

    auto tagged = [&tags](const char* tag) { return std::find(tags.begin(), tags.end(), tag) != tags.end(); };
    tool.desc = std::move(desc);
    tool.fullname = std::move(fullname);
    tool.device_visible = tagged("all") || (device.is_kta() && tagged("KTA")) || (device.is_sorel() && tagged("PRQ")) ||
                          (device.is_trolley() && tagged("R6")) || (device.is_testbox() && tagged("Testbox"));
    if (on_master) {
        tool.visible_on_master = true;
    }
    return true;
}

}  // namespace

void apply_description(devtool& tool, const nlohmann::json& description, const device_family& device) {
    if (apply_description_quietly(tool, description, device)) {
        LOG_DEBUG(log(), fmt::format("Is tool visible? : {} {}", tool.device_visible ? "True" : "False", tool.desc));
    }
}

bool visible_after_description(const devtool& tool, const nlohmann::json& description, const device_family& device) {
    devtool copy = tool;
    apply_description_quietly(copy, description, device);
    return copy.device_visible;
}

}  // namespace autorun
