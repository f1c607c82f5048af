#pragma once

// The catalogue documents of a branch: the metadata's tool list and pull requests, the description
// copy, and the offline list from the local store.

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include "autorun/repository_client.h"

namespace modules::defines {
class DeviceData;
}

namespace autorun {

// ---- the documents as the launcher reads them (no widgets, no network) --------------------------

// JSON truth: false, null, 0, "", [] and {} are false; every other value is true.
[[nodiscard]] bool json_truth(const nlohmann::json& value);

// metadata.json does not have the shape the launcher reads (a missing member, a value of another
// type, a pull-request number text that is not a whole number).
class metadata_structure_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The names the document lists for the branch, in document order, before any filtering. Throws
// metadata_structure_error on a structural mismatch; other failures pass as they are.
[[nodiscard]] std::vector<std::string> tool_names_in_metadata(const nlohmann::json& metadata,
                                                              const std::string& branch_name,
                                                              const std::string& branch_path);

// A tool name becomes a file name below dist/, so it must be one plain path component.
[[nodiscard]] bool is_plain_file_name(const std::string& name);

// Drops the non-tool folders and every name that is not one plain path component (each with a
// WARNING), then sorts by character code; duplicates stay.
[[nodiscard]] std::vector<std::string> finish_tool_list(std::vector<std::string> names);

// The pairs (value, label) of the branch menu, ordered by "update_at", oldest first; logs and stops
// at the first entry that cannot be read.
using pull_request_pair = std::pair<std::string, std::string>;
[[nodiscard]] std::vector<pull_request_pair> pull_requests_in_metadata(const nlohmann::json& metadata);

// "YYYY-MM-DDTHH:MM:SSZ" read as local time, in seconds; throws std::invalid_argument otherwise.
[[nodiscard]] long long pull_request_time_key(const std::string& update_at);

// The tools stored in `base_dir` (a folder of a branch below dist/) with an icon of the same stem
// in its desktop_icons; "autorun" counts as stored on master. Sorted. A missing folder throws.
[[nodiscard]] std::vector<std::string> offline_tool_names(const std::filesystem::path& base_dir, bool master);

// ---- the launcher's operations -----------------------------------------------------------------

// Where a failed metadata download says why the list is missing (the waiting label's text); the
// launcher's state points it at itself while it exists.
inline std::function<void(const std::string& text)> waiting_text_sink;

// The requests of a job carry the credentials it took when it started (`auth`): a login typed while
// the job runs changes those of the next job, never half of this one's requests.

// The parsed metadata.json of the repository at `server`, or nothing (logged, waiting text set).
[[nodiscard]] QCoro::Task<std::optional<nlohmann::json>> get_metadata_file(std::string server,
                                                                           std::optional<credential_pair> auth);

[[nodiscard]] QCoro::Task<std::vector<std::string>> download_tools_list(std::string server,
                                                                        std::optional<credential_pair> auth);
[[nodiscard]] std::vector<std::string> generate_offline_tools_list();
[[nodiscard]] QCoro::Task<std::vector<pull_request_pair>> download_pull_requests_list(
    std::string server, std::optional<credential_pair> auth);
// A failed request passes to the caller as autorun::request_error.
[[nodiscard]] QCoro::Task<> download_description(std::string server, std::optional<credential_pair> auth);
// The second half of download_description: writes a 200 reply's body to the branch's copy.
struct repository_reply;
void store_description(const repository_reply& reply);

}  // namespace autorun
