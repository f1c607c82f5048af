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

#include <unistd.h>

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
       kept until a newer package arrives.

       The working directory is the setting working_directory (settings.toml or the
       environment variable DEVTOOLS_WORKING_DIRECTORY); by default it is
       $XDG_DATA_HOME/devtools-updater, else ~/.local/share/devtools-updater.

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

fs::path autostart_entry(const std::map<std::string, std::string>& environment) {
    const auto config = environment.find("XDG_CONFIG_HOME");
    const auto home = environment.find("HOME");
    const fs::path base = config != environment.end() && !config->second.empty() && config->second.front() == '/'
                              ? fs::path(config->second)
                              : fs::path(home != environment.end() ? home->second : "") / ".config";
    return base / "autostart" / "devtools-updater.desktop";
}

int set_autostart(bool on, const std::map<std::string, std::string>& environment) {
    const fs::path entry = autostart_entry(environment);
    if (on) {
        const fs::path source = own_directory() / DEVTOOLS_SHARE_RELATIVE / "autostart" / "devtools-updater.desktop";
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

int start(const std::map<std::string, std::string>& environment) {
    const fs::path work = starter::working_directory(modules::settings::current().working_directory, environment);
    const fs::path seed = own_directory() / DEVTOOLS_SEED_RELATIVE / "autorun";
    const fs::path target = work / "autorun";

    if (!fs::is_directory(work)) {
        fs::create_directories(work);
        // The working directory holds the operator's credentials.
        fs::permissions(work, fs::perms::owner_all);
        std::fprintf(stderr, "devtools-updater: made the working directory %s\n", work.c_str());
    }
    const bool installed = fs::exists(fs::symlink_status(target));
    const bool have_seed = fs::is_regular_file(seed);
    if (!have_seed && !installed) {
        std::fprintf(stderr, "devtools-updater: no launcher to start: %s is missing\n", seed.c_str());
        return 1;
    }
    switch (starter::decide(installed, installed ? starter::build_time(target) : std::nullopt,
                            have_seed ? starter::build_time(seed) : std::nullopt)) {
        case starter::seed_action::copy:
            starter::install_seed(seed, target);
            std::fprintf(stderr, "devtools-updater: copied the launcher %s to %s\n", seed.c_str(), target.c_str());
            break;
        case starter::seed_action::replace:
            starter::install_seed(seed, target);
            std::fprintf(stderr, "devtools-updater: replaced %s by the newer %s\n", target.c_str(), seed.c_str());
            break;
        case starter::seed_action::keep:
            break;
    }

    if (::chdir(work.c_str()) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot enter " + work.string());
    }
    // Started as ./autorun, the launcher serves master or follows the pin file in its directory.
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
