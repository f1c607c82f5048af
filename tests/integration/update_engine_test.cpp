// The update engine against a real repository server: nginx over TLS on loopback serving a tree
// with multi-block tools, each sent with the SHA-1 ETag of its bytes in the repository server's form.
// Installs write their blocks with direct I/O in working directories below the build tree (direct
// I/O needs a real disk).

#include "autorun/update_engine.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QLabel>
#include <QProgressBar>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "modules/utils.h"

#include "autorun/branch.h"
#include "autorun/controller.h"
#include "autorun/devtool.h"
#include "autorun/download_writer.h"
#include "autorun/grid_view.h"
#include "autorun/icon.h"
#include "autorun/jobs.h"
#include "autorun/journal.h"
#include "autorun/main_window.h"
#include "autorun/server_selection.h"
#include "autorun/side_files.h"
#include "autorun/state.h"
#include "autorun/update_handlers.h"
#include "autorun/view_gate.h"

#include "fixtures/delay_proxy.h"
#include "fixtures/nginx_server.h"
#include "fixtures/process.h"
#include "fixtures/repository_tree.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tls_fixture.h"
#include "support/launcher_process.h"
#include "support/log_capture.h"
#include "support/wait_for.h"
#include "support/world_environment.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using spdlog::level::level_enum;

constexpr std::int64_t TOOL_MTIME = 1709644029;  // the server's time of every executable
constexpr std::int64_t MIB = 1048576;

using test_support::read_file;

void write_file(const fs::path& path, const std::string& content) {
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A real executable (so that its version sections can be read) padded to `size` bytes.
std::string tool_bytes(std::int64_t size, unsigned seed) {
    std::string bytes = read_file(SAMPLE_QUICK_PATH);
    std::mt19937 random(seed);
    while (static_cast<std::int64_t>(bytes.size()) < size) {
        bytes.push_back(static_cast<char>(random()));
    }
    return bytes;
}

std::string sha1_of(const std::string& bytes) {
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha1).toHex().toStdString();
}

// What `run` writes on standard output, read from a file that stands in for it meanwhile.
std::string stdout_of(const std::function<void()>& run) {
    std::fflush(stdout);
    const std::string file = (fs::current_path() / "stdout.txt").string();
    const int saved = ::dup(STDOUT_FILENO);
    const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(out, STDOUT_FILENO);
    ::close(out);
    auto restore = [&] {
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
    };
    try {
        run();
    } catch (...) {
        restore();
        throw;
    }
    restore();
    return read_file(file);
}

// Takes capabilities out of the calling thread's effective set for its lifetime, so that root acts as
// a plain user would toward files of others.
class without_capabilities final {
public:
    explicit without_capabilities(std::initializer_list<int> capabilities) {
        ::syscall(SYS_capget, &header_, saved_);
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        for (const int capability : capabilities) {
            reduced[capability / 32].effective &= ~(1u << (capability % 32));
        }
        ::syscall(SYS_capset, &header_, reduced);
    }
    ~without_capabilities() { ::syscall(SYS_capset, &header_, saved_); }
    without_capabilities(const without_capabilities&) = delete;
    without_capabilities& operator=(const without_capabilities&) = delete;

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
};

struct served_tool {
    std::string name;
    std::int64_t size;
};

// Tools on develop (and "autorun" on master); the file each publishes is kept for comparison.
const std::vector<served_tool> SERVED = {
    {"big_tool", 2 * MIB + MIB / 2},  // three blocks: 1 MiB, 1 MiB, 0.5 MiB
    {"even_tool", 2 * MIB},           // three runs, the last copies nothing
    {"small_tool", 0},                // under 1 MiB: the sample tool as it is
    {"twin_a", 0},
    {"twin_b", 0},
    {"bad_sha_tool", 2 * MIB + 5},
    {"cut_tool", 2 * MIB + MIB / 2},
    {"gone_tool", 0},
    {"empty_tool", -1},                     // served with "content-length: 0"
    {"chunked_tool", 2 * MIB + MIB / 2},    // compressed on the fly: chunked, without a length
    {"slow_chunked_tool", 2 * MIB + 4096},  // the same, at 256 KiB/s
    {"large_tool", 12 * MIB},
};

// Servers that a resumed download must not trust blindly. ignoring_tool and dated_tool pass through
// to a location that never sees If-Range (a server that ignores it), with nginx's opaque strong ETag
// and with Last-Modified alone; opaque_tool is served as it is, with the opaque ETag. Their files are
// laid out by the test below www/resume/ and in develop.
std::string resume_locations(const std::string& develop_path) {
    const std::string own_headers = "add_header X-Resume-Test 1; ";
    auto ignoring = [&](const std::string& tool, const std::string& behind) {
        return "location = \"" + develop_path + tool + "\" { " + own_headers +
               "proxy_pass https://127.0.0.1:$server_port/resume/" + behind + "/" + tool +
               "; proxy_set_header If-Range \"\"; }\n";
    };
    return ignoring("ignoring_tool", "etag") + ignoring("dated_tool", "dated") + "location /resume/etag/ { etag on; " +
           own_headers + "}\n" + "location /resume/dated/ { " + own_headers + "}\n" + "location = \"" + develop_path +
           "opaque_tool\" { etag on; " + own_headers + "}";
}

struct update_world {
    fixtures::temp_dir dir{"update engine", DEVTOOLS_TEST_WORK_DIR};
    fixtures::ca trusted_ca;
    fixtures::repository_layout layout;
    std::unique_ptr<fixtures::nginx_server> server;
    std::map<std::string, std::string> published;  // tool -> bytes served (autorun: master's)

    update_world() {
        trusted_ca = fixtures::make_ca(dir.path(), "ca", "DigiCert Inc", "Throwaway Root CA");
        const fixtures::cert_pair cert =
            fixtures::make_server_cert(trusted_ca, dir.path(), "server", {"Org", "Name", {"localhost"}, {"127.0.0.1"}});
        fixtures::write_trust_bundle(dir / "trust.pem", {trusted_ca.cert_path});
        setenv("SSL_CERT_FILE", (dir / "trust.pem").c_str(), 1);

        fixtures::repository_options plan;
        plan.master_tools = {"autorun"};
        plan.develop_tools.clear();
        plan.pull_requests.clear();
        plan.modification_time = TOOL_MTIME;
        unsigned seed = 1;
        for (const served_tool& tool : SERVED) {
            const std::string bytes = tool.size > 0    ? tool_bytes(tool.size, seed++)
                                      : tool.size == 0 ? read_file(SAMPLE_QUICK_PATH)
                                                       : std::string();
            write_file(dir / ("src/" + tool.name), bytes);
            plan.executables[tool.name] = dir / ("src/" + tool.name);
            plan.develop_tools.push_back(tool.name);
            published[tool.name] = bytes;
        }
        published["autorun"] = tool_bytes(MIB + MIB / 2, 99);
        write_file(dir / "src/autorun", published["autorun"]);
        plan.executables["autorun"] = dir / "src/autorun";
        layout = fixtures::make_repository_tree(dir / "www", plan);

        const std::string develop = layout.branch_dir("develop");
        // Published bytes that no longer match the SHA-1 the server announces for them.
        std::string altered = published["bad_sha_tool"];
        altered[MIB + 3] ^= 0x5a;
        write_file(develop + "/bad_sha_tool", altered);
        fs::remove(develop + "/gone_tool");

        fixtures::nginx_server::options how;
        how.root = dir / "www";
        how.cert = cert;
        // Slow enough that the test can cut the file off while it is being sent.
        const std::string develop_path = layout.repository_path + "develop/";
        const std::string compressed = "gzip on; gzip_types application/octet-stream; gzip_min_length 0;";
        how.extra_server_config = "location = \"" + develop_path + "cut_tool\" { limit_rate 256k; }\n" +
                                  "location = \"" + develop_path + "chunked_tool\" { " + compressed + " }\n" +
                                  "location = \"" + develop_path + "slow_chunked_tool\" { " + compressed +
                                  " limit_rate 256k; }\n" + resume_locations(develop_path);
        server = std::make_unique<fixtures::nginx_server>(how);
    }

    [[nodiscard]] std::string url() const { return layout.base_url(server->host()); }
};

update_world* world = nullptr;

class captured_log final : public test_support::log_capture {
public:
    captured_log() : log_capture(autorun::log()) {}

    // The messages of `level` and above, in order.
    [[nodiscard]] std::vector<std::string> from(level_enum level) const {
        std::vector<std::string> found;
        for (const auto& record : records()) {
            if (record.level >= level) {
                found.push_back(record.message);
            }
        }
        return found;
    }
    [[nodiscard]] bool has(level_enum level, const std::string& message) const {
        const auto found = messages(level);
        return std::find(found.begin(), found.end(), message) != found.end();
    }
};

// Each test runs in a fresh working directory below the build tree, on develop, with the main
// window's status line.
class UpdateEngine : public ::testing::Test {
protected:
    // The launcher's state, made first so that it outlives the window and the jobs of each test.
    autorun::controller state_;

    void SetUp() override {
        ASSERT_NE(world, nullptr);
        old_dir_ = fs::current_path();
        work_ = fs::path(DEVTOOLS_TEST_WORK_DIR) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(work_);
        fs::create_directories(work_);
        fs::current_path(work_);
        autorun::update_global_branch("develop");
        autorun::setup_folders();
        autorun::nexus_selection.nexus_server_url = world->url();
        autorun::gate().reset();
        autorun::gui_icon_path = DEVTOOLS_SOURCE_DIR "/resources/gui_icons/";
        window_ = std::make_unique<autorun::main_window>();
        window_->build_widgets("develop");
        autorun::root = window_.get();
        autorun::attach_view(state_, *window_);
    }
    void TearDown() override {
        autorun::update_step_hook = nullptr;
        autorun::writer_chunk_hook = nullptr;
        autorun::launcher().tools.clear();
        autorun::shown_cells().clear();
        autorun::root = nullptr;
        window_.reset();
        fs::current_path(old_dir_);
    }

    // A record as the refresh leaves it, in `tools`.
    std::shared_ptr<autorun::devtool> record(const std::string& name, const std::string& status,
                                             const std::string& fullname = {}) {
        auto tool = std::make_shared<autorun::devtool>(name);
        tool->status = status;
        tool->unix_ts = TOOL_MTIME;
        tool->device_visible = true;
        if (!fullname.empty()) {
            tool->fullname = fullname;
        }
        autorun::launcher().tools.push_back(tool);
        return tool;
    }

    // An older installed executable.
    static std::string install_old(const std::string& path, fs::perms mode = fs::perms::owner_all |
                                                                             fs::perms::group_read |
                                                                             fs::perms::group_exec) {
        const std::string bytes = "old version of " + path + std::string(3000, 'o');
        write_file(path, bytes);
        fs::permissions(path, mode);
        const timespec older[2] = {{TOOL_MTIME - 3600, 0}, {TOOL_MTIME - 3600, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), older, 0);
        return bytes;
    }

    // Gives the journal's entry for P, which must be there.
    static autorun::journal_entry entry_of(const std::string& path) {
        const auto entry = autorun::read_journal_entry(path);
        if (!entry) {
            ADD_FAILURE() << "no journal entry for " << path;
            return {};
        }
        return *entry;
    }

    static std::vector<std::string> side_files(const std::string& path) {
        std::vector<std::string> found;
        for (const char* suffix : {"-update-version", "-backup", "-update-staging"}) {
            if (fs::exists(path + suffix)) {
                found.push_back(path + suffix);
            }
        }
        return found;
    }

    static std::int64_t mtime_of(const std::string& path) {
        struct stat info {};
        ::stat(path.c_str(), &info);
        return info.st_mtim.tv_sec;
    }

    fs::path old_dir_, work_;
    std::unique_ptr<autorun::main_window> window_;
};

// ---- the copy ------------------------------------------------------------------------------------

TEST_F(UpdateEngine, ReplacementCopiesBlocksWithTheirPercentages_KeepsModeAndTakesTheServerTime) {
    const auto tool = record("big_tool", autorun::STATUS_UPDATE);
    install_old(tool->path(), fs::perms::owner_all | fs::perms::group_read);  // 0740
    // The icon the refresh staged goes into the store with its bytes and mode bits.
    const std::string icon = read_file(DEVTOOLS_SOURCE_DIR "/resources/desktop_icons/autorun.ico");
    write_file(tool->staged_icon_path(), icon);
    fs::permissions(tool->staged_icon_path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    state_.add_cell(tool, {.column = 0, .row = 1});
    std::vector<std::string> status_lines;
    std::vector<int> bar_values;
    autorun::update_step_hook = [&](const std::string& step) {
        if (step.rfind("block ", 0) == 0) {
            status_lines.push_back(window_->bottom_status_label->text().toStdString());
            bar_values.push_back(autorun::cell_of(*tool)->progress->value());
        }
        EXPECT_TRUE(autorun::gate().holds(autorun::view_gate::activity::update)) << "view changes wait during " << step;
        EXPECT_FALSE(autorun::callback_enabled());
    };
    captured_log log;
    test_support::wait_for(autorun::download_callback("big_tool"));

    EXPECT_EQ(read_file(tool->path()), world->published["big_tool"]);
    EXPECT_EQ(status_lines,
              (std::vector<std::string>{"saving big_tool: 0 %", "saving big_tool: 50 %", "saving big_tool: 100 %"}));
    EXPECT_EQ(bar_values, (std::vector<int>{0, 50, 100}));
    EXPECT_TRUE(autorun::cell_of(*tool)->progress->isHidden()) << "the bar goes at 100";
    EXPECT_EQ(autorun::cell_of(*tool)->content.local_version, tool->local_version) << "the cell is redrawn";
    EXPECT_FALSE(autorun::gate().holds(autorun::view_gate::activity::update));
    EXPECT_EQ(fs::status(tool->path()).permissions(), fs::perms::owner_all | fs::perms::group_read);
    EXPECT_TRUE(read_file(tool->stored_icon_path()) == icon);
    EXPECT_EQ(fs::status(tool->stored_icon_path()).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(mtime_of(tool->path()), TOOL_MTIME);
    EXPECT_TRUE(side_files(tool->path()).empty());
    EXPECT_EQ(tool->status, autorun::STATUS_OK);
    EXPECT_EQ(tool->local_version, modules::utils::get_tool_version(tool->path()));
    EXPECT_FALSE(tool->local_version.empty());
    EXPECT_EQ(tool->local_unix_ts, TOOL_MTIME);
    EXPECT_TRUE(autorun::callback_enabled());
    EXPECT_EQ(window_->bottom_status_label->text(), "");

    // The whole blocks are written while the download goes on, the last one once it is whole.
    const std::vector<std::string> expected = {"tool to update: big_tool",
                                               "update starts",
                                               "Updating big_tool",
                                               "download_bin",
                                               "replace_bin",
                                               "  -> replace executable",
                                               "replace_bin big_tool 0",
                                               "replace_bin big_tool 1",
                                               "size: 2MB  speed: *",  // the download status
                                               "replace_bin big_tool 2",
                                               "save_icon",
                                               "update status and ts"};
    std::vector<std::string> engine;
    for (const std::string& message : log.from(level_enum::debug)) {
        for (const std::string& wanted : expected) {
            const bool prefix = wanted.back() == '*';
            if (prefix ? message.rfind(wanted.substr(0, wanted.size() - 1), 0) == 0 : message == wanted) {
                engine.push_back(wanted);
                break;
            }
        }
    }
    EXPECT_EQ(engine, expected);
}

TEST_F(UpdateEngine, FirstInstallationOfExactlyTwoMib_EndsAtTwoMibWithTheOwnersExecuteBit) {
    const auto tool = record("even_tool", autorun::STATUS_NEW);
    int blocks = 0;
    mode_t downloaded_mode = 0;
    autorun::update_step_hook = [&](const std::string& step) {
        if (step == "downloaded") {
            struct stat info {};
            ::stat((tool->path() + "-update-version").c_str(), &info);
            downloaded_mode = info.st_mode;
        }
        blocks += step.rfind("block ", 0) == 0 ? 1 : 0;
    };
    captured_log log;
    test_support::wait_for(autorun::download_callback("even_tool"));

    EXPECT_EQ(blocks, 3);
    EXPECT_EQ(downloaded_mode & S_IXUSR, 0u) << "the download is written without the execute bit";
    EXPECT_EQ(fs::file_size(tool->path()), static_cast<std::uintmax_t>(2 * MIB));
    EXPECT_EQ(read_file(tool->path()), world->published["even_tool"]);
    EXPECT_NE(fs::status(tool->path()).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_GT(mtime_of(tool->path()), TOOL_MTIME);  // the time of writing
    EXPECT_TRUE(side_files(tool->path()).empty());
    EXPECT_TRUE(log.has(level_enum::debug, "save_bin even_tool 2"));
    EXPECT_EQ(tool->status, autorun::STATUS_OK);
}

TEST_F(UpdateEngine, ToolUnderOneMibIsOneBlockAtZeroPercent) {
    const auto tool = record("small_tool", autorun::STATUS_NEW);
    std::vector<std::string> status_lines;
    autorun::update_step_hook = [&](const std::string& step) {
        if (step.rfind("block ", 0) == 0) {
            status_lines.push_back(window_->bottom_status_label->text().toStdString());
        }
    };
    test_support::wait_for(autorun::download_callback("small_tool"));
    EXPECT_EQ(status_lines, std::vector<std::string>{"saving small_tool: 0 %"});
    EXPECT_EQ(read_file(tool->path()), world->published["small_tool"]);
}

// ---- the handlers ------------------------------------------------------------------------------

TEST_F(UpdateEngine, OkRecordHasNoUpdate_RightClickReplacesItAnyway) {
    const auto tool = record("small_tool", autorun::STATUS_OK);
    const std::string old = install_old(tool->path());
    captured_log log;
    test_support::wait_for(autorun::download_callback("small_tool"));
    EXPECT_TRUE(log.has(level_enum::warn, "no update available"));
    EXPECT_EQ(read_file(tool->path()), old);

    test_support::wait_for(autorun::force_download_callback("small_tool"));
    EXPECT_TRUE(log.has(level_enum::debug, "Froce update: small_tool"));
    EXPECT_EQ(read_file(tool->path()), world->published["small_tool"]);
    EXPECT_EQ(tool->status, autorun::STATUS_OK);
    EXPECT_TRUE(autorun::callback_enabled());
}

// A press on the tool whose update runs, arriving while that update waits for its download, must not
// start a second update of the same files: the second would truncate and rename the first one's side
// files, and the installed file could be made of both downloads.
struct press_during_update {
    const char* name;
    std::function<void()> press;
};

class PressDuringAForcedUpdate : public UpdateEngine, public ::testing::WithParamInterface<press_during_update> {};

TEST_P(PressDuringAForcedUpdate, DoesNothingButSaySo_AndOneWholeFileIsInstalled) {
    const auto tool = record("big_tool", autorun::STATUS_OK);
    install_old(tool->path());
    state_.add_cell(tool, {.column = 0, .row = 1});
    captured_log log;
    int updates = 0;
    bool pressed = false;
    autorun::update_step_hook = [&](const std::string& step) {
        if (step == "journal download") {
            ++updates;
        }
        if (step == "block 0" && !pressed) {
            pressed = true;
            GetParam().press();
        }
    };
    EXPECT_NO_THROW(test_support::wait_for(autorun::force_download_callback("big_tool")));
    EXPECT_TRUE(pressed);
    EXPECT_TRUE(QTest::qWaitFor([] { return autorun::running_jobs() == 0; }, 10000)) << "the press's job ended";
    EXPECT_EQ(updates, 1);
    EXPECT_TRUE(log.has(level_enum::info, "The update of big_tool runs already"));
    EXPECT_TRUE(log.from(level_enum::err).empty()) << log.from(level_enum::err).front();
    EXPECT_EQ(read_file(tool->path()), world->published["big_tool"]);
    EXPECT_EQ(tool->status, autorun::STATUS_OK);
    EXPECT_TRUE(side_files(tool->path()).empty());
}

INSTANTIATE_TEST_SUITE_P(SameTool, PressDuringAForcedUpdate,
                         ::testing::Values(press_during_update{"Tap", [] { autorun::handlers().download("big_tool"); }},
                                           press_during_update{"RightPress",
                                                               [] { autorun::handlers().force_download("big_tool"); }},
                                           press_during_update{"UpdateAll", [] { autorun::handlers().update_all(); }}),
                         [](const auto& info) { return std::string(info.param.name); });

// The update queue without a window: "update all" reports each shown record's progress, its status
// line and its redraw to the launcher's state, one update after the other; presses on a tool whose
// update runs start nothing.
TEST_F(UpdateEngine, UpdateAllWithoutAWindow_ReportsEachUpdateInTurnToTheLaunchersState) {
    autorun::root = nullptr;
    window_.reset();
    const auto first = record("twin_a", autorun::STATUS_NEW);
    const auto second = record("twin_b", autorun::STATUS_UPDATE);
    install_old(second->path());
    state_.add_cell(first, {.column = 0, .row = 1});
    state_.add_cell(second, {.column = 1, .row = 1});
    std::vector<std::string> reports;
    const auto name_of = [&](const autorun::devtool* tool) { return tool == first.get() ? "a" : "b"; };
    QObject::connect(&state_, &autorun::controller::progress_started, &state_,
                     [&](const autorun::devtool* tool) { reports.push_back(std::string("start ") + name_of(tool)); });
    QObject::connect(&state_, &autorun::controller::progress_changed, &state_,
                     [&](const autorun::devtool* tool, double percentage) {
                         if (percentage == 100.0) {
                             reports.push_back(std::string("end ") + name_of(tool));
                         }
                     });
    QObject::connect(&state_, &autorun::controller::record_redraw, &state_,
                     [&](const autorun::devtool* tool) { reports.push_back(std::string("redraw ") + name_of(tool)); });
    std::string last_status = "none";
    QObject::connect(&state_, &autorun::controller::status_text_changed, &state_,
                     [&](const QString& text) { last_status = text.toStdString(); });
    bool tapped = false;
    int updates = 0;
    autorun::update_step_hook = [&](const std::string& step) {
        if (step == "journal download") {
            ++updates;
        }
        if (step == "block 0" && !tapped) {
            tapped = true;
            autorun::handlers().download("twin_a");
            autorun::handlers().force_download("twin_a");
        }
    };
    captured_log log;
    test_support::wait_for(autorun::update_all());
    EXPECT_TRUE(QTest::qWaitFor([] { return autorun::running_jobs() == 0; }, 10000));

    EXPECT_TRUE(tapped);
    EXPECT_EQ(updates, 2) << "the presses during the queue started no update";
    // Each update starts its bars, ends them at 100 and redraws its record before the next one starts.
    ASSERT_FALSE(reports.empty());
    const auto first_b = std::find(reports.begin(), reports.end(), "start b");
    ASSERT_NE(first_b, reports.end());
    EXPECT_EQ(reports.front(), "start a");
    EXPECT_NE(std::find(reports.begin(), first_b, "redraw a"), first_b) << "a is done before b starts";
    EXPECT_EQ(std::find(first_b, reports.end(), "start a"), reports.end()) << "a is updated once";
    EXPECT_EQ(reports.back(), "redraw b");
    EXPECT_EQ(last_status, "");
    EXPECT_EQ(read_file(first->path()), world->published["twin_a"]);
    EXPECT_EQ(read_file(second->path()), world->published["twin_b"]);
    EXPECT_EQ(first->status, autorun::STATUS_OK);
    EXPECT_EQ(second->status, autorun::STATUS_OK);
    EXPECT_TRUE(log.from(level_enum::err).empty()) << log.from(level_enum::err).front();
}

// A forced update that fails ends its job: logged, never thrown into Qt's dispatch.
TEST_F(UpdateEngine, FailedForcedUpdate_IsLoggedAndEndsItsJob) {
    const auto tool = record("gone_tool", autorun::STATUS_OK);
    const std::string old = install_old(tool->path());
    captured_log log;
    EXPECT_THROW(test_support::wait_for(autorun::force_download_callback("gone_tool")), autorun::update_error);
    EXPECT_NO_THROW(autorun::handlers().force_download("gone_tool"));
    EXPECT_TRUE(QTest::qWaitFor([] { return autorun::running_jobs() == 0; }, 10000));
    EXPECT_TRUE(log.has(level_enum::err, "Download of gone_tool failed: HTTP 404"));
    EXPECT_EQ(read_file(tool->path()), old);
    EXPECT_FALSE(autorun::gate().holds(autorun::view_gate::activity::update));
}

TEST_F(UpdateEngine, TapOnNewToolDownloadsInstallsAndStartsIt) {
    const auto tool = record("small_tool", autorun::STATUS_NEW, "Small tool");
    captured_log log;
    test_support::wait_for(autorun::run_tool_callback("Small tool"));
    EXPECT_EQ(read_file(tool->path()), world->published["small_tool"]);
    EXPECT_TRUE(log.has(level_enum::info, "Starting tool `Small tool`."));
    ASSERT_TRUE(tool->pid.has_value());
    EXPECT_GT(*tool->pid, 0);
}

TEST_F(UpdateEngine, TwoRecordsOfOneDisplayNameAreUpdatedOneAfterTheOther) {
    const auto first = record("twin_a", autorun::STATUS_NEW, "Twin");
    const auto second = record("twin_b", autorun::STATUS_NEW, "Twin");
    captured_log log;
    test_support::wait_for(autorun::download_callback("Twin"));
    EXPECT_EQ(read_file(first->path()), world->published["twin_a"]);
    EXPECT_EQ(read_file(second->path()), world->published["twin_b"]);
    const auto debug = log.messages(level_enum::debug);
    const auto a = std::find(debug.begin(), debug.end(), "tool to update: twin_a");
    const auto b = std::find(debug.begin(), debug.end(), "tool to update: twin_b");
    const auto a_done = std::find(debug.begin(), debug.end(), "save_bin twin_a 0");
    ASSERT_NE(b, debug.end());
    EXPECT_TRUE(a < a_done && a_done < b) << "one after the other";
}

TEST_F(UpdateEngine, UpdateAllTouchesOnlyTheShownPage) {
    const auto shown_a = record("twin_a", autorun::STATUS_NEW);
    const auto hidden = record("small_tool", autorun::STATUS_NEW);
    const auto shown_b = record("twin_b", autorun::STATUS_NEW);
    state_.add_cell(shown_a, {.column = 0, .row = 1});
    state_.add_cell(shown_b, {.column = 1, .row = 1});
    test_support::wait_for(autorun::update_all());
    EXPECT_EQ(read_file(shown_a->path()), world->published["twin_a"]);
    EXPECT_EQ(read_file(shown_b->path()), world->published["twin_b"]);
    EXPECT_FALSE(fs::exists(hidden->path()));
    EXPECT_EQ(hidden->status, autorun::STATUS_NEW);
    EXPECT_FALSE(autorun::gate().holds(autorun::view_gate::activity::update));
}

TEST_F(UpdateEngine, MasterLauncherUpdatesItselfThroughItsSideFilesInTheWorkingDirectory) {
    autorun::update_global_branch(autorun::MASTER_BRANCH);
    const auto tool = record("autorun", autorun::STATUS_UPDATE);
    ASSERT_EQ(tool->path(), "autorun");
    install_old("autorun");
    std::vector<std::string> seen;
    autorun::update_step_hook = [&](const std::string& step) {
        for (const char* side : {"autorun-update-version", "autorun-backup"}) {
            if (fs::exists(side) && std::find(seen.begin(), seen.end(), side) == seen.end()) {
                seen.emplace_back(side);
            }
        }
        ASSERT_TRUE(fs::exists("autorun")) << "the launcher is never missing, at step " << step;
    };
    test_support::wait_for(autorun::download_callback("autorun"));
    EXPECT_EQ(seen, (std::vector<std::string>{"autorun-update-version", "autorun-backup"}));
    EXPECT_EQ(read_file("autorun"), world->published["autorun"]);
    EXPECT_TRUE(side_files("autorun").empty());
}

// ---- downloads that must not be installed ------------------------------------------------------

// A download that is no whole copy of the file installs nothing. What it had stays only for a
// connection that broke (the next download asks for the rest); a wrong file leaves nothing behind.
TEST_F(UpdateEngine, BadDownloadsLeaveTheInstalledFile_AndKeepOnlyTheStartOfABrokenOne) {
    struct row {
        std::string tool, error;
        bool kept_for_resume;
    };
    const row rows[] = {
        {"gone_tool", "Download of gone_tool failed: HTTP 404", false},
        {"bad_sha_tool", "Download of bad_sha_tool failed: checksum mismatch", false},
        {"empty_tool", "Download of empty_tool failed: empty file", false},
        {"cut_tool", "Download of cut_tool failed: ", true},
    };
    // The served cut_tool loses its tail while it is being sent.
    const std::string served_cut = world->layout.branch_dir("develop") + "/cut_tool";
    QTimer cutter;
    QObject::connect(&cutter, &QTimer::timeout, [&] {
        if (fs::exists("dist/develop/cut_tool-update-version") &&
            fs::file_size("dist/develop/cut_tool-update-version") > 0) {
            fs::resize_file(served_cut, MIB / 2);
            cutter.stop();
        }
    });
    for (const row& r : rows) {
        SCOPED_TRACE(r.tool);
        const auto tool = record(r.tool, autorun::STATUS_UPDATE);
        const std::string old = install_old(tool->path());
        if (r.tool == "cut_tool") {
            cutter.start(10);
        }
        captured_log log;
        EXPECT_THROW(test_support::wait_for(autorun::download_callback(r.tool)), autorun::update_error);
        EXPECT_EQ(read_file(tool->path()), old);
        EXPECT_EQ(tool->status, autorun::STATUS_UPDATE);
        EXPECT_TRUE(autorun::callback_enabled()) << "the guard is set again";
        EXPECT_FALSE(autorun::gate().holds(autorun::view_gate::activity::update));
        const auto errors = log.messages(level_enum::err);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].rfind(r.error, 0), 0u) << errors[0];
        if (r.kept_for_resume) {
            const std::string downloaded = tool->path() + "-update-version";
            EXPECT_EQ(side_files(tool->path()), std::vector<std::string>{downloaded});
            const autorun::journal_entry entry = entry_of(tool->path());
            EXPECT_EQ(entry.phase, autorun::update_phase::download);
            EXPECT_EQ(entry.held, static_cast<std::int64_t>(fs::file_size(downloaded)));
            EXPECT_GT(entry.held, 0);
            EXPECT_EQ(read_file(downloaded), world->published[r.tool].substr(0, entry.held));
            EXPECT_FALSE(entry.validator.empty());
        } else {
            EXPECT_TRUE(side_files(tool->path()).empty());
            EXPECT_FALSE(autorun::read_journal_entry(tool->path()).has_value());
        }
    }
    write_file(served_cut, world->published["cut_tool"]);
}

// A disk slower than the network: the reply waits in its read buffer while the writer's queue is
// full, so the download holds a few MiB of the file in memory, never the whole of it.
TEST_F(UpdateEngine, SlowDisk_TheDownloadWaitsForTheWriter_ItsQueueStaysBounded) {
    const auto tool = record("large_tool", autorun::STATUS_NEW);
    std::atomic<std::int64_t> most{0};
    autorun::writer_chunk_hook = [&](std::int64_t chunk, std::int64_t queued) {
        for (std::int64_t seen = most.load(); queued > seen && !most.compare_exchange_weak(seen, queued);) {
        }
        // Writes at 2 MiB/s, well below what the server sends on loopback.
        std::this_thread::sleep_for(std::chrono::microseconds(chunk * 1000000 / (2 * MIB)));
    };
    test_support::wait_for(autorun::download_callback("large_tool"));
    autorun::writer_chunk_hook = nullptr;
    EXPECT_TRUE(read_file(tool->path()) == world->published["large_tool"]);
    EXPECT_GT(most.load(), 0);
    EXPECT_LE(most.load(), autorun::download_writer::QUEUE_LIMIT_B + 2 * MIB) << "queued at most";
}

// A download kept for a ranged request is continued only with proof that the rest belongs to it: the
// 206 must carry the kept strong ETag (a server may ignore If-Range and send the rest of a file that
// changed meanwhile; a date is no such proof), and the kept bytes must still be the ones downloaded.
// Otherwise the file comes again from the start, and the server's file is installed byte for byte.
TEST_F(UpdateEngine, ResumeOnlyWithTheKeptStrongValidatorAndIntactBytes_ElseFromTheStart) {
    struct row {
        std::string tool;
        fs::path served;         // the file behind the tool's location
        bool changed_between;    // the server's file changes after the cut
        bool flipped_kept_byte;  // one kept byte altered on disk
        bool kept;               // the cut leaves bytes for a ranged request
    };
    const fs::path www = fs::path(world->dir / "www");
    const row rows[] = {
        {"ignoring_tool", www / "resume/etag/ignoring_tool", true, false, true},
        {"dated_tool", www / "resume/dated/dated_tool", true, false, false},
        {"opaque_tool", fs::path(world->layout.branch_dir("develop")) / "opaque_tool", false, true, true},
    };
    auto publish = [](const fs::path& file, const std::string& bytes, std::int64_t mtime) {
        write_file(file, bytes);
        const timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    };
    unsigned seed = 40;
    for (const row& r : rows) {
        SCOPED_TRACE(r.tool);
        autorun::launcher().tools.clear();
        // A relay of its own, so that the cut applies to a connection of its own.
        fixtures::delay_proxy relay("127.0.0.1", world->server->port());
        autorun::nexus_selection.nexus_server_url = world->layout.base_url(relay.host());
        const std::string first = tool_bytes(2 * MIB + MIB / 2, seed++);
        const std::string second = tool_bytes(2 * MIB + MIB / 2, seed++);
        publish(r.served, first, TOOL_MTIME - 100);
        const auto tool = record(r.tool, autorun::STATUS_UPDATE);
        const std::string old = install_old(tool->path());
        const std::string downloaded = tool->path() + "-update-version";

        relay.set_cut_after(MIB + MIB / 3);
        EXPECT_THROW(test_support::wait_for(autorun::download_callback(r.tool)), autorun::update_error);
        ASSERT_EQ(fs::exists(downloaded), r.kept) << "only a strong validator keeps a download";
        std::string want = first;
        if (r.changed_between) {
            publish(r.served, second, TOOL_MTIME - 50);
            want = second;
        }
        if (r.flipped_kept_byte) {
            std::fstream kept(downloaded, std::ios::in | std::ios::out | std::ios::binary);
            kept.seekp(1000);
            kept.put(static_cast<char>(first[1000] ^ 0x01));
        }
        relay.set_cut_after(-1);
        test_support::wait_for(autorun::download_callback(r.tool));
        EXPECT_TRUE(read_file(tool->path()) == want) << "the installed file is the server's, not a splice";
        EXPECT_EQ(tool->status, autorun::STATUS_OK);
        EXPECT_TRUE(side_files(tool->path()).empty());
    }
}

// A working directory the launcher may not write (a read-only mount, a store of another user): the
// update ends with the engine's own ERROR and the system's reason, and the installed tool stays.
TEST_F(UpdateEngine, ReadOnlyWorkingDirectory_DownloadFailsWithTheReason) {
    const auto tool = record("big_tool", autorun::STATUS_UPDATE);
    const std::string old = install_old(tool->path());
    std::vector<fs::path> folders = {work_};
    for (const auto& item : fs::recursive_directory_iterator(work_)) {
        if (item.is_directory()) {
            folders.push_back(item.path());
        }
    }
    for (const fs::path& folder : folders) {
        fs::permissions(folder, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
    }
    captured_log log;
    {
        // Root writes anywhere; as a plain user would, it may not.
        std::optional<without_capabilities> plain_user;
        if (::geteuid() == 0) {
            plain_user.emplace(std::initializer_list<int>{CAP_DAC_OVERRIDE, CAP_FOWNER});
        }
        EXPECT_THROW(test_support::wait_for(autorun::download_callback("big_tool")), autorun::update_error);
    }
    for (const fs::path& folder : folders) {
        fs::permissions(folder, fs::perms::owner_write, fs::perm_options::add);
    }
    const auto errors = log.messages(level_enum::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Download of big_tool failed: ", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find("Permission denied"), std::string::npos) << errors[0];
    EXPECT_EQ(read_file(tool->path()), old);
    EXPECT_TRUE(side_files(tool->path()).empty());
    EXPECT_EQ(tool->status, autorun::STATUS_UPDATE);
}

TEST_F(UpdateEngine, ConsoleInterruptEndsTheDownloadOnly) {
    const auto tool = record("big_tool", autorun::STATUS_NEW);
    // The interrupt arrives once the download has begun.
    QTimer interrupt;
    QObject::connect(&interrupt, &QTimer::timeout, [&] {
        if (fs::exists(tool->path() + "-update-version")) {
            interrupt.stop();
            std::raise(SIGINT);
        }
    });
    interrupt.start(0);
    captured_log log;
    EXPECT_THROW(test_support::wait_for(autorun::download_callback("big_tool")), autorun::update_error);
    EXPECT_TRUE(log.has(level_enum::info, "you interrupted the download"));
    EXPECT_FALSE(fs::exists(tool->path()));
    EXPECT_FALSE(fs::exists(tool->path() + "-update-staging"));
    // What had arrived stays only with a journal entry that names it.
    const std::string downloaded = tool->path() + "-update-version";
    if (fs::exists(downloaded)) {
        EXPECT_EQ(entry_of(tool->path()).held, static_cast<std::int64_t>(fs::file_size(downloaded)));
    } else {
        EXPECT_FALSE(autorun::read_journal_entry(tool->path()).has_value());
    }
    EXPECT_EQ(tool->status, autorun::STATUS_NEW);
    struct sigaction now {};
    ::sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << "outside a download the interrupt keeps its default effect";
}

// ---- recovery after a kill --------------------------------------------------------------------

struct probe_run {
    int exit_status;
    std::vector<std::string> steps;
    std::string output;
};

// Runs one update in the probe process, which sends itself `signal` at step `kill_at` (-1: never).
probe_run run_probe(const fs::path& work, const std::string& tool, const std::string& status, int kill_at,
                    int signal = SIGKILL) {
    const auto done =
        fixtures::run_command({UPDATE_KILL_PROBE, work.string(), world->url(), "develop", tool, status,
                               std::to_string(TOOL_MTIME), std::to_string(kill_at), std::to_string(signal)});
    probe_run run{done.exit_status, {}, done.output};
    std::istringstream lines(done.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("step: ", 0) == 0) {
            run.steps.push_back(line.substr(6));
        }
    }
    return run;
}

// The status the refresh gives an installed file: absent "new", older than the server "update".
std::string local_status(const std::string& path) {
    if (!fs::exists(path)) {
        return autorun::STATUS_NEW;
    }
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mtim.tv_sec < TOOL_MTIME ? autorun::STATUS_UPDATE : autorun::STATUS_OK;
}

// An update ("update"), a first installation ("new") and an update whose download goes on from bytes
// an earlier one kept ("resume"), of a multi-block tool, killed after the journal entry, after each
// block, and after each rename and deletion.
class KillPointSweep : public UpdateEngine, public ::testing::WithParamInterface<const char*> {};

TEST_P(KillPointSweep, RecoveryLeavesAbsentOldOrNewWhole_AndTheRightStatus) {
    const std::string kind = GetParam();
    const std::string status = kind == "new" ? autorun::STATUS_NEW : autorun::STATUS_UPDATE;
    const std::string tool = "big_tool";
    const std::string path = "dist/develop/" + tool;
    const std::string& published = world->published[tool];
    const std::int64_t held = MIB + 12345;  // what an interrupted download kept
    auto prepare = [&] {
        fs::remove_all("dist");
        fs::remove_all(autorun::JOURNAL_DIR);
        autorun::setup_folders();
        if (kind == "resume") {
            write_file(path + "-update-version", published.substr(0, held));
            autorun::write_journal_entry({path,
                                          tool,
                                          autorun::update_phase::download,
                                          held,
                                          "\"{SHA1{" + sha1_of(published) + "}}\"",
                                          0,
                                          {},
                                          sha1_of(published.substr(0, held))});
        }
        return status == autorun::STATUS_UPDATE ? std::optional<std::string>(install_old(path)) : std::nullopt;
    };
    prepare();
    const probe_run whole = run_probe(work_, tool, status, -1);
    ASSERT_EQ(whole.exit_status, 0);
    ASSERT_GE(whole.steps.size(), 9u) << "journal, three blocks, staging, rename, deletion, journal";
    for (std::size_t k = 0; k < whole.steps.size(); ++k) {
        SCOPED_TRACE("killed after " + whole.steps[k]);
        const std::optional<std::string> old = prepare();
        const probe_run killed = run_probe(work_, tool, status, static_cast<int>(k));
        ASSERT_EQ(killed.exit_status, 128 + SIGKILL);
        ASSERT_EQ(killed.steps.back(), whole.steps[k]);

        static_cast<void>(test_support::wait_for(autorun::recover_before_local_scan()));
        EXPECT_FALSE(fs::exists(path + "-update-staging"));
        EXPECT_FALSE(fs::exists(path + "-backup"));
        // A download stays only as the start of the file, named by its journal entry.
        if (fs::exists(path + "-update-version")) {
            const autorun::journal_entry entry = entry_of(path);
            EXPECT_EQ(entry.phase, autorun::update_phase::download);
            EXPECT_EQ(read_file(path + "-update-version"), published.substr(0, entry.held));
        } else {
            EXPECT_FALSE(autorun::read_journal_entry(path).has_value());
        }
        const bool renamed = std::find(killed.steps.begin(), killed.steps.end(), "renamed") != killed.steps.end();
        if (renamed) {
            EXPECT_EQ(read_file(path), published);
            EXPECT_EQ(local_status(path), autorun::STATUS_OK);
        } else if (old) {
            EXPECT_EQ(read_file(path), *old);
            EXPECT_EQ(local_status(path), autorun::STATUS_UPDATE);
        } else {
            EXPECT_FALSE(fs::exists(path));
            EXPECT_EQ(local_status(path), autorun::STATUS_NEW);
        }
        if (kind == "resume" && !renamed) {
            // What recovery left is a sound start for the next download.
            ASSERT_EQ(run_probe(work_, tool, status, -1).exit_status, 0);
            EXPECT_EQ(read_file(path), published);
        }
    }
    if (kind == "resume") {
        // The download asked for the rest only: 206 with the bytes after the kept ones.
        EXPECT_NE(world->server->access_log().find(" 206 " + std::to_string(published.size() - held) + " "),
                  std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(UpdateEngine, KillPointSweep, ::testing::Values("update", "new", "resume"));

// ---- ways out of a download ----------------------------------------------------------------------

// SIGTERM (a logout) ends every event loop, the download's too. What had arrived is no whole file,
// with a length or without one (chunked), so nothing is installed; the next download finishes it.
TEST_F(UpdateEngine, QuitDuringADownloadInstallsNothing_AndTheNextDownloadFinishesIt) {
    for (const std::string tool : {"slow_chunked_tool", "cut_tool"}) {
        SCOPED_TRACE(tool);
        const std::string path = "dist/develop/" + tool;
        const std::string downloaded = path + "-update-version";
        const std::string old = install_old(path);
        const std::string output = (work_ / (tool + ".out")).string();
        fixtures::child_process::options how;
        how.stdout_path = output;
        fixtures::child_process probe({UPDATE_KILL_PROBE, work_.string(), world->url(), "develop", tool,
                                       autorun::STATUS_UPDATE, std::to_string(TOOL_MTIME), "-1"},
                                      how);
        ASSERT_TRUE(
            fixtures::wait_until([&] { return fs::exists(downloaded) && fs::file_size(downloaded) > 64 * 1024; }, 60s));
        ASSERT_EQ(::kill(probe.pid(), SIGTERM), 0);
        std::optional<int> ended;
        ASSERT_TRUE(fixtures::wait_until([&] { return (ended = probe.try_wait()).has_value(); }, 60s));
        EXPECT_EQ(*ended, 0);
        EXPECT_NE(read_file(output).find("result: cancelled"), std::string::npos) << read_file(output);
        EXPECT_EQ(read_file(path), old);
        EXPECT_FALSE(fs::exists(path + "-update-staging"));
        EXPECT_FALSE(fs::exists(path + "-backup"));

        const probe_run next = run_probe(work_, tool, autorun::STATUS_UPDATE, -1);
        EXPECT_EQ(next.exit_status, 0);
        EXPECT_EQ(read_file(path), world->published[tool]);
        EXPECT_FALSE(autorun::read_journal_entry(path).has_value());
    }
}

// A quit once the download is whole, while the last block is still to be written, cancels the
// installation as well.
TEST_F(UpdateEngine, QuitBeforeTheLastBlock_InstallsNothing) {
    const std::string path = "dist/develop/big_tool";
    install_old(path);
    const probe_run whole = run_probe(work_, "big_tool", autorun::STATUS_UPDATE, -1);
    ASSERT_EQ(whole.exit_status, 0);
    const auto downloaded = std::find(whole.steps.begin(), whole.steps.end(), "downloaded");
    ASSERT_NE(downloaded, whole.steps.end());
    ASSERT_NE(std::find(downloaded, whole.steps.end(), "block 2"), whole.steps.end()) << "the last block follows";

    const std::string old = install_old(path);
    const probe_run quit = run_probe(work_, "big_tool", autorun::STATUS_UPDATE,
                                     static_cast<int>(downloaded - whole.steps.begin()), SIGTERM);
    EXPECT_EQ(quit.exit_status, 0);
    EXPECT_NE(quit.output.find("result: cancelled"), std::string::npos) << quit.output;
    EXPECT_EQ(std::find(quit.steps.begin(), quit.steps.end(), "renamed"), quit.steps.end());
    EXPECT_EQ(read_file(path), old);
    EXPECT_FALSE(fs::exists(path + "-update-staging"));
    EXPECT_FALSE(fs::exists(path + "-backup"));
}

// A connection that breaks midway keeps what had arrived; the next tap asks only for the rest and
// installs the server's file byte for byte.
TEST_F(UpdateEngine, ConnectionCutMidway_TheNextTapFetchesOnlyTheRest) {
    fixtures::delay_proxy relay("127.0.0.1", world->server->port());
    relay.set_cut_after(MIB + MIB / 3);
    autorun::nexus_selection.nexus_server_url = world->layout.base_url(relay.host());
    const auto tool = record("big_tool", autorun::STATUS_UPDATE);
    const std::string old = install_old(tool->path());
    const std::string& published = world->published["big_tool"];

    EXPECT_THROW(test_support::wait_for(autorun::download_callback("big_tool")), autorun::update_error);
    EXPECT_EQ(read_file(tool->path()), old);
    const std::int64_t held = entry_of(tool->path()).held;
    ASSERT_GT(held, 0);
    ASSERT_LT(held, static_cast<std::int64_t>(published.size()));

    relay.set_cut_after(-1);
    captured_log log;
    std::vector<std::string> blocks;
    autorun::update_step_hook = [&](const std::string& step) {
        if (step.rfind("block ", 0) == 0) {
            blocks.push_back(step);
        }
    };
    test_support::wait_for(autorun::download_callback("big_tool"));
    EXPECT_EQ(read_file(tool->path()), published);
    EXPECT_EQ(tool->status, autorun::STATUS_OK);
    EXPECT_TRUE(side_files(tool->path()).empty());
    EXPECT_FALSE(autorun::read_journal_entry(tool->path()).has_value());
    EXPECT_EQ(blocks, (std::vector<std::string>{"block 0", "block 1", "block 2"}));
    EXPECT_TRUE(log.has(level_enum::info, "Download of big_tool goes on after " + std::to_string(held) + " bytes"));
    std::string last_request;
    std::istringstream lines(world->server->access_log());
    for (std::string line; std::getline(lines, line);) {
        if (line.find("/develop/big_tool HTTP") != std::string::npos) {
            last_request = line;
        }
    }
    EXPECT_NE(last_request.find("\" 206 " + std::to_string(published.size() - held) + " "), std::string::npos)
        << last_request;
}

// Without a length there is no progress to show: no console lines, only the closing info line.
TEST_F(UpdateEngine, ReplyWithoutLength_ShowsNoProgressOnlyTheClosingLine) {
    const auto tool = record("chunked_tool", autorun::STATUS_NEW);
    captured_log log;
    const std::string console = stdout_of([] { test_support::wait_for(autorun::download_callback("chunked_tool")); });
    EXPECT_EQ(read_file(tool->path()), world->published["chunked_tool"]);
    EXPECT_EQ(console.find("\r ["), std::string::npos) << "no console progress";
    std::vector<std::string> closing;
    for (const std::string& message : log.messages(level_enum::info)) {
        if (message.rfind("size: ", 0) == 0) {
            closing.push_back(message);
        }
    }
    ASSERT_EQ(closing.size(), 1u);
    EXPECT_EQ(closing[0].rfind("size: 2MB  speed: ", 0), 0u) << closing[0];
    EXPECT_NE(closing[0].find("time left: 0sec"), std::string::npos) << closing[0];
}

// Where the system refuses a second link to the installed file (protected hard links and a file of
// another owner), the backup is made by a rename instead, and the update goes through.
TEST_F(UpdateEngine, HardLinkRefused_TheBackupIsARename) {
    if (::geteuid() != 0 || read_file("/proc/sys/fs/protected_hardlinks").rfind('1', 0) != 0) {
        GTEST_SKIP() << "needs root (to give the file another owner) and fs.protected_hardlinks=1";
    }
    const auto tool = record("big_tool", autorun::STATUS_UPDATE);
    install_old(tool->path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    ASSERT_EQ(::chown(tool->path().c_str(), 65534, 65534), 0);
    std::vector<std::string> steps;
    autorun::update_step_hook = [&](const std::string& step) {
        steps.push_back(step);
        ASSERT_TRUE(fs::exists(tool->path()) || step == "backup renamed") << "P is missing only between the renames";
    };
    {
        const without_capabilities plain_user({CAP_FOWNER, CAP_DAC_OVERRIDE});
        ASSERT_NE(::link(tool->path().c_str(), "link-probe"), 0) << "the system refuses the link here";
        test_support::wait_for(autorun::download_callback("big_tool"));
    }
    EXPECT_EQ(read_file(tool->path()), world->published["big_tool"]);
    EXPECT_EQ(tool->status, autorun::STATUS_OK);
    EXPECT_TRUE(side_files(tool->path()).empty());
    EXPECT_NE(std::find(steps.begin(), steps.end(), "backup renamed"), steps.end());
}

// A side-file name that holds a file no update of the tool made belongs to someone else: a tool of
// the catalogue named like a side file, a file that appears there meanwhile, or a backup that recovery
// kept on purpose. The update stops with an ERROR naming it; that file and the tool stay as they were.
TEST_F(UpdateEngine, SideFileNameHoldingAnotherFile_StopsTheUpdate_AndNothingIsTouched) {
    struct row {
        std::string suffix, status;
        const char* appears_at;  // a step of the update, or nullptr: there from the start
        bool kept_by_recovery;
        std::string error;
    };
    const std::string path = "dist/develop/big_tool";
    const std::string download_failed = "Download of big_tool failed: " + path;
    const row rows[] = {
        {"-backup", autorun::STATUS_UPDATE, nullptr, false, download_failed + "-backup was not made"},
        {"-update-version", autorun::STATUS_UPDATE, nullptr, false, download_failed + "-update-version was not made"},
        {"-update-staging", autorun::STATUS_UPDATE, nullptr, false, download_failed + "-update-staging was not made"},
        {"-update-version", autorun::STATUS_NEW, nullptr, false, download_failed + "-update-version was not made"},
        {"-backup", autorun::STATUS_UPDATE, "journal install", false, "Installation of big_tool failed: " + path},
        {"-backup", autorun::STATUS_UPDATE, nullptr, true, download_failed + "-backup was not made"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.suffix + " " + r.status + (r.appears_at ? " appears" : "") +
                     (r.kept_by_recovery ? " kept" : ""));
        autorun::launcher().tools.clear();
        fs::remove_all("dist/develop");
        fs::remove_all(autorun::JOURNAL_DIR);
        autorun::setup_folders();
        const auto tool = record("big_tool", r.status);
        const std::optional<std::string> old =
            r.status == autorun::STATUS_UPDATE ? std::optional<std::string>(install_old(path)) : std::nullopt;
        const std::string other = path + r.suffix;
        const std::string content = "another file named " + other;
        if (r.kept_by_recovery) {
            // A killed installation whose P is neither the old nor the staged file: the backup stays.
            write_file(other, content);
            autorun::write_journal_entry(
                {path, "big_tool", autorun::update_phase::install, 0, {}, 7, std::string(40, '0'), {}});
            static_cast<void>(test_support::wait_for(autorun::recover_before_local_scan()));
            ASSERT_EQ(read_file(other), content);
            ASSERT_FALSE(autorun::read_journal_entry(path).has_value());
        } else if (r.appears_at == nullptr) {
            write_file(other, content);
        } else {
            autorun::update_step_hook = [&](const std::string& step) {
                if (step == r.appears_at) {
                    write_file(other, content);
                }
            };
        }
        captured_log log;
        EXPECT_THROW(test_support::wait_for(autorun::download_callback("big_tool")), autorun::update_error);
        autorun::update_step_hook = nullptr;
        const auto errors = log.messages(level_enum::err);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].rfind(r.error, 0), 0u) << errors[0];
        EXPECT_NE(errors[0].find(other), std::string::npos) << errors[0];
        EXPECT_EQ(read_file(other), content);
        if (old) {
            EXPECT_EQ(read_file(path), *old);
        } else {
            EXPECT_FALSE(fs::exists(path));
        }
        EXPECT_EQ(side_files(path), std::vector<std::string>{other});
        EXPECT_EQ(tool->status, r.status);
        EXPECT_FALSE(autorun::read_journal_entry(path).has_value());
    }
}

// Recovery acts only on what the journal names: tools whose names end like side files are ordinary
// tools, and a store that a launcher without a journal left after a kill (a partial P, its complete
// backup and the download) keeps every file, the backup above all.
TEST_F(UpdateEngine, RecoveryLeavesEveryFileThatNoJournalEntryNames) {
    const std::vector<std::string> files = {"dist/develop/db",
                                            "dist/develop/db-backup",
                                            "dist/develop/cfg-backup",
                                            "dist/develop/notes-update-version",
                                            "dist/develop/build-update-staging",
                                            "dist/develop/partial",
                                            "dist/develop/partial-backup",
                                            "dist/develop/partial-update-version",
                                            "autorun-backup"};
    for (const std::string& file : files) {
        write_file(file, "content of " + file);
    }
    captured_log log;
    EXPECT_EQ(test_support::wait_for(autorun::recover_before_local_scan()), 0);
    for (const std::string& file : files) {
        EXPECT_EQ(read_file(file), "content of " + file) << file;
    }
    EXPECT_FALSE(fs::exists("autorun"));
    EXPECT_TRUE(log.messages(level_enum::warn).empty());
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new test_support::world_environment<update_world>(world));  // gtest owns it
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
