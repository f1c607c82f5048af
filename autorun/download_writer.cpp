/*
 * Copies a download into its staging file and does the download's disk work on a thread of its
 * own. block_writer copies 1 MiB blocks from the download file into the staging file at the same
 * offsets, with O_DSYNC and, where the file system allows it, O_DIRECT. download_writer's thread
 * takes queued commands (chunk, restart, last block, finish) under mutex_. For each chunk it
 * appends to the download, updates SHA-1 and optional BLAKE2b, and writes every completed block
 * through the block writer. Each result returns through a queued call on context_, and those calls
 * raise done_ until it equals posted_. wait() suspends until that happens, and a failure stored by
 * the thread is rethrown by the next post, wait or has_room caller.
 */
#include "autorun/download_writer.h"

#include <QMetaObject>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "autorun/quit.h"
#include "autorun/side_files.h"

namespace autorun {

namespace {

// The buffer's address is aligned to this value, and each direct write covers a multiple of it.
constexpr std::int64_t DIRECT_ALIGNMENT_B = 4096;

}  // namespace

block_writer::block_writer(std::string source, std::string target)
    : source_(std::move(source)), target_(std::move(target)) {
    source_fd_ = ::open(source_.c_str(), O_RDONLY | O_CLOEXEC);
    if (source_fd_ < 0) {
        throw_errno("cannot read " + source_);
    }
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_DSYNC;
    // O_DIRECT is tried first, and direct_ records whether that open succeeded.
    target_fd_ = ::open(target_.c_str(), flags | O_DIRECT, 0666);
    direct_ = target_fd_ >= 0;
    // Only EINVAL leads to the fallback open; any other error is reported just below.
    if (target_fd_ < 0 && errno == EINVAL) {
        // The file system takes no direct I/O (tmpfs): synchronous writes alone.
        target_fd_ = ::open(target_.c_str(), flags, 0666);
    }
    if (target_fd_ < 0) {
        // errno is saved first, because close() may overwrite it.
        const int error = errno;
        ::close(source_fd_);
        throw std::system_error(error, std::generic_category(), "cannot write " + target_);
    }
    void* memory = nullptr;
    // posix_memalign returns its error instead of setting errno, so a failure becomes
    // std::bad_alloc after both files are closed.
    if (::posix_memalign(&memory, DIRECT_ALIGNMENT_B, BLOCK_B) != 0) {
        ::close(source_fd_);
        ::close(target_fd_);
        throw std::bad_alloc();
    }
    buffer_ = static_cast<char*>(memory);
}

block_writer::~block_writer() {
    std::free(buffer_);
    close();
}

void block_writer::close() {
    if (source_fd_ >= 0) {
        ::close(source_fd_);
        // The descriptors are reset so that an explicit close() followed by the destructor closes
        // each file only once.
        source_fd_ = -1;
    }
    if (target_fd_ >= 0) {
        ::close(target_fd_);
        target_fd_ = -1;
    }
}

void block_writer::restart() {
    // Only the file is cut; the caller resets its own block count so that writing starts again at
    // block 0.
    if (::ftruncate(target_fd_, 0) != 0) {
        throw_errno("cannot cut back " + target_);
    }
}

void block_writer::write_block(std::int64_t i) {
    // For example, block 3 starts at offset 3 × 1048576 = 3145728 in both files.
    const off_t offset = static_cast<off_t>(i * BLOCK_B);
    std::int64_t length = 0;
    // Reads until the block is full or the source ends, retrying on EINTR and reading the rest
    // after a short read.
    while (length < BLOCK_B) {
        const ssize_t got = ::pread(source_fd_, buffer_ + length, static_cast<std::size_t>(BLOCK_B - length),
                                    offset + static_cast<off_t>(length));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno("cannot read " + source_);
        }
        // End of the source: the block is short, and for a last block at the exact end it is
        // empty.
        if (got == 0) {
            break;
        }
        length += got;
    }
    // Direct writes take whole sectors only: a short last block is written up to its last whole
    // sector directly, and its tail without direct I/O (still synchronous), as dd does.
    const std::int64_t whole = direct_ ? length / DIRECT_ALIGNMENT_B * DIRECT_ALIGNMENT_B : length;
    // For example, with direct I/O and length 5000, `whole` is 4096: those bytes are written
    // directly and the 904-byte tail is written after O_DIRECT is cleared.
    auto write_range = [&](std::int64_t from, std::int64_t to) {
        while (from < to) {
            const ssize_t n = ::pwrite(target_fd_, buffer_ + from, static_cast<std::size_t>(to - from),
                                       offset + static_cast<off_t>(from));
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw_errno(fmt::format("cannot write block {} of {}", i, target_));
            }
            from += n;
        }
    };
    write_range(0, whole);
    if (whole < length) {
        // The original flags are restored after the tail is written; a failure to restore them is
        // ignored.
        const int flags = ::fcntl(target_fd_, F_GETFL);
        if (flags < 0 || ::fcntl(target_fd_, F_SETFL, flags & ~O_DIRECT) != 0) {
            throw_errno("cannot switch off direct I/O for " + target_);
        }
        write_range(whole, length);
        static_cast<void>(::fcntl(target_fd_, F_SETFL, flags));
    }
    // Everything past the block is from an earlier, longer attempt.
    if (length < BLOCK_B && ::ftruncate(target_fd_, offset + static_cast<off_t>(length)) != 0) {
        // Reached only for a short block, so the staging file ends exactly where the download
        // does.
        throw_errno("cannot cut " + target_);
    }
}

// ---- download writer ----------------------------------------------------------------------------

struct download_writer::command {
    // chunk carries bytes, finish carries mode and unix_ts, and restart and last_block carry
    // nothing.
    enum class kind { chunk, restart, last_block, finish } what = kind::chunk;
    QByteArray bytes;
    mode_t mode = 0;
    std::optional<std::int64_t> unix_ts;
};

download_writer::descriptor::~descriptor() {
    close();
}

void download_writer::descriptor::close() {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

namespace {

// Opens the download for writing with its first `held` bytes; the block writer reads it back.
int open_download(const std::string& path, std::int64_t held) {
    // No O_TRUNC, so the held bytes of an earlier attempt stay in the file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    // Cut only when there is something to cut: on ext4 a truncation to zero, even of a new file,
    // makes the close start writing the whole download out, and deleting it after the install then
    // waits for that (60 ms for 100 MiB).
    struct stat now {};
    // ftruncate runs only when the size differs from `held`, which leaves the file exactly `held`
    // bytes long.
    if (fd < 0 || ::fstat(fd, &now) != 0 || (now.st_size != held && ::ftruncate(fd, held) != 0)) {
        const int error = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::system_error(error, std::generic_category(), "cannot write " + path);
    }
    return fd;
}

}  // namespace

// file_ is declared before writer_, so the download exists when the block writer opens it for
// reading; the block writer also truncates the staging file.
download_writer::download_writer(const std::string& downloaded, const std::string& staging, std::int64_t held,
                                 std::string held_sha1, block_written on_block, bool blake2b)
    : downloaded_(downloaded),
      file_{open_download(downloaded, held)},
      writer_(downloaded, staging),
      on_block_(std::move(on_block)),
      context_(std::make_unique<QObject>()),
      hashed_(held, held_sha1),
      blake2b_wanted_(blake2b),
      size_(held) {
    // This extra count matches the report at the end of the held-bytes hashing, so the first
    // wait() also waits for the hash check.
    ++posted_;  // the held bytes are hashed first, and reported like a command
    thread_ = std::thread([this, held, expected = std::move(held_sha1)] { run(held, expected); });
}

download_writer::~download_writer() {
    stop();
}

void download_writer::stop() {
    if (thread_.joinable()) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            // stop_ is set under the mutex so that the thread's wait predicate cannot miss it.
            stop_ = true;
        }
        wake_.notify_one();
        // The thread returns at its next stop check: between queued commands, between hashed
        // pieces or between blocks.
        thread_.join();
    }
}

void download_writer::close() {
    stop();
    file_.close();
    writer_.close();
}

void download_writer::post(command next) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // After a failure nothing more is queued, and the caller receives the thread's exception.
        if (failure_) {
            std::rethrow_exception(failure_);
        }
        queue_.push_back(std::move(next));
    }
    // posted_ is used only on the owner's thread, so it needs no lock.
    ++posted_;
    wake_.notify_one();
}

void download_writer::append(QByteArray chunk) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Counted before queueing, so has_room() sees the chunk at once; the thread subtracts it
        // after writing.
        queued_bytes_ += chunk.size();
    }
    post({command::kind::chunk, std::move(chunk), 0, std::nullopt});
}

bool download_writer::has_room() {
    const std::lock_guard<std::mutex> lock(mutex_);
    // After a failure it answers yes, so the caller's next append throws that failure instead of
    // waiting for room forever.
    if (failure_ || queued_bytes_ < QUEUE_LIMIT_B) {
        return true;
    }
    // The flag tells the thread to report through on_room_ once queued bytes drop below the limit.
    room_wanted_ = true;
    return false;
}

void download_writer::on_room(std::function<void()> call) {
    on_room_ = std::move(call);
}

void download_writer::restart() {
    post({command::kind::restart, {}, 0, std::nullopt});
}

void download_writer::write_last_block() {
    post({command::kind::last_block, {}, 0, std::nullopt});
}

void download_writer::finish(mode_t mode, std::optional<std::int64_t> unix_ts) {
    post({command::kind::finish, {}, mode, unix_ts});
}

void download_writer::command_done(std::int64_t size, std::string sha1) {
    ++done_;
    size_ = size;
    // An empty digest comes from a command that was not the last in its queue, so the last full
    // digest is kept.
    if (!sha1.empty()) {
        sha1_ = std::move(sha1);
    }
    // The waiting coroutine resumes only when every posted command has been reported.
    if (waiting_ != nullptr && done_ == posted_) {
        waiting_->finish();
    }
}

QCoro::Task<bool> download_writer::wait() {
    auto rethrow = [this] {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (failure_) {
            std::rethrow_exception(failure_);
        }
    };
    rethrow();
    if (done_ != posted_ && !quitting()) {
        completion caught_up;
        waiting_ = &caught_up;
        // A quit request also finishes the completion, so the wait ends early and returns false.
        QObject::connect(&quit_notice(), &quit_notifier::requested, &caught_up, &completion::finish);
        co_await caught_up;
        waiting_ = nullptr;
    }
    rethrow();
    // For example, a quit while three commands are pending gives false even if no failure was
    // stored.
    co_return done_ == posted_ && !quitting();
}

std::int64_t download_writer::size() const {
    return size_;
}

std::string download_writer::sha1() const {
    return sha1_;
}

blake2b_digest download_writer::blake2b() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return blake2b_;
}

std::pair<std::int64_t, std::string> download_writer::hashed() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return hashed_;
}

void download_writer::run(std::int64_t held, const std::string& held_sha1) {
    sha1_state sha1;
    std::optional<blake2b_512> blake2b;
    if (blake2b_wanted_) {
        blake2b.emplace();
    }
    auto add = [&](const char* data, std::size_t bytes) {
        sha1.add(data, bytes);
        if (blake2b) {
            blake2b->add(data, bytes);
        }
    };
    // Emplacing a new BLAKE2b state resets it, just as reset() does for SHA-1.
    auto start_again = [&] {
        sha1.reset();
        if (blake2b) {
            blake2b.emplace();
        }
    };
    std::int64_t size = held;
    std::int64_t blocks = 0;  // whole blocks written
    // The calls run on context_'s thread in the order they were posted, which command_done's
    // counting relies on.
    auto report = [this](auto&& call) {
        QMetaObject::invokeMethod(context_.get(), std::forward<decltype(call)>(call), Qt::QueuedConnection);
    };
    auto stopping = [this] {
        const std::lock_guard<std::mutex> lock(mutex_);
        return stop_;
    };
    auto set_hashed = [this](std::int64_t bytes, std::string digest) {
        const std::lock_guard<std::mutex> lock(mutex_);
        hashed_ = {bytes, std::move(digest)};
    };
    auto write_block = [&](std::int64_t i) {
        writer_.write_block(i);
        report([this, i] { on_block_(i); });
    };
    try {
        if (held > 0) {
            // The checksum covers the whole file: the bytes an earlier request brought come first.
            const descriptor in{::open(downloaded_.c_str(), O_RDONLY | O_CLOEXEC)};
            if (in.fd < 0) {
                throw_errno("cannot read " + downloaded_);
            }
            // The held bytes are hashed in 4 MiB pieces, so a stop is noticed between pieces.
            std::vector<char> piece(4 * 1024 * 1024);
            for (std::int64_t hashed = 0; hashed < held;) {
                // Hundreds of MiB take a second or more; a quit must not wait for them.
                if (stopping()) {
                    return;
                }
                const ssize_t got =
                    ::pread(in.fd, piece.data(),
                            static_cast<std::size_t>(std::min<std::int64_t>(piece.size(), held - hashed)), hashed);
                // A download shorter than `held` also ends up here, because a read returns 0
                // before `held` bytes are hashed.
                if (got <= 0) {
                    throw_errno("cannot read " + downloaded_);
                }
                add(piece.data(), static_cast<std::size_t>(got));
                hashed += got;
            }
            if (sha1.hex() != held_sha1) {
                // Not the bytes that were downloaded (altered on disk): nothing of them is continued.
                if (::ftruncate(file_.fd, 0) != 0) {
                    throw_errno("cannot cut back " + downloaded_);
                }
                start_again();
                size = 0;
                // hashed_ becomes zero bytes with the digest of no data, so a resume keeps
                // nothing.
                set_hashed(0, sha1.hex());
            }
        }
        // Stores the digest of the held bytes, so blake2b() is valid after a wait that covers no
        // later commands.
        if (blake2b) {
            const blake2b_digest kept = blake2b->digest();
            const std::lock_guard<std::mutex> lock(mutex_);
            blake2b_ = kept;
        }
        // This report matches the extra posted_ count from the constructor.
        report([this, size] { command_done(size, {}); });
        for (;;) {
            command next;
            bool last_in_queue = false;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
                if (stop_) {
                    return;
                }
                next = std::move(queue_.front());
                queue_.pop_front();
                // Digests are published only when the queue is empty, not after every command of a
                // burst.
                last_in_queue = queue_.empty();
            }
            switch (next.what) {
                case command::kind::chunk: {
                    if (writer_chunk_hook) {
                        writer_chunk_hook(next.bytes.size(), [this] {
                            const std::lock_guard<std::mutex> lock(mutex_);
                            return queued_bytes_;
                        }());
                    }
                    const char* data = next.bytes.constData();
                    for (qsizetype done = 0; done < next.bytes.size();) {
                        // The chunk goes at offset size + done, directly after the bytes already
                        // written.
                        const ssize_t n = ::pwrite(file_.fd, data + done,
                                                   static_cast<std::size_t>(next.bytes.size() - done), size + done);
                        if (n < 0 && errno != EINTR) {
                            throw_errno("cannot write " + downloaded_);
                        }
                        // On EINTR, n is negative and nothing is added, so the same range is
                        // written again.
                        done += n > 0 ? n : 0;
                    }
                    size += next.bytes.size();
                    add(next.bytes.constData(), static_cast<std::size_t>(next.bytes.size()));
                    set_hashed(size, sha1.hex());
                    bool room_made = false;
                    {
                        const std::lock_guard<std::mutex> lock(mutex_);
                        queued_bytes_ -= next.bytes.size();
                        if (room_wanted_ && queued_bytes_ < QUEUE_LIMIT_B) {
                            room_wanted_ = false;
                            room_made = true;
                        }
                    }
                    if (room_made) {
                        report([this] {
                            if (on_room_) {
                                on_room_();
                            }
                        });
                    }
                    // Every whole block as soon as it is there; each is on the medium before the next.
                    while ((blocks + 1) * block_writer::BLOCK_B <= size && !stopping()) {
                        // For example, at size 2.5 MiB with blocks at 0, blocks 0 and 1 are
                        // written and block 2 waits for 3 MiB.
                        write_block(blocks++);
                    }
                    break;
                }
                case command::kind::restart:
                    if (::ftruncate(file_.fd, 0) != 0) {
                        throw_errno("cannot cut back " + downloaded_);
                    }
                    writer_.restart();
                    size = 0;
                    blocks = 0;
                    start_again();
                    set_hashed(0, sha1.hex());
                    break;
                case command::kind::last_block:
                    // Writes the remainder after the whole blocks, which may be empty; write_block
                    // then cuts the staging file to the download's length.
                    write_block(blocks++);
                    break;
                case command::kind::finish:
                    writer_.finish(next.mode, next.unix_ts);
                    break;
            }
            if (last_in_queue && blake2b) {
                const blake2b_digest whole = blake2b->digest();
                const std::lock_guard<std::mutex> lock(mutex_);
                blake2b_ = whole;
            }
            // command_done keeps the earlier SHA-1 when it receives this empty string.
            std::string digest = last_in_queue ? sha1.hex() : std::string();
            report([this, size, digest = std::move(digest)]() mutable { command_done(size, std::move(digest)); });
        }
    } catch (...) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            // The loop ends here, and every later post, wait or has_room call sees the failure.
            failure_ = std::current_exception();
        }
        // Wakes a waiting owner, and a download that waits for room, which then find the failure.
        report([this] {
            // A wait in progress resumes and then rethrows the failure.
            if (waiting_ != nullptr) {
                waiting_->finish();
            }
            if (on_room_) {
                on_room_();
            }
        });
    }
}

void block_writer::finish(mode_t mode, std::optional<std::int64_t> unix_ts) {
    if (::fchmod(target_fd_, mode) != 0) {
        throw_errno("cannot set the mode of " + target_);
    }
    if (unix_ts) {
        // Access and modification time both get the same second, with zero nanoseconds.
        const timespec times[2] = {{static_cast<time_t>(*unix_ts), 0}, {static_cast<time_t>(*unix_ts), 0}};
        if (::futimens(target_fd_, times) != 0) {
            throw_errno("cannot set the times of " + target_);
        }
    }
    // fsync also makes the new mode and times durable, not only the data.
    if (::fsync(target_fd_) != 0) {
        throw_errno("cannot sync " + target_);
    }
}

}  // namespace autorun
