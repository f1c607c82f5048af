/*
 * Loads the installation settings in layers: the built-in defaults of installation_settings, then
 * the system TOML file, then the user TOML file, then DEVTOOLS_ environment variables, each later
 * layer overwriting only the keys it sets. One table of names and member pointers drives both the
 * file parsing and the environment lookup, so a key added to KEYS is read from every layer.
 * signing_keys is handled apart as the only list. current() gathers the process environment once
 * and caches the result, and split_host_port parses "name:port" values.
 */
#include "modules/settings.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string_view>

#include <toml++/toml.h>

// Declared so that current() can walk the whole process environment.
extern char** environ;

namespace modules::settings {
namespace {

using field = std::string installation_settings::*;

// Pairs a setting name with a pointer to the string member it fills, so apply_file and load assign
// through values.*member without a branch per key.
struct key {
    const char* name;
    field member;
};

// Each name is both the TOML key and, upper-cased after DEVTOOLS_, the environment variable:
// "proxy" is read from DEVTOOLS_PROXY.
constexpr key KEYS[] = {
    {"internal_nexus_host", &installation_settings::internal_nexus_host},
    {"public_nexus_host", &installation_settings::public_nexus_host},
    {"statistic_server_host", &installation_settings::statistic_server_host},
    {"cert_subject_organization", &installation_settings::cert_subject_organization},
    {"cert_subject_common_name", &installation_settings::cert_subject_common_name},
    {"credential_key", &installation_settings::credential_key},
    {"credential_aad", &installation_settings::credential_aad},
    {"sudo_password", &installation_settings::sudo_password},
    {"mail_server", &installation_settings::mail_server},
    {"sensorframe_server", &installation_settings::sensorframe_server},
    {"keyboard_extension_domain", &installation_settings::keyboard_extension_domain},
    {"working_directory", &installation_settings::working_directory},
    {"proxy", &installation_settings::proxy},
};

// The one list-valued setting.
constexpr const char* SIGNING_KEYS = "signing_keys";

// The comma-separated list of the environment, each item trimmed, empty ones dropped.
std::vector<std::string> comma_list(const std::string& text) {
    std::vector<std::string> items;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        const auto first = item.find_first_not_of(" \t");
        const auto last = item.find_last_not_of(" \t");
        // An item of only blanks gives npos and is dropped: " a, ,b " yields {"a", "b"}, and an
        // empty text yields no items.
        if (first != std::string::npos) {
            items.push_back(item.substr(first, last - first + 1));
        }
    }
    return items;
}

std::string environment_name(const char* key_name) {
    std::string name = "DEVTOOLS_";
    for (const char* c = key_name; *c != '\0'; ++c) {
        // The cast to unsigned char keeps bytes above 127 from reaching toupper as negative
        // values: "signing_keys" becomes DEVTOOLS_SIGNING_KEYS.
        name += static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
    }
    return name;
}

// The name of the setting that line `line` of the file assigns, when it is one of ours.
const char* key_on_line(const std::string& path, std::uint32_t line) {
    std::ifstream file(path, std::ios::binary);
    std::string text;
    // The empty loop leaves `text` holding line `line`; when the file is shorter the stream fails
    // and no key is named.
    for (std::uint32_t number = 1; number <= line && std::getline(file, text); ++number) {
    }
    if (!file) {
        return nullptr;
    }
    const auto name_start = text.find_first_not_of(" \t");
    // The name ends at the first blank or '=', so "proxy = x" gives "proxy"; a line with nothing
    // after the name gives npos and no key is named.
    const auto name_end = text.find_first_of(" \t=", name_start);
    if (name_start == std::string::npos || name_end == std::string::npos) {
        return nullptr;
    }
    const std::string_view name(text.data() + name_start, name_end - name_start);
    if (name == SIGNING_KEYS) {
        // The pointer returned points into the static table, never into the line, so nothing of
        // the file's content reaches the message.
        return SIGNING_KEYS;
    }
    for (const auto& known : KEYS) {
        if (name == known.name) {
            return known.name;
        }
    }
    return nullptr;
}

// Applies one TOML file. Values are never quoted in an error: the file may hold secrets.
void apply_file(const std::string& path, installation_settings& values, std::vector<std::string>& errors) {
    std::error_code ec;
    // An empty path, a missing file or anything but a regular file is skipped silently; `ec` keeps
    // is_regular_file from throwing.
    if (path.empty() || !std::filesystem::is_regular_file(path, ec)) {
        return;
    }
    toml::table table;
    try {
        // A parse failure discards the whole file, so the values of earlier layers stay.
        table = toml::parse_file(path);
    } catch (const toml::parse_error& error) {
        // The library's description quotes what it found, which may be a secret: only the place and,
        // when the line sets one of our keys, its name are told.
        const auto line = error.source().begin.line;
        std::ostringstream text;
        text << "settings file " << path << " line " << line;
        if (const char* name = key_on_line(path, line)) {
            text << " (key " << name << ")";
        }
        text << ": not valid TOML; using the defaults for its values";
        errors.push_back(text.str());
        return;
    }
    for (const auto& [name, member] : KEYS) {
        const toml::node* node = table.get(name);
        if (node == nullptr) {
            continue;
        }
        // Numbers, booleans and tables yield no text, so they are reported and the earlier layer's
        // value is kept.
        if (auto text = node->value<std::string>()) {
            values.*member = *text;
        } else {
            std::ostringstream message;
            message << "settings file " << path << " line " << node->source().begin.line << ": key " << name
                    << " must be a text; keeping its default";
            errors.push_back(message.str());
        }
    }
    if (const toml::node* node = table.get(SIGNING_KEYS)) {
        const toml::array* list = node->as_array();
        std::vector<std::string> keys;
        // A value that is not an array, or an array with any non-text item, rejects the whole
        // list; an empty array is accepted and clears the keys.
        bool texts = list != nullptr;
        if (list != nullptr) {
            for (const toml::node& item : *list) {
                if (auto text = item.value<std::string>()) {
                    keys.push_back(*text);
                } else {
                    texts = false;
                }
            }
        }
        if (texts) {
            values.signing_keys = std::move(keys);
        } else {
            std::ostringstream message;
            message << "settings file " << path << " line " << node->source().begin.line << ": key " << SIGNING_KEYS
                    << " must be an array of texts; keeping its earlier value";
            errors.push_back(message.str());
        }
    }
}

}  // namespace

load_result load(const sources& from) {
    load_result result;
    apply_file(from.system_file, result.values, result.errors);
    // The user file comes after the system file so that its keys override those of the system
    // file.
    apply_file(from.user_file, result.values, result.errors);
    for (const auto& [name, member] : KEYS) {
        if (auto it = from.environment.find(environment_name(name)); it != from.environment.end()) {
            // A variable set to the empty string still overrides: DEVTOOLS_PROXY= gives an empty
            // proxy.
            result.values.*member = it->second;
        }
    }
    if (auto it = from.environment.find(environment_name(SIGNING_KEYS)); it != from.environment.end()) {
        // A value of only commas gives an empty list.
        result.values.signing_keys = comma_list(it->second);
    }
    return result;
}

std::string user_settings_folder() {
    // An empty variable counts as unset, as in the HOME fallback below.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config != '\0') {
        return std::string(config) + "/devtools";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::string(home) + "/.config/devtools";
    }
    return {};
}

std::string default_user_file() {
    if (const char* named = std::getenv("DEVTOOLS_SETTINGS"); named != nullptr && *named != '\0') {
        return named;
    }
    const std::string folder = user_settings_folder();
    return folder.empty() ? std::string() : folder + "/settings.toml";
}

const installation_settings& current() {
    // The static is initialised once, on the first call; later changes to the files or the
    // environment are not seen.
    static const installation_settings values = [] {
        sources from;
        from.user_file = default_user_file();
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            std::string_view text(*entry);
            if (text.starts_with("DEVTOOLS_")) {
                auto equals = text.find('=');
                if (equals != std::string_view::npos) {
                    // Only the text before the first '=' is the name, so a value may itself
                    // contain '='.
                    from.environment.emplace(text.substr(0, equals), text.substr(equals + 1));
                }
            }
        }
        load_result result = load(from);
        for (const auto& error : result.errors) {
            std::cerr << error << '\n';
        }
        return result.values;
    }();
    return values;
}

host_and_port split_host_port(const std::string& setting, int default_port) {
    host_and_port result{setting, default_port};
    auto colon = setting.rfind(':');
    // A bracketed IPv6 literal or several colons is a bare address, not name:port.
    if (colon == std::string::npos || setting.find(':') != colon) {
        return result;
    }
    std::string digits = setting.substr(colon + 1);
    // At most five digits keeps stoi from overflowing: "host:8080" gives host and 8080, while
    // "host:", "host:0" and "host:99999" stay whole with the default port.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
        return result;
    }
    int port = std::stoi(digits);
    if (port < 1 || port > 65535) {
        return result;
    }
    result.host = setting.substr(0, colon);
    result.port = port;
    return result;
}

}  // namespace modules::settings
