/*
 * Repairs the files that an interrupted update left beside an executable, as its journal entry
 * describes. recover_from_journal walks every entry through recover_update. recover_update first
 * deletes the unfinished copy. For an entry in the download phase, it either keeps a resumable
 * download cut back to its synced length, with the entry kept, or deletes the download and the
 * entry. For any other phase, it settles the backup against the executable, places or drops a
 * staged signature, and then deletes the download and the entry.
 */
#include "autorun/recovery.h"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <unistd.h>

#include "autorun/state.h"

namespace autorun {

// Returns how many repairs it made; `warn` only decides whether each repair is logged as a
// warning.
int recover_update(const journal_entry& entry, bool warn, std::stop_token stop) {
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

    remove_file(files.staging, "the unfinished copy");
    if (entry.phase == update_phase::download) {
        const auto downloaded = status_of(files.downloaded);
        // A download resumes only with a positive synced count, a recorded validator and hash of
        // the held bytes, and a regular file at least that long. With held 4096 and a 5000-byte
        // file, the file is cut back to 4096 bytes.
        const bool resumable = entry.held > 0 && !entry.validator.empty() && !entry.held_sha1.empty() && downloaded &&
                               S_ISREG(downloaded->st_mode) && downloaded->st_size >= entry.held;
        if (resumable) {
            if (downloaded->st_size > entry.held) {
                // Bytes after the synced count may not have reached the medium before a power cut.
                if (::truncate(files.downloaded.c_str(), entry.held) != 0) {
                    throw_errno("cannot cut back " + files.downloaded);
                }
                sync_path(files.downloaded, false);
                repaired(
                    fmt::format("kept the first {} bytes of {} for the next download", entry.held, files.downloaded));
            }
            // The journal entry is left in place, so a later download can continue from the held
            // bytes.
            return repairs;
        }
        remove_file(files.downloaded, "the download");
        remove_journal_entry(entry.path);
        return repairs;
    }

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
    if (!entry.signature.empty()) {
        const std::string staged = entry.signature + STAGING_SUFFIX;
        if (present(staged)) {
            const auto now = status_of(files.executable);
            // The signature is moved into place only when the executable's size and SHA-1 match
            // the update, so it belongs to the file it sits beside.
            if (now && S_ISREG(now->st_mode) && now->st_size == entry.size &&
                file_sha1(files.executable, std::nullopt, stop) == entry.sha1) {
                rename_synced(staged, entry.signature);
                repaired(fmt::format("put {} beside the executable the interrupted update installed", entry.signature));
            } else {
                remove_file(staged, "the signature");
            }
        }
    }
    remove_file(files.downloaded, "the download");
    remove_journal_entry(entry.path);
    return repairs;
}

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

int recover_from_journal(std::stop_token stop) {
    int repairs = 0;
    for (const journal_entry& entry : journal_entries()) {
        // The stop is checked between entries, and work_stopped is rethrown, so a stop ends the
        // whole recovery. Any other failure only logs a warning and moves on to the next entry.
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

std::optional<std::string> foreign_side_file(const side_files& files, const std::optional<journal_entry>& entry) {
    // In the download phase, the download and the unfinished copy belong to the journalled update.
    // A backup is never vouched for, and the first unvouched file present is returned, in the
    // order download, unfinished copy, backup.
    const bool vouched = entry && entry->phase == update_phase::download;
    for (const std::string* file : {&files.downloaded, &files.staging, &files.backup}) {
        if (present(*file) && !(vouched && file != &files.backup)) {
            return *file;
        }
    }
    return std::nullopt;
}

}  // namespace autorun
