#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <QCoro/QCoroTask>

#include "autorun/cancellation.h"
#include "autorun/install.h"

namespace autorun {

// Handlers of the cells' presses and of "update all", as jobs (the cells start them with
// start_job). `tool_name` is a display name, compared with the records' `fullname`. A failed update
// ends the handler and passes its update_error on, to the job's top, which logs it as an uncaught
// failure; a quit ends them quietly.
[[nodiscard]] QCoro::Task<> download_callback(std::string tool_name);
[[nodiscard]] QCoro::Task<> force_download_callback(std::string tool_name);
[[nodiscard]] QCoro::Task<> run_tool_callback(std::string tool_name);
[[nodiscard]] QCoro::Task<> update_all();

class devtool;
// The tool's update runs (at most one per executable runs at a time).
[[nodiscard]] bool update_runs(const devtool& tool);

// A download that receives no data for this long has failed.
inline constexpr std::chrono::seconds DOWNLOAD_STALL_LIMIT{60};

// An update that failed; its message is the ERROR record the engine wrote. Nothing was installed.
class update_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An update ended because the application quits (SIGTERM, SIGHUP, the window closed): nothing was
// installed, the record is unchanged, and it is no failure. A download keeps what it had for the next
// start.
class update_cancelled : public operation_cancelled {
public:
    using operation_cancelled::operation_cancelled;
};

// The SHA-1 an ETag carries: 40 hexadecimal digits, bare, in double quotes, or in the repository
// server's form "{SHA1{<digits>}}" (quoted or not), in lower case; nothing for any other tag (a weak
// one included), which is then not a checksum.
[[nodiscard]] std::optional<std::string> sha1_from_etag(const std::string& etag);

// What the refresh calls before every scan of the local store: puts right what an interrupted update
// left (a kill or power cut), for every update the journal names and nothing else. Returns the count
// of repairs.
[[nodiscard]] QCoro::Task<int> recover_before_local_scan();

// Seam for tests: when set, called at every step boundary of an update with the step's name
// ("journal download", "block <i>", "downloaded", "journal install", "staged", "backup linked" or
// "backup renamed", "renamed", "deleted <file>", "journal removed"). Empty in the program.
inline std::function<void(const std::string& step)> update_step_hook;

}  // namespace autorun
