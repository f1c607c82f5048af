// devtools-updater: the installed form's entry on PATH. See --help.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "modules/record_lock.h"
#include "modules/settings.h"

#include "starter/starter.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* HELP = R"(NAME
       devtools-updater - starts the DevTools updater from its working directory

SYNOPSIS
       devtools-updater
       devtools-updater --enable-autostart | --disable-autostart | --help

DESCRIPTION
       Makes the launcher's working directory when it is missing, copies the packaged launcher
       into it when there is none yet or when the packaged one is newer (by its build time),
       and starts ./autorun there. The launcher updates that copy itself; an update it made is
       kept until a newer package arrives. A copy that cannot be run is replaced.

       One launcher runs in a working directory at a time: a start that finds one running says
       so and ends with status 0.

       The working directory is the setting working_directory (settings.toml or the
       environment variable DEVTOOLS_WORKING_DIRECTORY); by default it is
       $XDG_DATA_HOME/devtools-updater, else ~/.local/share/devtools-updater. Without an
       absolute HOME (and no absolute working_directory) the starter refuses to start.

OPTIONS
       --enable-autostart
              Starts the launcher at every login of this account into a GNOME session.

       --disable-autostart
              Ends that.
)";

std::map<std::string, std::string> environment_map() {
    std::map<std::string, std::string> values;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text = *entry;
        const auto equals = text.find('=');
        if (equals != std::string_view::npos) {
            values.emplace(text.substr(0, equals), text.substr(equals + 1));
        }
    }
    return values;
}

fs::path own_directory() {
    return fs::read_symlink("/proc/self/exe").parent_path();
}

// Every path the starter names is printed without "..": the seed lies beside the starter's folder.
fs::path own_file(const char* relative_folder, const char* name) {
    return (own_directory() / relative_folder / name).lexically_normal();
}

constexpr const char* NO_HOME =
    "devtools-updater: HOME is not set to an absolute folder, so there is no place for the %s; "
    "set HOME, or give the setting working_directory as an absolute path\n";

int set_autostart(bool on, const std::map<std::string, std::string>& environment) {
    const auto entry_name = starter::autostart_entry(environment);
    if (!entry_name) {
        std::fprintf(stderr, NO_HOME, "autostart entry");
        return 1;
    }
    const fs::path entry = *entry_name;
    if (on) {
        const fs::path source = own_file(DEVTOOLS_SHARE_RELATIVE, "autostart/devtools-updater.desktop");
        fs::create_directories(entry.parent_path());
        fs::copy_file(source, entry, fs::copy_options::overwrite_existing);
        std::fprintf(stderr, "devtools-updater: starts at login from %s\n", entry.c_str());
    } else {
        std::error_code error;
        fs::remove(entry, error);
        std::fprintf(stderr, "devtools-updater: no longer starts at login\n");
    }
    return 0;
}

void make_working_directory(const fs::path& work) {
    fs::create_directories(work.parent_path());
    // mkdir and not a test first: of two starts at once, exactly one makes it.
    if (::mkdir(work.c_str(), 0700) == 0) {
        // The working directory holds the operator's credentials.
        fs::permissions(work, fs::perms::owner_all);
        std::fprintf(stderr, "devtools-updater: made the working directory %s\n", work.c_str());
    } else if (errno != EEXIST || !fs::is_directory(work)) {
        throw std::system_error(errno, std::generic_category(), "cannot make the working directory " + work.string());
    } else if (const auto was = starter::make_private(work)) {
        // Made by hand or by an older build: other accounts could read the credentials and statistics.
        std::fprintf(stderr,
                     "devtools-updater: the working directory %s was open to other accounts (mode %04o); "
                     "made it private (0700)\n",
                     work.c_str(), *was);
    }
}

int start(const std::map<std::string, std::string>& environment) {
    const auto work_name = starter::working_directory(modules::settings::current().working_directory, environment);
    if (!work_name) {
        std::fprintf(stderr, NO_HOME, "working directory");
        return 1;
    }
    const fs::path work = *work_name;
    const fs::path seed = own_file(DEVTOOLS_SEED_RELATIVE, "autorun");
    const fs::path target = work / "autorun";

    make_working_directory(work);
    // Autostart and a tap at the same login: the second start waits here until the first one
    // has become the launcher (or has failed), and then finds the launcher's lock held.
    const starter::start_lock one_start_at_a_time(work);
    const starter::launcher_lock lock = starter::take_launcher_lock(work);
    if (lock.fd < 0) {
        std::fprintf(stderr, "devtools-updater: another launcher runs in %s (pid %ld)\n", work.c_str(),
                     static_cast<long>(lock.holder));
        return 0;
    }

    const bool installed = fs::exists(fs::symlink_status(target));
    const bool runnable = installed && fs::is_regular_file(target) && ::access(target.c_str(), X_OK) == 0;
    const bool have_seed = fs::is_regular_file(seed);
    if (!have_seed && !installed) {
        std::fprintf(stderr, "devtools-updater: no launcher to start: %s is missing\n", seed.c_str());
        return 1;
    }
    // Without a seed there is nothing to repair a launcher with; exec then says what is wrong.
    auto action =
        starter::decide(installed, runnable || !have_seed, installed ? starter::build_time(target) : std::nullopt,
                        have_seed ? starter::build_time(seed) : std::nullopt);
    // A seed cut short or damaged would be copied and crash without a word.
    if (action != starter::seed_action::keep) {
        if (const auto problem = starter::unusable_seed(seed)) {
            std::fprintf(stderr,
                         "devtools-updater: cannot start: the packaged launcher %s %s; reinstall the package "
                         "devtools-autorun\n",
                         seed.c_str(), problem->c_str());
            return 1;
        }
    }
    switch (action) {
        case starter::seed_action::copy:
            starter::install_seed(seed, target);
            std::fprintf(stderr, "devtools-updater: copied the launcher %s to %s\n", seed.c_str(), target.c_str());
            break;
        case starter::seed_action::replace:
            try {
                starter::install_seed(seed, target);
                std::fprintf(stderr, "devtools-updater: replaced %s by the newer %s\n", target.c_str(), seed.c_str());
            } catch (const std::system_error& failure) {
                // The copy there is whole (the seed goes through a staging file and one rename) and runs.
                std::fprintf(stderr,
                             "devtools-updater: could not replace %s by the newer %s (%s); starting the launcher "
                             "there as it is\n",
                             target.c_str(), seed.c_str(), failure.what());
            }
            break;
        case starter::seed_action::repair:
            starter::install_seed(seed, target);
            std::fprintf(stderr, "devtools-updater: %s could not be run; replaced it by %s\n", target.c_str(),
                         seed.c_str());
            break;
        case starter::seed_action::keep:
            break;
    }

    if (::chdir(work.c_str()) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot enter " + work.string());
    }
    // Started as ./autorun, the launcher serves master or follows the pin file in its directory.
    // It takes over the launcher's lock with the process: as a lock of the process, which a
    // launcher of an earlier release (one the server had when this directory was filled) takes over
    // on a descriptor of its own, and a launcher of this release turns back into the descriptor's.
    if (!modules::record_lock::to_process_lock(lock.fd)) {
        throw std::system_error(errno, std::generic_category(), "cannot hand over the lock in " + work.string());
    }
    char program[] = "./autorun";
    char* const arguments[] = {program, nullptr};
    ::execv(program, arguments);
    throw std::system_error(errno, std::generic_category(), "cannot start " + target.string());
}

}  // namespace

int main(int argc, char** argv) {
    const auto environment = environment_map();
    try {
        if (argc == 1) {
            return start(environment);
        }
        const std::string_view option = argv[1];
        if (argc == 2 && (option == "--help" || option == "-h")) {
            std::fputs(HELP, stdout);
            return 0;
        }
        if (argc == 2 && (option == "--enable-autostart" || option == "--disable-autostart")) {
            return set_autostart(option == "--enable-autostart", environment);
        }
        std::fprintf(stderr, "devtools-updater: unknown arguments; try --help\n");
        return 2;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "devtools-updater: %s\n", failure.what());
        return 1;
    }
}
