#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace modules::settings {

// Values of the installation that the program does not fix. Defaults are neutral placeholders;
// no secret has a built-in value.
struct installation_settings {
    std::string internal_nexus_host = "nexus.internal.example.com";
    std::string public_nexus_host = "nexus.example.com";
    std::string statistic_server_host = "statistics.example.com";
    std::string cert_subject_organization = "Example Devices GmbH";
    std::string cert_subject_common_name = "*.example.com";
    std::string credential_key;  // Base64; no built-in value
    std::string credential_aad;  // no built-in value; empty: no associated data
    std::string sudo_password;
    std::string mail_server = "mail.example.com";
    std::string sensorframe_server = "sensorframe.example.com";
    std::string keyboard_extension_domain = "example.com";
    // The web proxy of every server connection: empty takes it from the environment
    // (https_proxy and its relatives), "none" goes direct, a URL names the proxy. It may carry
    // the proxy's password.
    std::string proxy;
    // The launcher's working directory for the installed starter; empty: the operator's data
    // folder ($XDG_DATA_HOME/devtools-updater, else ~/.local/share/devtools-updater).
    std::string working_directory;
    // The public keys whose minisign signatures an executable must carry before it is installed,
    // each the line "RW..." of a minisign public key file; several during a key change. Empty: no
    // executable is verified. In TOML an array of texts; in the environment a comma-separated list.
    std::vector<std::string> signing_keys;
};

// Where each layer comes from; the defaults are those of a real installation.
struct sources {
    std::string system_file = "/etc/devtools/settings.toml";
    std::string user_file;                           // empty: $DEVTOOLS_SETTINGS or $XDG_CONFIG_HOME/...
    std::map<std::string, std::string> environment;  // DEVTOOLS_<KEY> values
};

struct load_result {
    installation_settings values;
    std::vector<std::string> errors;  // one per malformed file: names the file and the line
};

// Reads defaults, then the system file, then the user file, then the environment. A malformed
// file contributes nothing and one error; it never throws. Error texts never carry a value.
[[nodiscard]] load_result load(const sources& from);

// The process's settings, read once on first use from the real files and environment. Errors
// are printed once on standard error.
[[nodiscard]] const installation_settings& current();

// The user file that applies without an explicit one: $DEVTOOLS_SETTINGS, else
// $XDG_CONFIG_HOME/devtools/settings.toml, else ~/.config/devtools/settings.toml.
[[nodiscard]] std::string default_user_file();

// The user's settings folder: $XDG_CONFIG_HOME/devtools, else ~/.config/devtools; empty when
// neither variable is set. The program keeps files of its own there (the generated credential key).
[[nodiscard]] std::string user_settings_folder();

// Splits "name:port" into the name and the port; the port is `default_port` when absent.
struct host_and_port {
    std::string host;
    int port = 443;
};
[[nodiscard]] host_and_port split_host_port(const std::string& setting, int default_port = 443);

}  // namespace modules::settings
