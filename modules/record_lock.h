// Write locks on a whole file, of the two kinds Linux has: the lock of an open file description
// (F_OFD_SETLK), which belongs to a descriptor and survives every exec that keeps it open, and the
// record lock of a process (F_SETLK), which launchers of earlier releases take. The two kinds
// conflict with each other even inside one process, so a process that hands its lock over to a
// program of unknown release turns it into the other kind first.
#pragma once

#include <sys/types.h>

namespace modules::record_lock {

// Turns the write lock of the open file description `fd` into a write lock of this process, and
// back. At no moment is the file free for another write lock: the lock passes through a read lock
// of both kinds. False, with errno set, when a step is refused; the file then stays locked by this
// process in one of the two kinds.
[[nodiscard]] bool to_process_lock(int fd);
[[nodiscard]] bool to_descriptor_lock(int fd);

// Whether the write lock that conflicts with a descriptor lock on `fd` is this process's own
// record lock (inherited across an exec from a launcher that handed it over).
[[nodiscard]] bool held_by_this_process(int fd);

// The holder writes its pid into the locked file, because a lock of a descriptor does not report its
// process. Written over the old pid and cut after it, so that a reader never finds the file empty;
// false, with errno set, when it cannot be written.
[[nodiscard]] bool write_holder(int fd);
// The pid the holder wrote, or 0 when the file holds none.
[[nodiscard]] pid_t written_holder(int fd);

}  // namespace modules::record_lock
