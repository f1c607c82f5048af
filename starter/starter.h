#pragma once

// The installed starter: makes the launcher's working directory, brings the packaged seed launcher
// into it when there is none or when the seed is newer, and starts ./autorun inside it. The
// launcher then updates that copy in place, so its own updates take effect from the next start.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace starter {

// The working directory from the setting `working_directory`: empty means the operator's data
// folder ($XDG_DATA_HOME/devtools-updater, else $HOME/.local/share/devtools-updater); a leading
// "~/" stands for $HOME, and a relative path is taken relative to $HOME.
[[nodiscard]] std::string working_directory(const std::string& setting,
                                            const std::map<std::string, std::string>& environment);

enum class seed_action {
    copy,     // no launcher in the working directory yet
    replace,  // the seed is newer by its .timestamp section
    keep,     // the working directory's launcher is as new or newer (its own update, for one)
};

// `installed` and `seed` are the build times from the .timestamp sections; nothing where the
// section is missing or unreadable. A launcher without a readable build time is replaced by a
// seed that has one; a seed without one never replaces anything.
[[nodiscard]] seed_action decide(bool installed_exists, std::optional<std::int64_t> installed,
                                 std::optional<std::int64_t> seed);

// The build time in the file's .timestamp section, or nothing.
[[nodiscard]] std::optional<std::int64_t> build_time(const std::string& executable);

// Copies `seed` to `target` through a staging file beside it and one rename, with mode 0755, so
// an interrupted copy never leaves a half launcher. Throws std::system_error.
void install_seed(const std::string& seed, const std::string& target);

}  // namespace starter
