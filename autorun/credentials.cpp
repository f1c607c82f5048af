/*
 * Builds and parses the credential text "username:U,password:P", and checks credentials by
 * requesting metadata.json from the selected server. read_credential_file runs the chain:
 * existence check, decryption, parsing, storing in nexus_auth.auth, then the access probe. Each
 * failure logs and stops the chain.
 */
#include "autorun/credentials.h"

#include <chrono>
#include <filesystem>
#include <vector>

#include "modules/crypt.h"

#include "autorun/server_selection.h"
#include "autorun/state.h"

namespace autorun {

namespace {

// Splits at every separator and keeps empty pieces: n separators give n+1 pieces, so "a,b," gives
// "a", "b", "", and empty text gives one empty piece.
std::vector<std::string> cut(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1) {
        pieces.push_back(text.substr(start, at - start));
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

}  // namespace

std::string credential_text(const std::string& username, const std::string& password) {
    return "username:" + username + ",password:" + password;
}

// Reads only the first two comma pieces and takes the text after each first ":". For example,
// "username:ann,password:pw" gives the pair ("ann", "pw").
parsed_credentials parse_credential_text(const std::string& text) {
    const std::vector<std::string> pieces = cut(text, ',');
    if (pieces.size() < 2) {
        return {std::nullopt, "the text holds no \",\""};
    }
    const std::vector<std::string> user_part = cut(pieces[0], ':');
    if (user_part.size() < 2) {
        return {std::nullopt, "the text before the first \",\" holds no \":\""};
    }
    const std::vector<std::string> password_part = cut(pieces[1], ':');
    if (password_part.size() < 2) {
        return {std::nullopt, "the text after the first \",\" holds no \":\""};
    }
    return {credential_pair{user_part[1], password_part[1]}, {}};
}

QCoro::Task<bool> credentials_have_access(credential_pair auth) {
    request_options options;
    // Bounds the probe so that a silent server does not hold the startup job indefinitely.
    options.timeout = std::chrono::seconds(TIMEOUT_s);
    // The base URL ends with "/", so the path holds two slashes; the server takes it as one.
    const repository_reply reply =
        co_await launcher_repository_client().get(nexus_selection.nexus_server_url + "/metadata.json", auth, options);
    // Only status 200 counts as access; any other status gives false. Exceptions from the request
    // reach the caller.
    co_return reply.status == 200;
}

QCoro::Task<> read_credential_file() {
    std::error_code error;
    // The error_code overload makes an unreadable path count as missing instead of throwing.
    if (!std::filesystem::exists(nexus_auth.file_name, error)) {
        LOG_ERROR(log(), "No authentication file found. Please enter your Nexus credentials.");
        co_return;
    }
    const std::optional<std::string> text = modules::crypt::decrypt_file(nexus_auth.file_name);
    if (!text) {
        LOG_ERROR(log(), "Authentication file could not be decrypted.");
        co_return;
    }
    const parsed_credentials parsed = parse_credential_text(*text);
    if (!parsed.auth) {
        LOG_ERROR(log(), "An error occurred while parsing the authentication information: " + parsed.error);
        co_return;
    }
    // The credentials are stored before the probe, so they stay in nexus_auth even when the server
    // refuses them.
    nexus_auth.auth = parsed.auth;
    bool access = false;
    try {
        access = co_await credentials_have_access(*nexus_auth.auth);
    } catch (const credential_encoding_error& failure) {
        LOG_ERROR(log(),
                  std::string("An error occurred while parsing the authentication information: ") + failure.what());
        co_return;
    }
    if (access) {
        LOG_INFO(log(), "Credentials have access to Nexus!");
    } else {
        LOG_WARNING(log(), "Credentials don't have access to Nexus.");
    }
    LOG_INFO(log(), "Authentication file found and processed.");
}

}  // namespace autorun
