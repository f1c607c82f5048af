#pragma once

// The launcher's settings, constants, device identity and logger; its state is the controller's
// (controller.h). Everything here is touched only from the GUI thread, so nothing needs a lock.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "modules/defines/defines.h"
#include "modules/setup_logging.h"

namespace autorun {

// ---- settings and constants ---------------------------------------------------------------------

// Path of the tool repository on either server, with leading and trailing "/".
inline constexpr const char* NEXUS_REPOSITORY_PATH =
    "/repository/brelmor-dne-dev-tools/Design & Engineering/dev-tools/";
// The repository hosts from the installation settings: a host name, optionally with ":port".
[[nodiscard]] const std::string& INTERNAL_NEXUS_URL();
[[nodiscard]] const std::string& PUBLIC_NEXUS_URL();
// "http://<statistics host>:8888"; a port given with the host in the settings replaces 8888.
[[nodiscard]] const std::string& STATISTIC_SERVER();

inline constexpr const char* UPDATE_SUFFIX = "-update-version";
inline constexpr int TIMEOUT_s = 5;
inline constexpr int GETTING_METADATA_TIMEOUT_s = 5;
// The device-visibility tags of description.json; a reference list that no decision reads.
inline constexpr std::array<const char*, 5> DEVICE_OPTIONS{"all", "KTA", "PRQ", "R6", "Testbox"};
inline constexpr const char* USER_STATISTIC_LOG_NAME = ".user_statistic_log.csv";
inline constexpr int MAX_GRID_LAYOUT = 12;
// Folders of a branch that hold no tool: its icons, the description copy and the tools' signatures.
inline constexpr std::array<const char*, 3> NON_AUTORUN_ARTIFACTS{"desktop_icons", "desc", "signatures"};

// This machine's network node name in upper case, taken once when the program loads.
extern const std::string HOSTNAME;

// The device identity, built once from this machine's host name when the program loads.
extern modules::defines::DeviceData device_data;

// The credential pair sent as HTTP basic authentication with every repository request.
struct nexus_auth_record {
    std::optional<std::pair<std::string, std::string>> auth;  // user name, password; none at start
    std::string file_name = ".auth";
};
inline nexus_auth_record nexus_auth;

// The launcher's logger.
[[nodiscard]] const modules::setup_logging::logger_ptr& log();

// Loading: the logger with a verbose console. The constants above and the device identity are
// set when the program loads.
void load();

}  // namespace autorun
