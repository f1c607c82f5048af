// The installation settings file: whatever it holds, loading never throws, and an error text names
// only the file, the line and one of the setting keys, never anything of the file's content.

#include <cstdint>
#include <string>
#include <string_view>

#include "modules/settings.h"

#include "fuzz_support.h"

namespace {

constexpr const char* KEYS[] = {"internal_nexus_host",
                                "public_nexus_host",
                                "statistic_server_host",
                                "cert_subject_organization",
                                "cert_subject_common_name",
                                "credential_key",
                                "credential_aad",
                                "sudo_password",
                                "mail_server",
                                "sensorframe_server",
                                "keyboard_extension_domain"};

// Takes `word` from the front of `text`.
bool take(std::string_view& text, std::string_view word) {
    if (!text.starts_with(word)) {
        return false;
    }
    text.remove_prefix(word.size());
    return true;
}

bool take_digits(std::string_view& text) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        ++digits;
    }
    text.remove_prefix(digits);
    return digits > 0;
}

bool take_key(std::string_view& text) {
    for (const char* key : KEYS) {
        if (take(text, key)) {
            return true;
        }
    }
    return false;
}

// "settings file <path> line <n>[ (key <key>)]: not valid TOML; using the defaults for its values" or
// "settings file <path> line <n>: key <key> must be a text; keeping its default".
bool is_error_without_content(std::string_view text, const std::string& path) {
    if (!take(text, "settings file ") || !take(text, path) || !take(text, " line ") || !take_digits(text)) {
        return false;
    }
    if (take(text, ": key ")) {
        return take_key(text) && text == " must be a text; keeping its default";
    }
    if (take(text, " (key ") && !(take_key(text) && take(text, ")"))) {
        return false;
    }
    return text == ": not valid TOML; using the defaults for its values";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz_support::scratch_file file("settings.toml");
    modules::settings::sources from;
    from.system_file = "";
    from.user_file = file.write(data, size);
    const auto result = modules::settings::load(from);
    FUZZ_CHECK(result.errors.size() <= std::size(KEYS), from.user_file);
    for (const auto& error : result.errors) {
        FUZZ_CHECK(is_error_without_content(error, from.user_file), error);
    }
    return 0;
}
