#pragma once

// The credential text kept in the file ".auth", its reading at the start of a refresh with only the
// public server, and the test of a pair against the repository server.

#include <optional>
#include <string>

#include "autorun/repository_client.h"

namespace autorun {

// "username:" + user name + ",password:" + password; nothing else, no line end.
[[nodiscard]] std::string credential_text(const std::string& username, const std::string& password);

struct parsed_credentials {
    std::optional<credential_pair> auth;
    std::string error;  // why there is no pair; never quotes the text
};

// The pair from a credential text, with the cuts the file has always been read with: the user name
// is what stands between the first and the second ":" before the first ","; the password what
// stands between the first and the second ":" between the first and the second ",". So a user name
// with ":" and a password with "," or ":" are read back cut.
[[nodiscard]] parsed_credentials parse_credential_text(const std::string& text);

// GET of the latest selection's `nexus_server_url` + "/metadata.json" with the pair, limited to TIMEOUT_s; true for
// status 200. Throws request_error when no reply comes (request_timeout after the limit) and credential_encoding_error
// for a pair outside Latin-1.
[[nodiscard]] QCoro::Task<bool> credentials_have_access(credential_pair auth);

// The start-up reading of ".auth": decrypt, parse, set `nexus_auth`, test. Start-up assigns it to
// `startup_credential_reading`; a failing test request reaches the caller.
[[nodiscard]] QCoro::Task<> read_credential_file();

}  // namespace autorun
