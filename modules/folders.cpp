#include "modules/folders.h"

#include <cerrno>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace modules::folders {

bool private_folder(const std::string& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    struct stat about {};
    return ::lstat(folder.c_str(), &about) == 0 && S_ISDIR(about.st_mode) && about.st_uid == ::geteuid() &&
           (about.st_mode & 077) == 0;
}

std::optional<chosen_folder> private_folder_in(const std::string& parent, const std::string& name) {
    const std::string wanted = parent + (parent.ends_with('/') ? "" : "/") + name;
    if (private_folder(wanted)) {
        return chosen_folder{wanted, false};
    }
    // A name nobody can foresee: mkdtemp makes it with mode 0700 or fails, never takes an existing one.
    std::string pattern = wanted + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        return std::nullopt;
    }
    return chosen_folder{pattern, true};
}

}  // namespace modules::folders
