#pragma once

// The installed starter: makes the launcher's working directory, brings the packaged seed launcher
// into it when there is none or when the seed is newer, and starts ./autorun inside it. The
// launcher then updates that copy in place, so its own updates take effect from the next start.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <sys/types.h>

namespace starter {

// The working directory from the setting `working_directory`: empty means the operator's data
// folder ($XDG_DATA_HOME/devtools-updater, else $HOME/.local/share/devtools-updater); a leading
// "~/" stands for $HOME, and a relative path is taken relative to $HOME. Nothing when no absolute
// folder can be formed (HOME missing or relative): a relative one would depend on where the
// starter happened to be started.
[[nodiscard]] std::optional<std::string> working_directory(const std::string& setting,
                                                           const std::map<std::string, std::string>& environment);

// This account's autostart entry ($XDG_CONFIG_HOME/autostart, else $HOME/.config/autostart);
// nothing when neither gives an absolute folder.
[[nodiscard]] std::optional<std::string> autostart_entry(const std::map<std::string, std::string>& environment);

enum class seed_action {
    copy,     // no launcher in the working directory yet
    replace,  // the seed is newer by its .timestamp section
    repair,   // the working directory's launcher cannot be run (no execute bit, not a file)
    keep,     // the working directory's launcher is as new or newer (its own update, for one)
};

// `installed` and `seed` are the build times from the .timestamp sections; nothing where the
// section is missing or unreadable. A launcher without a readable build time is replaced by a
// seed that has one; a seed without one never replaces a runnable launcher.
[[nodiscard]] seed_action decide(bool installed_exists, bool installed_runnable, std::optional<std::int64_t> installed,
                                 std::optional<std::int64_t> seed);

// The build time in the file's .timestamp section, or nothing.
[[nodiscard]] std::optional<std::int64_t> build_time(const std::string& executable);

// Why `seed` cannot serve as the launcher, or nothing when it can: it must be a regular file that
// may be run and carries this project's build time (its .timestamp section), which a file cut
// short (the section headers are at its end) or another program has not.
[[nodiscard]] std::optional<std::string> unusable_seed(const std::string& seed);

// Closes an existing working directory to other accounts (mode 0700): it holds the credentials and
// the statistics. Returns the mode it had when that changed, nothing when it was private already.
// Throws naming the folder when it is not a folder of this account's own.
[[nodiscard]] std::optional<unsigned> make_private(const std::string& work);

// Copies `seed` to `target` through a staging file of this call's own beside it and one rename,
// with mode 0755 and the seed's modification time (the launcher compares that time with the
// server's), so an interrupted copy never leaves a half launcher and two copies at once never
// write into each other's file. Throws std::system_error.
void install_seed(const std::string& seed, const std::string& target);

// Serialises the starts in one working directory: taken (waiting) before the seed is checked and
// held until the process ends or becomes the launcher (the descriptor is closed by exec).
// Staging files that an interrupted start left behind are removed once it is held.
class start_lock final {
public:
    explicit start_lock(const std::string& directory);
    ~start_lock();
    start_lock(const start_lock&) = delete;
    start_lock& operator=(const start_lock&) = delete;

private:
    int fd_;
};

inline constexpr const char* START_LOCK_FILE = ".autorun-start.lock";
// The launcher's own lock: an open file description lock (F_OFD_SETLK) on the whole file, held for
// the launcher's life through the one descriptor taken here, the file holding the holder's pid as
// decimal text and a newline.
inline constexpr const char* LAUNCHER_LOCK_FILE = ".autorun.lock";

struct launcher_lock {
    int fd = -1;       // this process holds the lock through it; -1 when another process holds it
    pid_t holder = 0;  // that other process, when fd is -1
};

// Takes the launcher's lock in `directory` without waiting and writes this process's pid into the
// file. The descriptor is not close-on-exec: the lock belongs to it and goes with it through the
// exec, so the launcher this process becomes holds it from its first instruction and takes the
// descriptor over as its own. Throws std::system_error.
[[nodiscard]] launcher_lock take_launcher_lock(const std::string& directory);

}  // namespace starter
