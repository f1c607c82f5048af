/*
 * Makes the update of an executable survive crashes and power cuts. Each executable has side files
 * beside it (the download, the staging copy and the backup) and at most one JSON journal entry
 * that records the update's phase. Recovery reads each entry and brings the side files back to a
 * consistent state. During a download, chunks posted by the owner are queued to a worker thread
 * inside download_writer. The worker appends them to the download file, hashes them and hands
 * every whole block to block_writer, which copies it synchronously into the staging file. Results
 * come back to the owner as queued calls on context_. A single open-file-description lock keeps a
 * second launcher out of the working directory, including across exec.
 */
#include "autorun/install.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QMetaObject>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "modules/record_lock.h"

#include "autorun/quit.h"
#include "autorun/state.h"

namespace autorun {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads errno as it stands, so it must be called straight after the failing system call, before
// anything else can change errno.
[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Owns one descriptor and closes it at the end of the scope; a negative descriptor means nothing
// is open. Copying is deleted so that no descriptor is closed twice.
struct fd_closer {
    int fd = -1;
    explicit fd_closer(int descriptor) : fd(descriptor) {}
    ~fd_closer() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    fd_closer(const fd_closer&) = delete;
    fd_closer& operator=(const fd_closer&) = delete;
};

// "dir/tool" gives "dir"; a bare "tool" has an empty parent and gives ".", so syncing the folder
// of a bare name syncs the current directory.
std::string folder_of(const std::string& path) {
    const fs::path parent = fs::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

// lstat does not follow a symbolic link, so a dangling link still counts as present. Any failure,
// ENOENT included, gives nullopt.
std::optional<struct stat> status_of(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return info;
}

// SHA-1 through OpenSSL, about twice as fast as Qt's own; the writer's thread hashes every byte of a
// download while it also writes the blocks.
class sha1_state final {
public:
    // The context is allocated once, and reset() prepares it for SHA-1, so add() may be called as
    // soon as the constructor returns.
    sha1_state() : context_(EVP_MD_CTX_new()) {
        if (context_ == nullptr) {
            throw std::bad_alloc();
        }
        reset();
    }
    ~sha1_state() { EVP_MD_CTX_free(context_); }
    sha1_state(const sha1_state&) = delete;
    sha1_state& operator=(const sha1_state&) = delete;

    // Drops every byte added so far; the download writer calls it when the download starts over
    // from byte zero.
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
        // Finalising works on a copy of the context, so the running digest goes on and more bytes
        // may be added after hex() is read.
        const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (!copy || EVP_MD_CTX_copy_ex(copy.get(), context_) != 1 ||
            EVP_DigestFinal_ex(copy.get(), digest, &length) != 1) {
            throw std::runtime_error("SHA-1 failed");
        }
        // Each digest byte becomes two digits, high nibble first: 0x3f gives "3f". The 20 bytes of
        // SHA-1 give 40 characters.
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

// Only install and download are written to the journal. parse_entry_or_throw maps these two names
// back and refuses any other name.
const char* phase_name(update_phase phase) {
    return phase == update_phase::install ? "install" : "download";
}

}  // namespace

// ---- side files ---------------------------------------------------------------------------------

side_files side_files_of(const std::string& executable) {
    // The fields come in the order executable, downloaded, staging, backup, and each side file is
    // the executable's path with its suffix appended, so all of them sit in the executable's
    // folder.
    return {executable, executable + DOWNLOAD_SUFFIX, executable + STAGING_SUFFIX, executable + BACKUP_SUFFIX};
}

bool present(const std::string& path) {
    return status_of(path).has_value();
}

// Opens the path read-only just to fsync it. With `directory`, O_DIRECTORY makes the open fail on
// anything that is not a folder. Syncing a folder makes the names created, renamed or deleted in
// it durable.
void sync_path(const std::string& path, bool directory) {
    const fd_closer file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0)));
    if (file.fd < 0) {
        fail("cannot open " + path + " to sync it");
    }
    if (::fsync(file.fd) != 0) {
        fail("cannot sync " + path);
    }
}

void sync_folder_of(const std::string& path) {
    sync_path(folder_of(path), true);
}

// rename replaces `to` atomically, so a reader sees either the old file or the new one. The folder
// sync that follows puts the new name on the medium before the call returns.
void rename_synced(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        fail("cannot rename " + from + " to " + to);
    }
    sync_folder_of(to);
}

// A file that is already gone counts as deleted, so deleting twice is no error. The folder is
// synced in either case.
void delete_synced(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        fail("cannot delete " + path);
    }
    sync_folder_of(path);
}

// The folders are made with their errors ignored: a folder that cannot be made surfaces as the
// open failing. O_NOFOLLOW refuses a symbolic link at `path`. The file is truncated and written in
// place.
void write_synced(const std::string& path, const std::string& text) {
    std::error_code error;
    fs::create_directories(folder_of(path), error);
    {
        const fd_closer out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (out.fd < 0) {
            fail("cannot write " + path);
        }
        // write may take only part of the text; the loop goes on from where it stopped. After
        // EINTR, n is negative and adds nothing, so the same range is written again.
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(out.fd, text.data() + done, text.size() - done);
            if (n < 0 && errno != EINTR) {
                fail("cannot write " + path);
            }
            done += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        if (::fsync(out.fd) != 0) {
            fail("cannot sync " + path);
        }
    }
    sync_folder_of(path);
}

// With `length`, exactly that many bytes are hashed and a shorter file throws an I/O error;
// without it, the file is hashed to its end. `stop` is checked before every read, so a stop waits
// for one 4 MiB read at most.
std::string file_sha1(const std::string& path, std::optional<std::int64_t> length, std::stop_token stop) {
    const fd_closer file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) {
        fail("cannot read " + path);
    }
    sha1_state sha1;
    std::vector<char> buffer(4 * 1024 * 1024);
    std::int64_t done = 0;
    while (!length || done < *length) {
        if (stop.stop_requested()) {
            throw work_stopped("the hash of " + path + " was stopped");
        }
        // With a length of 10 MiB and a 4 MiB buffer, the reads ask for 4, 4 and 2 MiB, so no byte
        // past the length is ever hashed.
        const std::size_t want =
            length ? static_cast<std::size_t>(std::min<std::int64_t>(*length - done, buffer.size())) : buffer.size();
        const ssize_t got = ::read(file.fd, buffer.data(), want);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("cannot read " + path);
        }
        if (got == 0) {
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

// ---- journal ------------------------------------------------------------------------------------

std::string journal_entry_file(const std::string& path) {
    // The entry's name is the hex SHA-1 of the executable's path, so each path has exactly one
    // entry file, <JOURNAL_DIR>/<40 hex digits>.json. Writing a new entry for the same path
    // replaces the old one.
    const QByteArray name = QCryptographicHash::hash(QByteArray::fromStdString(path), QCryptographicHash::Sha1);
    return std::string(JOURNAL_DIR) + "/" + name.toHex().toStdString() + ".json";
}

void write_journal_entry(const journal_entry& entry) {
    std::error_code error;
    if (!fs::is_directory(JOURNAL_DIR, error)) {
        // EEXIST counts as success, for a folder that appeared between the check and the mkdir.
        if (::mkdir(JOURNAL_DIR, 0755) != 0 && errno != EEXIST) {
            fail(std::string("cannot make ") + JOURNAL_DIR);
        }
        sync_path(".", true);
    }
    // A download entry keeps what a later download needs to resume: the bytes held, the validator
    // and the SHA-1 of those bytes. An install entry keeps the size and SHA-1 of the new
    // executable, and the signature path only when one is set; an entry read back without a
    // signature field gets it as empty.
    json document = {{"path", entry.path}, {"tool", entry.tool}, {"phase", phase_name(entry.phase)}};
    if (entry.phase == update_phase::download) {
        document["held"] = entry.held;
        document["validator"] = entry.validator;
        document["held_sha1"] = entry.held_sha1;
    } else {
        document["size"] = entry.size;
        document["sha1"] = entry.sha1;
        if (!entry.signature.empty()) {
            document["signature"] = entry.signature;
        }
    }
    const std::string text = document.dump() + "\n";
    const std::string file = journal_entry_file(entry.path);
    const std::string temporary = file + ".new";
    {
        const fd_closer out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (out.fd < 0) {
            fail("cannot write " + temporary);
        }
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(out.fd, text.data() + done, text.size() - done);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                fail("cannot write " + temporary);
            }
            done += static_cast<std::size_t>(n);
        }
        if (::fsync(out.fd) != 0) {
            fail("cannot sync " + temporary);
        }
    }
    rename_synced(temporary, file);
}

namespace {

// Why the entry cannot be read, as an exception; the entry otherwise.
journal_entry parse_entry_or_throw(const std::string& file);

// Logs the reason and gives nullopt instead of throwing, and leaves the file where it is;
// journal_entries instead moves an unreadable file aside.
std::optional<journal_entry> parse_entry(const std::string& file) {
    try {
        return parse_entry_or_throw(file);
    } catch (const std::exception& broken) {
        LOG_WARNING(log(), fmt::format("cannot read the update journal entry {}: {}", file, broken.what()));
        return std::nullopt;
    }
}

// Moves a file of the journal's folder that is no readable entry into the aside folder, under a
// name no earlier one has there.
void move_aside(const fs::path& file, const std::string& reason) {
    std::error_code error;
    fs::create_directories(JOURNAL_ASIDE_DIR, error);
    fs::path target = fs::path(JOURNAL_ASIDE_DIR) / file.filename();
    // Tries the bare name first, then name.1, name.2 and so on. With x.json and x.json.1 already
    // in the aside folder, the file goes to x.json.2.
    for (int n = 1; present(target.string()); ++n) {
        target = fs::path(JOURNAL_ASIDE_DIR) / (file.filename().string() + "." + std::to_string(n));
    }
    // A failed move is logged and not thrown, so one broken file does not stop the scan of the
    // other entries.
    try {
        rename_synced(file.string(), target.string());
        LOG_WARNING(log(), fmt::format("moved the unreadable update journal entry {} aside to {}: {}", file.string(),
                                       target.string(), reason));
    } catch (const std::system_error& failure) {
        LOG_WARNING(log(), fmt::format("cannot read the update journal entry {} ({}) nor move it aside: {}",
                                       file.string(), reason, failure.what()));
    }
}

// A file that cannot be opened gives empty text, which json::parse rejects with an exception.
// Missing download fields read as 0 or empty, which makes the entry not resumable in
// recover_update, whereas an install entry must carry both size and sha1.
journal_entry parse_entry_or_throw(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    {
        const json document = json::parse(text);
        journal_entry entry;
        entry.path = document.at("path").get<std::string>();
        entry.tool = document.value("tool", std::string());
        const std::string phase = document.at("phase").get<std::string>();
        if (phase == "download") {
            entry.phase = update_phase::download;
            entry.held = document.value("held", std::int64_t{0});
            entry.validator = document.value("validator", std::string());
            entry.held_sha1 = document.value("held_sha1", std::string());
        } else if (phase == "install") {
            entry.phase = update_phase::install;
            entry.size = document.at("size").get<std::int64_t>();
            entry.sha1 = document.at("sha1").get<std::string>();
            entry.signature = document.value("signature", std::string());
        } else {
            throw std::invalid_argument("unknown phase " + phase);
        }
        // The file's name must be the hash of the path the entry holds, so an entry that was
        // copied or renamed under another name is refused; each file therefore speaks only for its
        // own executable.
        if (entry.path.empty() || journal_entry_file(entry.path) != file) {
            throw std::invalid_argument("the entry names another file");
        }
        return entry;
    }
}

}  // namespace

// Gives nullopt both when there is no entry and when the entry cannot be read; only the second
// case is logged.
std::optional<journal_entry> read_journal_entry(const std::string& path) {
    const std::string file = journal_entry_file(path);
    if (!present(file)) {
        return std::nullopt;
    }
    return parse_entry(file);
}

// The entry is deleted with a folder sync, so its removal is durable before the caller goes on.
void remove_journal_entry(const std::string& path) {
    const std::string file = journal_entry_file(path);
    if (present(file)) {
        delete_synced(file);
    }
}

// The names are collected before any of them is handled, because deleting files and moving them
// aside while the directory iterator is still open could disturb the iteration. A folder that
// cannot be listed gives whatever was listed before the error.
std::vector<journal_entry> journal_entries() {
    std::vector<journal_entry> entries;
    std::error_code error;
    if (!fs::is_directory(JOURNAL_DIR, error)) {
        return entries;
    }
    std::vector<fs::path> files;
    for (const auto& item : fs::directory_iterator(JOURNAL_DIR, error)) {
        files.push_back(item.path());
    }
    for (const fs::path& item : files) {
        const std::string file = item.string();
        // The aside folder is skipped here when it is listed inside the journal's folder, so that
        // it is never moved into itself.
        if (fs::path(file) == fs::path(JOURNAL_ASIDE_DIR)) {
            continue;
        }
        if (item.extension() == ".new") {
            // A temporary of an entry that was being written when the launcher was killed.
            std::error_code ignored;
            fs::remove(item, ignored);
            continue;
        }
        // Any other file in the journal's folder is moved aside rather than deleted, so its
        // contents are kept for a look later.
        if (item.extension() != ".json") {
            move_aside(item, "not an entry of the journal");
            continue;
        }
        try {
            entries.push_back(parse_entry_or_throw(file));
        } catch (const std::exception& broken) {
            move_aside(item, broken.what());
        }
    }
    return entries;
}

// ---- recovery -----------------------------------------------------------------------------------

int recover_update(const journal_entry& entry, bool warn, std::stop_token stop) {
    // Returns the number of repairs made, and logs each one when `warn` is set. A download entry
    // either stays in place for the next download to resume, or is removed together with its
    // download. An install entry is always removed at the end, after the backup and the signature
    // have been settled.
    const side_files files = side_files_of(entry.path);
    int repairs = 0;
    auto repaired = [&](const std::string& message) {
        ++repairs;
        if (warn) {
            LOG_WARNING(log(), message);
        }
    };
    auto remove_file = [&](const std::string& file, const std::string& what) {
        if (present(file)) {
            delete_synced(file);
            repaired(fmt::format("deleted {}, {} of an interrupted update", file, what));
        }
    };

    // An unfinished staging copy is not used in either phase, so it is deleted first.
    remove_file(files.staging, "the unfinished copy");
    if (entry.phase == update_phase::download) {
        const auto downloaded = status_of(files.downloaded);
        // Say held is 8 MiB. A download file of 9 MiB is cut back to 8 MiB and counts as one
        // repair. A file of exactly 8 MiB is left alone with no repair. A file of 7 MiB is not
        // resumable and is deleted below.
        const bool resumable = entry.held > 0 && !entry.validator.empty() && !entry.held_sha1.empty() && downloaded &&
                               S_ISREG(downloaded->st_mode) && downloaded->st_size >= entry.held;
        if (resumable) {
            if (downloaded->st_size > entry.held) {
                // Bytes after the synced count may not have reached the medium before a power cut.
                if (::truncate(files.downloaded.c_str(), entry.held) != 0) {
                    fail("cannot cut back " + files.downloaded);
                }
                sync_path(files.downloaded, false);
                repaired(
                    fmt::format("kept the first {} bytes of {} for the next download", entry.held, files.downloaded));
            }
            // Returns before the journal entry is removed, because the next download reads held,
            // validator and held_sha1 from it.
            return repairs;
        }
        remove_file(files.downloaded, "the download");
        remove_journal_entry(entry.path);
        return repairs;
    }

    // An executable without a backup needs no repair. If there is a backup and no executable, the
    // backup is renamed back, restoring the old executable. If both names are the same inode, the
    // backup is the second link keep_backup made, and it is deleted. If the executable has the
    // size and SHA-1 the entry recorded, the new executable is complete and the backup is deleted.
    const auto executable = status_of(files.executable);
    const auto backup = status_of(files.backup);
    if (backup) {
        if (!executable) {
            rename_synced(files.backup, files.executable);
            repaired(fmt::format("renamed {} back to {} after an interrupted update", files.backup, files.executable));
        } else if (executable->st_dev == backup->st_dev && executable->st_ino == backup->st_ino) {
            delete_synced(files.backup);
            repaired(fmt::format("deleted {}, a second name of {}", files.backup, files.executable));
        } else if (S_ISREG(executable->st_mode) && executable->st_size == entry.size &&
                   file_sha1(files.executable, std::nullopt, stop) == entry.sha1) {
            delete_synced(files.backup);
            repaired(fmt::format("deleted {}: {} is the complete new executable", files.backup, files.executable));
        } else {
            // Neither the old file nor the one the update staged: the backup may be the only complete
            // copy, so it stays where it is.
            LOG_WARNING(log(), fmt::format("kept {}: {} is not the executable the interrupted update installed",
                                           files.backup, files.executable));
        }
    }
    // The signature waits beside its final path under STAGING_SUFFIX. It is put in place only when
    // the executable is the one the entry describes; otherwise it would sign other bytes, so it is
    // deleted.
    if (!entry.signature.empty()) {
        const std::string staged = entry.signature + STAGING_SUFFIX;
        if (present(staged)) {
            const auto now = status_of(files.executable);
            if (now && S_ISREG(now->st_mode) && now->st_size == entry.size &&
                file_sha1(files.executable, std::nullopt, stop) == entry.sha1) {
                rename_synced(staged, entry.signature);
                repaired(fmt::format("put {} beside the executable the interrupted update installed", entry.signature));
            } else {
                remove_file(staged, "the signature");
            }
        }
    }
    // After this point the entry is gone, so recovering a second time finds nothing to do for this
    // executable.
    remove_file(files.downloaded, "the download");
    remove_journal_entry(entry.path);
    return repairs;
}

// Moves a staged signature into place for an install entry. Nothing happens for any other entry or
// when no signature is staged. The executable itself is not checked here.
void place_staged_signature(const std::string& executable) {
    const std::optional<journal_entry> entry = read_journal_entry(executable);
    if (!entry || entry->phase != update_phase::install || entry->signature.empty()) {
        return;
    }
    const std::string staged = entry->signature + STAGING_SUFFIX;
    if (present(staged)) {
        rename_synced(staged, entry->signature);
    }
}

// Every entry is recovered with warnings on. A failure in one entry is logged and the next entry
// is still tried. A stop ends the whole recovery: it is checked between entries, and a
// work_stopped raised inside file_sha1 is passed on unchanged.
int recover_from_journal(std::stop_token stop) {
    int repairs = 0;
    for (const journal_entry& entry : journal_entries()) {
        if (stop.stop_requested()) {
            throw work_stopped("the recovery was stopped");
        }
        try {
            repairs += recover_update(entry, true, stop);
        } catch (const work_stopped&) {
            throw;
        } catch (const std::exception& failure) {
            LOG_WARNING(log(),
                        fmt::format("cannot recover the interrupted update of {}: {}", entry.path, failure.what()));
        }
    }
    return repairs;
}

// Gives the first side file, in the order downloaded, staging, backup, that the journal does not
// account for. A download entry accounts for the download and the staging copy, but never for a
// backup; without an entry, or with an install entry, any side file that is present is returned.
// For example, a download entry with staging and backup both present gives the backup.
std::optional<std::string> foreign_side_file(const side_files& files, const std::optional<journal_entry>& entry) {
    const bool vouched = entry && entry->phase == update_phase::download;
    for (const std::string* file : {&files.downloaded, &files.staging, &files.backup}) {
        // `file` points into `files`, so comparing it with &files.backup tells which side file it
        // is.
        if (present(*file) && !(vouched && file != &files.backup)) {
            return *file;
        }
    }
    return std::nullopt;
}

// ---- block writer -------------------------------------------------------------------------------

namespace {

// O_DIRECT needs the buffer address, the file offset and the length to be multiples of this sector
// size. The buffer is allocated with this alignment for that reason.
constexpr std::int64_t DIRECT_ALIGNMENT_B = 4096;

}  // namespace

// If the constructor throws, the destructor does not run, so every descriptor opened so far is
// closed by hand before each throw. The target is truncated when it is opened.
block_writer::block_writer(std::string source, std::string target)
    : source_(std::move(source)), target_(std::move(target)) {
    source_fd_ = ::open(source_.c_str(), O_RDONLY | O_CLOEXEC);
    if (source_fd_ < 0) {
        fail("cannot read " + source_);
    }
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_DSYNC;
    target_fd_ = ::open(target_.c_str(), flags | O_DIRECT, 0666);
    // Records whether the target took O_DIRECT; write_block relies on it to decide how much of a
    // block to write directly.
    direct_ = target_fd_ >= 0;
    if (target_fd_ < 0 && errno == EINVAL) {
        // The file system takes no direct I/O (tmpfs): synchronous writes alone.
        target_fd_ = ::open(target_.c_str(), flags, 0666);
    }
    if (target_fd_ < 0) {
        const int error = errno;
        ::close(source_fd_);
        throw std::system_error(error, std::generic_category(), "cannot write " + target_);
    }
    void* memory = nullptr;
    if (::posix_memalign(&memory, DIRECT_ALIGNMENT_B, BLOCK_B) != 0) {
        ::close(source_fd_);
        ::close(target_fd_);
        throw std::bad_alloc();
    }
    buffer_ = static_cast<char*>(memory);
}

// The buffer is freed before close(); neither step uses the other, so the order has no effect.
block_writer::~block_writer() {
    std::free(buffer_);
    close();
}

// Each descriptor is set to -1 once closed, so close() may run again, as the destructor does after
// an explicit close().
void block_writer::close() {
    if (source_fd_ >= 0) {
        ::close(source_fd_);
        source_fd_ = -1;
    }
    if (target_fd_ >= 0) {
        ::close(target_fd_);
        target_fd_ = -1;
    }
}

// Cuts the staging file to zero, so that blocks written from block 0 again leave nothing of the
// earlier attempt behind.
void block_writer::restart() {
    if (::ftruncate(target_fd_, 0) != 0) {
        fail("cannot cut back " + target_);
    }
}

// Copies block i: it reads up to BLOCK_B bytes at offset i * BLOCK_B of the download and writes
// them at the same offset of the target. A read that reaches the end of the download gives a
// shorter block.
void block_writer::write_block(std::int64_t i) {
    const off_t offset = static_cast<off_t>(i * BLOCK_B);
    std::int64_t length = 0;
    while (length < BLOCK_B) {
        const ssize_t got = ::pread(source_fd_, buffer_ + length, static_cast<std::size_t>(BLOCK_B - length),
                                    offset + static_cast<off_t>(length));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("cannot read " + source_);
        }
        if (got == 0) {
            break;
        }
        length += got;
    }
    // Direct writes take whole sectors only: a short last block is written up to its last whole
    // sector directly, and its tail without direct I/O (still synchronous), as dd does.
    const std::int64_t whole = direct_ ? length / DIRECT_ALIGNMENT_B * DIRECT_ALIGNMENT_B : length;
    auto write_range = [&](std::int64_t from, std::int64_t to) {
        while (from < to) {
            const ssize_t n = ::pwrite(target_fd_, buffer_ + from, static_cast<std::size_t>(to - from),
                                       offset + static_cast<off_t>(from));
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                fail(fmt::format("cannot write block {} of {}", i, target_));
            }
            from += n;
        }
    };
    write_range(0, whole);
    if (whole < length) {
        const int flags = ::fcntl(target_fd_, F_GETFL);
        if (flags < 0 || ::fcntl(target_fd_, F_SETFL, flags & ~O_DIRECT) != 0) {
            fail("cannot switch off direct I/O for " + target_);
        }
        write_range(whole, length);
        // The earlier flags, O_DIRECT included, are set again for any later block. Its result is
        // not checked.
        static_cast<void>(::fcntl(target_fd_, F_SETFL, flags));
    }
    // Everything past the block is from an earlier, longer attempt.
    if (length < BLOCK_B && ::ftruncate(target_fd_, offset + static_cast<off_t>(length)) != 0) {
        fail("cannot cut " + target_);
    }
}

// ---- download writer ----------------------------------------------------------------------------

struct download_writer::command {
    // Only a chunk carries bytes, and only finish carries the mode and the time.
    enum class kind { chunk, restart, last_block, finish } what = kind::chunk;
    QByteArray bytes;
    mode_t mode = 0;
    std::optional<std::int64_t> unix_ts;
};

// Closes the descriptor once it goes out of scope; close() sets it to -1, so a second close does
// nothing.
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
    // The file is opened without O_TRUNC, so the held bytes from an earlier request stay at its
    // start.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    // Cut only when there is something to cut: on ext4 a truncation to zero, even of a new file,
    // makes the close start writing the whole download out, and deleting it after the install then
    // waits for that (60 ms for 100 MiB).
    struct stat now {};
    // ftruncate is called only when the size differs from held, and afterwards the file is exactly
    // held bytes long. The errno is read before close can change it.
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

// The thread starts in the body, after every member initialiser has run, because run uses file_,
// writer_ and the hash state. hashed_ starts as the held bytes and their expected digest. posted_
// counts the hashing of the held bytes as one command, which run reports as done.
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
    ++posted_;  // the held bytes are hashed first, and reported like a command
    thread_ = std::thread([this, held, expected = std::move(held_sha1)] { run(held, expected); });
}

download_writer::~download_writer() {
    stop();
}

// stop_ is set under the mutex so that the worker's wait cannot miss it. The worker checks stop_
// between commands, while hashing the held bytes and between blocks, so commands still in the
// queue may be left undone. The joinable() check makes a second stop() do nothing.
void download_writer::stop() {
    if (thread_.joinable()) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
}

// The thread is stopped and joined before the descriptors are closed, so the worker never writes
// through a closed descriptor.
void download_writer::close() {
    stop();
    file_.close();
    writer_.close();
}

// A failure stored by the worker is thrown to the caller here, and the command is then not queued.
// posted_ is counted outside the mutex, while done_ changes only in command_done.
void download_writer::post(command next) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (failure_) {
            std::rethrow_exception(failure_);
        }
        queue_.push_back(std::move(next));
    }
    ++posted_;
    wake_.notify_one();
}

// The bytes are counted before the command is queued; the worker subtracts them once they are
// written, and has_room compares the total with QUEUE_LIMIT_B.
void download_writer::append(QByteArray chunk) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        queued_bytes_ += chunk.size();
    }
    post({command::kind::chunk, std::move(chunk), 0, std::nullopt});
}

// Gives false once the queue holds QUEUE_LIMIT_B bytes or more, and records that room is wanted,
// so the worker calls on_room_ as soon as the queue falls below the limit. After a failure it
// gives true, so the caller posts next and receives the failure from post().
bool download_writer::has_room() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (failure_ || queued_bytes_ < QUEUE_LIMIT_B) {
        return true;
    }
    room_wanted_ = true;
    return false;
}

// The call runs through a queued call on context_, after room is made and also after a failure.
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

// Runs on context_'s thread once for each finished command, in order. sha1_ changes only when a
// digest is given, which happens only when the command emptied the queue. A waiting wait() ends
// once every posted command is done.
void download_writer::command_done(std::int64_t size, std::string sha1) {
    ++done_;
    size_ = size;
    if (!sha1.empty()) {
        sha1_ = std::move(sha1);
    }
    if (waiting_ != nullptr && done_ == posted_) {
        waiting_->finish();
    }
}

// Gives true when every posted command is done and no quit was requested, and false on a quit. A
// failure of the worker is thrown both before and after the wait.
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
        // A quit request also finishes the completion, so a quit ends the wait even while commands
        // are still queued.
        QObject::connect(&quit_notice(), &quit_notifier::requested, &caught_up, &completion::finish);
        co_await caught_up;
        waiting_ = nullptr;
    }
    rethrow();
    co_return done_ == posted_ && !quitting();
}

std::int64_t download_writer::size() const {
    return size_;
}

std::string download_writer::sha1() const {
    return sha1_;
}

// The worker sets blake2b_ under the mutex, so it is read under the mutex as well.
blake2b_digest download_writer::blake2b() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return blake2b_;
}

// Gives the bytes written so far and their SHA-1, updated after every chunk. After a restart, or
// after the held bytes turn out to differ, it is 0 bytes with the digest of no bytes.
std::pair<std::int64_t, std::string> download_writer::hashed() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return hashed_;
}

// The worker thread. It first hashes the held bytes and checks them against held_sha1, then takes
// commands one at a time until stop_ is set or a command fails. Every result reaches the owner
// only through report().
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
    auto start_again = [&] {
        sha1.reset();
        if (blake2b) {
            blake2b.emplace();
        }
    };
    std::int64_t size = held;
    std::int64_t blocks = 0;  // whole blocks written
    // Queues the call to the thread of context_, so on_block_, on_room_ and command_done all run
    // on the owner's thread and never on the worker.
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
        // The held bytes are read through a descriptor of their own, since file_ is write-only.
        if (held > 0) {
            // The checksum covers the whole file: the bytes an earlier request brought come first.
            const descriptor in{::open(downloaded_.c_str(), O_RDONLY | O_CLOEXEC)};
            if (in.fd < 0) {
                fail("cannot read " + downloaded_);
            }
            std::vector<char> piece(4 * 1024 * 1024);
            for (std::int64_t hashed = 0; hashed < held;) {
                // Hundreds of MiB take a second or more; a quit must not wait for them.
                if (stopping()) {
                    // Returning here reports nothing, so the first posted command never counts as
                    // done; the owner is stopping anyway.
                    return;
                }
                const ssize_t got =
                    ::pread(in.fd, piece.data(),
                            static_cast<std::size_t>(std::min<std::int64_t>(piece.size(), held - hashed)), hashed);
                // A file shorter than held ends the read with 0 bytes, and that also counts as a
                // failure.
                if (got <= 0) {
                    fail("cannot read " + downloaded_);
                }
                add(piece.data(), static_cast<std::size_t>(got));
                hashed += got;
            }
            // When the digest differs, the download file is cut to zero and every hash starts
            // over, so the download continues from byte 0.
            if (sha1.hex() != held_sha1) {
                // Not the bytes that were downloaded (altered on disk): nothing of them is continued.
                if (::ftruncate(file_.fd, 0) != 0) {
                    fail("cannot cut back " + downloaded_);
                }
                start_again();
                size = 0;
                set_hashed(0, sha1.hex());
            }
        }
        if (blake2b) {
            const blake2b_digest kept = blake2b->digest();
            const std::lock_guard<std::mutex> lock(mutex_);
            blake2b_ = kept;
        }
        // Reports the first command, the hashing of the held bytes, with the size the download now
        // has: held, or 0 after a mismatch.
        report([this, size] { command_done(size, {}); });
        for (;;) {
            command next;
            bool last_in_queue = false;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // A stop wins over queued commands: whatever is still in the queue is dropped.
                wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
                if (stop_) {
                    return;
                }
                next = std::move(queue_.front());
                queue_.pop_front();
                // The digest is finalised for command_done only when the queue is empty after
                // taking this command. sha1() therefore changes only once the worker has caught up
                // with every posted command.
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
                        // Each chunk is written at the current size, so chunks land back to back
                        // in the order they were posted.
                        const ssize_t n = ::pwrite(file_.fd, data + done,
                                                   static_cast<std::size_t>(next.bytes.size() - done), size + done);
                        if (n < 0 && errno != EINTR) {
                            fail("cannot write " + downloaded_);
                        }
                        done += n > 0 ? n : 0;
                    }
                    size += next.bytes.size();
                    add(next.bytes.constData(), static_cast<std::size_t>(next.bytes.size()));
                    set_hashed(size, sha1.hex());
                    bool room_made = false;
                    {
                        const std::lock_guard<std::mutex> lock(mutex_);
                        queued_bytes_ -= next.bytes.size();
                        // Room is reported only when append asked for it, and only once per ask,
                        // when the queued bytes fall below the limit.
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
                        write_block(blocks++);
                    }
                    break;
                }
                // Cuts both the download and the staging copy to zero and resets the hashes, so
                // the next chunk is written at offset 0.
                case command::kind::restart:
                    if (::ftruncate(file_.fd, 0) != 0) {
                        fail("cannot cut back " + downloaded_);
                    }
                    writer_.restart();
                    size = 0;
                    blocks = 0;
                    start_again();
                    set_hashed(0, sha1.hex());
                    break;
                case command::kind::last_block:
                    // Writes the block after the last whole one, which write_block copies up to
                    // the download's end.
                    write_block(blocks++);
                    break;
                case command::kind::finish:
                    // block_writer::finish sets the mode and the times of the staging copy and
                    // syncs it.
                    writer_.finish(next.mode, next.unix_ts);
                    break;
            }
            if (last_in_queue && blake2b) {
                const blake2b_digest whole = blake2b->digest();
                const std::lock_guard<std::mutex> lock(mutex_);
                blake2b_ = whole;
            }
            std::string digest = last_in_queue ? sha1.hex() : std::string();
            report([this, size, digest = std::move(digest)]() mutable { command_done(size, std::move(digest)); });
        }
    } catch (...) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            failure_ = std::current_exception();
        }
        // Wakes a waiting owner, and a download that waits for room, which then find the failure.
        report([this] {
            if (waiting_ != nullptr) {
                waiting_->finish();
            }
            if (on_room_) {
                on_room_();
            }
        });
    }
}

// Both the access time and the modification time are set to unix_ts whole seconds. The fsync puts
// the mode and the times on the medium, beyond what O_DSYNC covers for the data.
void block_writer::finish(mode_t mode, std::optional<std::int64_t> unix_ts) {
    if (::fchmod(target_fd_, mode) != 0) {
        fail("cannot set the mode of " + target_);
    }
    if (unix_ts) {
        const timespec times[2] = {{static_cast<time_t>(*unix_ts), 0}, {static_cast<time_t>(*unix_ts), 0}};
        if (::futimens(target_fd_, times) != 0) {
            fail("cannot set the times of " + target_);
        }
    }
    if (::fsync(target_fd_) != 0) {
        fail("cannot sync " + target_);
    }
}

// Refuses a backup that is already there. It first tries a hard link, which leaves the executable
// at its path and gives true. On errors that mean the file system takes no such link, it renames
// the executable to the backup and gives false, so the executable's path is then empty. Any other
// error is thrown.
bool keep_backup(const std::string& executable, const std::string& backup) {
    if (present(backup)) {
        throw std::system_error(std::make_error_code(std::errc::file_exists),
                                backup + " was not made by this update and stays as it is");
    }
    if (::link(executable.c_str(), backup.c_str()) == 0) {
        sync_folder_of(backup);
        return true;
    }
    const int refused = errno;
    // These errors mean no second link can be made here (not permitted, too many links, not
    // supported, another file system); falling back to a rename is the only way to keep the old
    // file.
    if (refused != EPERM && refused != EACCES && refused != EMLINK && refused != ENOTSUP && refused != EOPNOTSUPP &&
        refused != EXDEV) {
        throw std::system_error(refused, std::generic_category(), "cannot keep " + executable + " as " + backup);
    }
    LOG_DEBUG(log(),
              fmt::format("no second link to {} ({}); renamed to {}", executable, std::strerror(refused), backup));
    rename_synced(executable, backup);
    return false;
}

// ---- working-directory lock ---------------------------------------------------------------------

namespace {

// The one descriptor of the lock, open for the launcher's whole life. The lock is an open file
// description lock: it belongs to this descriptor (and its copies), not to the process, so it goes
// with the descriptor through every exec that keeps it open and is never dropped by the closing of
// another descriptor of the same file.
int lock_fd = -1;

// A descriptor whose flags cannot be read is left as it is, and the result of setting them is
// ignored.
void set_close_on_exec(int fd, bool close) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) {
        static_cast<void>(::fcntl(fd, F_SETFD, close ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC)));
    }
}

// Two stats name the same file when both the device and the inode match, whatever the paths.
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
    // A folder that cannot be listed finds nothing. Descriptors 0 to 2 are never taken, and names
    // that are not numbers parse as 0 and are skipped the same way.
    for (const auto& item : fs::directory_iterator("/proc/self/fd", error)) {
        const int fd = std::atoi(item.path().filename().c_str());
        struct stat info {};
        if (fd > STDERR_FILENO && ::fstat(fd, &info) == 0 && same_file(info, lock_file)) {
            found.push_back(fd);
        }
    }
    // Every inherited descriptor of the lock file becomes close-on-exec, but only the first one
    // that is open read-write and holds the lock, or can take it, is adopted. The others stay open
    // until the next exec.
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

// The pid the holder wrote into the lock file; "unknown" when none was written.
std::string holder_of(int fd) {
    const pid_t pid = modules::record_lock::written_holder(fd);
    return pid > 0 ? std::to_string(pid) : std::string("unknown");
}

}  // namespace

// Gives false only when another launcher holds the lock. When the lock cannot be taken for any
// other reason it logs and gives true, so the launcher runs on without a lock. An inherited
// descriptor is tried first, and only then is the file opened. A zeroed l_len locks the whole
// file.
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
    // Only a conflict on a lock the process itself holds is converted; a conflict with another
    // process falls through to the refusal below.
    if (taken != 0 && (errno == EACCES || errno == EAGAIN) && modules::record_lock::held_by_this_process(lock_fd)) {
        // Handed over as a lock of the process (by a launcher or starter of any release), which
        // conflicts with the descriptor's although this process holds it: it becomes the
        // descriptor's, with no moment in which a second launcher could take it.
        taken = modules::record_lock::to_descriptor_lock(lock_fd) ? 0 : -1;
    }
    if (taken != 0) {
        const int refused = errno;
        if (refused == EACCES || refused == EAGAIN) {
            // The descriptor is closed and lock_fd reset, so a later call starts again from the
            // inherited descriptors.
            LOG_WARNING(log(), fmt::format("another launcher runs in {} (pid {})", directory, holder_of(lock_fd)));
            ::close(lock_fd);
            lock_fd = -1;
            return false;
        }
        LOG_WARNING(log(), fmt::format("cannot lock {}: {}", directory, std::strerror(refused)));
        return true;
    }
    // A pid that cannot be written is only logged: the lock is held either way, and holder_of then
    // reports "unknown" to the next launcher.
    if (!modules::record_lock::write_holder(lock_fd)) {
        LOG_WARNING(log(), fmt::format("cannot write the pid into {}/{}", directory, WORKING_DIRECTORY_LOCK));
    }
    return true;
}

// Pairs with close_working_directory_lock_on_exec, which undoes both of its steps.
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

// Nothing is done when no lock is held. Setting close-on-exec again keeps started tools from
// inheriting the descriptor.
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
