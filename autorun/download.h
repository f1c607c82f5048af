#pragma once

// The download of a tool's executable (devtool::download_bin): one object per download whose members
// are its steps, the rules a resumed download follows, and the signature it must carry when signing
// keys are set. The installation steps that come after it are in update_engine.h.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "autorun/signature.h"

namespace autorun {

// A download that receives no data for this long has failed.
inline constexpr std::chrono::seconds DOWNLOAD_STALL_LIMIT{60};

// The SHA-1 an ETag carries: 40 hexadecimal digits, bare, in double quotes, or in the repository
// server's form "{SHA1{<digits>}}" (quoted or not), in lower case; nothing for any other tag (a weak
// one included), which is then not a checksum.
[[nodiscard]] std::optional<std::string> sha1_from_etag(const std::string& etag);

// The keys whose signature an executable must carry before it is installed, from the `signing_keys`
// setting, read on first use; empty: nothing is verified. A line that is no minisign public key is
// left out with an ERROR, so a typing error never opens the launcher to unsigned builds unseen.
[[nodiscard]] const std::vector<signing_key>& trusted_signing_keys();
// Seam for tests: the keys in force from now on (the setting itself is read once per process).
void use_signing_keys(std::vector<signing_key> keys);
// At start: says once, at INFO, that downloaded executables are not verified when no key is set.
void log_signature_policy();

// Where the verified signature of the installed `tool` of the current branch is kept:
// dist/<branch path>/signatures/<tool>.minisig.
[[nodiscard]] std::string installed_signature_path(const std::string& tool);

}  // namespace autorun
