// A downloaded signature file and a key line of the settings: whatever the bytes, reading them never
// crashes, a key line is read only in its one canonical spelling, and the verdict holds only for
// what the seed key really signed.
// The seeds are minisign's signatures of the bytes QUICK_BUILD, made with the key SEED_KEY_LINE.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "autorun/signature.h"

#include "fuzz_support.h"

namespace {

// The bytes that the seed signatures sign; they are hashed once into quick_digest, and that digest
// is what check_signature compares against.
constexpr std::string_view QUICK_BUILD = "quick build 1\n";
constexpr std::string_view SEED_KEY_LINE = "RWRrtyIw4QiWye0P8JFdqXm9peLfOqZdvlcMHEm30XXEEDj3cVtJpBRk";
// Passed to check_signature as the installed timestamp; an accepted verdict must carry a timestamp
// no earlier than this one.
constexpr std::int64_t INSTALLED_TIMESTAMP = 1750000000;

// Strips blanks from both ends; empty or all-blank text gives an empty view, e.g. "  ab\n" has
// first 2, last 3, so "ab".
std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const std::size_t first = text.find_first_not_of(blanks);
    return first == std::string_view::npos ? std::string_view{}
                                           : text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string base64(const std::string& bytes) {
    // EVP_EncodeBlock writes 4 characters per 3 input bytes, rounded up, plus a terminating NUL;
    // e.g. 4 bytes need 4*2+1 = 9 characters, and the resize keeps the 8 it reports.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

// Wrapping both sides in tabs matches only a whole tab-separated field, so "file:quick" is not
// found inside "file:quickx".
bool has_field(std::string_view comment, std::string_view field) {
    return ("\t" + std::string(comment) + "\t").find("\t" + std::string(field) + "\t") != std::string::npos;
}

void check_key_line(std::string_view text) {
    const auto key = autorun::parse_signing_key(text);
    if (!key) {
        return;
    }
    // Rebuilds the canonical key line as "Ed", the id and the key in base64; equality with the
    // trimmed input means only that single spelling is accepted.
    std::string bytes = "Ed";
    bytes.append(key->id.begin(), key->id.end());
    bytes.append(key->key.begin(), key->key.end());
    FUZZ_CHECK(base64(bytes) == trimmed(text), text);
    const std::string id = autorun::key_id_text(key->id);
    FUZZ_CHECK(id.size() == 16 && std::all_of(id.begin(), id.end(),
                                              [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }),
               id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Parsed once; the dereference relies on SEED_KEY_LINE always parsing.
    static const autorun::signing_key seed_key = *autorun::parse_signing_key(SEED_KEY_LINE);
    static const autorun::blake2b_digest quick_digest = [] {
        autorun::blake2b_512 hasher;
        hasher.add(QUICK_BUILD.data(), QUICK_BUILD.size());
        return hasher.digest();
    }();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_key_line(text);

    const auto parsed = autorun::parse_minisig(text);
    // Both readers must agree on whether the text is a signature file at all.
    FUZZ_CHECK(parsed.has_value() == autorun::signature_timestamp(text).has_value(), text);
    if (parsed) {
        // An accepted file respects the size limit, and its trusted comment is one line found
        // verbatim after its label.
        FUZZ_CHECK(size <= autorun::MAX_SIGNATURE_FILE_B, text);
        FUZZ_CHECK(parsed->trusted_comment.find('\n') == std::string::npos, parsed->trusted_comment);
        FUZZ_CHECK(text.find("trusted comment: " + parsed->trusted_comment) != std::string_view::npos, text);
    }

    // Only the seed key is offered, with the digest of QUICK_BUILD and the file name "quick".
    const auto verdict = autorun::check_signature(text, {seed_key}, quick_digest, "quick", INSTALLED_TIMESTAMP);
    if (verdict.ok) {
        // Success implies a prehashed signature by the seed key whose trusted comment names the
        // file and whose timestamp is not older than the installed one.
        FUZZ_CHECK(parsed && parsed->prehashed && parsed->id == seed_key.id, text);
        FUZZ_CHECK(has_field(parsed->trusted_comment, "file:quick"), parsed->trusted_comment);
        FUZZ_CHECK(verdict.timestamp >= INSTALLED_TIMESTAMP, text);
        FUZZ_CHECK(verdict.reason.empty(), verdict.reason);
    } else {
        // Every rejection must say why.
        FUZZ_CHECK(!verdict.reason.empty(), text);
    }
    return 0;
}
