#pragma once

// The journal of updates: one entry per update under way, written before each step that a kill could
// cut, so that the next start knows what the update was doing to which executable.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace autorun {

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

}  // namespace autorun
