#pragma once

// The credential file's cipher: AES-256 in GCM mode. A file holds a fresh 12-byte nonce, the
// ciphertext and the 16-byte tag; the associated data is authenticated but never stored.

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace modules::crypt {

inline constexpr std::size_t NONCE_SIZE = 12;
inline constexpr std::size_t TAG_SIZE = 16;
inline constexpr std::size_t KEY_SIZE = 32;
// The key made for an installation without a `credential_key` setting, in the user's settings folder.
inline constexpr const char* KEY_FILE_NAME = "credential.key";

// A key that cannot be had or used. The message never quotes the key.
class crypt_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The key as Base64 text and the associated data.
struct cipher_settings {
    std::string obfuscated_key;
    std::string aad;
};

// The key bytes: standard Base64 decoding of `obfuscated_key` and nothing else. Throws crypt_error
// for text that is not valid Base64.
[[nodiscard]] std::string decrypt_key(const std::string& obfuscated_key);

// The Base64 key kept in `folder`/KEY_FILE_NAME. Without that file a random key is made once and
// kept there with mode 0600; a file that exists is used as it is, never replaced. Throws
// crypt_error when the file can neither be read nor made.
[[nodiscard]] std::string generated_key(const std::string& folder);

// The installation's cipher settings: `credential_key` and `credential_aad`; without a
// `credential_key`, the generated key of the user's settings folder. Throws crypt_error.
[[nodiscard]] cipher_settings installation_cipher_settings();

// The decrypted text of the file, or none after any failure (logged at error level).
[[nodiscard]] std::optional<std::string> decrypt_file(const std::string& input_file_path);
[[nodiscard]] std::optional<std::string> decrypt_file(const std::string& input_file_path,
                                                      const cipher_settings& settings);

// Encrypts `text` into the file; true when it was written, false after any failure (logged at
// error level). The file is replaced whole or not at all, with mode 0600: the new content goes to
// a file beside it, is synced and then renamed over it, so a failed save keeps the earlier file.
[[nodiscard]] bool encrypt_text_to_file(const std::string& text, const std::string& output_file_path);
[[nodiscard]] bool encrypt_text_to_file(const std::string& text, const std::string& output_file_path,
                                        const cipher_settings& settings);

}  // namespace modules::crypt
