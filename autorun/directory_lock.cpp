#include "autorun/directory_lock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "modules/record_lock.h"

#include "autorun/state.h"

namespace autorun {

namespace fs = std::filesystem;

namespace {

// The one descriptor of the lock, open for the launcher's whole life. The lock is an open file
// description lock: it belongs to this descriptor (and its copies), not to the process, so it goes
// with the descriptor through every exec that keeps it open and is never dropped by the closing of
// another descriptor of the same file.
int lock_fd = -1;

void set_close_on_exec(int fd, bool close) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) {
        static_cast<void>(::fcntl(fd, F_SETFD, close ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC)));
    }
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A launcher started by exec from the starter or from a launcher (the pin-file hand-over, the
// self-update) finds the descriptor that holds the lock among those it inherited: it becomes the
// launcher's own, close-on-exec so that started tools never get it. Other descriptors of the file
// are closed on exec as well.
int adopt_inherited(const struct stat& lock_file) {
    int adopted = -1;
    std::error_code error;
    std::vector<int> found;
    for (const auto& item : fs::directory_iterator("/proc/self/fd", error)) {
        const int fd = std::atoi(item.path().filename().c_str());
        struct stat info {};
        if (fd > STDERR_FILENO && ::fstat(fd, &info) == 0 && same_file(info, lock_file)) {
            found.push_back(fd);
        }
    }
    for (const int fd : found) {
        set_close_on_exec(fd, true);
        if (adopted < 0) {
            struct flock probe {};
            probe.l_type = F_WRLCK;
            probe.l_whence = SEEK_SET;
            // Taking the lock through a descriptor that already holds it succeeds; through another
            // open of the file it conflicts. A launcher that handed over holds it as a lock of the
            // process, which this process now is.
            const int access = ::fcntl(fd, F_GETFL);
            if (access >= 0 && (access & O_ACCMODE) == O_RDWR &&
                (::fcntl(fd, F_OFD_SETLK, &probe) == 0 || modules::record_lock::held_by_this_process(fd))) {
                adopted = fd;
            }
        }
    }
    return adopted;
}

std::string holder_of(int fd) {
    const pid_t pid = modules::record_lock::written_holder(fd);
    return pid > 0 ? std::to_string(pid) : std::string("unknown");
}

}  // namespace

bool acquire_working_directory_lock() {
    std::error_code error;
    const std::string directory = fs::current_path(error).string();
    if (lock_fd < 0) {
        struct stat lock_file {};
        if (::stat(WORKING_DIRECTORY_LOCK, &lock_file) == 0) {
            lock_fd = adopt_inherited(lock_file);
        }
    }
    if (lock_fd < 0) {
        lock_fd = ::open(WORKING_DIRECTORY_LOCK, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (lock_fd < 0) {
            LOG_WARNING(log(), fmt::format("cannot lock {}: {}", directory, std::strerror(errno)));
            return true;
        }
    }
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    int taken = ::fcntl(lock_fd, F_OFD_SETLK, &whole);
    if (taken != 0 && (errno == EACCES || errno == EAGAIN) && modules::record_lock::held_by_this_process(lock_fd)) {
        // Handed over as a lock of the process (by a launcher or starter of any release), which
        // conflicts with the descriptor's although this process holds it: it becomes the
        // descriptor's, with no moment in which a second launcher could take it.
        taken = modules::record_lock::to_descriptor_lock(lock_fd) ? 0 : -1;
    }
    if (taken != 0) {
        const int refused = errno;
        if (refused == EACCES || refused == EAGAIN) {
            LOG_WARNING(log(), fmt::format("another launcher runs in {} (pid {})", directory, holder_of(lock_fd)));
            ::close(lock_fd);
            lock_fd = -1;
            return false;
        }
        LOG_WARNING(log(), fmt::format("cannot lock {}: {}", directory, std::strerror(refused)));
        return true;
    }
    if (!modules::record_lock::write_holder(lock_fd)) {
        LOG_WARNING(log(), fmt::format("cannot write the pid into {}/{}", directory, WORKING_DIRECTORY_LOCK));
    }
    return true;
}

void keep_working_directory_lock_across_exec() {
    if (lock_fd >= 0) {
        set_close_on_exec(lock_fd, false);
        // The program exec'd may be a launcher of an earlier release (a pinned branch, a server that
        // went back), which takes a lock of the process on a descriptor of its own: that succeeds
        // for a lock the process holds already, and would conflict with the descriptor's lock.
        if (!modules::record_lock::to_process_lock(lock_fd)) {
            LOG_WARNING(log(), fmt::format("cannot hand over the lock of {}: {}", WORKING_DIRECTORY_LOCK,
                                           std::strerror(errno)));
        }
    }
}

void close_working_directory_lock_on_exec() {
    if (lock_fd >= 0) {
        set_close_on_exec(lock_fd, true);
        // The exec failed: the lock is the descriptor's again, so that closing another descriptor of
        // the file (a lock of the process would go with it) cannot lose it.
        if (!modules::record_lock::to_descriptor_lock(lock_fd)) {
            LOG_WARNING(log(), fmt::format("cannot take back the lock of {}: {}", WORKING_DIRECTORY_LOCK,
                                           std::strerror(errno)));
        }
    }
}

}  // namespace autorun
