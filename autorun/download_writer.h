#pragma once

// The file side of a download: the block writer that puts the staging file on the medium in blocks
// of 1 MiB, and the writer thread that appends the download, hashes it and drives the block writer,
// so that the window never waits for the disk.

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
#include <string>
#include <thread>
#include <utility>

#include <sys/types.h>

#include <QCoro/QCoroTask>

#include "autorun/jobs.h"
#include "autorun/signature.h"

namespace autorun {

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
}  // namespace autorun
