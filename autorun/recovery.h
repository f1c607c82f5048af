#pragma once

// What recovery does with an update that a kill or a failure left: it reads the journal and acts only
// on the executable an entry names and its side files.

#include <optional>
#include <stop_token>
#include <string>

#include "autorun/journal.h"
#include "autorun/side_files.h"

namespace autorun {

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

// The installation's renames, after P was replaced: the signature staged with the file goes in
// beside it. Nothing to do without a journal entry or a staged signature. Throws std::system_error.
void place_staged_signature(const std::string& executable);
}  // namespace autorun
