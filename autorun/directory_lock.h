#pragma once

// The lock that lets one launcher at a time work on a working directory, and how it passes through
// the execs of the starter, the pin-file hand-over and the self-update.

namespace autorun {

// An open file description lock (F_OFD_SETLK) on the whole of this file in the launcher's working
// directory, held for the launcher's life through one descriptor that the starter opens and every
// exec of the chain keeps (starter, launcher, pin-file hand-over, self-update); the holder's pid, in
// decimal and a line feed, is the file's content.
inline constexpr const char* WORKING_DIRECTORY_LOCK = ".autorun.lock";

// Takes the lock, through the descriptor inherited from the process this one was exec'd from when
// there is one. When another process holds it, logs the WARNING "another launcher runs in
// <directory> (pid <pid>)" and returns false: the caller ends, touching nothing. A lock that cannot be
// taken for another reason (a read-only folder) is logged and the launcher goes on without it.
[[nodiscard]] bool acquire_working_directory_lock();
// The lock survives an exec of the launcher as long as its descriptor stays open: called just before
// execv. Started tools never inherit it (close-on-exec otherwise).
void keep_working_directory_lock_across_exec();
// Close-on-exec again, after an exec that failed.
void close_working_directory_lock_on_exec();

}  // namespace autorun