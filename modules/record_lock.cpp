#include "modules/record_lock.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace modules::record_lock {

namespace {

bool set(int fd, int command, short type) {
    struct flock whole {};
    whole.l_type = type;
    whole.l_whence = SEEK_SET;
    while (::fcntl(fd, command, &whole) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Moves the write lock from one kind to the other. A lock converted by its owner changes in one
// step; read locks of both kinds may be held together, and a write lock asked for by anyone else
// conflicts with either.
bool move(int fd, int from, int to) {
    return set(fd, from, F_RDLCK) && set(fd, to, F_RDLCK) && set(fd, from, F_UNLCK) && set(fd, to, F_WRLCK);
}

}  // namespace

bool to_process_lock(int fd) {
    return move(fd, F_OFD_SETLK, F_SETLK);
}

bool to_descriptor_lock(int fd) {
    return move(fd, F_SETLK, F_OFD_SETLK);
}

bool held_by_this_process(int fd) {
    struct flock holder {};
    holder.l_type = F_WRLCK;
    holder.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_GETLK, &holder) == 0 && holder.l_type != F_UNLCK && holder.l_pid == ::getpid();
}

bool write_holder(int fd) {
    const std::string pid = std::to_string(::getpid()) + "\n";
    return ::pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size()) &&
           ::ftruncate(fd, static_cast<off_t>(pid.size())) == 0;
}

pid_t written_holder(int fd) {
    char text[32] = {};
    const ssize_t got = ::pread(fd, text, sizeof(text) - 1, 0);
    const long pid = got > 0 ? std::strtol(text, nullptr, 10) : 0;
    return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

}  // namespace modules::record_lock
