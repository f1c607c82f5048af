#pragma once

// The files beside an executable that an update makes (the download, the staging file, the backup)
// and the synced file operations every step of an install is made of: a rename, a deletion or a write
// is on the medium when the call returns.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

#include <openssl/evp.h>
#include <sys/stat.h>

#include "autorun/cancellation.h"

namespace autorun {

// The files of one update of the executable P, beside it. The download goes to P-update-version; the
// blocks are written to P-update-staging, which replaces P with one rename once it is complete and on
// the medium; the old file stays reachable as P-backup until then.
inline constexpr const char* DOWNLOAD_SUFFIX = "-update-version";
inline constexpr const char* STAGING_SUFFIX = "-update-staging";
inline constexpr const char* BACKUP_SUFFIX = "-backup";

struct side_files {
    std::string executable;  // P
    std::string downloaded;  // P-update-version
    std::string staging;     // P-update-staging
    std::string backup;      // P-backup
};
[[nodiscard]] side_files side_files_of(const std::string& executable);

// Whether anything (a dangling link included) has this name.
[[nodiscard]] bool present(const std::string& path);
// fsync of a file or folder; throws std::system_error.
void sync_path(const std::string& path, bool directory);
// A rename or deletion is on the medium only once its folder is synced.
void sync_folder_of(const std::string& path);
// rename(2), then the folder synced; throws std::system_error.
void rename_synced(const std::string& from, const std::string& to);
// unlink(2) (a missing file is fine), then the folder synced; throws std::system_error.
void delete_synced(const std::string& path);
// Writes `text` as the whole of `path` (its folder made when missing), synced with its folder;
// throws std::system_error.
void write_synced(const std::string& path, const std::string& text);
// The lower-case hex SHA-1 of a file's first `length` bytes (all of it when none); throws when it
// cannot be read or is shorter, and work_stopped when `stop` is requested meanwhile (a file of
// gigabytes takes seconds; a quit does not wait for it).
[[nodiscard]] std::string file_sha1(const std::string& path, std::optional<std::int64_t> length = std::nullopt,
                                    std::stop_token stop = {});

// Work on a worker thread that ended early because its stop was requested. No failure: what it
// did so far is consistent, and what it left is put right by the next recovery.
class work_stopped : public operation_cancelled {
public:
    using operation_cancelled::operation_cancelled;
};

// Keeps the installed executable reachable as the backup before the rename that replaces it: a
// second hard link, so that P never goes missing; where the system refuses the link (protected hard
// links, a file system without them), a rename, the moment without P being covered by the journal.
// Returns true for the link, false for the rename. Throws std::system_error, also when the backup's
// name is taken: whatever is there was not made by this update and stays as it is.
bool keep_backup(const std::string& executable, const std::string& backup);

// errno as a std::system_error saying what could not be done.
[[noreturn]] void throw_errno(const std::string& what);

// A descriptor closed when it goes.
struct fd_closer {
    int fd = -1;
    explicit fd_closer(int descriptor) : fd(descriptor) {}
    ~fd_closer();
    fd_closer(const fd_closer&) = delete;
    fd_closer& operator=(const fd_closer&) = delete;
};

// The folder of a path ("." for a bare name).
[[nodiscard]] std::string folder_of(const std::string& path);
// lstat(2), or none when nothing has the name.
[[nodiscard]] std::optional<struct stat> status_of(const std::string& path);

// SHA-1 through OpenSSL, about twice as fast as Qt's own; the writer's thread hashes every byte of a
// download while it also writes the blocks.
class sha1_state final {
public:
    sha1_state() : context_(EVP_MD_CTX_new()) {
        if (context_ == nullptr) {
            throw std::bad_alloc();
        }
        reset();
    }
    ~sha1_state() { EVP_MD_CTX_free(context_); }
    sha1_state(const sha1_state&) = delete;
    sha1_state& operator=(const sha1_state&) = delete;

    void reset() {
        if (EVP_DigestInit_ex(context_, EVP_sha1(), nullptr) != 1) {
            throw std::runtime_error("SHA-1 is not available");
        }
    }
    void add(const char* data, std::size_t size) {
        if (EVP_DigestUpdate(context_, data, size) != 1) {
            throw std::runtime_error("SHA-1 failed");
        }
    }
    // The digest so far in lower-case hex; more bytes may follow.
    [[nodiscard]] std::string hex() const {
        const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (!copy || EVP_MD_CTX_copy_ex(copy.get(), context_) != 1 ||
            EVP_DigestFinal_ex(copy.get(), digest, &length) != 1) {
            throw std::runtime_error("SHA-1 failed");
        }
        static constexpr char digits[] = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < length; ++i) {
            text.push_back(digits[digest[i] >> 4]);
            text.push_back(digits[digest[i] & 0x0f]);
        }
        return text;
    }

private:
    EVP_MD_CTX* context_;
};

}  // namespace autorun
