#pragma once

// One tool record of the catalogue (`devtool`): what it shows, where its files lie, and its
// requests and operations; plus the description rules that decide which records a device shows.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <sys/types.h>

#include <QCoro/QCoroTask>
#include <nlohmann/json_fwd.hpp>

#include "autorun/repository_client.h"

class QByteArray;

namespace modules::defines {
class DeviceData;
}

namespace autorun {

struct batch_result;
struct request_options;

inline constexpr const char* STATUS_NEW = "new";
inline constexpr const char* STATUS_UPDATE = "update";
inline constexpr const char* STATUS_OK = "ok";

// Folder shared by all branches for icons fetched from the server.
inline constexpr const char* ICON_STAGING_DIR = ".tmp/desktop_icons";

// One tool of the current catalogue. A record knows no widget: the view finds the cell that shows
// it (cell_of in grid_view.h), so a cell destroyed meanwhile is simply gone for whoever draws later.
// Paths are relative to the working directory; the branch path is
// read anew at every use.
class devtool {
public:
    explicit devtool(std::string name, std::string desc = "", std::string ts = "", std::int64_t unix_ts = 0,
                     std::string local_version = "", std::int64_t local_unix_ts = 0, std::string status = STATUS_NEW);

    std::string name;
    std::string fullname;
    std::string desc;
    std::string ts;            // server's modification time, "%d.%m.%Y %H:%M:%S" local; empty while unknown
    std::int64_t unix_ts = 0;  // the same as unix time; 0 while unknown
    std::string local_version;
    std::int64_t local_unix_ts = 0;
    std::string status;
    bool device_visible = false;
    bool visible_on_master = false;
    std::optional<pid_t> pid;

    [[nodiscard]] bool is_master_autorun() const;
    [[nodiscard]] std::string path() const;
    [[nodiscard]] QCoro::Task<> download_icon(std::string server, std::optional<credential_pair> auth);
    void save_icon();
    [[nodiscard]] QCoro::Task<> download_dates(std::string server, std::optional<credential_pair> auth);

    // download_icon and download_dates in two halves, so that many records can have their
    // requests in flight together: the link each asks (none when the record fetches nothing), and
    // what each does with the outcome. apply_icon passes a failed request on as download_icon does.
    [[nodiscard]] std::optional<std::string> icon_link(const std::string& server) const;
    void apply_icon(const batch_result& result);
    [[nodiscard]] std::optional<std::string> dates_link(const std::string& server) const;
    [[nodiscard]] static request_options dates_options();
    void apply_dates(const batch_result& result);
    void load_description();
    // The update engine (update_engine.cpp). Each passes a failure to its caller as an exception;
    // a failed update leaves the installed executable as it was and no side file behind.
    [[nodiscard]] QCoro::Task<> download_bin(std::string server, std::optional<credential_pair> auth);
    [[nodiscard]] QCoro::Task<> replace_bin();
    [[nodiscard]] QCoro::Task<> save_bin();
    // The new process's id, or 0 without an executable; for "autorun" the process image is replaced.
    pid_t run();
    [[nodiscard]] QCoro::Task<> update();
    void remove();
    [[nodiscard]] bool is_running();

    // .tmp/desktop_icons/<name>.ico
    [[nodiscard]] std::string staged_icon_path() const;
    // dist/<branch path>/desktop_icons/<name>.ico
    [[nodiscard]] std::string stored_icon_path() const;
};

// Whether a downloaded icon body is an image the launcher can read; only such a body is staged.
[[nodiscard]] bool is_icon_image(const QByteArray& bytes);

// An HTTP date (IMF-fixdate, RFC 850 or asctime form) as unix time, or nothing.
[[nodiscard]] std::optional<std::int64_t> parse_http_date(const std::string& text);

// Reaps every tool process the launcher started that has ended, so none stays a zombie.
void reap_started_tools();

// The device questions of the visibility rule, asked in this order and only as far as needed.
struct device_family {
    std::function<bool()> is_kta, is_sorel, is_trolley, is_testbox;
};
[[nodiscard]] device_family device_family_of(const modules::defines::DeviceData& device);

// Applies the entry of `tool.name` in a parsed description document to the record. A name without
// an entry leaves the record as it was; an incomplete entry throws nlohmann::json::exception and
// leaves the record as it was.
void apply_description(devtool& tool, const nlohmann::json& description, const device_family& device);
// The `device_visible` the record would have after apply_description, without changing it or logging.
[[nodiscard]] bool visible_after_description(const devtool& tool, const nlohmann::json& description,
                                             const device_family& device);

}  // namespace autorun
