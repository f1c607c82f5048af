// The launcher against a real repository server: nginx over TLS on loopback with a throwaway CA,
// serving a repository tree laid out by the test. Covers the repository client, the catalogue
// documents, the tool record and the server selection.

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include "modules/settings.h"
#include "modules/setup_logging.h"

#include "autorun/application.h"
#include "autorun/branch.h"
#include "autorun/catalogue.h"
#include "autorun/controller.h"
#include "autorun/devtool.h"
#include "autorun/jobs.h"
#include "autorun/main_window.h"
#include "autorun/repository_client.h"
#include "autorun/server_selection.h"
#include "autorun/state.h"

#include "fixtures/nginx_server.h"
#include "fixtures/process.h"
#include "fixtures/repository_tree.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tls_fixture.h"
#include "support/log_capture.h"
#include "support/wait_for.h"
#include "support/world_environment.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The basic-authentication pair that the main repository server demands and that each test's SetUp
// installs as the launcher's credentials; the echo location shows its encoded form back.
const std::pair<std::string, std::string> CREDENTIALS{"operator", "s3cret"};
// Set on sample_quick in the repository tree; the date test expects it back both as unix_ts and as
// its local rendering in the Europe/Berlin zone.
constexpr std::int64_t TOOL_MTIME = 1709644029;  // Tue, 05 Mar 2024 13:07:09 GMT

// Reads the whole file byte for byte; a file that cannot be opened or that holds nothing gives an
// empty string, which the /proc cmdline wait treats as not yet ready.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Parent directories are made first so that deep paths such as .tmp/desktop_icons/x.ico work in a
// fresh directory; a bare file name has no parent to make. trunc replaces any earlier content.
void write_file(const fs::path& path, const std::string& content) {
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Records of the launcher's logger while the object lives.
class captured_log final : public test_support::log_capture {
public:
    using record = test_support::log_record;
    // Attaches to the launcher's own logger for as long as the object lives, so each test and each
    // table row sees only the records of its own calls.
    captured_log() : log_capture(autorun::log()) {}
    [[nodiscard]] std::vector<std::string> at(spdlog::level::level_enum level) const { return messages(level); }
};

// Certificates, trust and the repository server, made once for the whole run.
struct repository_world {
    // Every certificate, key, trust bundle and served tree below lives in this one temporary
    // directory for the whole run.
    fixtures::temp_dir dir{"launcher-repository"};
    // The CA whose certificate alone goes into trust.pem; every server certificate below is signed
    // by it.
    fixtures::ca trusted_ca;
    // second_host_cert is the same pair as good_cert, which names both loopback addresses;
    // wrong_organization_cert differs only in its organization and makes the internal server's
    // certificate check fail in the server selection tests.
    fixtures::cert_pair good_cert, second_host_cert, wrong_organization_cert;
    fixtures::repository_layout layout;
    // Made before the main server, whose redirect locations name this server's host.
    std::unique_ptr<fixtures::nginx_server> second_host;  // 127.0.0.2, echoes the Authorization header
    std::unique_ptr<fixtures::nginx_server> repository;   // 127.0.0.1, basic authentication

    repository_world() {
        // The subject that the certificates must carry comes from the launcher's settings, so the
        // good certificate passes the launcher's own check.
        const auto& settings = modules::settings::current();
        trusted_ca = fixtures::make_ca(dir.path(), "ca", "DigiCert Inc", "Throwaway Root CA");
        const fixtures::cert_request request{settings.cert_subject_organization,
                                             settings.cert_subject_common_name,
                                             {"localhost"},
                                             {"127.0.0.1", "127.0.0.2"}};
        good_cert = fixtures::make_server_cert(trusted_ca, dir.path(), "good", request);
        second_host_cert = good_cert;
        fixtures::cert_request other = request;
        other.organization = "Somebody Else Ltd";
        wrong_organization_cert = fixtures::make_server_cert(trusted_ca, dir.path(), "wrong-org", other);
        // The bundle holds only the throwaway CA; SSL_CERT_FILE points at it before any client is
        // made.
        fixtures::write_trust_bundle(dir / "trust.pem", {trusted_ca.cert_path});
        // Read by OpenSSL for the certificate check and by the repository client when it is made.
        setenv("SSL_CERT_FILE", (dir / "trust.pem").c_str(), 1);

        // sample_quick gets the fixed modification time, sample_window has no icon (a 404 in the
        // icon test), and sample_sleeper's icon is an HTML page served with a 200.
        fixtures::repository_options plan;
        plan.modification_times["sample_quick"] = TOOL_MTIME;
        plan.without_icon = {"sample_window"};
        write_file(dir / "not-an-icon.ico", "<html>login page</html>");
        plan.icons["sample_sleeper"] = dir / "not-an-icon.ico";
        layout = fixtures::make_repository_tree(dir / "www", plan);

        // Returns whatever Authorization header the request carried, in brackets, so
        // "authorization=[]" shows that none was sent.
        const std::string echo = R"(location = /echo { return 200 "authorization=[$http_authorization]"; })";
        fixtures::nginx_server::options second;
        second.root = dir / "www";
        second.cert = second_host_cert;
        // A different address from the main server's, so a redirect here counts as a move to
        // another host.
        second.address = "127.0.0.2";
        second.extra_server_config = echo;
        second_host = std::make_unique<fixtures::nginx_server>(second);

        fixtures::nginx_server::options main;
        main.root = dir / "www";
        main.cert = good_cert;
        main.basic_auth = CREDENTIALS;
        // /here redirects within the same server, /away to the second host over https, /plain to
        // the second host over plain http; the redirect test uses all three.
        main.extra_server_config = echo + "\n" + "location = /away { return 302 https://" + second_host->host() +
                                   "/echo; }\n" + "location = /plain { return 302 http://" + second_host->host() +
                                   "/echo; }\n" + "location = /here { return 302 /echo; }\n";
        repository = std::make_unique<fixtures::nginx_server>(main);
    }

    // The catalogue's base URL on the main server, as the layout places the repository below the
    // host.
    [[nodiscard]] std::string server() const { return layout.base_url(repository->host()); }
};

// Filled in by the global test environment; each test asserts it is set before touching any
// server.
repository_world* world = nullptr;

// Each test runs in a fresh working directory below the build tree (direct I/O needs a real disk),
// with a hidden main window whose waiting label shows what the catalogue reports.
class Launcher : public ::testing::Test {
protected:
    // The launcher's state, made first so that it outlives the window and the jobs of each test.
    autorun::controller state_;

    // Order matters: the working directory, branch and credentials are set before the window is
    // made, and the label is wired to the controller so that wait_text() shows what the catalogue
    // reports.
    void SetUp() override {
        ASSERT_NE(world, nullptr);
        old_dir_ = fs::current_path();
        // One directory per test name, emptied first so files left by an earlier run cannot
        // satisfy or disturb the checks.
        work_ = fs::path(DEVTOOLS_TEST_WORK_DIR) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(work_);
        fs::create_directories(work_);
        // The launcher works with relative paths such as dist/<branch>/ and .tmp/, which resolve
        // inside this directory.
        fs::current_path(work_);
        autorun::update_global_branch(autorun::MASTER_BRANCH);
        autorun::nexus_auth.auth = CREDENTIALS;
        window_ = std::make_unique<autorun::main_window>();
        // The launcher reaches its window through this global; TearDown clears it before the
        // window is freed so it never points at a dead object.
        autorun::root = window_.get();
        // Parented to the window, so it is deleted with it; the text is the launcher's initial
        // waiting text, which rows that expect no change compare against.
        window_->wait_label = new QLabel("grabbing info from server...", window_.get());
        QObject::connect(&state_, &autorun::controller::waiting_text_changed, window_->wait_label, &QLabel::setText);
    }
    // Undoes SetUp in reverse order; a test that released window_ leaves it null, and reset then
    // frees nothing.
    void TearDown() override {
        autorun::root = nullptr;
        window_.reset();
        autorun::nexus_auth.auth.reset();
        fs::current_path(old_dir_);
    }

    [[nodiscard]] QString wait_text() const { return window_->wait_label->text(); }

    fs::path old_dir_, work_;
    std::unique_ptr<autorun::main_window> window_;
};

// ---- repository client ------------------------------------------------------------------------------

using RepositoryClient = Launcher;

// The client sends the Authorization header only to the host it was given for: a same-server
// redirect keeps it, a redirect to another host drops it.
TEST_F(RepositoryClient, RedirectToAnotherHost_CarriesNoAuthorization) {
    auto& client = autorun::launcher_repository_client();
    const std::string base = "https://" + world->repository->host();
    const QByteArray expected_header = autorun::repository_client::basic_authorization(CREDENTIALS);

    // Relative redirect to /echo on the same server: the body carries the header the client
    // computed from CREDENTIALS.
    const auto same_server = test_support::wait_for(client.get(base + "/here", CREDENTIALS));
    EXPECT_EQ(same_server.status, 200);
    EXPECT_EQ(same_server.body, "authorization=[" + expected_header + "]");

    const auto elsewhere = test_support::wait_for(client.get(base + "/away", CREDENTIALS));
    EXPECT_EQ(elsewhere.status, 200);
    EXPECT_EQ(elsewhere.url.host(), "127.0.0.2");
    EXPECT_EQ(elsewhere.body, "authorization=[]");

    // HEAD does not follow; a downgrade to plain http is refused.
    EXPECT_EQ(test_support::wait_for(client.head(base + "/away", CREDENTIALS)).status, 302);
    // The redirect from https to plain http is not followed; it surfaces as request_error from the
    // awaited get().
    EXPECT_THROW(static_cast<void>(test_support::wait_for(client.get(base + "/plain", CREDENTIALS))),
                 autorun::request_error);
}

// With on_data set, the body goes to the consumer chunk by chunk and reply.body stays empty; the
// last progress call reports the whole size as both received and total.
TEST_F(RepositoryClient, StreamedGet_HandsOverTheBodyWithProgress) {
    QByteArray streamed;
    std::int64_t last_received = 0, last_total = 0;
    autorun::request_options options;
    options.on_data = [&streamed](const QByteArray& chunk) { streamed += chunk; };
    options.on_progress = [&](std::int64_t received, std::int64_t total) {
        last_received = received;
        last_total = total;
    };

    const auto reply = test_support::wait_for(
        autorun::launcher_repository_client().get(world->server() + "master/sample_sleeper", CREDENTIALS, options));

    // The file as the server has it on disk, the reference for the streamed bytes and the progress
    // counts.
    const std::string served = read_file(world->layout.branch_dir("master") + "/sample_sleeper");
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body.isEmpty());
    EXPECT_EQ(streamed.toStdString(), served);
    EXPECT_EQ(last_received, static_cast<std::int64_t>(served.size()));
    EXPECT_EQ(last_total, static_cast<std::int64_t>(served.size()));
}

// A listener that accepts and never answers: the metadata fetch must end in its timeout while the
// event loop keeps running.
TEST_F(RepositoryClient, SilentServer_TimesOutWhileTheWindowKeepsAnswering) {
    fixtures::silent_listener silent;
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
    // A 100 ms timer whose ticks prove the event loop ran during the wait; at least 20 ticks means
    // about two seconds of it.
    timer.start(100);
    captured_log log;
    QElapsedTimer clock;
    clock.start();

    // get_metadata_file gives an empty result on failure and reports it through the log and the
    // waiting label rather than by throwing.
    const auto metadata = test_support::wait_for(autorun::get_metadata_file(
        "https://127.0.0.1:" + std::to_string(silent.port()) + "/", autorun::nexus_auth.auth));

    EXPECT_FALSE(metadata);
    // The bounds bracket the request's timeout: long enough that it waited, short enough that it
    // did give up.
    EXPECT_GE(clock.elapsed(), 4500);
    EXPECT_LT(clock.elapsed(), 9000);
    EXPECT_GE(ticks, 20) << "the event loop must run while the request waits";
    EXPECT_EQ(wait_text(), "server is not reachable");
    EXPECT_EQ(log.at(spdlog::level::err),
              (std::vector<std::string>{"Could not get metadata.json from server due to RequestException"}));
}

// A server whose /connection names the connection a request came on, and whose /slow/ files arrive
// slowly enough that other requests run while they come.
struct connection_server {
    // 256 * 1024 = 262144 bytes, served under nginx's limit_rate of 256k.
    static constexpr std::size_t SLOW_FILE_SIZE = 256 * 1024;  // about one second at the rate below

    // Reads world, so it can only be made once the global environment exists; the files are
    // written into the served tree before the server starts.
    connection_server() {
        for (const char* name : {"one.bin", "two.bin"}) {
            std::string content(SLOW_FILE_SIZE, '\0');
            for (std::size_t i = 0; i < content.size(); ++i) {
                // Bytes depend on the position and on the file name's first letter, so one.bin and
                // two.bin differ and a mixed-up or truncated transfer shows in the comparison.
                content[i] = static_cast<char>((i * 7 + name[0]) % 251);
            }
            write_file(fs::path(world->dir / "www") / "slow" / name, content);
        }
        fixtures::nginx_server::options how;
        how.root = world->dir / "www";
        how.cert = world->good_cert;
        // $connection is nginx's serial number for the client connection, so equal answers mean
        // the same connection was reused; /slow/ is throttled so its transfers last about a
        // second.
        how.extra_server_config =
            "location = /connection { return 200 \"$connection\"; }\n"
            "location /slow/ { limit_rate 256k; }";
        server = std::make_unique<fixtures::nginx_server>(how);
    }

    [[nodiscard]] std::string url(const std::string& path) const { return "https://" + server->host() + path; }
    // Reads the file back from disk as the reference for what a slow transfer must deliver.
    [[nodiscard]] static std::string slow_file(const char* name) {
        return read_file(fs::path(world->dir / "www") / "slow" / name);
    }

    std::unique_ptr<fixtures::nginx_server> server;
};

// Options for a request on a connection of its own, with a 5 s bound on the wait.
autorun::request_options fresh_connection() {
    autorun::request_options options;
    options.timeout = 5s;
    options.new_connection = true;
    return options;
}

// Two plain requests share the kept-alive connection; each fresh-connection request gets a
// connection of its own, different from the kept one and from each other, and afterwards plain
// requests are back on the kept connection.
TEST_F(RepositoryClient, FreshConnection_IsNewAndLeavesTheKeptConnectionAlone) {
    const connection_server peer;
    auto& client = autorun::launcher_repository_client();
    // The first plain request opens the kept connection; its number is the reference for the rest.
    const QByteArray kept = test_support::wait_for(client.get(peer.url("/connection"), std::nullopt)).body;
    EXPECT_EQ(test_support::wait_for(client.get(peer.url("/connection"), std::nullopt)).body, kept)
        << "kept-alive connection reused";

    const QByteArray fresh =
        test_support::wait_for(client.get(peer.url("/connection"), std::nullopt, fresh_connection())).body;
    const QByteArray fresh_again =
        test_support::wait_for(client.get(peer.url("/connection"), std::nullopt, fresh_connection())).body;

    EXPECT_FALSE(fresh.isEmpty());
    EXPECT_NE(fresh, kept);
    EXPECT_NE(fresh_again, fresh);
    EXPECT_NE(fresh_again, kept);
    // The fresh requests did not close or replace the kept connection.
    EXPECT_EQ(test_support::wait_for(client.get(peer.url("/connection"), std::nullopt)).body, kept);
}

// Requests are awaited by jobs, so a request made from a handler (a branch-menu press during a
// download) runs while others are under way. Fresh-connection requests, the catalogue's among them,
// must not break those.
TEST_F(RepositoryClient, FreshConnectionRequests_LeaveTransfersInFlightWhole) {
    // Nested waits: the first chunk of one.bin starts a second throttled download, and the first
    // chunk of that starts three fresh-connection requests and a metadata fetch, all while both
    // slow transfers are still under way.
    const connection_server peer;
    auto& client = autorun::launcher_repository_client();
    std::vector<int> fresh_statuses;
    std::optional<nlohmann::json> metadata;
    QByteArray second;
    bool second_done = false;
    autorun::request_options second_options;
    second_options.timeout = 5s;
    // Runs inside the second download's data callback; the fresh requests are awaited there, so
    // the event loop keeps both slow transfers going meanwhile.
    second_options.on_data = [&](const QByteArray& chunk) {
        const bool first_chunk = second.isEmpty();
        second += chunk;
        if (first_chunk) {
            for (int i = 0; i < 3; ++i) {
                fresh_statuses.push_back(
                    test_support::wait_for(client.get(peer.url("/connection"), std::nullopt, fresh_connection()))
                        .status);
            }
            // The catalogue's fetch, one of the fresh-connection requests, made from inside a
            // transfer like the others.
            metadata = test_support::wait_for(autorun::get_metadata_file(world->server(), autorun::nexus_auth.auth));
        }
    };
    QByteArray first;
    autorun::request_options first_options;
    first_options.timeout = 5s;
    // Only the first chunk starts the nested download; later chunks of one.bin are appended while
    // that nested wait is still running.
    first_options.on_data = [&](const QByteArray& chunk) {
        const bool first_chunk = first.isEmpty();
        first += chunk;
        if (first_chunk) {
            EXPECT_EQ(
                test_support::wait_for(client.get(peer.url("/slow/two.bin"), std::nullopt, second_options)).status,
                200);
            second_done = true;
        }
    };

    // The outer request; it only returns once its whole body has arrived, after the nested work
    // has ended.
    const auto reply = test_support::wait_for(client.get(peer.url("/slow/one.bin"), std::nullopt, first_options));

    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(second_done);
    // Both bodies must arrive whole and in order despite the requests made while they were
    // streaming.
    EXPECT_EQ(first.toStdString(), connection_server::slow_file("one.bin"));
    EXPECT_EQ(second.toStdString(), connection_server::slow_file("two.bin"));
    EXPECT_EQ(fresh_statuses, (std::vector<int>{200, 200, 200}));
    EXPECT_TRUE(metadata.has_value());
}

// Reading the trusted roots takes a long while with a large bundle; the launcher does it at start,
// before its window is shown, so the window keeps answering through the first request.
TEST_F(RepositoryClient, TrustedRoots_LoadWithoutStallingTheWindow) {
    // The test's trust bundle followed by the system's full bundle, so reading the roots takes
    // noticeably long.
    std::string bundle = read_file(world->dir / "trust.pem");
    const std::string system = read_file("/etc/ssl/certs/ca-certificates.crt");
    ASSERT_FALSE(system.empty()) << "the system's certificate bundle (ca-certificates) is missing";
    bundle += system;
    write_file(work_ / "large-trust.pem", bundle);
    // SSL_CERT_FILE was set by the world, so getenv is not null here; the value is copied because
    // setenv below may change what that pointer shows.
    const std::string old_bundle = std::getenv("SSL_CERT_FILE");
    setenv("SSL_CERT_FILE", (work_ / "large-trust.pem").c_str(), 1);
    QElapsedTimer loading;
    loading.start();
    // The roots are read before the ticker starts, so the long read is outside the measured gaps;
    // load_time only appears in the failure message.
    autorun::load_repository_trust();  // as the launcher does before its window shows
    const qint64 load_time = loading.elapsed();
    QElapsedTimer clock;
    qint64 last_tick = 0, longest_gap = 0;
    QTimer ticker;
    // Each 10 ms tick records the longest time since the previous one; a gap over 300 ms means the
    // event loop was blocked during the request.
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longest_gap = std::max(longest_gap, clock.elapsed() - last_tick);
        last_tick = clock.elapsed();
    });
    ticker.start(10);
    clock.start();

    const auto reply = test_support::wait_for(
        autorun::launcher_repository_client().get(world->server() + "metadata.json", CREDENTIALS));
    // Counts the stretch from the last tick to the reply, which no tick closed.
    longest_gap = std::max(longest_gap, clock.elapsed() - last_tick);

    // Restores the world's bundle for the tests that follow; the repository client has already
    // taken the large one.
    setenv("SSL_CERT_FILE", old_bundle.c_str(), 1);
    EXPECT_EQ(reply.status, 200) << "the roots of the bundle are trusted";
    EXPECT_LT(longest_gap, 300) << "the window stalled while the roots were read (" << load_time << " ms)";
}

// The roots of SSL_CERT_FILE join the platform's, which stay in their directories and are read one
// by one as a chain needs them: the launcher holds no parsed copy of every platform root (about
// 2 MB for its whole life), and the bundle's own root still verifies the server.
TEST_F(RepositoryClient, BundleRootsJoinThePlatformsWithoutACopyOfEveryPlatformRoot) {
    // The test bundle holds exactly the throwaway CA's certificate.
    const QList<QSslCertificate> bundle =
        QSslCertificate::fromPath(QString::fromStdString(world->dir / "trust.pem"), QSsl::Pem);
    ASSERT_EQ(bundle.size(), 1);
    ASSERT_GT(QSslConfiguration::systemCaCertificates().size(), 10) << "the platform has roots of its own";

    // The client's CA list is the bundle's single root and nothing else, while the platform's
    // roots (more than ten) stay where the platform keeps them; the request below still verifies
    // through the bundle's root.
    EXPECT_EQ(autorun::repository_ssl_configuration().caCertificates(), bundle);
    const auto reply = test_support::wait_for(
        autorun::launcher_repository_client().get(world->server() + "metadata.json", CREDENTIALS));
    EXPECT_EQ(reply.status, 200);
}

// A type of its own, so the catch below proves the consumer's own failure reached the caller
// unchanged rather than a wrapped or different error.
struct disk_full final : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A consumer that fails (a disk write) ends the download, and its failure reaches the caller of get()
// rather than the application's handler for uncaught failures.
TEST_F(RepositoryClient, FailingConsumer_AbortsTheRequestAndReachesTheCaller) {
    // Two rows: the failure is thrown from on_data in one and from on_progress in the other; both
    // must end the transfer early.
    const connection_server peer;
    struct consumer_case {
        const char* title;
        bool fail_in_data;
    };
    for (const consumer_case row : {consumer_case{"on_data", true}, consumer_case{"on_progress", false}}) {
        SCOPED_TRACE(row.title);
        // Captures the custom logger, where an error record would mean the failure reached the
        // application's handler for uncaught failures instead of the caller.
        const test_support::log_capture uncaught(modules::setup_logging::CUSTOM_LOGGER());
        // Counts any consumer call after the throw; the request must stop calling back at once.
        int calls_after_failure = 0;
        bool failed = false;
        std::size_t received = 0;
        autorun::request_options options;
        options.timeout = 5s;
        options.on_data = [&](const QByteArray& chunk) {
            received += static_cast<std::size_t>(chunk.size());
            calls_after_failure += failed ? 1 : 0;
            if (row.fail_in_data && !failed) {
                failed = true;
                throw disk_full("No space left on device");
            }
        };
        options.on_progress = [&](std::int64_t, std::int64_t) {
            calls_after_failure += failed ? 1 : 0;
            if (!row.fail_in_data && !failed) {
                failed = true;
                throw disk_full("No space left on device");
            }
        };

        // get() must throw the consumer's disk_full; a normal return is a test failure.
        try {
            static_cast<void>(test_support::wait_for(
                autorun::launcher_repository_client().get(peer.url("/slow/one.bin"), std::nullopt, options)));
            ADD_FAILURE() << "get() returned normally";
        } catch (const disk_full& failure) {
            EXPECT_STREQ(failure.what(), "No space left on device");
        }

        EXPECT_TRUE(failed);
        EXPECT_EQ(calls_after_failure, 0);
        // Fewer than all 262144 bytes arrived, so the throttled download was cut off rather than
        // run to its end.
        EXPECT_LT(received, connection_server::SLOW_FILE_SIZE);
        EXPECT_TRUE(uncaught.messages(spdlog::level::err).empty());
        // The client goes on serving.
        EXPECT_EQ(
            test_support::wait_for(autorun::launcher_repository_client().get(peer.url("/connection"), std::nullopt))
                .status,
            200);
    }
}

// A plain HTTP upstream on 127.0.0.1 that answers every request with a status line, headers and the
// first bytes of a longer body, then keeps the connection open and says no more. Put behind nginx,
// it gives a TLS reply that falls silent halfway through its body.
class stalling_upstream final {
public:
    // Binds to loopback with port zero so the kernel picks a free port, which getsockname reads
    // back; the wake pipe lets the destructor stop the thread blocked in poll.
    stalling_upstream() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listen_fd_, 8) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            ::pipe2(wake_fd_, O_CLOEXEC) != 0) {
            throw std::runtime_error("stalling_upstream: cannot listen");
        }
        // The port the kernel assigned, handed to nginx's proxy_pass.
        port_ = ntohs(address.sin_port);
        // Started last, once every descriptor it uses is open.
        thread_ = std::thread([this] { serve(); });
    }
    // A byte on the wake pipe ends serve(); accepted connections are closed only after the join,
    // since the thread is the one that fills accepted_.
    ~stalling_upstream() {
        const char byte = 0;
        [[maybe_unused]] const auto n = ::write(wake_fd_[1], &byte, 1);
        thread_.join();
        for (const int fd : accepted_) {
            ::close(fd);
        }
        ::close(listen_fd_);
        ::close(wake_fd_[0]);
        ::close(wake_fd_[1]);
    }
    stalling_upstream(const stalling_upstream&) = delete;
    stalling_upstream& operator=(const stalling_upstream&) = delete;

    [[nodiscard]] int port() const { return port_; }

private:
    void serve() {
        // Announces a Content-Length of 4096 but sends only the headers and the opening bytes of
        // the JSON, so a client must wait for the rest.
        static const std::string head_and_start =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4096\r\n\r\n{\"master\": {";
        for (;;) {
            pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
            // Any poll error or a byte on the wake pipe ends the loop; otherwise a connection is
            // waiting.
            if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) {
                return;
            }
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            // Accepted connections are kept open until the destructor, so the reply falls silent
            // instead of ending with a closed connection.
            accepted_.push_back(fd);
            std::string request;
            char buffer[1024];
            // Reads until the end of the request headers, or stops if the peer closes or fails,
            // before answering.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
                if (got <= 0) {
                    break;
                }
                request.append(buffer, static_cast<std::size_t>(got));
            }
            // MSG_NOSIGNAL keeps a connection nginx has already closed from raising SIGPIPE in the
            // test process.
            [[maybe_unused]] const auto sent = ::send(fd, head_and_start.data(), head_and_start.size(), MSG_NOSIGNAL);
        }
    }

    int listen_fd_ = -1;
    int wake_fd_[2] = {-1, -1};
    int port_ = 0;
    // Written only by the serving thread until the destructor has joined it.
    std::vector<int> accepted_;
    std::thread thread_;
};

// nginx passes the stalled reply on with proxy_buffering off, so the launcher gets a 200 status
// and a few body bytes, then nothing; it must count this as a request failure.
TEST_F(RepositoryClient, ReplyFallingSilentInItsBody_IsARequestFailure) {
    stalling_upstream upstream;
    fixtures::nginx_server::options front;
    front.root = world->dir / "www";
    front.cert = world->good_cert;
    front.extra_server_config = "location /stalled/ { proxy_pass http://127.0.0.1:" + std::to_string(upstream.port()) +
                                "; proxy_buffering off; }";
    fixtures::nginx_server server(front);
    captured_log log;

    // The status line says 200, but the body stops after a few bytes: the wait for the rest times out.
    const auto metadata = test_support::wait_for(
        autorun::get_metadata_file("https://" + server.host() + "/stalled/", autorun::nexus_auth.auth));

    // Reported like an unreachable server: empty result, the same waiting text and the same single
    // error record.
    EXPECT_FALSE(metadata);
    EXPECT_EQ(wait_text(), "server is not reachable");
    EXPECT_EQ(log.at(spdlog::level::err),
              (std::vector<std::string>{"Could not get metadata.json from server due to RequestException"}));
}

// ---- catalogue ----------------------------------------------------------------------------------------

struct metadata_case {
    // Shown by SCOPED_TRACE so a failing expectation names its row.
    const char* title;
    // Set as the global branch before the call; a pull request is named by its label text, such as
    // "12/ : Fix the scanner".
    const char* branch;
    std::optional<std::string> document;  // served as metadata.json; none: the tree's own
    // false: the call is made without credentials, and the main server answers 401.
    bool credentials = true;
    bool offline = false;  // the empty server URL
    // Expected tool names, compared in order, duplicates included.
    std::vector<std::string> tools;
    std::vector<captured_log::record> log;  // the launcher's WARNING and ERROR records; {server}, {link}
    // The waiting label after the call; the default is the text the test sets before each row,
    // meaning the catalogue left it alone.
    const char* wait_label = "grabbing info from server...";
};

// Short names for the levels used in the expected records of the table.
constexpr auto W = spdlog::level::warn;
constexpr auto E = spdlog::level::err;
// Appended to "An exception occurred when getting <branch>" for each structural mismatch.
const std::string STRUCTURE_ERROR_TAIL =
    " in metadata.json, this could indicate wrong metadata structure. Check if there were updates in nexus python "
    "script, which were not updated in here.";
// Logged after each failed metadata download, when the tools list is built from nothing.
const captured_log::record NONE_ERROR{E, "Metadata json is None, returning empty list."};

// Each row serves one metadata.json and names the tools, records and label it must yield. In the
// first row true, 1 and "no" count as having artifacts while false, null, "" and [] do not; desc
// and desktop_icons are never tools, and the result is sorted. In the develop rows a path yields a
// tool when "develop/" occurs anywhere in it, so "predevelop/toolD" gives toolD, while icons, desc
// and a bare "develop/" give none.
const std::vector<metadata_case> METADATA_CASES = {
    {"master takes true has_artifacts, drops non-tools, sorts",
     "master",
     R"({"master": {"zeta": {"has_artifacts": true}, "alpha": {"has_artifacts": 1}, "off": {"has_artifacts": false},
         "nil": {"has_artifacts": null}, "empty": {"has_artifacts": ""}, "text": {"has_artifacts": "no"},
         "list": {"has_artifacts": []}, "desc": {"has_artifacts": true}, "desktop_icons": {"has_artifacts": true}},
         "develop": 5})",
     true,
     false,
     {"alpha", "text", "zeta"},
     {}},
    {"develop replaces /./, searches unanchored, keeps duplicates",
     "develop",
     R"({"develop": {"has_artifacts": true, "list_of_files": ["x/y/develop/./toolA", "develop/desktop_icons/toolA.ico",
         "develop/desc", "a/develop/toolB", "a/develop/toolB", "master/toolC", "develop/", "predevelop/toolD"]}})",
     true,
     false,
     {"toolA", "toolB", "toolB", "toolD"},
     {}},
    {"every /./ as the path stands is replaced once, left to right",
     "develop",
     R"({"develop": {"has_artifacts": true, "list_of_files": ["develop/././twice", "x/./develop/./once"]}})",
     true,
     false,
     {"once"},
     {}},
    {"develop without artifacts lists nothing and says nothing",
     "develop",
     R"({"develop": {"has_artifacts": false}})",
     true,
     false,
     {},
     {}},
    {"pull request: every entry with the integer number, never one written as text",
     "12/ : Fix the scanner",
     R"({"pull_requests": [
         {"number": 12, "has_artifacts": true,
          "list_of_files": ["pull-requests/12/quick", "pull-requests/12/desktop_icons/quick.ico"]},
         {"number": "12", "has_artifacts": true, "list_of_files": ["pull-requests/12/as_text"]},
         {"number": 13, "list_of_files": ["pull-requests/13/other"]},
         {"number": 12, "has_artifacts": false, "list_of_files": ["pull-requests/12/no_artifacts"]},
         {"number": 12, "has_artifacts": true, "list_of_files": ["elsewhere/12/again"]}]})",
     true,
     false,
     {"again", "quick"},
     {}},
    {"a branch name without a number is a structural mismatch",
     "feature/x",
     R"({"pull_requests": [{"number": 12, "has_artifacts": true, "list_of_files": []}]})",
     true,
     false,
     {},
     {{E, "An exception occurred when getting feature/x" + STRUCTURE_ERROR_TAIL}}},
    {"a path that is not text is a structural mismatch",
     "develop",
     R"({"develop": {"has_artifacts": true, "list_of_files": ["develop/ok", 7]}})",
     true,
     false,
     {},
     {{E, "An exception occurred when getting develop" + STRUCTURE_ERROR_TAIL}}},
    {"master as a list is a structural mismatch",
     "master",
     R"({"master": [{"has_artifacts": true}]})",
     true,
     false,
     {},
     {{E, "An exception occurred when getting master" + STRUCTURE_ERROR_TAIL}}},
    {"a list of files written as one text is a structural mismatch",
     "develop",
     R"({"develop": {"has_artifacts": true, "list_of_files": "develop/toolA"}})",
     true,
     false,
     {},
     {{E, "An exception occurred when getting develop" + STRUCTURE_ERROR_TAIL}}},
    {"a null list of files of a pull request is a structural mismatch",
     "12/",
     R"({"pull_requests": [{"number": 12, "has_artifacts": true, "list_of_files": null}]})",
     true,
     false,
     {},
     {{E, "An exception occurred when getting 12/" + STRUCTURE_ERROR_TAIL}}},
    {"names that are not one plain path component are dropped",
     "master",
     R"({"master": {"..": {"has_artifacts": true}, ".": {"has_artifacts": true}, "": {"has_artifacts": true},
         "../../etc/x": {"has_artifacts": true}, "nul\u0000byte": {"has_artifacts": true},
         "good": {"has_artifacts": true}}})",
     true,
     false,
     {"good"},
     {{W, R"(Ignoring tool "" from metadata.json: its name is not a plain file name)"},
      {W, R"(Ignoring tool "." from metadata.json: its name is not a plain file name)"},
      {W, R"(Ignoring tool ".." from metadata.json: its name is not a plain file name)"},
      {W, R"(Ignoring tool "../../etc/x" from metadata.json: its name is not a plain file name)"},
      {W, R"(Ignoring tool "nul\x00byte" from metadata.json: its name is not a plain file name)"}}},
    {"a develop path ending in .. gives no tool",
     "develop",
     R"({"develop": {"has_artifacts": true, "list_of_files": ["develop/..", "develop/fine"]}})",
     true,
     false,
     {"fine"},
     {{W, R"(Ignoring tool ".." from metadata.json: its name is not a plain file name)"}}},
    {"malformed JSON",
     "master",
     R"({"master": {)",
     true,
     false,
     {},
     {{E, "Could not get metadata.json from server due to unknown error"}, NONE_ERROR},
     "unknown error while trying to download metadata"},
    {"401 without credentials",
     "master",
     std::nullopt,
     false,
     false,
     {},
     {{W, "server {server} connected, but data at {link} could not be reached"}, NONE_ERROR},
     "server connected, but data could not be reached"},
    {"offline: the empty server URL",
     "master",
     std::nullopt,
     true,
     true,
     {},
     {{E, "Could not get metadata.json from server due to RequestException"}, NONE_ERROR},
     "server is not reachable"},
};

// Fills in {server} and {link} in an expected message; {link} is the server URL followed by
// metadata.json, so for an empty server URL it is just "metadata.json".
std::string substituted(std::string text, const std::string& server) {
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{server}", server},
                                     std::pair<std::string, std::string>{"{link}", server + "metadata.json"}}) {
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) {
            text.replace(at, key.size(), value);
        }
    }
    return text;
}

using Catalogue = Launcher;

// Each row rewrites the served metadata.json, sets branch and credentials, runs the catalogue and
// compares tools, WARNING and ERROR records and the label; the tree's own document is restored at
// the end for the other tests.
TEST_F(Catalogue, MetadataCases) {
    const std::string original = read_file(world->layout.metadata_path());
    for (const auto& row : METADATA_CASES) {
        SCOPED_TRACE(row.title);
        // A row without a document serves the tree's original one.
        write_file(world->layout.metadata_path(), row.document.value_or(original));
        autorun::update_global_branch(row.branch);
        autorun::nexus_auth.auth =
            row.credentials ? std::optional<std::pair<std::string, std::string>>(CREDENTIALS) : std::nullopt;
        // Reset per row so that a label change made by an earlier row cannot count for this one.
        window_->wait_label->setText("grabbing info from server...");
        // The offline row passes an empty server URL, which the catalogue treats as having no
        // server.
        const std::string server = row.offline ? "" : world->server();
        // Made per row, so the records compared are only this row's.
        captured_log log;

        const auto tools = test_support::wait_for(autorun::download_tools_list(server, autorun::nexus_auth.auth));

        EXPECT_EQ(tools, row.tools);
        std::vector<captured_log::record> expected;
        for (const auto& r : row.log) {
            expected.push_back({r.level, substituted(r.message, server)});
        }
        std::vector<captured_log::record> seen;
        for (const auto& r : log.records()) {
            // Records below WARNING are ignored; only warnings and errors are part of each row's
            // expectation.
            if (r.level >= spdlog::level::warn) {
                seen.push_back(r);
            }
        }
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(wait_text().toStdString(), row.wait_label);
    }
    write_file(world->layout.metadata_path(), original);
}

// Against the unaltered tree: master's tools, the two pull requests as number and label pairs,
// then pull request 42's own tools and its description file.
TEST_F(Catalogue, PublishedTree_GivesToolsAndPullRequestsAndTheDescriptionCopy) {
    EXPECT_EQ(test_support::wait_for(autorun::download_tools_list(world->server(), autorun::nexus_auth.auth)),
              (std::vector<std::string>{"sample_quick", "sample_sleeper", "sample_window"}));
    const auto pairs =
        test_support::wait_for(autorun::download_pull_requests_list(world->server(), autorun::nexus_auth.auth));
    EXPECT_EQ(pairs, (std::vector<autorun::pull_request_pair>{{"12/", "12/ : Fix the scanner"},
                                                              {"42/", "42/ : Add the sample window"}}));

    // Selecting the pull request by its label makes the catalogue read pull request 42's entries.
    autorun::update_global_branch("42/ : Add the sample window");
    EXPECT_EQ(test_support::wait_for(autorun::download_tools_list(world->server(), autorun::nexus_auth.auth)),
              (std::vector<std::string>{"sample_quick", "sample_window"}));
    // The target directory is made before the download, which writes description.json into it.
    fs::create_directories("dist/pull-requests/42/desc");
    test_support::wait_for(autorun::download_description(world->server(), autorun::nexus_auth.auth));
    EXPECT_EQ(read_file("dist/pull-requests/42/desc/description.json"),
              read_file(world->layout.branch_dir("pull-requests/42") + "/desc/description.json"));
}

// ---- tool record --------------------------------------------------------------------------------------

using Devtool = Launcher;

// Europe/Berlin is one hour ahead of UTC in March, so the served time appears as 14:07:09; tools
// not meant for the device and unknown tools keep their empty date.
TEST_F(Devtool, DownloadDates_ShowsTheServerTimeInTheDeviceZone) {
    // TZ is saved, copied out before setenv can change it, and restored afterwards, with tzset at
    // each change so the C library rereads the zone.
    const char* old_zone = std::getenv("TZ");
    const std::string saved = old_zone != nullptr ? old_zone : "";
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    captured_log log;

    autorun::devtool tool("sample_quick");
    tool.device_visible = true;
    test_support::wait_for(tool.download_dates(world->server(), autorun::nexus_auth.auth));
    // device_visible is left unset here, and the expectations below show that no date is fetched
    // for it.
    autorun::devtool hidden("sample_quick");
    test_support::wait_for(hidden.download_dates(world->server(), autorun::nexus_auth.auth));
    // Not in the tree: the lookup fails quietly and the fields stay at their empty defaults.
    autorun::devtool unknown("not_published");
    unknown.device_visible = true;
    test_support::wait_for(unknown.download_dates(world->server(), autorun::nexus_auth.auth));

    if (old_zone != nullptr) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    EXPECT_EQ(tool.ts, "05.03.2024 14:07:09");
    EXPECT_EQ(tool.unix_ts, TOOL_MTIME);
    const auto debug = log.at(spdlog::level::debug);
    // The debug record gives the local time with its +01:00 offset followed by the Unix seconds.
    EXPECT_NE(std::find(debug.begin(), debug.end(), "2024-03-05 14:07:09+01:00   1709644029"), debug.end());
    EXPECT_EQ(hidden.ts, "");
    EXPECT_EQ(hidden.unix_ts, 0);
    EXPECT_EQ(unknown.ts, "");
    EXPECT_EQ(unknown.unix_ts, 0);
}

// A staged icon is replaced only by a reply that is an image the launcher can read; a 404 or an
// HTML page leaves the earlier file in place.
TEST_F(Devtool, Icons_OnlyAnIconImageReplacesTheStagedFile) {
    autorun::update_global_branch("develop");
    // Earlier staged icons that the failing downloads must leave untouched.
    write_file(".tmp/desktop_icons/sample_window.ico", "earlier icon");
    write_file(".tmp/desktop_icons/sample_sleeper.ico", "earlier icon");
    captured_log log;

    autorun::devtool missing("sample_window");  // the server answers 404
    test_support::wait_for(missing.download_icon(world->server(), autorun::nexus_auth.auth));
    autorun::devtool not_an_icon("sample_sleeper");  // 200 with a page instead of an icon
    test_support::wait_for(not_an_icon.download_icon(world->server(), autorun::nexus_auth.auth));
    autorun::devtool good("sample_quick");  // not meant for the device: still fetched off master
    test_support::wait_for(good.download_icon(world->server(), autorun::nexus_auth.auth));

    EXPECT_EQ(read_file(".tmp/desktop_icons/sample_window.ico"), "earlier icon");
    EXPECT_EQ(read_file(".tmp/desktop_icons/sample_sleeper.ico"), "earlier icon");
    // Exactly one warning across the three downloads.
    EXPECT_EQ(log.at(spdlog::level::warn).size(), 1U);
    const std::string served = read_file(world->layout.branch_dir("develop") + "/desktop_icons/sample_quick.ico");
    EXPECT_EQ(read_file(".tmp/desktop_icons/sample_quick.ico"), served);

    // A PNG under the ".ico" name is an image the launcher reads: staged as it came.
    QImage png(32, 32, QImage::Format_ARGB32);
    png.fill(Qt::blue);
    const std::string png_path = world->layout.branch_dir("develop") + "/desktop_icons/png_tool.ico";
    ASSERT_TRUE(png.save(QString::fromStdString(png_path), "PNG"));
    autorun::devtool png_tool("png_tool");
    test_support::wait_for(png_tool.download_icon(world->server(), autorun::nexus_auth.auth));
    EXPECT_EQ(read_file(".tmp/desktop_icons/png_tool.ico"), read_file(png_path));
    EXPECT_EQ(log.at(spdlog::level::warn).size(), 1U);

    fs::create_directories("dist/develop/desktop_icons");
    // Copies the staged icon into the branch's dist directory, which the test made first.
    good.save_icon();
    EXPECT_EQ(read_file("dist/develop/desktop_icons/sample_quick.ico"), served);

    // On master only tools meant for the device are fetched, so sample_quick's icon is not staged
    // again after its removal.
    autorun::update_global_branch("master");
    fs::remove(".tmp/desktop_icons/sample_quick.ico");
    test_support::wait_for(good.download_icon(world->server(), autorun::nexus_auth.auth));
    EXPECT_FALSE(fs::exists(".tmp/desktop_icons/sample_quick.ico")) << "on master only tools for the device";
}

TEST_F(Devtool, RunAndIsRunning_WithARealTool) {
    autorun::update_global_branch("develop");
    fs::create_directories("dist/develop");
    // A real program in dist/<branch>/ so that run() has something to start; a tool that is not
    // installed gives 0 instead of a pid.
    fs::copy_file(SAMPLE_SLEEPER_PATH, "dist/develop/sample_sleeper");
    autorun::devtool tool("sample_sleeper");
    EXPECT_EQ(autorun::devtool("not_installed").run(), 0);

    const pid_t pid = tool.run();
    ASSERT_GT(pid, 0);
    // is_running() checks the stored pid and clears it once the process has ended.
    tool.pid = pid;
    EXPECT_TRUE(tool.is_running());
    // The parent may resume while the kernel is still setting up the new program's arguments.
    std::string cmdline;
    EXPECT_TRUE(fixtures::wait_until(
        [&] { return !(cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline")).empty(); }, 5s));
    // 28 bytes: the 27-character relative path plus its terminating NUL, so the program got its
    // path as argv[0] and nothing else.
    EXPECT_EQ(cmdline, std::string("dist/develop/sample_sleeper\0", 28));
    // The child runs in the launcher's working directory, here the test's.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), fs::current_path());

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_TRUE(fixtures::wait_until([&tool] { return !tool.is_running(); }, 5s));
    EXPECT_FALSE(tool.pid.has_value());
    // Reaped: no zombie stays behind.
    const pid_t waited = ::waitpid(pid, nullptr, WNOHANG);
    const int error = errno;
    EXPECT_EQ(waited, -1);
    EXPECT_EQ(error, ECHILD);
}

// The launcher's own entry is never removed and keeps its status; for other tools removal deletes
// executable and icon and sets STATUS_NEW, and a second removal of missing files logs nothing.
TEST_F(Devtool, Remove_DeletesExecutableAndIconButNeverTheMasterLauncher) {
    write_file("autorun", "launcher");
    write_file("dist/master/desktop_icons/autorun.ico", "icon");
    // Named "autorun" on master, so removal must leave ./autorun and its status alone.
    autorun::devtool launcher("autorun", "", "", 0, "", 0, autorun::STATUS_OK);
    launcher.remove();
    EXPECT_TRUE(fs::exists("autorun"));
    EXPECT_EQ(launcher.status, autorun::STATUS_OK);

    write_file("dist/master/tool", "exe");
    write_file("dist/master/desktop_icons/tool.ico", "icon");
    autorun::devtool tool("tool", "", "", 0, "", 0, autorun::STATUS_UPDATE);
    captured_log log;
    tool.remove();
    EXPECT_FALSE(fs::exists("dist/master/tool"));
    EXPECT_FALSE(fs::exists("dist/master/desktop_icons/tool.ico"));
    // After removal the tool counts as not installed, whatever its status was before.
    EXPECT_EQ(tool.status, autorun::STATUS_NEW);
    tool.status = autorun::STATUS_OK;
    tool.remove();  // already gone: silent
    EXPECT_EQ(tool.status, autorun::STATUS_NEW);
    EXPECT_TRUE(log.at(spdlog::level::warn).empty());
}

// ---- server selection ---------------------------------------------------------------------------------

class ServerSelection : public Launcher {
protected:
    // Replaces the startup credential reading with a counter, so each test can see whether the
    // selection asked for credentials.
    void SetUp() override {
        Launcher::SetUp();
        credential_readings_ = 0;
        autorun::startup_credential_reading = [this]() -> QCoro::Task<> {
            ++credential_readings_;
            co_return;
        };
    }
    void TearDown() override {
        // Restores a reading that does nothing, so later tests start no real credential dialog.
        autorun::startup_credential_reading = []() -> QCoro::Task<> { co_return; };
        Launcher::TearDown();
    }
    int credential_readings_ = 0;
};

TEST_F(ServerSelection, InternalPasses_PublicIsNotTried) {
    // Preset so the test shows a passing internal check leaves the public server's flag untouched;
    // the public host is never contacted.
    autorun::nexus_selection.external_nexus_reachable = true;  // from an earlier selection
    captured_log log;

    test_support::wait_for(
        autorun::check_nexus_connection_and_define_server(world->repository->host(), "public.invalid"));

    EXPECT_TRUE(autorun::nexus_selection.internal_nexus_reachable);
    EXPECT_TRUE(autorun::nexus_selection.external_nexus_reachable);
    EXPECT_EQ(autorun::nexus_selection.nexus_server_url,
              "https://" + world->repository->host() + autorun::NEXUS_REPOSITORY_PATH);
    const captured_log::record connected{spdlog::level::info,
                                         "Successfully connected to Nexus: " + world->repository->host()};
    // A passing internal check logs only the success line at INFO and reads no credentials.
    EXPECT_EQ(log.records(), (std::vector<captured_log::record>{connected}));
    EXPECT_EQ(credential_readings_, 0);
    // The chosen URL serves the catalogue.
    EXPECT_FALSE(test_support::wait_for(
                     autorun::download_tools_list(autorun::nexus_selection.nexus_server_url, autorun::nexus_auth.auth))
                     .empty());
}

// The internal server's certificate carries the wrong organization and fails the check; the public
// server passes and credentials are read exactly once.
TEST_F(ServerSelection, InternalCertificateFails_PublicPassesAndCredentialsAreRead) {
    fixtures::nginx_server::options other;
    other.root = world->dir / "www";
    other.cert = world->wrong_organization_cert;
    fixtures::nginx_server internal(other);
    captured_log log;

    test_support::wait_for(
        autorun::check_nexus_connection_and_define_server(internal.host(), world->repository->host()));

    EXPECT_FALSE(autorun::nexus_selection.internal_nexus_reachable);
    EXPECT_TRUE(autorun::nexus_selection.external_nexus_reachable);
    EXPECT_EQ(autorun::nexus_selection.nexus_server_url,
              "https://" + world->repository->host() + autorun::NEXUS_REPOSITORY_PATH);
    const captured_log::record connected{spdlog::level::info,
                                         "Successfully connected to Nexus: " + world->repository->host()};
    EXPECT_EQ(log.records(),
              (std::vector<captured_log::record>{
                  {spdlog::level::warn, "No connection to internal Nexus. Trying external Nexus."}, connected}));
    EXPECT_EQ(credential_readings_, 1);
}

TEST_F(ServerSelection, BothFail_OfflineWithTheMessagesInOrder) {
    // A stale URL from an earlier selection, which a failed selection must clear.
    autorun::nexus_selection.nexus_server_url = "https://stale/";
    captured_log log;

    // The internal host is a closed port and the public one a name that does not resolve, so both
    // checks fail quickly.
    test_support::wait_for(autorun::check_nexus_connection_and_define_server(
        "127.0.0.1:" + std::to_string(fixtures::closed_port()), "nexus.invalid"));

    EXPECT_FALSE(autorun::nexus_selection.internal_nexus_reachable);
    EXPECT_FALSE(autorun::nexus_selection.external_nexus_reachable);
    EXPECT_EQ(autorun::nexus_selection.nexus_server_url, "");
    // Both warnings, then the success line naming no server, then the error, in exactly this
    // order.
    EXPECT_EQ(log.records(), (std::vector<captured_log::record>{
                                 {spdlog::level::warn, "No connection to internal Nexus. Trying external Nexus."},
                                 {spdlog::level::warn,
                                  "No connection to internal or external Nexus. If this is not expected, check "
                                  "your access to the internet. Continuing offline."},
                                 {spdlog::level::info, "Successfully connected to Nexus: None"},
                                 {spdlog::level::err,
                                  "No connection to internal or external Nexus. Please check your network "
                                  "connection."}}));
    EXPECT_EQ(credential_readings_, 0);
}

// The internal check waits on a host that never answers; the event loop must keep ticking (15
// ticks at 100 ms) until it gives up and the public server passes.
TEST_F(ServerSelection, SilentInternalServer_DoesNotFreezeTheWindow) {
    fixtures::silent_listener silent;
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
    timer.start(100);

    test_support::wait_for(autorun::check_nexus_connection_and_define_server(
        "127.0.0.1:" + std::to_string(silent.port()), world->repository->host()));

    EXPECT_FALSE(autorun::nexus_selection.internal_nexus_reachable);
    EXPECT_TRUE(autorun::nexus_selection.external_nexus_reachable);
    EXPECT_GE(ticks, 15) << "the event loop must run during the handshake";
}

// "EXIT" while the internal server's check waits on a silent host: the window goes and the
// application quits; the selection neither waits for that check nor tries the public server.
TEST_F(ServerSelection, ExitDuringTheCheck_LeavesAtOnceWithoutTryingThePublicServer) {
    fixtures::silent_listener silent;
    // Both flags and the URL are reset, so the checks below show the selection applied nothing
    // after the exit.
    autorun::nexus_selection.internal_nexus_reachable = false;
    autorun::nexus_selection.external_nexus_reachable = false;
    autorun::nexus_selection.nexus_server_url.clear();
    // EXIT destroys the window, so ownership leaves window_; TearDown's reset then has nothing to
    // free.
    autorun::main_window* window = window_.release();  // EXIT destroys it
    // As the launcher's own window does: its end lets the jobs see the quit, then ends the loop.
    QObject::connect(window, &QObject::destroyed, qApp, &autorun::quit_launcher);
    window->show();
    captured_log log;
    QElapsedTimer clock;
    qint64 returned_after = -1;
    bool abandoned = false;
    // Started from within the event loop, so the selection runs as a job of the running
    // application.
    QTimer::singleShot(0, [&] {
        autorun::start_job([&]() -> QCoro::Task<> {
            try {
                co_await autorun::check_nexus_connection_and_define_server("127.0.0.1:" + std::to_string(silent.port()),
                                                                           world->repository->host());
            } catch (const autorun::check_abandoned&) {
                // The selection ends with check_abandoned when the application quits during the
                // check.
                abandoned = true;  // a cancellation: the caller applies nothing more
            }
            returned_after = clock.elapsed();
        });
    });
    // At 300 ms the internal check is still waiting on the silent host.
    QTimer::singleShot(300, [] { autorun::exit(); });              // what the EXIT button runs
    // Ends a run that never quits, with exit code 1 so the run() expectation fails.
    QTimer::singleShot(20000, [] { QCoreApplication::exit(1); });  // bounds a failing run
    clock.start();

    // The main event loop, as in the program, which the quit ends with every loop inside it.
    EXPECT_EQ(static_cast<autorun::launcher_application*>(qApp)->run(), 0);

    EXPECT_GE(returned_after, 0) << "the selection never returned";
    EXPECT_TRUE(abandoned);
    // Returning within two seconds shows the selection did not wait out the silent check's
    // timeout.
    EXPECT_LT(returned_after, 2000) << "the selection waited for a check nobody needs";
    EXPECT_FALSE(autorun::nexus_selection.external_nexus_reachable);
    EXPECT_EQ(autorun::nexus_selection.nexus_server_url, "");
    EXPECT_EQ(credential_readings_, 0);
    // Nothing at INFO or above: no success line, warning or error was logged for an abandoned
    // selection.
    for (const auto& record : log.records()) {
        EXPECT_LT(record.level, spdlog::level::info) << record.message;
    }
}

}  // namespace

// InitGoogleTest removes gtest's own flags before the application sees argv; gtest calls a global
// environment's SetUp inside RUN_ALL_TESTS, after the application below exists.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new test_support::world_environment<repository_world>(world));  // gtest owns it
    autorun::launcher_application application(argc, argv);
    return RUN_ALL_TESTS();
}
