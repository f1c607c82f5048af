/*
 * Keeps the update journal on disk as one JSON file per executable, named after the SHA-1 of its
 * path and holding either the download fields or the install fields. write_journal_entry fills a
 * ".new" temporary, fsyncs it and renames it over the entry. read_journal_entry looks up one path
 * and only logs an unreadable file. journal_entries scans the whole folder, deletes leftover
 * temporaries and moves anything it cannot parse into the aside folder.
 */
#include "autorun/journal.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "autorun/side_files.h"
#include "autorun/state.h"

namespace autorun {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Any phase other than install is named "download"; the parser maps these two names back and
// rejects every other name.
const char* phase_name(update_phase phase) {
    return phase == update_phase::install ? "install" : "download";
}

}  // namespace

std::string journal_entry_file(const std::string& path) {
    // toHex gives 40 lower-case hex digits, so a path such as "dist/a/run" becomes one flat name,
    // ".update-journal/<40 hex>.json", with no slash from P left in it.
    const QByteArray name = QCryptographicHash::hash(QByteArray::fromStdString(path), QCryptographicHash::Sha1);
    return std::string(JOURNAL_DIR) + "/" + name.toHex().toStdString() + ".json";
}

void write_journal_entry(const journal_entry& entry) {
    std::error_code error;
    if (!fs::is_directory(JOURNAL_DIR, error)) {
        // EEXIST is tolerated because the folder may appear between the check and mkdir; after
        // creating it, the working directory that holds it is synced.
        if (::mkdir(JOURNAL_DIR, 0755) != 0 && errno != EEXIST) {
            throw_errno(std::string("cannot make ") + JOURNAL_DIR);
        }
        sync_path(".", true);
    }
    // Only the fields of the entry's phase are stored; parse_entry_or_throw reads back the same
    // phase-specific set.
    json document = {{"path", entry.path}, {"tool", entry.tool}, {"phase", phase_name(entry.phase)}};
    if (entry.phase == update_phase::download) {
        document["held"] = entry.held;
        document["validator"] = entry.validator;
        document["held_sha1"] = entry.held_sha1;
    } else {
        document["size"] = entry.size;
        document["sha1"] = entry.sha1;
        // An empty signature is left out, and the parser defaults a missing one to empty, so both
        // read back alike.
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
            throw_errno("cannot write " + temporary);
        }
        std::size_t done = 0;
        // write may accept fewer bytes than asked, so the loop resumes at done; EINTR retries
        // without moving done.
        while (done < text.size()) {
            const ssize_t n = ::write(out.fd, text.data() + done, text.size() - done);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw_errno("cannot write " + temporary);
            }
            done += static_cast<std::size_t>(n);
        }
        // The temporary's bytes must be on the medium before the rename makes them the entry.
        if (::fsync(out.fd) != 0) {
            throw_errno("cannot sync " + temporary);
        }
    }
    rename_synced(temporary, file);
}

namespace {

// Why the entry cannot be read, as an exception; the entry otherwise.
journal_entry parse_entry_or_throw(const std::string& file);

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
    // A failure here is ignored; the rename below then fails and is logged with the reason.
    fs::create_directories(JOURNAL_ASIDE_DIR, error);
    fs::path target = fs::path(JOURNAL_ASIDE_DIR) / file.filename();
    // If "x.json" is already taken, the loop tries "x.json.1", then "x.json.2", until a name is
    // free.
    for (int n = 1; present(target.string()); ++n) {
        target = fs::path(JOURNAL_ASIDE_DIR) / (file.filename().string() + "." + std::to_string(n));
    }
    try {
        rename_synced(file.string(), target.string());
        LOG_WARNING(log(), fmt::format("moved the unreadable update journal entry {} aside to {}: {}", file.string(),
                                       target.string(), reason));
    } catch (const std::system_error& failure) {
        LOG_WARNING(log(), fmt::format("cannot read the update journal entry {} ({}) nor move it aside: {}",
                                       file.string(), reason, failure.what()));
    }
}

journal_entry parse_entry_or_throw(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    {
        // json::parse throws on malformed text, at() on a missing required field and get on a
        // wrong type; each message becomes the reason given to the caller.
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
        // An entry whose path does not hash to its own file name is refused, so an entry copied
        // under another name never answers for a different executable.
        if (entry.path.empty() || journal_entry_file(entry.path) != file) {
            throw std::invalid_argument("the entry names another file");
        }
        return entry;
    }
}

}  // namespace

std::optional<journal_entry> read_journal_entry(const std::string& path) {
    const std::string file = journal_entry_file(path);
    // A missing entry gives none silently; an unreadable one is logged by parse_entry but left in
    // place.
    if (!present(file)) {
        return std::nullopt;
    }
    return parse_entry(file);
}

void remove_journal_entry(const std::string& path) {
    const std::string file = journal_entry_file(path);
    if (present(file)) {
        delete_synced(file);
    }
}

std::vector<journal_entry> journal_entries() {
    std::vector<journal_entry> entries;
    std::error_code error;
    if (!fs::is_directory(JOURNAL_DIR, error)) {
        return entries;
    }
    // Names are collected first, so the removals and the renames into the aside subfolder happen
    // after the directory scan ends.
    std::vector<fs::path> files;
    for (const auto& item : fs::directory_iterator(JOURNAL_DIR, error)) {
        files.push_back(item.path());
    }
    for (const fs::path& item : files) {
        const std::string file = item.string();
        // The aside folder lies inside the journal's folder and is the one subdirectory skipped
        // rather than moved.
        if (fs::path(file) == fs::path(JOURNAL_ASIDE_DIR)) {
            continue;
        }
        if (item.extension() == ".new") {
            // A temporary of an entry that was being written when the launcher was killed.
            std::error_code ignored;
            fs::remove(item, ignored);
            continue;
        }
        if (item.extension() != ".json") {
            move_aside(item, "not an entry of the journal");
            continue;
        }
        // Each file is parsed on its own, so one broken entry is moved aside and the rest are
        // still returned.
        try {
            entries.push_back(parse_entry_or_throw(file));
        } catch (const std::exception& broken) {
            move_aside(item, broken.what());
        }
    }
    return entries;
}

}  // namespace autorun
