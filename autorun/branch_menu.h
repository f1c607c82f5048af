#pragma once

// The branch menu that replaces the branch label at its first press: "master", "develop" and the
// latest pull requests.

#include <string>
#include <utility>
#include <vector>

#include <QCoro/QCoroTask>

namespace autorun {

// The branch label's press: replaces the label with the branch menu (once in the launcher's life).
[[nodiscard]] QCoro::Task<> show_hidden_branch_option();
// How many of the most recently updated pull requests the menu offers.
inline constexpr int BRANCH_MENU_PULL_REQUESTS = 13;
// The menu's entries after "master" and "develop", from the pull-request pairs (online, oldest
// first) or the folder names below dist/pull-requests (offline): highest number first.
[[nodiscard]] std::vector<std::string> branch_menu_pull_requests(
    const std::vector<std::pair<std::string, std::string>>& online_pairs,
    const std::vector<std::string>& offline_folders, bool offline);

// Entries of the branch menu; pull requests are appended.
inline std::vector<std::string> branch_list{"master", "develop"};
}  // namespace autorun
