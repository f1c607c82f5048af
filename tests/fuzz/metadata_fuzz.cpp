// metadata.json from the repository server: the tool lists of master, develop and every pull request
// the document lists, and the pull-request list of the branch menu.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "autorun/branch.h"
#include "autorun/catalogue.h"
#include "autorun/state.h"

#include "fuzz_support.h"

namespace {

void check_tools(const nlohmann::json& metadata, const autorun::branch_name_record& branch) {
    std::vector<std::string> names;
    try {
        names = autorun::tool_names_in_metadata(metadata, branch.name, branch.path);
    } catch (const std::exception&) {
        return;  // logged by the caller; the list is empty
    }
    for (const auto& tool : autorun::finish_tool_list(std::move(names))) {
        FUZZ_CHECK(autorun::is_plain_file_name(tool), tool);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (fuzz_support::quiet_logging({autorun::log()}), true);
    static_cast<void>(quiet);
    const nlohmann::json metadata = nlohmann::json::parse(data, data + size, nullptr, false);
    if (metadata.is_discarded()) {
        return 0;
    }
    check_tools(metadata, autorun::branch_from_name("master"));
    check_tools(metadata, autorun::branch_from_name("develop"));
    check_tools(metadata, autorun::branch_from_name("12/"));
    // Every branch the menu offers becomes a folder below dist/: it must stay one.
    const auto pairs = autorun::pull_requests_in_metadata(metadata);
    for (std::size_t i = 0; i < pairs.size() && i < 4; ++i) {
        const auto branch = autorun::branch_from_name(pairs[i].first);
        const std::string number = branch.path.substr(branch.path.find('/') + 1);
        FUZZ_CHECK(branch.path.rfind("pull-requests/", 0) == 0 && autorun::is_plain_file_name(number) &&
                       number.find_first_not_of("-0123456789") == std::string::npos,
                   branch.path);
        check_tools(metadata, branch);
        check_tools(metadata, autorun::branch_from_name(pairs[i].second));
    }
    return 0;
}
