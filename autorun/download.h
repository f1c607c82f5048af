#pragma once

// The download of a tool's executable (devtool::download_bin): one object per download whose members
// are its steps, and the rules a resumed download follows. The installation steps that come after it
// are in update_engine.h.

#include <chrono>
#include <optional>
#include <string>

namespace autorun {

// A download that receives no data for this long has failed.
inline constexpr std::chrono::seconds DOWNLOAD_STALL_LIMIT{60};

// The SHA-1 an ETag carries: 40 hexadecimal digits, bare, in double quotes, or in the repository
// server's form "{SHA1{<digits>}}" (quoted or not), in lower case; nothing for any other tag (a weak
// one included), which is then not a checksum.
[[nodiscard]] std::optional<std::string> sha1_from_etag(const std::string& etag);

}  // namespace autorun
