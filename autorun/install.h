#pragma once

// The mechanics of putting a downloaded executable in place, below the update engine and without any
// widget: the side files beside the executable, the journal that names what an update is doing, the
// recovery that puts right what a killed update left, the block writer and the lock that lets one
// launcher at a time work on a store.

#include <QByteArray>
#include <QObject>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <QCoro/QCoroTask>

#include "autorun/cancellation.h"
#include "autorun/jobs.h"
#include "autorun/signature.h"

namespace autorun {

// ---- side files ---------------------------------------------------------------------------------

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

// ---- journal ------------------------------------------------------------------------------------

// One entry per update in this folder of the working directory. Tools live below "dist/", and the
// only executable in the working directory is the master launcher, so no tool or side file can ever
// have this name; recovery reads nothing else.
inline constexpr const char* JOURNAL_DIR = ".update-journal";

enum class update_phase {
    download,  // P-update-version is being written; P-update-staging may be partial; no backup yet
    install,   // P-update-staging is complete and synced; the backup and the rename follow
};

struct journal_entry {
    std::string path;  // P, relative to the working directory
    std::string tool;  // the record's name, for people reading the entry
    update_phase phase = update_phase::download;
    // download: the bytes of P-update-version that are on the medium and the reply's strong ETag,
    // which a ranged request names in If-Range and the 206 must carry again (a date proves no
    // identity: a file changed twice in one second keeps its Last-Modified).
    std::int64_t held = 0;
    std::string validator;
    // install: size and SHA-1 (lower-case hex) of the staged file, so that recovery can tell the new
    // executable from anything else under P.
    std::int64_t size = 0;
    std::string sha1;
    // download: SHA-1 (lower-case hex) of the held bytes, checked before the rest is asked for, so
    // that a kept file altered on disk is never continued.
    std::string held_sha1;
    // install, with signing keys: where the verified signature of the staged file goes; it waits as
    // that name + STAGING_SUFFIX and follows the executable in. Empty without one.
    std::string signature = {};
};

// .update-journal/<SHA-1 of P>.json: one name per executable, whatever characters P holds.
[[nodiscard]] std::string journal_entry_file(const std::string& path);
// Written under a temporary name, synced, renamed over the entry and the folder synced, so that an
// entry on the medium is always whole. Throws std::system_error.
void write_journal_entry(const journal_entry& entry);
// The entry naming P, or none (also for an entry that cannot be read, which is logged).
[[nodiscard]] std::optional<journal_entry> read_journal_entry(const std::string& path);
// Removes the entry naming P (none is fine) and syncs the folder. Throws std::system_error.
void remove_journal_entry(const std::string& path);
// Where journal_entries() moves what it cannot read, so that it is neither read again at every
// refresh nor lost: a person may still want it.
inline constexpr const char* JOURNAL_ASIDE_DIR = ".update-journal/unreadable";
// Every readable entry. An entry that cannot be read (damaged, or naming another file than its
// name says) and any other file in the journal's folder is moved aside with a WARNING naming it.
[[nodiscard]] std::vector<journal_entry> journal_entries();

// ---- recovery -----------------------------------------------------------------------------------

// Puts right what the update named by `entry` left, acting only on P and its side files:
//  - download: the partial staging file goes; the download is kept for a ranged request when the
//    entry holds bytes and a validator (cut back to the bytes it names), otherwise it goes with the
//    entry.
//  - install: the staging file and the download go; a backup beside P goes only when P is the same
//    file (a second link) or provably the staged file (size and SHA-1); without P the backup is
//    renamed back; when P is anything else the backup is kept and a WARNING says so.
// A staged signature follows the executable in when P is the staged file, and goes otherwise.
// Each repair logs a WARNING when `warn` is set (recovery after a kill) and nothing otherwise (a
// failed update tidying up after itself). Returns the count of repairs.
// A requested `stop` ends it with work_stopped between two steps or within a hash; the entry then
// stays for the next recovery.
int recover_update(const journal_entry& entry, bool warn, std::stop_token stop = {});
// recover_update for every entry of the journal. Files that no entry names are never touched.
int recover_from_journal(std::stop_token stop = {});

// The first side-file name of P that holds a file no update of P made, or none. Without a journal
// entry for P every side file there belongs to someone else (a tool of the catalogue named like one,
// a backup that recovery kept on purpose, a file put there by hand); a download entry vouches for the
// download and the staging file it names, never for a backup. An update never deletes, truncates or
// renames such a file.
[[nodiscard]] std::optional<std::string> foreign_side_file(const side_files& files,
                                                           const std::optional<journal_entry>& entry);

// ---- block writer -------------------------------------------------------------------------------

// Writes the staging file from the download in blocks of 1 MiB with one open of the staging file:
// direct and synchronous writes from an aligned buffer, synchronous alone where the file system
// refuses direct I/O (tmpfs). Each block is on the medium when write_block returns. Block i is read
// from offset i MiB of the download and written to the same offset of the staging file.
class block_writer final {
public:
    static constexpr std::int64_t BLOCK_B = 1048576;

    // Creates or truncates the staging file. Throws std::system_error.
    block_writer(std::string source, std::string target);
    ~block_writer();
    // Closes both files; nothing may be written after it.
    void close();
    block_writer(const block_writer&) = delete;
    block_writer& operator=(const block_writer&) = delete;

    // Writes block i (up to 1 MiB; the last one may be short or empty). Throws std::system_error.
    void write_block(std::int64_t i);
    // Cuts the staging file back to nothing (the download starts again from zero).
    void restart();
    // Gives the staging file its mode bits and, when given, its access and modification times, then
    // syncs it. Throws std::system_error.
    void finish(mode_t mode, std::optional<std::int64_t> unix_ts);
    // Whether the staging file takes direct I/O.
    [[nodiscard]] bool direct() const { return direct_; }
    [[nodiscard]] const std::string& target() const { return target_; }

private:
    std::string source_;
    std::string target_;
    int source_fd_ = -1;
    int target_fd_ = -1;
    bool direct_ = false;
    char* buffer_ = nullptr;  // BLOCK_B bytes, aligned for direct I/O
};

// The file side of a download, on a thread of its own so that the window never waits for the disk:
// appends the chunks to P-update-version, hashes them, and writes every whole block of 1 MiB to the
// staging file through a block_writer as soon as the download has it. The thread touches nothing but
// these two files; what it did reaches the owner's thread through queued calls, in order.
class download_writer final {
public:
    // Called on the owner's thread after block i is on the medium.
    using block_written = std::function<void(std::int64_t i)>;

    // Keeps the first `held` bytes of the download and creates or truncates the staging file. The
    // thread hashes the held bytes before anything else; when they are not the bytes `held_sha1`
    // names, it empties the download, so that after the first wait() size() is 0 and the file is
    // fetched from the start. Throws std::system_error.
    // With `blake2b`, the thread also computes the BLAKE2b-512 of the download as it writes (the held
    // bytes included), for the signature check: no second pass over the file.
    download_writer(const std::string& downloaded, const std::string& staging, std::int64_t held, std::string held_sha1,
                    block_written on_block, bool blake2b = false);
    // Stops after the block under way and joins the thread.
    ~download_writer();
    // The same, earlier: what was queued and not yet done is dropped; the files hold what was done.
    void stop();
    // Stops and closes both files. Closing a download that replaced an earlier one lets the file
    // system write it out (ext4 starts at the close of a truncated file): tens of milliseconds for a
    // large tool, so the owner calls this on a worker thread once the staging file is complete.
    void close();
    download_writer(const download_writer&) = delete;
    download_writer& operator=(const download_writer&) = delete;

    // Bytes of chunks queued and not yet written at which has_room() says no: a disk slower than the
    // network holds this much of the download in memory, never the whole file.
    static constexpr std::int64_t QUEUE_LIMIT_B = 4 * 1048576;

    // Queues a chunk, also past the limit (the caller asks has_room() first). Throws the thread's
    // failure, when it had one.
    void append(QByteArray chunk);
    // Whether the queued chunks are under QUEUE_LIMIT_B (or the thread failed, which the next append
    // throws). After a no, the room callback comes on the owner's thread once there is room again.
    [[nodiscard]] bool has_room();
    void on_room(std::function<void()> call);
    // Queues a fresh start: the download and the staging file are emptied, the hash starts again.
    void restart();
    // Queues the last block (the rest after the whole ones, possibly empty).
    void write_last_block();
    // Queues block_writer::finish of the staging file.
    void finish(mode_t mode, std::optional<std::int64_t> unix_ts);
    // Awaits everything queued, done and reported. False when the launcher quits meanwhile. Throws
    // the thread's failure.
    [[nodiscard]] QCoro::Task<bool> wait();
    // After wait(): the bytes in the download and their SHA-1 in lower-case hex.
    [[nodiscard]] std::int64_t size() const;
    [[nodiscard]] std::string sha1() const;
    // After wait(), for a writer made with `blake2b`: the BLAKE2b-512 of the bytes in the download.
    [[nodiscard]] blake2b_digest blake2b() const;
    // What the download file holds as far as the thread has written and hashed it, at any time: its
    // byte count and their SHA-1. After stop() or wait() it is what a resume may keep.
    [[nodiscard]] std::pair<std::int64_t, std::string> hashed() const;

private:
    struct command;
    struct descriptor {
        int fd = -1;
        ~descriptor();
        void close();
    };
    void run(std::int64_t held, const std::string& held_sha1);
    void post(command next);
    // On the owner's thread, after the thread has done a command.
    void command_done(std::int64_t size, std::string sha1);

    std::string downloaded_;
    descriptor file_;  // the download, opened for writing
    block_writer writer_;
    block_written on_block_;
    std::unique_ptr<QObject> context_;  // lives on the owner's thread; queued calls die with it
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<command> queue_;
    bool stop_ = false;
    std::exception_ptr failure_;
    std::pair<std::int64_t, std::string> hashed_;
    const bool blake2b_wanted_;
    blake2b_digest blake2b_{};  // the thread's digest after the last command of a queue
    std::int64_t queued_bytes_ = 0;
    bool room_wanted_ = false;       // has_room() said no; the thread reports the room it makes
    std::function<void()> on_room_;  // on the owner's thread
    // On the owner's thread only.
    std::uint64_t posted_ = 0;  // commands queued
    std::uint64_t done_ = 0;    // commands done and reported
    std::int64_t size_ = 0;
    std::string sha1_;
    completion* waiting_ = nullptr;  // the wait() under way
    std::thread thread_;             // last: started once everything above is there
};

// Seam for tests: when set, called on the writer's thread before each chunk is written, with its
// size and the bytes then queued (that chunk's included); a test slows the disk down with it. Empty
// in the program.
inline std::function<void(std::int64_t chunk_bytes, std::int64_t queued_bytes)> writer_chunk_hook;

// Keeps the installed executable reachable as the backup before the rename that replaces it: a
// second hard link, so that P never goes missing; where the system refuses the link (protected hard
// links, a file system without them), a rename, the moment without P being covered by the journal.
// Returns true for the link, false for the rename. Throws std::system_error, also when the backup's
// name is taken: whatever is there was not made by this update and stays as it is.
bool keep_backup(const std::string& executable, const std::string& backup);

// The installation's renames, after P was replaced: the signature staged with the file goes in
// beside it. Nothing to do without a journal entry or a staged signature. Throws std::system_error.
void place_staged_signature(const std::string& executable);

// ---- working-directory lock ---------------------------------------------------------------------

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
