#pragma once

// The check of a downloaded executable against its minisign signature: the key lines of the
// `signing_keys` setting, the signature file, the BLAKE2b-512 digest that the writer computes as it
// writes, and the verdict. No Qt; Ed25519 and BLAKE2b come from OpenSSL.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace autorun {

// A signature file larger than this is refused without being read: minisign's are about 300 bytes.
inline constexpr std::size_t MAX_SIGNATURE_FILE_B = 65536;

using key_id = std::array<unsigned char, 8>;
using blake2b_digest = std::array<unsigned char, 64>;

// OpenSSL could not run a check at all (no memory, no Ed25519 or BLAKE2b in the library). A
// signature that does not hold is no error: it is a verdict.
class signature_error final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct signing_key {
    key_id id{};
    std::array<unsigned char, 32> key{};
    bool operator==(const signing_key&) const = default;
};

// A public key line ("RW..."): Base64 of "Ed", the key id and the Ed25519 key. Blanks and line ends
// around it are ignored; anything else gives nothing.
[[nodiscard]] std::optional<signing_key> parse_signing_key(std::string_view base64_line);

// The key id as minisign prints it: the 8 bytes as a little-endian number in upper-case hex, without
// leading zeros.
[[nodiscard]] std::string key_id_text(const key_id& id);

struct minisig {
    bool prehashed = false;  // "ED": signed over the file's BLAKE2b-512; "Ed": over the whole file
    key_id id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: ", without the line end
    std::array<unsigned char, 64> global_signature{};
};

// The four lines of a signature file, with "\n" or "\r\n" line ends and the last one optional.
// Nothing for a file over MAX_SIGNATURE_FILE_B or anything malformed.
[[nodiscard]] std::optional<minisig> parse_minisig(std::string_view text);

// BLAKE2b-512 (unkeyed) of the bytes added so far. One object per download, used by one thread at a
// time; throws signature_error when OpenSSL fails.
class blake2b_512 final {
public:
    blake2b_512();
    ~blake2b_512();
    blake2b_512(const blake2b_512&) = delete;
    blake2b_512& operator=(const blake2b_512&) = delete;

    void add(const char* data, std::size_t size);
    // The digest of everything added so far; more bytes may follow.
    [[nodiscard]] blake2b_digest digest() const;

private:
    struct context;
    std::unique_ptr<context> context_;
};

struct signature_verdict {
    bool ok = false;
    std::int64_t timestamp = 0;  // the signature's, when ok
    std::string reason;          // when not ok, to follow "signature ": "unknown key 875CB37E92AF4DAC", ...
};

// Whether `signature_file` is a signature of the file whose BLAKE2b-512 is `file_blake2b`, made by
// one of `keys` for the executable named `tool`, and not older than `installed_timestamp` when that
// is given (an equal one is fine). The trusted comment is read only after both signatures hold. A
// comment without a readable "timestamp:" counts as timestamp 0, older than any installed build, so
// such a signature cannot replace a build that has one. Throws signature_error when OpenSSL fails.
[[nodiscard]] signature_verdict check_signature(std::string_view signature_file, const std::vector<signing_key>& keys,
                                                const blake2b_digest& file_blake2b, const std::string& tool,
                                                std::optional<std::int64_t> installed_timestamp);

// The timestamp of a signature file kept beside an installed tool, already checked when it was
// installed: 0 when its trusted comment has none, nothing when the text is no signature file.
[[nodiscard]] std::optional<std::int64_t> signature_timestamp(std::string_view text);

}  // namespace autorun
