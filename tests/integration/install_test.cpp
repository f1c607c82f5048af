// The install mechanics without a window: the journal, the recovery it drives, the block writer on a
// real disk and on tmpfs, and the working-directory lock between two real launcher processes.

#include <QCoreApplication>
#include <QCryptographicHash>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "autorun/controller.h"
#include "autorun/devtool.h"
#include "autorun/directory_lock.h"
#include "autorun/download_writer.h"
#include "autorun/journal.h"
#include "autorun/recovery.h"
#include "autorun/side_files.h"
#include "autorun/signature.h"
#include "autorun/state.h"
#include "autorun/update_engine.h"
#include "autorun/update_handlers.h"

#include "fixtures/nginx_server.h"
#include "starter/starter.h"
#include "support/launcher_process.h"
#include "support/log_capture.h"
#include "support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using spdlog::level::level_enum;

constexpr std::int64_t MIB = 1048576;

using test_support::read_file;

void write_file(const fs::path& path, const std::string& content) {
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string random_bytes(std::int64_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random());
    }
    return bytes;
}

std::string sha1_of(const std::string& bytes) {
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha1).toHex().toStdString();
}

ino_t inode_of(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_ino;
}

// Each test works in a fresh working directory below the build tree.
class Install : public ::testing::Test {
protected:
    void SetUp() override {
        old_dir_ = fs::current_path();
        work_ = fs::path(DEVTOOLS_TEST_WORK_DIR) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(work_);
        fs::create_directories(work_ / "dist/develop");
        fs::current_path(work_);
    }
    void TearDown() override { fs::current_path(old_dir_); }

    fs::path old_dir_, work_;
};

// ---- journal ------------------------------------------------------------------------------------

TEST_F(Install, JournalEntriesRoundTrip_OneFilePerExecutableInTheirOwnFolder) {
    const autorun::journal_entry download{"dist/develop/a tool \"quoted\"",
                                          "a tool \"quoted\"",
                                          autorun::update_phase::download,
                                          4096,
                                          "\"{SHA1{00ff}}\"",
                                          0,
                                          {},
                                          std::string(40, 'c')};
    const autorun::journal_entry install{"autorun", "autorun", autorun::update_phase::install, 0, {}, 77, "ab12", {}};
    autorun::write_journal_entry(download);
    autorun::write_journal_entry(install);

    for (const auto& entry : {download, install}) {
        SCOPED_TRACE(entry.path);
        const std::string file = autorun::journal_entry_file(entry.path);
        EXPECT_EQ(fs::path(file).parent_path(), fs::path(autorun::JOURNAL_DIR));
        const auto read = autorun::read_journal_entry(entry.path);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->path, entry.path);
        EXPECT_EQ(read->tool, entry.tool);
        EXPECT_EQ(read->phase, entry.phase);
        EXPECT_EQ(read->held, entry.held);
        EXPECT_EQ(read->validator, entry.validator);
        EXPECT_EQ(read->size, entry.size);
        EXPECT_EQ(read->sha1, entry.sha1);
        EXPECT_EQ(read->held_sha1, entry.held_sha1);
    }
    EXPECT_EQ(autorun::journal_entries().size(), 2u);

    // A temporary left by a kill goes. What cannot be read (damaged, naming another executable than
    // its file name says, an unknown phase, no entry at all) is moved aside with a WARNING naming it,
    // once: it is read no more, and nothing of it is lost.
    write_file(autorun::journal_entry_file("x") + ".new", "{\"pa");
    const std::vector<std::pair<std::string, std::string>> unreadable = {
        {autorun::journal_entry_file("y"), "not json"},
        {autorun::journal_entry_file("z"), R"({"path":"dist/develop/other","tool":"other","phase":"download"})"},
        {autorun::journal_entry_file("w"), R"({"path":"w","tool":"w","phase":"sideways"})"},
        {std::string(autorun::JOURNAL_DIR) + "/notes.txt", "left by hand"},
    };
    for (const auto& [file, content] : unreadable) {
        write_file(file, content);
    }
    test_support::log_capture log(autorun::log());
    EXPECT_EQ(autorun::journal_entries().size(), 2u);
    EXPECT_FALSE(fs::exists(autorun::journal_entry_file("x") + ".new"));
    const auto warnings = log.messages(level_enum::warn);
    EXPECT_EQ(warnings.size(), unreadable.size());
    for (const auto& [file, content] : unreadable) {
        SCOPED_TRACE(file);
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(read_file(fs::path(autorun::JOURNAL_ASIDE_DIR) / fs::path(file).filename()), content);
        EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                                [&](const std::string& warning) { return warning.find(file) != std::string::npos; }),
                  1);
    }
    EXPECT_EQ(autorun::journal_entries().size(), 2u);
    EXPECT_EQ(log.messages(level_enum::warn).size(), unreadable.size()) << "read once, then aside";

    autorun::remove_journal_entry(download.path);
    EXPECT_FALSE(autorun::read_journal_entry(download.path).has_value());
    EXPECT_TRUE(autorun::read_journal_entry(install.path).has_value());
}

// ---- recovery -----------------------------------------------------------------------------------

// What a killed update left, by the phase its entry names. P is the executable, B its backup, S the
// staging file and U the download.
TEST_F(Install, RecoveryByJournalEntry_NeverLosesTheLastCompleteCopy) {
    const std::string old_bytes = random_bytes(3000, 1);
    const std::string new_bytes = random_bytes(2 * MIB + 17, 2);
    const std::string partial = new_bytes.substr(0, MIB);
    struct row {
        const char* name;
        autorun::update_phase phase;
        std::int64_t held;  // download phase
        std::optional<std::string> p, b, s, u;
        bool b_is_link_to_p;
        // after recovery
        std::optional<std::string> want_p, want_b, want_u;
        bool entry_stays;
        bool warns_kept_backup;
    };
    const std::optional<std::string> none;
    const row rows[] = {
        {"backup linked, not yet renamed", autorun::update_phase::install, 0, old_bytes, old_bytes, new_bytes,
         new_bytes, true, old_bytes, none, none, false, false},
        {"renamed, backup not yet deleted", autorun::update_phase::install, 0, new_bytes, old_bytes, none, new_bytes,
         false, new_bytes, none, none, false, false},
        {"backup renamed, new file not yet", autorun::update_phase::install, 0, none, old_bytes, new_bytes, new_bytes,
         false, old_bytes, none, none, false, false},
        {"first installation not yet renamed", autorun::update_phase::install, 0, none, none, new_bytes, new_bytes,
         false, none, none, none, false, false},
        {"P is neither old nor new: the backup stays", autorun::update_phase::install, 0, partial, old_bytes, none,
         new_bytes, false, partial, old_bytes, none, false, true},
        {"download kept for a ranged request", autorun::update_phase::download, MIB, old_bytes, none,
         new_bytes.substr(0, MIB), partial + "tail", false, old_bytes, none, partial, true, false},
        {"download without kept bytes", autorun::update_phase::download, 0, old_bytes, none, partial, partial, false,
         old_bytes, none, none, false, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const autorun::side_files files = autorun::side_files_of("dist/develop/tool");
        for (const std::string& file : {files.executable, files.backup, files.staging, files.downloaded}) {
            fs::remove(file);
        }
        auto put = [](const std::string& file, const std::optional<std::string>& bytes) {
            if (bytes) {
                write_file(file, *bytes);
            }
        };
        put(files.executable, r.p);
        if (r.b_is_link_to_p) {
            fs::create_hard_link(files.executable, files.backup);
        } else {
            put(files.backup, r.b);
        }
        put(files.staging, r.s);
        put(files.downloaded, r.u);
        autorun::journal_entry entry{files.executable, "tool", r.phase, r.held,
                                     "\"{SHA1{x}}\"",  0,      {},      sha1_of(new_bytes.substr(0, r.held))};
        if (r.phase == autorun::update_phase::install) {
            entry.size = static_cast<std::int64_t>(new_bytes.size());
            entry.sha1 = sha1_of(new_bytes);
        }
        autorun::write_journal_entry(entry);

        test_support::log_capture log(autorun::log());
        static_cast<void>(autorun::recover_from_journal());

        auto check = [](const std::string& file, const std::optional<std::string>& want) {
            SCOPED_TRACE(file);
            ASSERT_EQ(fs::exists(file), want.has_value());
            if (want) {
                EXPECT_EQ(read_file(file), *want);
            }
        };
        check(files.executable, r.want_p);
        check(files.backup, r.want_b);
        check(files.staging, std::nullopt);
        check(files.downloaded, r.want_u);
        EXPECT_EQ(autorun::read_journal_entry(files.executable).has_value(), r.entry_stays);
        bool kept_warning = false;
        for (const std::string& message : log.messages(level_enum::warn)) {
            kept_warning = kept_warning || message.rfind("kept " + files.backup, 0) == 0;
        }
        EXPECT_EQ(kept_warning, r.warns_kept_backup);
        fs::remove_all(autorun::JOURNAL_DIR);
    }
}

// ---- block writer -------------------------------------------------------------------------------

bool on_tmpfs(const fs::path& folder) {
    struct statfs info {};
    return ::statfs(folder.c_str(), &info) == 0 && info.f_type == TMPFS_MAGIC;
}

// Whether the file system of `folder` opens files for direct I/O (tmpfs does only from Linux 6.6).
bool takes_direct_io(const fs::path& folder) {
    const fs::path probe = folder / "direct-io-probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_DIRECT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        fs::remove(probe);
    }
    return fd >= 0;
}

// The n + 1 blocks of a file, direct where the file system allows it (a real disk) and
// synchronous alone where it does not (tmpfs before Linux 6.6); a file shorter than an earlier attempt
// ends where it ends.
TEST_F(Install, BlockWriterCopiesEveryBlock_DirectWhereTheFileSystemTakesIt) {
    struct place {
        fs::path folder;
        bool direct;
    };
    std::vector<place> places = {{work_, true}};
    if (on_tmpfs("/dev/shm")) {
        const fs::path folder = fs::path("/dev/shm") / ("install_test." + std::to_string(::getpid()));
        fs::create_directories(folder);
        places.push_back({folder, takes_direct_io(folder)});
    }
    for (const place& where : places) {
        SCOPED_TRACE(where.folder.string());
        for (const std::int64_t size : {2 * MIB + MIB / 2 + 5, 2 * MIB, std::int64_t{100}}) {
            SCOPED_TRACE(size);
            const std::string source = (where.folder / "tool-update-version").string();
            const std::string target = (where.folder / "tool-update-staging").string();
            // A longer file from an earlier attempt is under the staging name.
            write_file(target, random_bytes(3 * MIB, 9));
            const std::string bytes = random_bytes(size, static_cast<unsigned>(size));
            write_file(source, bytes);
            autorun::block_writer writer(source, target);
            EXPECT_EQ(writer.direct(), where.direct);
            for (std::int64_t i = 0; i <= size / MIB; ++i) {
                writer.write_block(i);
            }
            EXPECT_EQ(read_file(target), bytes);

            // Started again from zero: the staging file is written anew.
            writer.restart();
            EXPECT_EQ(fs::file_size(target), 0u);
            writer.write_block(0);
            EXPECT_EQ(read_file(target), bytes.substr(0, static_cast<std::size_t>(std::min(size, MIB))));
        }
        if (where.folder != work_) {
            fs::remove_all(where.folder);
        }
    }
}

// Whatever the order of kept bytes, restarts and chunks, the writer's SHA-1 and BLAKE2b-512, the
// download and the staging file are those of the bytes that arrived last, and a stop leaves a count
// and SHA-1 that name a prefix of the file.
TEST_F(Install, DownloadWriterHashesWhatItWrote_KeptBytesFirst_RestartsAndStops) {
    const std::string file = random_bytes(3 * MIB + 777, 5);
    const std::string other = random_bytes(2 * MIB, 6);
    const std::string downloaded = (work_ / "tool-update-version").string();
    const std::string staging = (work_ / "tool-update-staging").string();
    const auto chunks_of = [](autorun::download_writer& writer, const std::string& bytes) {
        for (std::size_t at = 0; at < bytes.size(); at += 50000) {
            writer.append(QByteArray::fromStdString(bytes.substr(at, 50000)));
        }
    };
    struct plan {
        const char* name;
        std::int64_t held;
        bool held_intact;
        bool restart;  // other bytes first, then a restart
    };
    for (const plan& p : {plan{"whole", 0, true, false}, plan{"kept bytes", MIB + 3, true, false},
                          plan{"altered kept bytes", MIB + 3, false, false}, plan{"restart", 0, true, true}}) {
        SCOPED_TRACE(p.name);
        write_file(downloaded, file.substr(0, static_cast<std::size_t>(p.held)));
        const std::string held_sha1 =
            p.held_intact ? sha1_of(file.substr(0, static_cast<std::size_t>(p.held))) : sha1_of("not the kept bytes");
        autorun::download_writer writer(
            downloaded, staging, p.held, held_sha1, [](std::int64_t) {}, true);
        ASSERT_TRUE(test_support::wait_for(writer.wait()));
        const std::int64_t kept = writer.size();
        EXPECT_EQ(kept, p.held_intact ? p.held : 0);
        if (p.restart) {
            chunks_of(writer, other);
            writer.restart();
        }
        chunks_of(writer, file.substr(static_cast<std::size_t>(kept)));
        writer.write_last_block();
        ASSERT_TRUE(test_support::wait_for(writer.wait()));
        autorun::blake2b_512 expected;
        expected.add(file.data(), file.size());
        EXPECT_EQ(writer.size(), static_cast<std::int64_t>(file.size()));
        EXPECT_EQ(writer.sha1(), sha1_of(file));
        EXPECT_TRUE(writer.blake2b() == expected.digest());
        EXPECT_EQ(writer.hashed(), std::make_pair(static_cast<std::int64_t>(file.size()), sha1_of(file)));
        writer.close();
        EXPECT_TRUE(read_file(downloaded) == file);
        EXPECT_TRUE(read_file(staging) == file);
    }

    // Stopped with chunks under way: what hashed() names is in the file as it names it.
    write_file(downloaded, "");
    autorun::download_writer writer(downloaded, staging, 0, sha1_of(""), [](std::int64_t) {});
    ASSERT_TRUE(test_support::wait_for(writer.wait()));
    chunks_of(writer, file);
    writer.stop();
    const auto [count, sha1] = writer.hashed();
    const std::string written = read_file(downloaded);
    ASSERT_LE(count, static_cast<std::int64_t>(written.size()));
    EXPECT_EQ(sha1, sha1_of(written.substr(0, static_cast<std::size_t>(count))));
}

TEST_F(Install, BackupIsASecondLinkWhereTheSystemAllowsIt) {
    write_file("dist/develop/tool", "installed");
    EXPECT_TRUE(autorun::keep_backup("dist/develop/tool", "dist/develop/tool-backup"));
    EXPECT_EQ(inode_of("dist/develop/tool"), inode_of("dist/develop/tool-backup"));
    EXPECT_EQ(read_file("dist/develop/tool"), "installed");
}

// Whatever has the backup's name was not made by this update (a tool "tool-backup", a backup that
// recovery kept): it is neither deleted nor replaced.
TEST_F(Install, BackupNameTaken_KeepBackupRefusesAndTouchesNothing) {
    write_file("dist/develop/tool", "installed");
    write_file("dist/develop/tool-backup", "the tool named tool-backup");
    EXPECT_THROW(static_cast<void>(autorun::keep_backup("dist/develop/tool", "dist/develop/tool-backup")),
                 std::system_error);
    EXPECT_EQ(read_file("dist/develop/tool-backup"), "the tool named tool-backup");
    EXPECT_EQ(read_file("dist/develop/tool"), "installed");
}

// ---- working-directory lock ---------------------------------------------------------------------

using test_support::launcher_process;

// Whether every descriptor of `pid` that refers to `file` is closed on exec, as /proc shows it.
bool lock_closed_on_exec(pid_t pid, const fs::path& file) {
    const std::string folder = "/proc/" + std::to_string(pid);
    struct stat lock {};
    if (::stat(file.c_str(), &lock) != 0) {
        return false;
    }
    int found = 0;
    for (const auto& item : fs::directory_iterator(folder + "/fd")) {
        struct stat info {};
        if (::stat(item.path().c_str(), &info) != 0 || info.st_ino != lock.st_ino || info.st_dev != lock.st_dev) {
            continue;
        }
        ++found;
        std::istringstream fdinfo(read_file(folder + "/fdinfo/" + item.path().filename().string()));
        for (std::string key, value; fdinfo >> key >> value;) {
            if (key == "flags:" && (std::stoul(value, nullptr, 8) & O_CLOEXEC) == 0) {
                return false;
            }
        }
    }
    return found > 0;
}

// Two launchers in one working directory: the second logs who holds it and ends with status 0
// before it touches anything; the lock goes with the first one's hand-over to its pinned branch's
// launcher, and only with its end.
TEST(WorkingDirectoryLock, SecondLauncherLeavesAtOnce_TheLockSurvivesTheHandOver) {
    struct start_case {
        const char* name;
        bool pinned;
    };
    // Every server the launchers may ask is a closed loopback port.
    const std::string closed = "127.0.0.1:" + std::to_string(fixtures::closed_port());
    for (const char* setting :
         {"DEVTOOLS_INTERNAL_NEXUS_HOST", "DEVTOOLS_PUBLIC_NEXUS_HOST", "DEVTOOLS_STATISTIC_SERVER_HOST"}) {
        ::setenv(setting, closed.c_str(), 1);
    }
    for (const start_case& c : {start_case{"master", false}, start_case{"pinned_to_develop", true}}) {
        SCOPED_TRACE(c.name);
        const fs::path work = fs::path(DEVTOOLS_TEST_WORK_DIR) / ("lock_" + std::string(c.name));
        fs::remove_all(work);
        fs::create_directories(work);
        fs::copy_file(AUTORUN_BINARY, work / "autorun");
        if (c.pinned) {
            write_file(work / "default_branch.txt", "develop\n");
            fs::create_directories(work / "dist/develop");
            fs::copy_file(AUTORUN_BINARY, work / "dist/develop/autorun");
        }
        launcher_process first(work, "./autorun", work / "boxes.jsonl");
        ASSERT_TRUE(first.wait_for_output("resources materialised")) << first.output();
        if (c.pinned) {
            ASSERT_NE(first.output().find("handing over to dist/develop/autorun"), std::string::npos) << first.output();
        }
        EXPECT_EQ(read_file(work / ".autorun.lock"), std::to_string(first.pid()) + "\n");
        EXPECT_TRUE(lock_closed_on_exec(first.pid(), work / ".autorun.lock")) << "started tools never inherit it";

        launcher_process second(work, "./autorun", work / "boxes.jsonl");
        const auto ended = second.wait_for_exit();
        ASSERT_TRUE(ended.has_value()) << second.output();
        ASSERT_TRUE(WIFEXITED(*ended)) << second.output();
        EXPECT_EQ(WEXITSTATUS(*ended), 0);
        EXPECT_NE(second.output().find("WARNING"), std::string::npos) << second.output();
        EXPECT_NE(second.output().find("another launcher runs in " + work.string() + " (pid " +
                                       std::to_string(first.pid()) + ")"),
                  std::string::npos)
            << second.output();
        EXPECT_EQ(second.output().find("resources materialised"), std::string::npos) << "no window";
        EXPECT_EQ(read_file(work / ".autorun.lock"), std::to_string(first.pid()) + "\n");

        ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
        ASSERT_TRUE(first.wait_for_exit().has_value());
        launcher_process third(work, "./autorun", work / "boxes.jsonl");
        EXPECT_TRUE(third.wait_for_output("resources materialised")) << third.output();
        ASSERT_EQ(::kill(third.pid(), SIGTERM), 0);
        ASSERT_TRUE(third.wait_for_exit().has_value());
    }
}

// A working directory for a lock test: its scratch folders and the launcher to run as "launcher".
fs::path fresh_lock_directory(const std::string& name) {
    const fs::path work = fs::path(DEVTOOLS_TEST_WORK_DIR) / name;
    fs::remove_all(work);
    fs::create_directories(work / "tmp");
    fs::create_directories(work / "runtime");
    fs::permissions(work / "runtime", fs::perms::owner_all);
    fs::copy_file(AUTORUN_BINARY, work / "launcher");
    return work;
}

// No server answers: the launchers of a lock test only start and end.
void no_server_answers() {
    const std::string closed = "127.0.0.1:" + std::to_string(fixtures::closed_port());
    for (const char* setting :
         {"DEVTOOLS_INTERNAL_NEXUS_HOST", "DEVTOOLS_PUBLIC_NEXUS_HOST", "DEVTOOLS_STATISTIC_SERVER_HOST"}) {
        ::setenv(setting, closed.c_str(), 1);
    }
}

// A Python program that stands in for a launcher: `body` after the lines that keep the launchers'
// files in the scratch directory and define second_launcher(output, first_line), which starts a
// second launcher in the working directory with none of the descriptors the program inherited, as a
// second tap would, and writes first_line and what became of it to `output`.
void write_stand_in(const fs::path& file, const fs::path& work, const std::string& body) {
    write_file(file,
               "#!/usr/bin/python3\n"
               "import os, subprocess\n"
               "os.environ.update(TMPDIR='" +
                   (work / "tmp").string() + "', XDG_RUNTIME_DIR='" + (work / "runtime").string() +
                   "', DEVTOOLS_ANSWER_MODAL_BOXES='" + (work / "boxes.jsonl").string() +
                   "')\n"
                   "def second_launcher(output, first_line=''):\n"
                   "    with open(output, 'w') as out:\n"
                   "        out.write(first_line)\n"
                   "        out.flush()\n"
                   "        try:\n"
                   "            ended = subprocess.run(['./autorun'], executable='" +
                   (work / "launcher").string() +
                   "',\n"
                   "                                   stdout=out, stderr=out, timeout=20).returncode\n"
                   "        except subprocess.TimeoutExpired:\n"
                   "            ended = 'still running'\n"
                   "        out.write('\\nsecond launcher: %s\\n' % ended)\n" +
                   body);
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Stands in for a launcher at one link of the chain: in the gap before the real launcher runs, it
// starts a second launcher and writes what became of it to gap.out; then it becomes the real
// launcher under `start_path`. Only the first wrapper of a chain opens a gap.
void write_gap_wrapper(const fs::path& file, const fs::path& work, const std::string& start_path) {
    write_stand_in(file, work,
                   "if not os.environ.get('GAP_OPENED'):\n"
                   "    os.environ['GAP_OPENED'] = '1'\n"
                   "    second_launcher('gap.out')\n"
                   "os.execv('" +
                       (work / "launcher").string() + "', ['" + start_path + "'])\n");
}

// The lock is held through every link of the chain: the starter's exec of the launcher, the
// launcher's hand-over to its pinned branch's launcher, and the self-update's restart. A second
// launcher started in the gap of each link leaves at once, naming the chain's process; so does one
// started once the chain's launcher runs.
TEST(WorkingDirectoryLock, HeldThroughStarterHandOverAndSelfUpdate_ASecondLauncherInEachGapLeaves) {
    no_server_answers();
    enum class link { starter, hand_over, starter_hand_over, self_update };
    struct link_case {
        const char* name;
        link how;
    };
    for (const link_case& c : {link_case{"starter", link::starter}, link_case{"hand_over", link::hand_over},
                               link_case{"starter_then_hand_over", link::starter_hand_over},
                               link_case{"starter_then_self_update", link::self_update}}) {
        SCOPED_TRACE(c.name);
        const fs::path work = fresh_lock_directory("lock_chain_" + std::string(c.name));
        if (c.how == link::starter) {
            write_gap_wrapper(work / "autorun", work, "./autorun");
        } else {
            fs::copy_file(AUTORUN_BINARY, work / "autorun");
        }
        if (c.how == link::hand_over || c.how == link::starter_hand_over) {
            write_file(work / "default_branch.txt", "develop\n");
            write_gap_wrapper(work / "dist/develop/autorun", work, "dist/develop/autorun");
        }
        std::optional<launcher_process> chain;
        pid_t chain_pid = 0;
        int terminal = -1;
        if (c.how == link::self_update) {
            // The starter's lock, the launcher's, then the launcher restarting itself as "autorun" on
            // master: the same calls in one process, whose restart execs the wrapper.
            fs::remove(work / "autorun");
            write_gap_wrapper(work / "autorun", work, "autorun");
            int pty = -1;
            ASSERT_EQ(::openpty(&terminal, &pty, nullptr, nullptr, nullptr), 0);
            chain_pid = ::fork();
            if (chain_pid == 0) {
                ::dup2(pty, STDIN_FILENO);
                if (::chdir(work.c_str()) != 0 || starter::take_launcher_lock(work.string()).fd < 0 ||
                    !autorun::acquire_working_directory_lock()) {
                    ::_exit(3);
                }
                auto self = std::make_shared<autorun::devtool>("autorun");
                self->status = autorun::STATUS_OK;
                autorun::controller state;
                state.tools = {self};
                static_cast<void>(autorun::run_tool_callback("autorun"));
                ::_exit(4);
            }
            ::close(pty);
        } else {
            const fs::path program = c.how == link::hand_over ? fs::path("./autorun") : fs::path(STARTER_BINARY);
            ::setenv("DEVTOOLS_WORKING_DIRECTORY", work.c_str(), 1);
            chain.emplace(work, program.string(), work / "boxes.jsonl");
            ::unsetenv("DEVTOOLS_WORKING_DIRECTORY");
            chain_pid = chain->pid();
        }
        ASSERT_TRUE(fixtures::wait_until(
            [&] { return read_file(work / "gap.out").find("second launcher: ") != std::string::npos; },
            std::chrono::seconds(60)));
        const std::string gap = read_file(work / "gap.out");
        EXPECT_NE(gap.find("second launcher: 0\n"), std::string::npos) << gap;
        EXPECT_NE(gap.find("another launcher runs in " + work.string() + " (pid " + std::to_string(chain_pid) + ")"),
                  std::string::npos)
            << gap;

        // Once the chain's process has become the real launcher, the lock is still held.
        ASSERT_TRUE(fixtures::wait_until(
            [&] {
                std::error_code error;
                return fs::read_symlink("/proc/" + std::to_string(chain_pid) + "/exe", error) == work / "launcher";
            },
            std::chrono::seconds(30)));
        launcher_process later(work, (work / "launcher").string(), work / "boxes.jsonl");
        const auto ended = later.wait_for_exit();
        ASSERT_TRUE(ended.has_value()) << later.output();
        EXPECT_NE(later.output().find("another launcher runs in " + work.string() + " (pid " +
                                      std::to_string(chain_pid) + ")"),
                  std::string::npos)
            << later.output();

        ::kill(chain_pid, SIGTERM);
        if (chain) {
            EXPECT_TRUE(chain->wait_for_exit().has_value());
        } else {
            int status = 0;
            ::waitpid(chain_pid, &status, 0);
            ::close(terminal);
        }
    }
}

// A launcher of an earlier release takes the lock as a lock of the process, on a descriptor of its
// own (as Python's lockf does). Started by the starter or by a pin-file hand-over, it must get the
// lock its process already holds, and a launcher started meanwhile must still leave.
TEST(WorkingDirectoryLock, AnEarlierReleaseTakesTheLockOverFromStarterAndHandOver_ASecondLauncherStillLeaves) {
    no_server_answers();
    struct link_case {
        const char* name;
        bool by_starter;
    };
    for (const link_case& c : {link_case{"starter", true}, link_case{"hand_over", false}}) {
        SCOPED_TRACE(c.name);
        const fs::path work = fresh_lock_directory("lock_earlier_release_" + std::string(c.name));
        const fs::path earlier = c.by_starter ? work / "autorun" : work / "dist/develop/autorun";
        if (!c.by_starter) {
            fs::copy_file(AUTORUN_BINARY, work / "autorun");
            write_file(work / "default_branch.txt", "develop\n");
        }
        // What a launcher of an earlier release does: a lock of the process, on a descriptor of its own.
        write_stand_in(earlier, work,
                       "import fcntl, time\n"
                       "lock = os.open('.autorun.lock', os.O_RDWR)\n"
                       "try:\n"
                       "    fcntl.lockf(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
                       "    took = 'taken'\n"
                       "except OSError as error:\n"
                       "    took = 'refused: %s' % error\n"
                       "second_launcher('earlier.out', 'earlier release: %s\\n' % took)\n"
                       "time.sleep(120)\n");

        const std::string program = c.by_starter ? std::string(STARTER_BINARY) : std::string("./autorun");
        ::setenv("DEVTOOLS_WORKING_DIRECTORY", work.c_str(), 1);
        launcher_process chain(work, program, work / "boxes.jsonl");
        ::unsetenv("DEVTOOLS_WORKING_DIRECTORY");
        ASSERT_TRUE(fixtures::wait_until(
            [&] { return read_file(work / "earlier.out").find("second launcher: ") != std::string::npos; },
            std::chrono::seconds(60)))
            << chain.output();
        const std::string seen = read_file(work / "earlier.out");
        EXPECT_NE(seen.find("earlier release: taken\n"), std::string::npos) << seen;
        EXPECT_NE(seen.find("second launcher: 0\n"), std::string::npos) << seen;
        EXPECT_NE(seen.find("another launcher runs in " + work.string() + " (pid " + std::to_string(chain.pid()) + ")"),
                  std::string::npos)
            << seen;
        ::kill(chain.pid(), SIGTERM);
        EXPECT_TRUE(chain.wait_for_exit().has_value());
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
