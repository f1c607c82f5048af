/*
 * Encrypts and decrypts small credential files with AES-256-GCM through OpenSSL, storing each file
 * as nonce, ciphertext and tag. The key comes from the settings as Base64, or, when the settings
 * hold none, from a key file in the user settings folder that is generated once and then reused.
 * Every public call hands a settings factory to decrypt_file_with or encrypt_text_to_file_with,
 * which call it only when a key is needed. Files are written to a synced file beside the target
 * and then renamed or linked into place, with the folder synced afterwards. Key material and
 * plaintext are kept in wiped buffers and cleansed on the error paths.
 */
#include "modules/crypt.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "modules/settings.h"
#include "modules/setup_logging.h"
#include "modules/utils.h"

namespace modules::crypt {
namespace {

// Anything larger is not a credential file, and the cipher takes lengths as int.
constexpr std::size_t MAX_FILE_SIZE_B = 1 << 20;

// The function-local static attaches the logger once, on first use, with initialization that C++
// makes safe across threads.
const setup_logging::logger_ptr& log() {
    static const setup_logging::logger_ptr logger = setup_logging::attach_to_default_logger("modules.crypt");
    return logger;
}

// Key material and plaintext are wiped from memory when they go.
class wiped final {
public:
    wiped() = default;
    explicit wiped(std::string value) : value_(std::move(value)) {}
    // Overwrites the string's current bytes before the string frees them; copying is deleted so
    // that no second copy of a secret is made by accident.
    ~wiped() { OPENSSL_cleanse(value_.data(), value_.size()); }
    wiped(const wiped&) = delete;
    wiped& operator=(const wiped&) = delete;

    // Returns a reference so that callers can assign the value in place or move it out.
    [[nodiscard]] std::string& get() { return value_; }
    [[nodiscard]] const std::string& get() const { return value_; }

private:
    std::string value_;
};

class fd_guard final {
public:
    // A negative descriptor, as a failed open returns, is held without being closed.
    explicit fd_guard(int fd) : fd_(fd) {}
    ~fd_guard() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;

    [[nodiscard]] int get() const { return fd_; }
    // Closes now, so that a failing close is seen.
    [[nodiscard]] int close() {
        const int result = ::close(fd_);
        // Marking it closed keeps the destructor from closing the same number a second time.
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

std::system_error os_error(const std::string& what) {
    // Reads errno when called, so it must run before anything else that may change errno.
    return {errno, std::generic_category(), what};
}

using cipher_context = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The OpenSSL error queue as text, emptied; `what` when the queue holds nothing.
std::string openssl_failure(const std::string& what) {
    std::string text = what;
    // Each pass pops one queued error, so the queue is empty for the next OpenSSL call.
    for (unsigned long code; (code = ERR_get_error()) != 0;) {
        std::array<char, 256> buffer{};
        ERR_error_string_n(code, buffer.data(), buffer.size());
        text += std::string("; ") + buffer.data();
    }
    return text;
}

// Maps a standard Base64 character to its 6-bit value, for example 'a' to 26 and '0' to 52; '='
// and anything else give -1.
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

std::string base64_encode(const std::string& bytes) {
    // EVP_EncodeBlock writes four characters per started group of three bytes and a closing NUL:
    // 32 bytes need 4 × 11 + 1 = 45, and the returned length 44 trims the NUL.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

// A key of the right length for AES-256, decoded from the settings; throws crypt_error.
std::string usable_key(const cipher_settings& settings) {
    std::string key = decrypt_key(settings.obfuscated_key);
    // The decoded bytes are cleansed before the throw, as the string would otherwise be freed with
    // the key still in it.
    if (key.size() != KEY_SIZE) {
        const std::size_t size = key.size();
        OPENSSL_cleanse(key.data(), key.size());
        throw crypt_error("the key is " + std::to_string(size) + " bytes long; AES-256 needs " +
                          std::to_string(KEY_SIZE));
    }
    return key;
}

void random_bytes(unsigned char* out, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        // With flags 0, getrandom may return fewer bytes than asked or be interrupted by a signal;
        // the loop continues from what is filled and retries on EINTR.
        const ssize_t n = ::getrandom(out + filled, size - filled, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw os_error("the system's random source failed");
        }
        filled += static_cast<std::size_t>(n);
    }
}

void write_all(int fd, const std::string& data, const std::string& path) {
    std::size_t written = 0;
    while (written < data.size()) {
        // A short write is continued from where it stopped.
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw os_error("cannot write " + path);
        }
        written += static_cast<std::size_t>(n);
    }
}

// Makes the directory entries of a rename or link durable.
void sync_directory(const std::string& directory) {
    // Opening the folder itself and syncing it makes the new directory entry durable, not only the
    // file's data.
    const fd_guard fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
        throw os_error("cannot sync the folder " + directory);
    }
}

std::string folder_of(const std::string& path) {
    const std::string parent = std::filesystem::path(path).parent_path().string();
    // A bare file name has no parent, so "." makes the sync open the current folder.
    return parent.empty() ? "." : parent;
}

// A new file beside `path`, mode 0600 whatever the umask, holding `data` and synced; the caller
// renames or links it into place. Returns its name.
std::string write_synced_side_file(const std::string& path, const std::string& data) {
    std::string side = path + ".XXXXXX";
    // mkostemp replaces the trailing six X characters in place with a unique name, which is why
    // the name is passed as writable data.
    fd_guard fd(::mkostemp(side.data(), O_CLOEXEC));  // mkostemp creates with mode 0600
    if (fd.get() < 0) {
        throw os_error("cannot create a file beside " + path);
    }
    try {
        write_all(fd.get(), data, side);
        if (::fsync(fd.get()) != 0) {
            throw os_error("cannot sync " + side);
        }
        // Closing here surfaces errors that only close reports; the guard then holds -1 and does
        // nothing.
        if (fd.close() != 0) {
            throw os_error("cannot close " + side);
        }
    } catch (...) {
        ::unlink(side.c_str());
        throw;
    }
    return side;
}

// Returns nullopt only when the file does not exist; other failures throw. One read of up to 128
// bytes is taken, and trailing newlines, carriage returns and spaces are trimmed, so a key file
// that ends in a newline still decodes.
std::optional<std::string> read_key_file(const std::string& path) {
    const fd_guard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw crypt_error(os_error("cannot read the key file " + path).what());
    }
    std::string text(128, '\0');
    const ssize_t n = ::read(fd.get(), text.data(), text.size());
    if (n < 0) {
        throw crypt_error(os_error("cannot read the key file " + path).what());
    }
    text.resize(static_cast<std::size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// Returns ciphertext followed by the tag, text.size() + TAG_SIZE bytes; the caller puts the nonce
// in front. GCM adds no padding, so the final call writes nothing and the tag goes right after the
// ciphertext. The nonce length is set before key and nonce are given, and empty associated data or
// text skip their update calls.
std::string encrypt(const std::string& key, const std::array<unsigned char, NONCE_SIZE>& nonce, const std::string& aad,
                    const std::string& text) {
    const cipher_context context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    std::string sealed(text.size() + TAG_SIZE, '\0');
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    int length = 0;
    if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_SIZE, nullptr) != 1 ||
        EVP_EncryptInit_ex(context.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           nonce.data()) != 1 ||
        (!aad.empty() &&
         EVP_EncryptUpdate(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(aad.data()),
                           static_cast<int>(aad.size())) != 1) ||
        (!text.empty() &&
         EVP_EncryptUpdate(context.get(), out, &length, reinterpret_cast<const unsigned char*>(text.data()),
                           static_cast<int>(text.size())) != 1) ||
        EVP_EncryptFinal_ex(context.get(), out + text.size(), &length) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, TAG_SIZE, out + text.size()) != 1) {
        // The || chain stops at the first failing step, so later steps never run on a half-set
        // context.
        throw crypt_error(openssl_failure("the cipher failed"));
    }
    return sealed;
}

// Opens nonce + ciphertext + tag; throws crypt_error when the content does not authenticate.
std::string decrypt(const std::string& key, const std::string& content, const std::string& aad) {
    // A file of exactly NONCE_SIZE + TAG_SIZE bytes passes and decrypts to empty text.
    if (content.size() < NONCE_SIZE + TAG_SIZE) {
        throw crypt_error("the file is " + std::to_string(content.size()) +
                          " bytes long, too short to hold a nonce and a tag");
    }
    const auto* nonce = reinterpret_cast<const unsigned char*>(content.data());
    const auto* ciphertext = nonce + NONCE_SIZE;
    const std::size_t ciphertext_size = content.size() - NONCE_SIZE - TAG_SIZE;
    // The tag is copied into a writable string because the control call takes a non-const pointer.
    std::string tag = content.substr(content.size() - TAG_SIZE);
    std::string text(ciphertext_size, '\0');
    const cipher_context context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int length = 0;
    const bool ready =
        context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_SIZE, nullptr) == 1 &&
        EVP_DecryptInit_ex(context.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           nonce) == 1 &&
        (aad.empty() ||
         EVP_DecryptUpdate(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(aad.data()),
                           static_cast<int>(aad.size())) == 1) &&
        (ciphertext_size == 0 || EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(text.data()),
                                                   &length, ciphertext, static_cast<int>(ciphertext_size)) == 1) &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag.data()) == 1;
    if (!ready) {
        throw crypt_error(openssl_failure("the cipher failed"));
    }
    // On a tag mismatch the plaintext already written is unauthenticated, so it is wiped and the
    // OpenSSL queue cleared; the caller only sees the fixed message.
    if (EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(text.data()) + text.size(), &length) != 1) {
        OPENSSL_cleanse(text.data(), text.size());
        ERR_clear_error();
        throw crypt_error("the content failed authentication (another key or associated data, or an altered file)");
    }
    return text;
}

// The file is read before settings_of is called, so a missing or unreadable file returns nullopt
// without generating a key.
std::optional<std::string> decrypt_file_with(const std::string& input_file_path,
                                             const std::function<cipher_settings()>& settings_of) {
    std::string content;
    {
        const fd_guard fd(::open(input_file_path.c_str(), O_RDONLY | O_CLOEXEC));
        try {
            if (fd.get() < 0) {
                throw os_error("cannot open " + input_file_path);
            }
            std::array<char, 4096> buffer{};
            for (;;) {
                const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
                if (n < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    throw os_error("cannot read " + input_file_path);
                }
                if (n == 0) {
                    break;
                }
                content.append(buffer.data(), static_cast<std::size_t>(n));
                // Reading stops one chunk past the limit, enough to tell an oversized file without
                // reading all of it; the check below rejects it.
                if (content.size() > MAX_FILE_SIZE_B) {
                    break;
                }
            }
        } catch (const std::system_error& error) {
            LOG_ERROR(log(), std::string("Error opening file or reading nonce: ") + error.what());
            return std::nullopt;
        }
    }
    try {
        if (content.size() > MAX_FILE_SIZE_B) {
            throw crypt_error("the file is larger than a credential file can be");
        }
        // Only crypt_error is caught here; a std::system_error thrown while a key file is
        // generated passes on to the caller.
        const cipher_settings settings = settings_of();
        const wiped key(usable_key(settings));
        wiped text(decrypt(key.get(), content, settings.aad));
        // Bytes that authenticate but are not UTF-8 are rejected; the wiped buffer still cleanses
        // them on the throw.
        if (!utils::is_valid_utf8(text.get())) {
            throw crypt_error("the decrypted bytes are not UTF-8");
        }
        return std::move(text.get());
    } catch (const crypt_error& error) {
        LOG_ERROR(log(), std::string("Decryption process failed due to invalid key or other issue: ") + error.what());
        return std::nullopt;
    }
}

bool encrypt_text_to_file_with(const std::string& text, const std::string& output_file_path,
                               const std::function<cipher_settings()>& settings_of) {
    std::string sealed;
    std::array<unsigned char, NONCE_SIZE> nonce{};
    try {
        const cipher_settings settings = settings_of();
        const wiped key(usable_key(settings));
        try {
            // A fresh random nonce per call matters because GCM must never reuse a nonce under the
            // same key.
            random_bytes(nonce.data(), nonce.size());
        } catch (const std::system_error& error) {
            LOG_ERROR(log(), std::string("Error opening file or generating nonce: ") + error.what());
            return false;
        }
        if (text.size() > MAX_FILE_SIZE_B) {
            throw crypt_error("the text is larger than a credential file can be");
        }
        sealed = encrypt(key.get(), nonce, settings.aad, text);
    } catch (const crypt_error& error) {
        LOG_ERROR(log(), std::string("Encryption process failed due to invalid key or other issue: ") + error.what());
        return false;
    }
    // Only now is the file touched: a failure above leaves an existing file as it was.
    try {
        const std::string side =
            write_synced_side_file(output_file_path, std::string(nonce.begin(), nonce.end()) + sealed);
        // The side file sits in the same folder, so rename replaces the target in one step and a
        // reader sees either the old file or the new one.
        if (::rename(side.c_str(), output_file_path.c_str()) != 0) {
            // The error is built before unlink so that it keeps the errno of the rename.
            const std::system_error error = os_error("cannot replace " + output_file_path);
            ::unlink(side.c_str());
            throw error;
        }
        sync_directory(folder_of(output_file_path));
    } catch (const std::system_error& error) {
        LOG_ERROR(log(), std::string("Error opening file or generating nonce: ") + error.what());
        return false;
    }
    LOG_DEBUG(log(), "Text encrypted and written to file: " + output_file_path);
    return true;
}

}  // namespace

// Strict standard Base64 with padding. For "QUJD" the sextets 16, 20, 9 and 3 form the group
// 0x414243, giving the bytes "ABC".
std::string decrypt_key(const std::string& obfuscated_key) {
    if (obfuscated_key.empty()) {
        throw crypt_error("the key is empty");
    }
    if (obfuscated_key.size() % 4 != 0) {
        throw crypt_error("the key is not valid Base64: its length is not a multiple of 4");
    }
    std::string bytes;
    bytes.reserve(obfuscated_key.size() / 4 * 3);
    // Padding counts as zero sextets and that many bytes are dropped at the end: "QQ==" builds
    // 0x410000, its three bytes lose two, and "A" remains. An '=' anywhere else fails as an
    // unknown character.
    const std::size_t padding = obfuscated_key.ends_with("==") ? 2 : obfuscated_key.ends_with('=') ? 1 : 0;
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < obfuscated_key.size(); ++i) {
        const bool pad = i >= obfuscated_key.size() - padding;
        const int value = pad ? 0 : sextet(obfuscated_key[i]);
        if (value < 0) {
            // The bytes decoded so far are cleansed before the throw.
            OPENSSL_cleanse(bytes.data(), bytes.size());
            throw crypt_error("the key is not valid Base64: a character outside the Base64 alphabet at position " +
                              std::to_string(i));
        }
        group = (group << 6) | static_cast<std::uint32_t>(value);
        if (i % 4 == 3) {
            bytes += static_cast<char>((group >> 16) & 0xff);
            bytes += static_cast<char>((group >> 8) & 0xff);
            bytes += static_cast<char>(group & 0xff);
            group = 0;
        }
    }
    bytes.resize(bytes.size() - padding);
    return bytes;
}

// Returns the Base64 text of the key file, not raw bytes; usable_key decodes it later. An existing
// file wins; otherwise a random key is written beside the file and linked into place.
std::string generated_key(const std::string& folder) {
    if (folder.empty()) {
        throw crypt_error("no credential key is set and there is no user settings folder to keep one in");
    }
    const std::string path = folder + "/" + KEY_FILE_NAME;
    if (auto existing = read_key_file(path)) {
        return *existing;
    }
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        throw crypt_error("cannot create the folder " + folder + ": " + error.message());
    }
    std::array<unsigned char, KEY_SIZE> bytes{};
    wiped key;
    try {
        random_bytes(bytes.data(), bytes.size());
        key.get() = base64_encode(std::string(bytes.begin(), bytes.end()));
        // The raw bytes are cleansed once their Base64 form exists.
        OPENSSL_cleanse(bytes.data(), bytes.size());
        const std::string side = write_synced_side_file(path, key.get());
        // link() never replaces: when another process made the key meanwhile, its key is the one.
        const int linked = ::link(side.c_str(), path.c_str());
        // errno is saved because the unlink below may overwrite it.
        const int link_errno = errno;
        ::unlink(side.c_str());
        // EEXIST is accepted: the key that is already there is read back below instead.
        if (linked != 0 && link_errno != EEXIST) {
            errno = link_errno;
            throw os_error("cannot create the key file " + path);
        }
        sync_directory(folder);
    } catch (const std::system_error& failure) {
        throw crypt_error(failure.what());
    }
    // Reading the file back makes every process that raced here return the same key, whichever
    // link won.
    if (auto made = read_key_file(path)) {
        return *made;
    }
    throw crypt_error("the key file " + path + " vanished after it was made");
}

// A key in the settings takes precedence; otherwise the generated key of the user settings folder
// is used, and the associated data comes from the settings either way.
cipher_settings installation_cipher_settings() {
    const auto& settings = settings::current();
    if (!settings.credential_key.empty()) {
        return {settings.credential_key, settings.credential_aad};
    }
    return {generated_key(settings::user_settings_folder()), settings.credential_aad};
}

std::optional<std::string> decrypt_file(const std::string& input_file_path) {
    return decrypt_file_with(input_file_path, installation_cipher_settings);
}

std::optional<std::string> decrypt_file(const std::string& input_file_path, const cipher_settings& settings) {
    // The lambda returns a copy of the given settings each time it is called.
    return decrypt_file_with(input_file_path, [&settings] { return settings; });
}

bool encrypt_text_to_file(const std::string& text, const std::string& output_file_path) {
    return encrypt_text_to_file_with(text, output_file_path, installation_cipher_settings);
}

bool encrypt_text_to_file(const std::string& text, const std::string& output_file_path,
                          const cipher_settings& settings) {
    return encrypt_text_to_file_with(text, output_file_path, [&settings] { return settings; });
}

}  // namespace modules::crypt
