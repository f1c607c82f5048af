/*
 * Turns branch names into name and path records, keeps the current branch in the global
 * BRANCH_NAME, creates that branch's folders, and makes the start-up decision.
 * resolve_startup_branch reads the pin file only when the start path holds no "dist/". It strips
 * the pin file's text, builds the launcher path with pinned_launcher_path and checks that the
 * launcher exists. on_master and setup_folders read BRANCH_NAME, so update_global_branch must run
 * before them for a new branch to count.
 */
#include "autorun/branch.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace autorun {
namespace {

constexpr std::string_view WHITE_SPACE = " \t\n\r\v\f";

// Text made only of white space gives an empty string; for example " 12/ \n" gives "12/".
std::string strip(std::string_view text) {
    const auto first = text.find_first_not_of(WHITE_SPACE);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(WHITE_SPACE);
    return std::string(text.substr(first, last - first + 1));
}

std::string read_whole_file(const std::filesystem::path& file) {
    // Binary mode keeps the bytes as they are; a file that cannot be opened throws with the
    // current errno.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::system_error(errno, std::generic_category(), "cannot read " + file.string());
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

branch_name_record branch_from_name(std::string_view branch_name) {
    branch_name_record record{std::string(branch_name), std::string(branch_name)};
    // Only the text before the first "/" is kept: "42/ : Fix" keeps that name and gets the path
    // "pull-requests/42", while "develop" keeps "develop" as its path.
    if (const auto slash = branch_name.find('/'); slash != std::string_view::npos) {
        record.path = "pull-requests/" + std::string(branch_name.substr(0, slash));
    }
    return record;
}

void update_global_branch(const std::string& branch_name) {
    BRANCH_NAME = branch_from_name(branch_name);
}

bool on_master() {
    return BRANCH_NAME.path == MASTER_BRANCH;
}

void setup_folders() {
    const std::string branch_folder = "dist/" + BRANCH_NAME.path;
    for (const std::string& folder :
         {std::string(".tmp/desktop_icons"), branch_folder + "/desktop_icons", branch_folder + "/desc"}) {
        std::filesystem::create_directories(folder);
    }
}

std::string pinned_launcher_path(std::string_view pinned) {
    std::string path = "dist";
    // Separators at the ends of the pinned text are the joints; dropping them keeps the path
    // free of doubled separators and inside dist/ even for a pinned text that begins with "/".
    const auto first = pinned.find_first_not_of('/');
    // An empty or all-"/" pinned text gives "dist/autorun"; "/pull-requests/7/" gives
    // "dist/pull-requests/7/autorun".
    if (first != std::string_view::npos) {
        const auto last = pinned.find_last_not_of('/');
        path += "/";
        path += pinned.substr(first, last - first + 1);
    }
    return path + "/autorun";
}

std::string branch_from_start_path(std::string_view start_path) {
    // The directory part without trailing separators, then its last component.
    std::string_view directory;
    // "/opt/dist/pull-requests/7//autorun" leaves "/opt/dist/pull-requests/7/", trimmed to
    // "/opt/dist/pull-requests/7", whose last component gives "7/". A path without "/" gives "/".
    if (const auto slash = start_path.rfind('/'); slash != std::string_view::npos) {
        directory = start_path.substr(0, slash);
    }
    // The size check keeps a lone root "/".
    while (directory.size() > 1 && directory.back() == '/') {
        directory.remove_suffix(1);
    }
    if (const auto slash = directory.rfind('/'); slash != std::string_view::npos) {
        directory.remove_prefix(slash + 1);
    }
    std::string branch(directory);
    if (branch != MASTER_BRANCH && branch != "develop") {
        branch += "/";
    }
    return branch;
}

std::string missing_launcher_message(std::string_view pinned, std::string_view launcher) {
    std::ostringstream message;
    message << "File `" << DEFAULT_BRANCH_PATH << "` is present and points to branch `" << pinned << "`, but file `"
            << launcher << "` was not found!";
    return message.str();
}

startup_branch resolve_startup_branch(std::string_view start_path, const std::filesystem::path& pin_file) {
    const bool below_dist = start_path.find("dist/") != std::string_view::npos;
    std::error_code error;
    // With the error_code overload, a pin file whose status cannot be read counts as absent
    // instead of throwing.
    if (!below_dist && std::filesystem::is_regular_file(pin_file, error)) {
        startup_branch result;
        result.pinned = strip(read_whole_file(pin_file));
        result.launcher = pinned_launcher_path(result.pinned);
        // The launcher path is relative, so it is checked against the working directory.
        result.what = std::filesystem::is_regular_file(result.launcher, error)
                          ? startup_branch::action::hand_over
                          : startup_branch::action::launcher_missing;
        return result;
    }
    if (below_dist) {
        return {startup_branch::action::serve_from_path, branch_from_start_path(start_path), {}, {}};
    }
    return {};
}

}  // namespace autorun
