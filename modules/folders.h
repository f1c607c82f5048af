#pragma once

#include <optional>
#include <string>

namespace modules::folders {

// A folder of this account's alone: made with mode 0700 when missing; one that exists must be a
// real folder (no link), owned by this account and closed to everybody else, or files read from
// it later could be another account's.
[[nodiscard]] bool private_folder(const std::string& folder);

struct chosen_folder {
    std::string path;
    bool other_name = false;  // the wanted name was taken by something not private to this account
};

// `<parent>/<name>` as a private folder; when that name is taken (another account made it first,
// a link, a file), a fresh private folder `<parent>/<name>-XXXXXX` of this call's own. Nothing
// when neither can be made.
[[nodiscard]] std::optional<chosen_folder> private_folder_in(const std::string& parent, const std::string& name);

}  // namespace modules::folders
