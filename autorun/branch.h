#pragma once

// The branch the launcher serves: its name and path, its folders, the pin file that keeps it, and the
// start-up decision to stay, hand over to a pinned branch's launcher or serve the branch of its path.

#include <filesystem>
#include <string>
#include <string_view>

namespace autorun {

// Name and path of the master branch.
inline constexpr const char* MASTER_BRANCH = "master";
// The branch pin file in the working directory.
inline constexpr const char* DEFAULT_BRANCH_PATH = "default_branch.txt";

// The branch the launcher serves.
struct branch_name_record {
    // As the operator sees it: "master", "develop", or a pull request's number followed by "/",
    // optionally followed by " : " and the pull request's title.
    std::string name;
    // The branch's folder in the repository and below dist/: "master", "develop" or
    // "pull-requests/<number>".
    std::string path;

    friend bool operator==(const branch_name_record&, const branch_name_record&) = default;
};

// The current branch; written only by update_global_branch.
inline branch_name_record BRANCH_NAME{MASTER_BRANCH, MASTER_BRANCH};

// The record for a branch name: the path is the name, except that a name with a "/" is a pull
// request whose path is "pull-requests/" followed by the text before the first "/".
[[nodiscard]] branch_name_record branch_from_name(std::string_view branch_name);

void update_global_branch(const std::string& branch_name);

[[nodiscard]] bool on_master();

// Creates the folders of the local tool store that the current branch needs: the icon staging
// folder ".tmp/desktop_icons" shared by all branches, and "desktop_icons" and "desc" below
// "dist/<branch path>", each with any missing parents. Folders that exist already are kept.
void setup_folders();

// What start-up does with the branch, decided from the start path and the pin file.
struct startup_branch {
    enum class action {
        stay_on_master,    // started outside dist/ without a pin file
        serve_from_path,   // started below dist/: serve `branch`
        hand_over,         // replace the process by `launcher`
        launcher_missing,  // the pin file names a branch without a launcher
    };
    action what = action::stay_on_master;
    std::string branch;    // serve_from_path: the branch name taken from the start path
    std::string pinned;    // hand_over, launcher_missing: the stripped content of the pin file
    std::string launcher;  // hand_over, launcher_missing: dist/<pinned>/autorun
};

// `start_path` is the launcher's argument zero exactly as the process received it. The test for
// "dist/" is a plain substring test, so a launcher below dist/ never reads the pin file and the
// launcher started by a hand-over cannot hand over again. A pin file that cannot be read throws.
[[nodiscard]] startup_branch resolve_startup_branch(std::string_view start_path,
                                                    const std::filesystem::path& pin_file = DEFAULT_BRANCH_PATH);

// "dist", `pinned` and "autorun" joined as path components without doubled separators.
[[nodiscard]] std::string pinned_launcher_path(std::string_view pinned);

// The name of the folder that holds the launcher, with "/" appended unless it is master or develop.
[[nodiscard]] std::string branch_from_start_path(std::string_view start_path);

// The message with which start-up stops when the pinned branch has no launcher.
[[nodiscard]] std::string missing_launcher_message(std::string_view pinned, std::string_view launcher);

}  // namespace autorun
