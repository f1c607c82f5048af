#include "autorun/signature.h"

#include <algorithm>
#include <charconv>
#include <ctime>

#include <openssl/err.h>
#include <openssl/evp.h>

namespace autorun {

namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
constexpr std::size_t ALGORITHM_B = 2;
constexpr std::size_t KEY_LINE_B = ALGORITHM_B + 8 + 32;
constexpr std::size_t SIGNATURE_LINE_B = ALGORITHM_B + 8 + 64;

using pkey_ptr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using digest_context_ptr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// The OpenSSL error queue as text, emptied, so that a later check starts from a clean queue.
[[noreturn]] void fail(const std::string& what) {
    std::string text = what;
    for (unsigned long code; (code = ERR_get_error()) != 0;) {
        std::array<char, 256> buffer{};
        ERR_error_string_n(code, buffer.data(), buffer.size());
        text += std::string("; ") + buffer.data();
    }
    throw signature_error(text);
}

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

// Standard Base64 with its padding and nothing else: no blanks, no line breaks, and no stray bits in
// the last character, so that one byte sequence has exactly one accepted text.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) {
        return std::nullopt;
    }
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    std::vector<unsigned char> bytes;
    bytes.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    int held = 0;
    for (const char c : text.substr(0, text.size() - padding)) {
        const int value = sextet(c);
        if (value < 0) {
            return std::nullopt;
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        held += 6;
        if (held >= 8) {
            held -= 8;
            bytes.push_back(static_cast<unsigned char>(bits >> held));
            bits &= (1u << held) - 1;
        }
    }
    if (bits != 0) {
        return std::nullopt;
    }
    return bytes;
}

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The next line of `text` without its "\n" or "\r\n"; nothing when no line is left.
std::optional<std::string_view> take_line(std::string_view& text) {
    if (text.empty()) {
        return std::nullopt;
    }
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) {
        line.remove_suffix(1);
    }
    return line;
}

bool ed25519_holds(const signing_key& key, const unsigned char* signature, const unsigned char* message,
                   std::size_t size) {
    const pkey_ptr public_key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()),
                              &EVP_PKEY_free);
    if (!public_key) {
        fail("cannot load an Ed25519 key");
    }
    const digest_context_ptr context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, public_key.get()) != 1) {
        fail("cannot start an Ed25519 check");
    }
    // 0 for a signature that does not hold, below 0 for one OpenSSL cannot even read (an encoding out
    // of range): both are a signature that does not hold, not a failure of the check.
    const bool holds = EVP_DigestVerify(context.get(), signature, 64, message, size) == 1;
    ERR_clear_error();
    return holds;
}

// The tab-separated fields of a trusted comment that start with `name`, without it.
std::vector<std::string_view> fields_named(std::string_view comment, std::string_view name) {
    std::vector<std::string_view> values;
    while (true) {
        const std::size_t end = comment.find('\t');
        const std::string_view field = comment.substr(0, end);
        if (field.starts_with(name)) {
            values.push_back(field.substr(name.size()));
        }
        if (end == std::string_view::npos) {
            return values;
        }
        comment.remove_prefix(end + 1);
    }
}

// The first "timestamp:" field that is plain decimal seconds; 0 without one.
std::int64_t comment_timestamp(std::string_view comment) {
    for (const std::string_view value : fields_named(comment, "timestamp:")) {
        std::int64_t seconds = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
        if (!value.empty() && value.front() != '-' && error == std::errc() && end == value.data() + value.size()) {
            return seconds;
        }
    }
    return 0;
}

// In UTC: the signer's and the device's time zones need not agree, and the instants are UTC's.
std::string utc_text(std::int64_t seconds) {
    const auto instant = static_cast<std::time_t>(seconds);
    std::tm utc{};
    std::array<char, 64> text{};
    if (gmtime_r(&instant, &utc) == nullptr ||
        std::strftime(text.data(), text.size(), "%d.%m.%Y %H:%M:%S", &utc) == 0) {
        return "timestamp " + std::to_string(seconds);
    }
    return text.data();
}

signature_verdict refused(std::string reason) {
    return {false, 0, std::move(reason)};
}

}  // namespace

std::optional<signing_key> parse_signing_key(std::string_view base64_line) {
    const auto bytes = base64_decode(trimmed(base64_line));
    if (!bytes || bytes->size() != KEY_LINE_B || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
        return std::nullopt;
    }
    signing_key key;
    std::copy_n(bytes->begin() + ALGORITHM_B, key.id.size(), key.id.begin());
    std::copy_n(bytes->begin() + ALGORITHM_B + key.id.size(), key.key.size(), key.key.begin());
    return key;
}

std::string key_id_text(const key_id& id) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (auto byte = id.rbegin(); byte != id.rend(); ++byte) {
        text.push_back(digits[*byte >> 4]);
        text.push_back(digits[*byte & 0x0f]);
    }
    // minisign prints the number without leading zeros, and operators compare what it printed.
    const auto first = text.find_first_not_of('0');
    return first == std::string::npos ? std::string("0") : text.substr(first);
}

std::optional<minisig> parse_minisig(std::string_view text) {
    if (text.size() > MAX_SIGNATURE_FILE_B) {
        return std::nullopt;
    }
    const auto untrusted = take_line(text);
    const auto signature_line = take_line(text);
    const auto trusted = take_line(text);
    const auto global_line = take_line(text);
    // After the fourth line only its line break may follow: a fifth line would be text that no
    // signature covers and that a reader could take for part of the file.
    if (!global_line || !text.empty() || !untrusted->starts_with(UNTRUSTED_PREFIX) ||
        !trusted->starts_with(TRUSTED_PREFIX)) {
        return std::nullopt;
    }
    const auto signature_bytes = base64_decode(*signature_line);
    const auto global_bytes = base64_decode(*global_line);
    if (!signature_bytes || signature_bytes->size() != SIGNATURE_LINE_B || !global_bytes ||
        global_bytes->size() != 64 || (*signature_bytes)[0] != 'E' ||
        ((*signature_bytes)[1] != 'D' && (*signature_bytes)[1] != 'd')) {
        return std::nullopt;
    }
    minisig parsed;
    parsed.prehashed = (*signature_bytes)[1] == 'D';
    std::copy_n(signature_bytes->begin() + ALGORITHM_B, parsed.id.size(), parsed.id.begin());
    std::copy_n(signature_bytes->begin() + ALGORITHM_B + parsed.id.size(), parsed.signature.size(),
                parsed.signature.begin());
    parsed.trusted_comment = trusted->substr(TRUSTED_PREFIX.size());
    std::copy(global_bytes->begin(), global_bytes->end(), parsed.global_signature.begin());
    return parsed;
}

struct blake2b_512::context {
    digest_context_ptr state{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

blake2b_512::blake2b_512() : context_(std::make_unique<context>()) {
    if (!context_->state || EVP_DigestInit_ex(context_->state.get(), EVP_blake2b512(), nullptr) != 1) {
        fail("BLAKE2b-512 is not available");
    }
}

blake2b_512::~blake2b_512() = default;

void blake2b_512::add(const char* data, std::size_t size) {
    if (EVP_DigestUpdate(context_->state.get(), data, size) != 1) {
        fail("BLAKE2b-512 failed");
    }
}

blake2b_digest blake2b_512::digest() const {
    // Finished on a copy, so that the writer can go on adding to the original.
    const digest_context_ptr copy(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    blake2b_digest digest{};
    unsigned int size = 0;
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), context_->state.get()) != 1 ||
        EVP_DigestFinal_ex(copy.get(), digest.data(), &size) != 1 || size != digest.size()) {
        fail("BLAKE2b-512 failed");
    }
    return digest;
}

signature_verdict check_signature(std::string_view signature_file, const std::vector<signing_key>& keys,
                                  const blake2b_digest& file_blake2b, const std::string& tool,
                                  std::optional<std::int64_t> installed_timestamp) {
    const auto parsed = parse_minisig(signature_file);
    if (!parsed) {
        return refused("unreadable");
    }
    // A legacy signature covers the whole file, which the writer does not keep in memory; minisign
    // has made the prehashed form by default since 0.10.
    if (!parsed->prehashed) {
        return refused("in the legacy form; sign the build again with minisign 0.10 or later");
    }
    std::string comment_signed(parsed->signature.begin(), parsed->signature.end());
    comment_signed += parsed->trusted_comment;
    bool id_known = false;
    const signing_key* signer = nullptr;
    for (const signing_key& key : keys) {
        if (key.id != parsed->id) {
            continue;
        }
        id_known = true;
        if (ed25519_holds(key, parsed->signature.data(), file_blake2b.data(), file_blake2b.size())) {
            signer = &key;
            break;
        }
    }
    if (!id_known) {
        return refused("unknown key " + key_id_text(parsed->id));
    }
    if (signer == nullptr) {
        return refused("does not match the file");
    }
    // Without this the trusted comment could be exchanged: another file name or an older date
    // under a signature that holds.
    if (!ed25519_holds(*signer, parsed->global_signature.data(),
                       reinterpret_cast<const unsigned char*>(comment_signed.data()), comment_signed.size())) {
        return refused("does not match its trusted comment");
    }
    // Every "file:" field must name this tool, so that no reader of the comment can take it for
    // another one's.
    const auto files = fields_named(parsed->trusted_comment, "file:");
    if (files.empty()) {
        return refused("made for another file (none named)");
    }
    for (const std::string_view file : files) {
        if (file != tool) {
            return refused("made for another file " + (file.empty() ? "(none named)" : std::string(file)));
        }
    }
    const std::int64_t timestamp = comment_timestamp(parsed->trusted_comment);
    if (installed_timestamp && timestamp < *installed_timestamp) {
        return refused("older than the installed build (" + utc_text(timestamp) + " before " +
                       utc_text(*installed_timestamp) + ")");
    }
    return {true, timestamp, {}};
}

std::optional<std::int64_t> signature_timestamp(std::string_view text) {
    const auto parsed = parse_minisig(text);
    if (!parsed) {
        return std::nullopt;
    }
    return comment_timestamp(parsed->trusted_comment);
}

}  // namespace autorun
