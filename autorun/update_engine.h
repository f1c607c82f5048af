#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace autorun {

// Handlers of the cells' presses and of "update all". `tool_name` is a display name, compared with
// the records' `fullname`.
void download_callback(const std::string& tool_name);
void force_download_callback(const std::string& tool_name);
void run_tool_callback(const std::string& tool_name);
void update_all();

// Side files of an update of the executable P, beside it. The new file is written under the staging
// name and replaces P with one rename once it is complete and on the medium, so P is at every
// instant absent (never installed), the complete old or the complete new executable.
inline constexpr const char* BACKUP_SUFFIX = "-backup";
inline constexpr const char* STAGING_SUFFIX = "-update-staging";

// A download that receives no data for this long has failed.
inline constexpr std::chrono::seconds DOWNLOAD_STALL_LIMIT{60};

// An update that failed; its message is the ERROR record the engine wrote. Nothing was installed.
class update_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The SHA-1 an ETag carries: 40 hexadecimal digits, bare or in double quotes, in lower case; nothing
// for any other tag (a weak one included), which is then not a checksum.
[[nodiscard]] std::optional<std::string> sha1_from_etag(const std::string& etag);

// Puts right what an interrupted update of the executable P left (a kill or power cut): a staging
// file or a downloaded side file is deleted; a backup without P is renamed back to P; a backup
// beside P (which is always complete) is deleted. Each repair logs a WARNING; directories are
// synced after changes. Returns the count of repairs.
int recover_interrupted_update(const std::string& path);
// The same for every executable with side files in the folder `dir` (missing: nothing to do).
int recover_interrupted_updates(const std::string& dir);
// What the refresh calls before every scan of the local store: the current branch's folder and
// the master launcher in the working directory.
int recover_before_local_scan();

// Seam for tests: when set, called at every step boundary of an installation with the step's name
// ("downloaded", "block <i>", "staged", "backup linked", "renamed", "synced", "deleted <file>").
// Empty in the program.
inline std::function<void(const std::string& step)> update_step_hook;

}  // namespace autorun
