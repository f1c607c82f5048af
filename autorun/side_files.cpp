/*
 * Carries out the synced file steps of an update: every rename, deletion and write is followed by
 * an fsync of the file and of its folder, so it is on the medium when the call returns. A failing
 * system call becomes a std::system_error through throw_errno, and fd_closer closes each opened
 * descriptor on every exit path. file_sha1 hashes in 4 MiB reads and checks for a stop before each
 * read. keep_backup links the executable to its backup name, or renames it where the system
 * refuses the link.
 */
#include "autorun/side_files.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "autorun/state.h"

namespace autorun {

namespace fs = std::filesystem;

void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

fd_closer::~fd_closer() {
    // A failed open leaves -1 here, which is never passed to close.
    if (fd >= 0) {
        ::close(fd);
    }
}

std::string folder_of(const std::string& path) {
    const fs::path parent = fs::path(path).parent_path();
    // Example: "tool" has an empty parent, so "." is returned and sync_folder_of syncs the current
    // folder.
    return parent.empty() ? std::string(".") : parent.string();
}

std::optional<struct stat> status_of(const std::string& path) {
    struct stat info {};
    // lstat, not stat: a dangling symbolic link still counts as present and is described as
    // itself.
    if (::lstat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return info;
}

side_files side_files_of(const std::string& executable) {
    return {executable, executable + DOWNLOAD_SUFFIX, executable + STAGING_SUFFIX, executable + BACKUP_SUFFIX};
}

bool present(const std::string& path) {
    return status_of(path).has_value();
}

void sync_path(const std::string& path, bool directory) {
    // Read-only is enough for fsync; O_DIRECTORY makes the open fail when a folder was asked for
    // and the path is not one.
    const fd_closer file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0)));
    if (file.fd < 0) {
        throw_errno("cannot open " + path + " to sync it");
    }
    if (::fsync(file.fd) != 0) {
        throw_errno("cannot sync " + path);
    }
}

void sync_folder_of(const std::string& path) {
    sync_path(folder_of(path), true);
}

void rename_synced(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        throw_errno("cannot rename " + from + " to " + to);
    }
    // Only the folder holding the new name is synced.
    sync_folder_of(to);
}

void delete_synced(const std::string& path) {
    // A missing file counts as done, yet the folder is synced even then.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw_errno("cannot delete " + path);
    }
    sync_folder_of(path);
}

void write_synced(const std::string& path, const std::string& text) {
    std::error_code error;
    // The error is not checked: when the folder cannot be made, the open below fails and reports
    // it.
    fs::create_directories(folder_of(path), error);
    {
        // O_NOFOLLOW refuses a symbolic link at the final name; O_TRUNC drops any earlier content.
        const fd_closer out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (out.fd < 0) {
            throw_errno("cannot write " + path);
        }
        // write may take fewer bytes than asked, so this loops; after EINTR nothing is added and
        // the rest is tried again.
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(out.fd, text.data() + done, text.size() - done);
            if (n < 0 && errno != EINTR) {
                throw_errno("cannot write " + path);
            }
            done += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        if (::fsync(out.fd) != 0) {
            throw_errno("cannot sync " + path);
        }
    }
    sync_folder_of(path);
}

std::string file_sha1(const std::string& path, std::optional<std::int64_t> length, std::stop_token stop) {
    const fd_closer file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) {
        throw_errno("cannot read " + path);
    }
    sha1_state sha1;
    std::vector<char> buffer(4 * 1024 * 1024);
    std::int64_t done = 0;
    // Without a length only end of file ends the loop; with one it stops after exactly that many
    // bytes.
    while (!length || done < *length) {
        if (stop.stop_requested()) {
            throw work_stopped("the hash of " + path + " was stopped");
        }
        // Example: a length of 10 MiB is read as 4, 4, then 2 MiB.
        const std::size_t want =
            length ? static_cast<std::size_t>(std::min<std::int64_t>(*length - done, buffer.size())) : buffer.size();
        const ssize_t got = ::read(file.fd, buffer.data(), want);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno("cannot read " + path);
        }
        if (got == 0) {
            // An end of file before `length` bytes is an error, never a hash of fewer bytes.
            if (length) {
                throw std::system_error(std::make_error_code(std::errc::io_error), path + " is shorter than expected");
            }
            break;
        }
        sha1.add(buffer.data(), static_cast<std::size_t>(got));
        done += got;
    }
    return sha1.hex();
}

bool keep_backup(const std::string& executable, const std::string& backup) {
    if (present(backup)) {
        throw std::system_error(std::make_error_code(std::errc::file_exists),
                                backup + " was not made by this update and stays as it is");
    }
    if (::link(executable.c_str(), backup.c_str()) == 0) {
        sync_folder_of(backup);
        return true;
    }
    // errno is kept before the log call below can change it.
    const int refused = errno;
    // Only these refusals (permission, link count, unsupported links, another file system) fall
    // back to the rename; any other one throws.
    if (refused != EPERM && refused != EACCES && refused != EMLINK && refused != ENOTSUP && refused != EOPNOTSUPP &&
        refused != EXDEV) {
        throw std::system_error(refused, std::generic_category(), "cannot keep " + executable + " as " + backup);
    }
    LOG_DEBUG(log(),
              fmt::format("no second link to {} ({}); renamed to {}", executable, std::strerror(refused), backup));
    // From this rename until the staging file takes its name, nothing has the name of the
    // executable.
    rename_synced(executable, backup);
    return false;
}

}  // namespace autorun
