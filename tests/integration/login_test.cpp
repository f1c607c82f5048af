// The credential file and the login dialog against the real public repository server: nginx over
// TLS on loopback with basic authentication. The dialog is driven through its widgets; the cipher
// key is the one the launcher makes in the test's settings folder.

#include "autorun/login.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/crypt.h"
#include "modules/gui/press_label.h"
#include "modules/gui/tk_utils.h"
#include "modules/settings.h"

#include "autorun/branch.h"
#include "autorun/controller.h"
#include "autorun/credentials.h"
#include "autorun/devtool.h"
#include "autorun/grid_view.h"
#include "autorun/jobs.h"
#include "autorun/main_window.h"
#include "autorun/refresh.h"
#include "autorun/repository_client.h"
#include "autorun/server_selection.h"
#include "autorun/state.h"
#include "autorun/title_label.h"
#include "autorun/wiring.h"

#include "fixtures/delay_proxy.h"
#include "fixtures/nginx_server.h"
#include "fixtures/repository_tree.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tls_fixture.h"
#include "gui/gui_test_support.h"
#include "support/log_capture.h"
#include "support/wait_for.h"
#include "support/world_environment.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using record = test_support::log_record;
using spdlog::level::level_enum;

// Distinct enough that any appearance in a log is this pair leaking.
const autorun::credential_pair CREDENTIALS{"op-Quokka-17", "pw-Wombat-42!"};
const autorun::credential_pair WRONG{"op-Numbat-9", "pw-Bilby-3"};
constexpr int WAIT_ms = 5000;
constexpr int REFRESH_WAIT_ms = 30000;
using mode = fixtures::delay_proxy::mode;

// Reads the whole file in binary mode, so the encrypted .auth bytes and the keyboard log come back
// unchanged. A file that cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates the file and writes the bytes as given. The tests use it to damage .auth and to make
// the keyboard command script.
void write_file(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Each search restarts one byte after the previous match, so overlapping matches count too; for
// example, "aaa" with part "aa" gives 2.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Certificates, trust, the repository server and a stand-in for the keyboard switch, made once. The
// installation settings name two relays on loopback: the public one forwards to the server (basic
// authentication); the internal one refuses, or forwards to the same server when a test makes the
// internal server reachable.
struct login_world {
    // Holds the certificates, the trust bundle, the web root, the script folder and the keyboard
    // log for the whole run.
    fixtures::temp_dir dir{"login"};
    // The relays are made before the server, since their hosts must be in the environment before
    // the settings are read below. Their upstream ports are set once the server runs.
    fixtures::delay_proxy internal_relay{"127.0.0.1", 1};
    fixtures::delay_proxy public_relay{"127.0.0.1", 1};
    // What make_repository_tree wrote; its develop_tools is the listing expected once the right
    // pair is in use.
    fixtures::repository_layout layout;
    // Made in the constructor's body, because it needs the certificate that is made there first.
    std::unique_ptr<fixtures::nginx_server> server;
    std::string keyboard_log;

    login_world() {
        // Set before anything here reads the settings, so the launcher's two server hosts are the
        // relays on loopback.
        setenv("DEVTOOLS_INTERNAL_NEXUS_HOST", internal_relay.host().c_str(), 1);
        setenv("DEVTOOLS_PUBLIC_NEXUS_HOST", public_relay.host().c_str(), 1);
        const auto& settings = modules::settings::current();
        const fixtures::ca ca = fixtures::make_ca(dir.path(), "ca", "DigiCert Inc", "Throwaway Root CA");
        const fixtures::cert_pair cert = fixtures::make_server_cert(
            ca, dir.path(), "server",
            {settings.cert_subject_organization, settings.cert_subject_common_name, {"localhost"}, {"127.0.0.1"}});
        fixtures::write_trust_bundle(dir / "trust.pem", {ca.cert_path});
        // The bundle holds only the test CA. TLS clients that honour SSL_CERT_FILE trust this
        // server and nothing else.
        setenv("SSL_CERT_FILE", (dir / "trust.pem").c_str(), 1);
        layout = fixtures::make_repository_tree(dir / "www");
        fixtures::nginx_server::options how;
        how.root = dir / "www";
        how.cert = cert;
        // Only CREDENTIALS pass basic authentication; WRONG and a missing pair are refused.
        how.basic_auth = CREDENTIALS;
        server = std::make_unique<fixtures::nginx_server>(how);
        // Both relays forward to the same server. The internal one does so only while a test sets
        // it to forward mode.
        internal_relay.set_upstream_port(server->port());
        public_relay.set_upstream_port(server->port());

        // The launcher switches the on-screen keyboard through this command; here it notes its arguments.
        keyboard_log = dir / "keyboard.log";
        fs::create_directories(dir / "bin");
        // The script appends its argument line to keyboard_log, which the dialog tests compare
        // before and after.
        write_file(dir / "bin/gnome-shell-extension-tool", "#!/bin/sh\necho \"$*\" >> '" + keyboard_log + "'\n");
        // owner_all makes the script executable. Without it the command would not run and the
        // keyboard log would stay empty.
        fs::permissions(dir / "bin/gnome-shell-extension-tool", fs::perms::owner_all);
        // Prepended to PATH, so the launcher finds this script before any installed command of the
        // same name.
        setenv("PATH", (dir.path() + "/bin:" + std::getenv("PATH")).c_str(), 1);
    }

    // Credential tests: GET of the base URL and "/metadata.json", so two slashes; the catalogue's
    // own request has one.
    [[nodiscard]] std::size_t credential_tests() const {
        // The reading's credential test and the submission's test each add one match, which lets
        // tests count them through before-and-after differences.
        return count_of(server->access_log(), "dev-tools//metadata.json");
    }
};

// Set by the global test environment in main before any test runs. SetUp asserts that it is set.
login_world* world = nullptr;

// A loopback address whose port takes no connections, used as a server URL that makes the test
// request fail at once.
std::string closed_host() {
    return "127.0.0.1:" + std::to_string(fixtures::closed_port());
}

// A fresh working directory and the launcher's main window, built and wired as start-up does, for
// each test; the selection reads the credential file as start-up arranges it.
class Login : public ::testing::Test {
protected:
    // The launcher's state, made first so that it outlives the window and the jobs of each test.
    autorun::controller state_;

    void SetUp() override {
        ASSERT_NE(world, nullptr);
        // Tests change the relay modes (InternalReachable sets forward), so each test starts from
        // internal refused and public forwarding.
        world->internal_relay.set_mode(mode::refuse);
        world->public_relay.set_mode(mode::forward);
        old_dir_ = fs::current_path();
        // Each test gets its own directory, named after the test and emptied first, so no .auth or
        // dist files from an earlier run are read.
        work_ = fs::path(DEVTOOLS_TEST_WORK_DIR) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(work_);
        fs::create_directories(work_);
        fs::current_path(work_);
        gui_test::application();
        // Clears any pair left by the previous test, so expectations of nullopt or an earlier pair
        // start from a known state.
        autorun::nexus_auth.auth.reset();
        autorun::launcher().current_tool_page = 0;
        // The window's start-up reading uses the real file reader. TearDown swaps it back to a
        // coroutine that does nothing.
        autorun::startup_credential_reading = autorun::read_credential_file;
        autorun::update_global_branch("develop");
        // Root creation, building and wiring follow the start-up order: handlers are connected to
        // widgets that must already exist.
        window_ = &autorun::create_root();
        autorun::build_main_window(*window_, "develop");
        autorun::connect_main_window_handlers(*window_);
    }
    void TearDown() override {
        // Waits until no refresh runs, so none touches the window or the tool list after they are
        // torn down below.
        EXPECT_TRUE(QTest::qWaitFor([] { return autorun::refresh_idle(); }, REFRESH_WAIT_ms));
        autorun::launcher().tools.clear();
        autorun::shown_cells().clear();
        // Deleting the root window also deletes the dialog, since the dialog's parent is the root
        // (as the Dialog test checks).
        delete autorun::root.data();
        autorun::startup_credential_reading = []() -> QCoro::Task<> { co_return; };
        autorun::nexus_auth.auth.reset();
        // Goes back to the master branch that the other suites expect.
        autorun::update_global_branch(autorun::MASTER_BRANCH);
        fs::current_path(old_dir_);
    }

    // The server selection of a refresh with only the public server passing its check.
    static void select_public_only() {
        // With the internal relay refusing in SetUp, only the public server can pass. The asserts
        // stop a test whose premise does not hold.
        test_support::wait_for(autorun::check_nexus_connection_and_define_server());
        ASSERT_TRUE(autorun::nexus_selection.external_nexus_reachable);
        ASSERT_FALSE(autorun::nexus_selection.internal_nexus_reachable);
    }

    // A refresh, as the first one after start-up; returns once it is done.
    static void refresh() {
        // Starts the refresh and returns at once; wait_for_refresh then spins the event loop until
        // the refresh is idle.
        autorun::main_refresh();
        wait_for_refresh();
    }
    static void wait_for_refresh() {
        ASSERT_TRUE(QTest::qWaitFor([] { return autorun::refresh_idle(); }, REFRESH_WAIT_ms));
    }

    // Tool names in the order of the launcher's list.
    [[nodiscard]] static std::vector<std::string> listed_tools() {
        std::vector<std::string> names;
        for (const auto& tool : autorun::launcher().tools) {
            names.push_back(tool->name);
        }
        return names;
    }

    // Opens the dialog as the title label's press does, types the pair and taps "Submit".
    static void submit_through_dialog(const autorun::credential_pair& pair) {
        // Sets autorun::popup to the new dialog, which the widget lookups below depend on.
        autorun::get_nexus_login_and_pass();
        ASSERT_FALSE(autorun::popup.isNull());
        auto* username = autorun::popup->findChild<QLineEdit*>("login_username");
        auto* password = autorun::popup->findChild<QLineEdit*>("login_password");
        auto* submit = autorun::popup->findChild<QPushButton*>("login_submit");
        ASSERT_TRUE(username && password && submit);
        // Types character by character, as a user would, into the widgets found by object name.
        QTest::keyClicks(username, QString::fromStdString(pair.first));
        QTest::keyClicks(password, QString::fromStdString(pair.second));
        QTest::mouseClick(submit, Qt::LeftButton);
        // The submission is a job of its own; it has ended once no job runs.
        ASSERT_TRUE(QTest::qWaitFor([] { return autorun::running_jobs() == 0; }, REFRESH_WAIT_ms));
    }

    fs::path old_dir_, work_;
    autorun::main_window* window_ = nullptr;
};

// ---- start-up reading ------------------------------------------------------------------------------

struct expected_record {
    // Compared exactly, so a warning where an error is expected fails.
    level_enum level;
    std::string start;  // the message, or its start where an error text follows
};

void expect_records(const std::vector<record>& got, const std::vector<expected_record>& expected,
                    const std::string& name) {
    // The size must match before the loop indexes both vectors. Being an ASSERT in a helper, it
    // returns only from the helper, not from the test.
    ASSERT_EQ(got.size(), expected.size()) << name << ": " << ::testing::PrintToString(got);
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].level, expected[i].level) << name << ": " << got[i].message;
        // Only the start is compared, since error records end with a text from the failing
        // library.
        EXPECT_TRUE(got[i].message.starts_with(expected[i].start)) << name << ": " << got[i].message;
    }
}

using StartupReading = Login;

TEST_F(StartupReading, EachCredentialFile_GivesItsMessagesAndPair) {
    // The reading's credential test then goes through the public relay, which checks basic
    // authentication.
    select_public_only();
    const std::string cipher_failed = "Decryption process failed due to invalid key or other issue: ";
    const std::string parse_failed = "An error occurred while parsing the authentication information: ";
    // Returns a closure rather than writing now, so each case writes its file only after .auth has
    // been removed in the loop.
    auto save = [](const std::string& text) {
        return [text] { ASSERT_TRUE(modules::crypt::encrypt_text_to_file(text, ".auth")); };
    };
    auto save_pair = [&](const autorun::credential_pair& pair) {
        return save(autorun::credential_text(pair.first, pair.second));
    };
    // Set as the pair before each reading. Cases that expect `earlier` afterwards show the reading
    // left the pair untouched.
    const std::optional<autorun::credential_pair> earlier = autorun::credential_pair{"earlier", "pair"};
    struct {
        const char* name;
        std::function<void()> prepare;
        std::vector<expected_record> launcher;
        std::vector<expected_record> crypt;
        std::optional<autorun::credential_pair> auth;  // afterwards
    } cases[] = {
        {"no file",
         [] {},
         {{level_enum::err, "No authentication file found. Please enter your Nexus credentials."}},
         {},
         earlier},
        {"right pair",
         save_pair(CREDENTIALS),
         {{level_enum::info, "Credentials have access to Nexus!"},
          {level_enum::info, "Authentication file found and processed."}},
         {},
         CREDENTIALS},
        {"wrong pair",
         save_pair(WRONG),
         {{level_enum::warn, "Credentials don't have access to Nexus."},
          {level_enum::info, "Authentication file found and processed."}},
         {},
         WRONG},
        {"altered byte",
         [&] {
             // Writes a valid file first, then flips one bit of byte 20, so the file no longer
             // decrypts.
             save_pair(CREDENTIALS)();
             std::string bytes = read_file(".auth");
             bytes[20] = static_cast<char>(bytes[20] ^ 0x40);
             write_file(".auth", bytes);
         },
         {{level_enum::err, "Authentication file could not be decrypted."}},
         {{level_enum::err, cipher_failed}},
         earlier},
        {"cut file",
         [&] {
             save_pair(CREDENTIALS)();
             // Keeps only the first 30 bytes of a valid file.
             write_file(".auth", read_file(".auth").substr(0, 30));
         },
         {{level_enum::err, "Authentication file could not be decrypted."}},
         {{level_enum::err, cipher_failed}},
         earlier},
        {"another key",
         [] {
             // Encrypts with an explicitly given key but the settings' associated data, so only
             // the key differs from what the reader uses.
             ASSERT_TRUE(modules::crypt::encrypt_text_to_file(
                 "username:a,password:b", ".auth",
                 {"ZmJhZ7MsIEf4UxQ4KgHoRKAfGKNtLCk4KcQ2IOVaNBS=", modules::settings::current().credential_aad}));
         },
         {{level_enum::err, "Authentication file could not be decrypted."}},
         {{level_enum::err, cipher_failed}},
         earlier},
        {"a directory",
         [] { fs::create_directory(".auth"); },
         {{level_enum::err, "Authentication file could not be decrypted."}},
         {{level_enum::err, "Error opening file or reading nonce: "}},
         earlier},
        {"text without \",\"", save("username:x"), {{level_enum::err, parse_failed}}, {}, earlier},
        {"user name outside Latin-1",
         save_pair({"op\xe2\x82\xac", "pw"}),
         {{level_enum::err, parse_failed}},
         {},
         autorun::credential_pair{"op\xe2\x82\xac", "pw"}},
    };
    for (const auto& c : cases) {
        // remove_all also removes the directory left by the "a directory" case.
        fs::remove_all(".auth");
        c.prepare();
        // Reset after prepare, so every case starts its reading from the same earlier pair.
        autorun::nexus_auth.auth = earlier;
        test_support::log_capture launcher(autorun::log());
        // The crypt module logs through its own logger, so its errors are captured apart from the
        // launcher's records.
        test_support::log_capture crypt(modules::setup_logging::attach_to_default_logger("modules.crypt"));

        test_support::wait_for(autorun::read_credential_file());

        expect_records(launcher.records(), c.launcher, c.name);
        const auto crypt_errors = crypt.messages(level_enum::err);
        std::vector<record> crypt_error_records;
        // Only the crypt module's error messages are compared; each becomes a record so the same
        // checker applies.
        for (const auto& message : crypt_errors) {
            crypt_error_records.push_back({level_enum::err, message});
        }
        expect_records(crypt_error_records, c.crypt, c.name);
        EXPECT_EQ(autorun::nexus_auth.auth, c.auth) << c.name;
    }
    // Fails if no credential test reached the server by the double-slash path that
    // credential_tests counts.
    EXPECT_GT(world->credential_tests(), 0U) << "the test request has two slashes before metadata.json";
}

TEST_F(StartupReading, SilentServer_EndsAfterTheTimeLimit_WhileTheWindowAnswers) {
    fixtures::silent_listener silent;
    // A readable file lets the reading get as far as its credential test request.
    ASSERT_TRUE(modules::crypt::encrypt_text_to_file(autorun::credential_text("a", "b"), ".auth"));
    // The request goes to a port that accepts connections but never answers, so only the time
    // limit ends it.
    autorun::nexus_selection.nexus_server_url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
    // A tick every 100 ms counts how often the event loop ran during the wait.
    timer.start(100);
    QElapsedTimer elapsed;
    elapsed.start();

    EXPECT_THROW(test_support::wait_for(autorun::read_credential_file()), autorun::request_timeout);

    // The time limit is Qt's transfer timeout, a coarse timer: it may end the request up to 5% early.
    EXPECT_GE(elapsed.elapsed(), autorun::TIMEOUT_s * 1000 * 95 / 100 - 50);
    // The upper bound catches a wait that outlives the time limit by far, such as one repeated
    // twice more.
    EXPECT_LT(elapsed.elapsed(), 3 * autorun::TIMEOUT_s * 1000);
    // At 100 ms a tick, 20 ticks take about 2 s of the wait.
    EXPECT_GE(ticks, 20) << "the event loop must run while the request waits";
}

// ---- submission -----------------------------------------------------------------------------------

using Submit = Login;

// The credential records of a run, in order: what the submission and the reading log.
std::vector<record> credential_records(const std::vector<record>& all) {
    std::vector<record> found;
    for (const auto& r : all) {
        // The first matching prefix adds the record and stops, so no record enters twice; the
        // order of `all` is kept.
        for (const char* start : {"Authentication", "Credentials", "No authentication", "An error occurred"}) {
            if (r.message.starts_with(start)) {
                found.push_back(r);
                break;
            }
        }
    }
    return found;
}

TEST_F(Submit, OnlyPublicReachable_TestsTheTypedPair_AndTheRefreshReadsItBack) {
    // A tool installed with its icon: what the offline list shows.
    fs::create_directories("dist/develop/desktop_icons");
    // An installed tool with its icon is all the offline list can show.
    fs::copy_file(SAMPLE_QUICK_PATH, "dist/develop/installed_here");
    fs::copy_file(modules::tk_utils::resource_path("resources/desktop_icons/autorun.ico"),
                  "dist/develop/desktop_icons/installed_here.ico");
    {
        test_support::log_capture launcher(autorun::log());
        // No .auth exists yet, so the first refresh logs only the missing-file error.
        refresh();
        expect_records(credential_records(launcher.records()),
                       {{level_enum::err, "No authentication file found. Please enter your Nexus credentials."}},
                       "first refresh");
    }
    ASSERT_EQ(listed_tools(), std::vector<std::string>{"installed_here"}) << "the public server refuses: offline";
    struct {
        const char* name;
        autorun::credential_pair pair;
        std::string submitted;  // the submission's test result, at info level
        expected_record read_back;
        std::vector<std::string> listed;
    } cases[] = {
        {"right pair",
         CREDENTIALS,
         "Credentials have access to Nexus!",
         {level_enum::info, "Credentials have access to Nexus!"},
         world->layout.develop_tools},
        {"wrong pair",
         WRONG,
         "Credentials don't have access to Nexus.",
         {level_enum::warn, "Credentials don't have access to Nexus."},
         {"installed_here"}},
    };
    // The cases run in order on one window, so the wrong pair replaces the file the right pair
    // wrote.
    for (const auto& c : cases) {
        const std::size_t tests_before = world->credential_tests();
        test_support::log_capture launcher(autorun::log());

        submit_through_dialog(c.pair);

        // A submission that reaches the server closes the dialog, whatever the test's result.
        EXPECT_TRUE(autorun::popup.isNull()) << c.name;
        EXPECT_EQ(autorun::nexus_auth.auth, c.pair) << c.name;
        // The submission sends exactly one credential test. The refresh's reading adds the second,
        // checked below.
        EXPECT_EQ(world->credential_tests(), tests_before + 1) << c.name;
        // The file holds the typed pair in credential_text form, so the refresh reads back exactly
        // what was typed.
        EXPECT_EQ(modules::crypt::decrypt_file(".auth"), autorun::credential_text(c.pair.first, c.pair.second));
        EXPECT_FALSE(autorun::refresh_idle()) << "the submission schedules a refresh";
        wait_for_refresh();

        // Order: the submission's processing, its test result, the refresh's reading-back test,
        // then the reading's completion.
        expect_records(credential_records(launcher.records()),
                       {{level_enum::debug, "Authentication processed successfully."},
                        {level_enum::info, c.submitted},
                        c.read_back,
                        {level_enum::info, "Authentication file found and processed."}},
                       c.name);
        EXPECT_EQ(world->credential_tests(), tests_before + 2) << c.name;
        EXPECT_EQ(autorun::nexus_auth.auth, c.pair) << c.name;
        std::vector<std::string> listed = listed_tools();
        std::vector<std::string> expected = c.listed;
        // Both lists are sorted, so only which tools are listed is compared, not their order.
        std::sort(listed.begin(), listed.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(listed, expected) << c.name;
    }
}

TEST_F(Submit, InternalReachable_WritesTheFile_SendsNoTestRequest_LeavesAuthAlone) {
    // The internal server becomes reachable through its relay to the same server, and the refresh
    // must find it so.
    world->internal_relay.set_mode(mode::forward);
    refresh();
    ASSERT_TRUE(autorun::nexus_selection.internal_nexus_reachable);
    const std::size_t tests_before = world->credential_tests();
    test_support::log_capture launcher(autorun::log());

    // WRONG is submitted: with the internal server selected, the pair is written to the file
    // without any test.
    submit_through_dialog(WRONG);
    wait_for_refresh();

    EXPECT_TRUE(autorun::popup.isNull());
    // Stays as SetUp reset it: this path neither sets the pair nor reads the file back.
    EXPECT_EQ(autorun::nexus_auth.auth, std::nullopt);
    EXPECT_EQ(modules::crypt::decrypt_file(".auth"), autorun::credential_text(WRONG.first, WRONG.second));
    EXPECT_EQ(world->credential_tests(), tests_before);
    expect_records(credential_records(launcher.records()),
                   {{level_enum::debug, "Authentication processed successfully."}}, "the refresh reads no file");
}

TEST_F(Submit, FailedTestRequest_IsAnUncaughtFailure_TheDialogStaysOpen_NoRefresh) {
    select_public_only();
    // The test request then fails to connect, after the server selection above succeeded.
    autorun::nexus_selection.nexus_server_url = "https://" + closed_host() + "/";
    const auto mark = gui_test::log_mark();

    submit_through_dialog(CREDENTIALS);

    // The failure leaves the dialog open, with the typed pair.
    EXPECT_FALSE(autorun::popup.isNull());
    EXPECT_NE(gui_test::log_since(mark).find("Uncaught exception"), std::string::npos);
    // The pair is stored before the request fails, so it stays in place afterwards.
    EXPECT_EQ(autorun::nexus_auth.auth, CREDENTIALS);
    EXPECT_TRUE(autorun::refresh_idle());
}

// ---- the dialog -----------------------------------------------------------------------------------

using Dialog = Login;

TEST_F(Dialog, OneAtATime_MaskedWithStars_FingerSized_KeyboardShownWhileOpen) {
    // Only what this test adds to the keyboard log is compared below.
    const std::string keyboard_before = read_file(world->keyboard_log);
    autorun::update_label();
    auto* title = window_->findChild<modules::tk_utils::press_label*>("title_label");
    ASSERT_NE(title, nullptr);
    window_->show();
    QTest::mousePress(title, Qt::LeftButton);
    // A QPointer turns null once the dialog is deleted, so later checks see that.
    QPointer<QWidget> dialog = autorun::popup;
    ASSERT_FALSE(dialog.isNull()) << "a press on the title label opens the dialog";
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    EXPECT_EQ(dialog->windowTitle(), "Login");
    EXPECT_TRUE(dialog->isWindow());
    // Its parent is the root, yet it is a window of its own and not modal, so the main window
    // still takes input.
    EXPECT_EQ(dialog->parentWidget(), autorun::root.data());
    EXPECT_FALSE(dialog->isModal());

    std::vector<QString> texts;
    for (auto* label : dialog->findChildren<QLabel*>()) {
        texts.push_back(label->text());
    }
    // Compared in child order, with no other labels in the dialog.
    EXPECT_EQ(texts, (std::vector<QString>{"Username:", "Password:"}));
    auto* username = dialog->findChild<QLineEdit*>("login_username");
    auto* password = dialog->findChild<QLineEdit*>("login_password");
    auto* submit = dialog->findChild<QPushButton*>("login_submit");
    ASSERT_TRUE(username && password && submit);
    EXPECT_EQ(submit->text(), "Submit");
    QTest::keyClicks(password, "s3cret");
    // The entry masks its text with one star per character while keeping the typed text.
    EXPECT_EQ(password->displayText(), "******");
    EXPECT_EQ(password->text(), "s3cret");
    for (QWidget* touched :
         {static_cast<QWidget*>(username), static_cast<QWidget*>(password), static_cast<QWidget*>(submit)}) {
        // Each control the user taps is at least a finger tall.
        EXPECT_GE(touched->height(), autorun::FINGER_SIZE_px) << touched->objectName().toStdString();
    }

    // A second tap opens nothing and does not raise the first dialog over the main window.
    window_->activateWindow();
    // The main window must be active first, or the check after the second tap would show nothing.
    ASSERT_TRUE(QTest::qWaitFor([this] { return QApplication::activeWindow() == window_; }, WAIT_ms));
    QTest::mousePress(title, Qt::LeftButton);
    QCoreApplication::processEvents();
    // Still active after the second press: the open dialog was neither raised nor made active.
    EXPECT_EQ(QApplication::activeWindow(), window_);
    EXPECT_EQ(autorun::popup.data(), dialog.data());
    const QWidgetList windows = QApplication::topLevelWidgets();
    const auto logins =
        std::count_if(windows.begin(), windows.end(), [](QWidget* w) { return w->windowTitle() == "Login"; });
    // Counted by title among all top-level widgets, so a second dialog would be found even if
    // popup still held the first.
    EXPECT_EQ(logins, 1);

    // Return in an entry submits nothing.
    QTest::keyClick(password, Qt::Key_Return);
    EXPECT_EQ(autorun::popup.data(), dialog.data());
    EXPECT_FALSE(fs::exists(".auth"));

    // Opening the dialog disables the extension once (-d) and nothing else is logged.
    EXPECT_EQ(read_file(world->keyboard_log).substr(keyboard_before.size()),
              "-d disable_on_screen_keyboard@" + modules::settings::current().keyboard_extension_domain + "\n");
}

TEST_F(Dialog, WindowManagerClose_WritesNothingAndChangesNothing) {
    select_public_only();
    autorun::nexus_auth.auth = WRONG;
    autorun::get_nexus_login_and_pass();
    QPointer<QWidget> dialog = autorun::popup;
    ASSERT_FALSE(dialog.isNull());
    // A typed name that closing must discard.
    QTest::keyClicks(dialog->findChild<QLineEdit*>("login_username"), "someone");
    const std::string keyboard_before = read_file(world->keyboard_log);
    const std::size_t requests_before = world->credential_tests();
    test_support::log_capture launcher(autorun::log());

    dialog->close();  // what the window manager's close control does

    // popup is cleared at once, while the widget itself is deleted later; the QTRY macro waits for
    // that.
    EXPECT_TRUE(autorun::popup.isNull());
    QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), WAIT_ms);
    EXPECT_FALSE(fs::exists(".auth"));
    EXPECT_EQ(autorun::nexus_auth.auth, WRONG);
    EXPECT_TRUE(launcher.records().empty());
    EXPECT_EQ(world->credential_tests(), requests_before);
    EXPECT_TRUE(autorun::refresh_idle()) << "no refresh is scheduled";
    // Closing enables the extension again (-e) once.
    EXPECT_EQ(read_file(world->keyboard_log).substr(keyboard_before.size()),
              "-e disable_on_screen_keyboard@" + modules::settings::current().keyboard_extension_domain + "\n");

    // The next tap opens a new dialog.
    autorun::get_nexus_login_and_pass();
    EXPECT_FALSE(autorun::popup.isNull());
}

// ---- secrets --------------------------------------------------------------------------------------

TEST_F(Login, NoUserNameOrPasswordInTheLog_OfLoginsAndRefreshes) {
    // Marks the log file's current end, so only this test's lines are scanned below.
    const auto mark = gui_test::log_mark();
    refresh();
    // The wrong pair, then the right one, so both pairs pass through the submission and the
    // reading.
    submit_through_dialog(WRONG);
    wait_for_refresh();
    submit_through_dialog(CREDENTIALS);
    wait_for_refresh();
    // A file that does not decrypt and a test request that fails write their errors too.
    std::string bytes = read_file(".auth");
    // Flips the last bit of .auth, so the next reading fails to decrypt and logs that.
    bytes.back() = static_cast<char>(bytes.back() ^ 1);
    write_file(".auth", bytes);
    refresh();
    autorun::nexus_selection.nexus_server_url = "https://" + closed_host() + "/";
    // A submission whose test request fails adds the uncaught exception report to the log.
    submit_through_dialog(CREDENTIALS);
    ASSERT_FALSE(autorun::popup.isNull()) << "the failed submission keeps the dialog";

    const std::string log = gui_test::log_since(mark);
    // Shows the scan covers the run's records; an empty log would make the secret checks pass for
    // nothing.
    ASSERT_NE(log.find("Credentials have access to Nexus!"), std::string::npos) << "the run's records are in the file";
    ASSERT_NE(log.find("Uncaught exception"), std::string::npos);
    // None of the four names or passwords may appear anywhere in the log written since the mark.
    for (const std::string& secret : {CREDENTIALS.first, CREDENTIALS.second, WRONG.first, WRONG.second}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
    }
}

}  // namespace

// Tests start only after the global environment has set `world`.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(
        new test_support::world_environment<login_world>(world));  // gtest owns it; set up after the application
    return RUN_ALL_TESTS();
}
