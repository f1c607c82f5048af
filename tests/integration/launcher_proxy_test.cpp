// The launcher behind a web proxy: real tinyproxy (CONNECT, Basic proxy authorisation) and
// microsocks (SOCKS5) on loopback in front of nginx over TLS. The proxies make their own
// connections from 127.0.0.2, so nginx's access log shows for every request whether it took the
// proxy (127.0.0.2) or went direct (127.0.0.1); the proxies' logs name the tunnels and plain
// requests they carried.
//
// The table runs launcher processes, each with its own environment and `proxy` setting, through
// their first refresh; one case in this process goes on to a tool download.

#include <QTest>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/gui/tk_utils.h"
#include "modules/settings.h"

#include "autorun/application.h"
#include "autorun/branch.h"
#include "autorun/controller.h"
#include "autorun/credentials.h"
#include "autorun/devtool.h"
#include "autorun/grid_view.h"
#include "autorun/main_window.h"
#include "autorun/refresh.h"
#include "autorun/repository_client.h"
#include "autorun/server_selection.h"
#include "autorun/state.h"
#include "autorun/statistics.h"
#include "autorun/update_engine.h"
#include "autorun/view_gate.h"
#include "autorun/wiring.h"

#include "fixtures/nginx_server.h"
#include "fixtures/process.h"
#include "fixtures/repository_tree.h"
#include "fixtures/statistics_peers.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tls_fixture.h"
#include "fixtures/web_proxy.h"
#include "support/launcher_process.h"
#include "support/log_capture.h"
#include "support/wait_for.h"
#include "support/world_environment.h"

namespace {

namespace fs = std::filesystem;
using fixtures::web_proxy;

constexpr const char* PROXY_SIDE = "127.0.0.2";  // where the proxies' own connections come from
constexpr const char* PROXY_USER = "gatekeeper";
constexpr const char* PROXY_PASSWORD = "pr0xy-pa55word";
constexpr int REFRESH_WAIT_ms = 30000;

const char* const PROXY_VARIABLES[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy",
                                       "ALL_PROXY",   "no_proxy",    "NO_PROXY",   "DEVTOOLS_PROXY"};

// The servers every case shares. Made before the settings are first read in this process, so that
// the in-process case finds them in its settings.
struct proxy_world {
    fixtures::temp_dir dir{"launcher-proxy"};
    fixtures::repository_layout layout;
    std::unique_ptr<fixtures::nginx_server> server;
    std::unique_ptr<fixtures::statistics_peer> statistics;

    proxy_world() {
        // The settings' defaults (the test's settings file does not exist): read here without
        // fixing the process's settings before the hosts are known.
        const modules::settings::installation_settings defaults;
        const auto ca = fixtures::make_ca(dir.path(), "ca", "DigiCert Inc", "Throwaway Root CA");
        const auto cert = fixtures::make_server_cert(
            ca, dir.path(), "server",
            {defaults.cert_subject_organization, defaults.cert_subject_common_name, {"localhost"}, {"127.0.0.1"}});
        fixtures::write_trust_bundle(dir / "trust.pem", {ca.cert_path});
        setenv("SSL_CERT_FILE", (dir / "trust.pem").c_str(), 1);
        layout = fixtures::make_repository_tree(dir / "www", {});
        fixtures::nginx_server::options how;
        how.root = dir / "www";
        how.cert = cert;
        server = std::make_unique<fixtures::nginx_server>(how);
        statistics = fixtures::statistics_peer::stub(200, "file uploaded successfully");
        for (const char* name : PROXY_VARIABLES) {
            unsetenv(name);
        }
        setenv("DEVTOOLS_INTERNAL_NEXUS_HOST", server->host().c_str(), 1);
        setenv("DEVTOOLS_PUBLIC_NEXUS_HOST", server->host().c_str(), 1);
        setenv("DEVTOOLS_STATISTIC_SERVER_HOST", ("127.0.0.1:" + std::to_string(statistics->port())).c_str(), 1);
    }
};

proxy_world* world = nullptr;

std::string replaced(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [key, value] : values) {
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
            text.replace(at, key.size(), value);
        }
    }
    return text;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

// nginx's request lines (combined format: the client's address first) that name `path`.
std::vector<std::string> requests_for(const std::string& access_log, const std::string& path) {
    std::vector<std::string> found;
    for (const auto& line : lines_of(access_log)) {
        if (line.find(path) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

bool from_proxy(const std::string& request_line) {
    return request_line.rfind(std::string(PROXY_SIDE) + " ", 0) == 0;
}

// Every regular file below `root` that holds `secret`, but for `skipped`.
std::vector<std::string> files_holding(const fs::path& root, const std::string& secret, const fs::path& skipped) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && entry.path() != skipped &&
            test_support::read_file(entry.path()).find(secret) != std::string::npos) {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

// A statistics file with one row, so that the refresh ends with an upload.
void write_statistics_file(const fs::path& file) {
    std::ofstream(file) << autorun::statistic_header_row()
                        << autorun::csv_row({"2024-03-05 14:07:09", "PROXYTEST", "sample_quick", "running", ""});
}

enum class proxy_kind { connect, connect_with_credentials, socks5 };
enum class outcome { through_proxy, direct, offline };

struct proxy_case {
    const char* name;
    // Values may name {proxy} (the running proxy as host:port), {down} (a port where nothing
    // listens), {user}, {password}.
    std::map<std::string, std::string> environment;
    outcome expected = outcome::through_proxy;
    std::string redacted;  // the proxy as the INFO line names it; empty: no such line
    proxy_kind kind = proxy_kind::connect;
    std::string setting;                  // DEVTOOLS_PROXY; unset when empty
    std::string host_name = "127.0.0.1";  // how the settings name the repository server
    std::string error;                    // offline: what the ERROR line says
    bool statistics_through_proxy = false;
};

// Each case names only what differs from the defaults above; g++ 12 warns about the members left
// out even so.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const proxy_case CASES[] = {
    {.name = "https_proxy", .environment = {{"https_proxy", "http://{proxy}"}}, .redacted = "http://{proxy}"},
    {.name = "HTTPS_PROXY", .environment = {{"HTTPS_PROXY", "{proxy}"}}, .redacted = "http://{proxy}"},
    // The repository server is exempt, the statistics server (127.0.0.1) is not.
    {.name = "no_proxy names the server",
     .environment = {{"https_proxy", "http://{proxy}"},
                     {"http_proxy", "http://{proxy}"},
                     {"no_proxy", "example.com, localhost"}},
     .expected = outcome::direct,
     .host_name = "localhost",
     .statistics_through_proxy = true},
    {.name = "setting over the environment",
     .environment = {{"https_proxy", "http://{down}"}},
     .redacted = "http://{proxy}",
     .setting = "http://{proxy}",
     .statistics_through_proxy = true},
    {.name = "setting none",
     .environment = {{"https_proxy", "http://{proxy}"},
                     {"HTTPS_PROXY", "http://{proxy}"},
                     {"http_proxy", "http://{proxy}"}},
     .expected = outcome::direct,
     .setting = "none"},
    {.name = "credentials given",
     .environment = {{"https_proxy", "http://{user}:{password}@{proxy}"},
                     {"http_proxy", "http://{user}:{password}@{proxy}"}},
     .redacted = "http://{proxy}",
     .kind = proxy_kind::connect_with_credentials,
     .statistics_through_proxy = true},
    {.name = "credentials missing",
     .environment = {{"https_proxy", "http://{proxy}"}},
     .expected = outcome::offline,
     .redacted = "http://{proxy}",
     .kind = proxy_kind::connect_with_credentials,
     .error = "Proxy http://{proxy} asks for credentials"},
    {.name = "proxy down",
     .environment = {{"https_proxy", "http://{down}"}},
     .expected = outcome::offline,
     .redacted = "http://{down}",
     .error = "http://{down}"},
    {.name = "invalid setting",
     .environment = {{"https_proxy", "http://{proxy}"}},
     .expected = outcome::offline,
     .setting = "ftp://{proxy}",
     .error = "Invalid proxy in setting proxy"},
    {.name = "socks5h",
     .environment = {{"ALL_PROXY", "socks5h://{proxy}"}},
     .redacted = "socks5h://{proxy}",
     .kind = proxy_kind::socks5,
     .host_name = "localhost"},
};
#pragma GCC diagnostic pop

void PrintTo(const proxy_case& c, std::ostream* out) {
    *out << c.name;
}

class LauncherProxy : public testing::TestWithParam<proxy_case> {
protected:
    void SetUp() override { ASSERT_NE(world, nullptr); }
    void TearDown() override {
        for (const char* name : PROXY_VARIABLES) {
            unsetenv(name);
        }
        setenv("DEVTOOLS_INTERNAL_NEXUS_HOST", world->server->host().c_str(), 1);
        setenv("DEVTOOLS_PUBLIC_NEXUS_HOST", world->server->host().c_str(), 1);
    }
};

// A launcher process goes through its first refresh: the server check, the metadata, the times and
// icons, the statistics upload, each through the proxy the case names, or directly, or not at all.
TEST_P(LauncherProxy, FirstRefreshTakesTheNamedRoute) {
    const proxy_case& c = GetParam();
    web_proxy::options how;
    how.kind = c.kind == proxy_kind::socks5 ? web_proxy::kind::socks5 : web_proxy::kind::connect;
    if (c.kind == proxy_kind::connect_with_credentials) {
        how.credentials = {PROXY_USER, PROXY_PASSWORD};
    }
    how.outgoing_address = PROXY_SIDE;
    const web_proxy proxy(how);
    const std::map<std::string, std::string> values{{"{proxy}", "127.0.0.1:" + std::to_string(proxy.port())},
                                                    {"{down}", "127.0.0.1:" + std::to_string(fixtures::closed_port())},
                                                    {"{user}", PROXY_USER},
                                                    {"{password}", PROXY_PASSWORD}};
    for (const auto& [name, value] : c.environment) {
        setenv(name.c_str(), replaced(value, values).c_str(), 1);
    }
    if (!c.setting.empty()) {
        setenv("DEVTOOLS_PROXY", replaced(c.setting, values).c_str(), 1);
    }
    const std::string host = c.host_name + ":" + std::to_string(world->server->port());
    setenv("DEVTOOLS_INTERNAL_NEXUS_HOST", host.c_str(), 1);
    setenv("DEVTOOLS_PUBLIC_NEXUS_HOST", host.c_str(), 1);

    const fs::path work = fs::path(DEVTOOLS_TEST_WORK_DIR) / "table" / c.name;
    fs::remove_all(work);
    fs::create_directories(work / "dist" / "develop");
    fs::copy_file(AUTORUN_BINARY, work / "dist" / "develop" / "autorun");
    write_statistics_file(work / autorun::USER_STATISTIC_LOG_NAME);
    const std::size_t served_before = world->server->access_log().size();

    test_support::launcher_process launcher(work, "dist/develop/autorun", work / "boxes.jsonl");
    const std::string end_of_refresh =
        c.expected == outcome::offline ? "showing all tools" : "old statistics file deleted";
    ASSERT_TRUE(launcher.wait_for_output(end_of_refresh)) << launcher.output();
    ASSERT_EQ(::kill(launcher.pid(), SIGTERM), 0);
    ASSERT_TRUE(launcher.wait_for_exit().has_value());
    const std::string& output = launcher.output();
    const std::string served = world->server->access_log().substr(served_before);
    const std::string proxy_log = proxy.log();
    const std::string redacted = replaced(c.redacted, values);

    // One line at each check: the first server passes, or both are tried (both settings name the
    // one server) and fail.
    const std::size_t checks = c.expected == outcome::offline ? 2 : 1;
    const std::size_t using_lines = redacted.empty() ? 0 : checks;
    EXPECT_EQ(count_of(output, "using proxy " + redacted + " for " + host), using_lines) << output;
    EXPECT_EQ(count_of(output, "using proxy"), using_lines) << output;
    const std::string uploads = "POST http://127.0.0.1:" + std::to_string(world->statistics->port()) + "/uploader";
    if (c.expected == outcome::offline) {
        const std::string error = replaced(c.error, values);
        std::size_t errors = 0;
        for (const auto& line : lines_of(output)) {
            errors += line.find("ERROR") != std::string::npos && line.find(error) != std::string::npos;
        }
        EXPECT_EQ(errors, checks) << "one for each server tried:\n" << output;
        EXPECT_EQ(count_of(output, "Successfully connected to Nexus: None"), 1U) << output;
        EXPECT_TRUE(served.empty()) << "nothing went direct instead:\n" << served;
    } else {
        EXPECT_EQ(count_of(output, "Successfully connected to Nexus: " + host), 1U) << output;
        EXPECT_EQ(count_of(output, "ERROR"), 0U) << output;
        ASSERT_FALSE(requests_for(served, "/metadata.json").empty()) << served;
        ASSERT_FALSE(requests_for(served, "/desktop_icons/").empty()) << served;
        ASSERT_FALSE(requests_for(served, "\"HEAD ").empty()) << served;
        for (const auto& line : lines_of(served)) {
            EXPECT_EQ(from_proxy(line), c.expected == outcome::through_proxy) << line;
        }
        // A proxy that asks for credentials sees the upload twice: first without them.
        EXPECT_EQ(count_of(proxy_log, uploads) > 0, c.statistics_through_proxy) << proxy_log;
    }
    if (c.expected == outcome::through_proxy) {
        // The certificate check and the requests took tunnels to the server's own name.
        const std::string target = c.host_name + ":" + std::to_string(world->server->port());
        EXPECT_GE(count_of(proxy_log, c.kind == proxy_kind::socks5 ? "connected to " + target : "CONNECT " + target),
                  2U)
            << proxy_log;
    }
    if (c.expected == outcome::direct) {
        EXPECT_EQ(count_of(proxy_log, ": CONNECT "), 0U) << "no tunnel to the server:\n" << proxy_log;
    }
    for (const char* secret : {PROXY_USER, PROXY_PASSWORD}) {
        EXPECT_EQ(count_of(output, secret), 0U) << output;
        // The launcher's own executable is the copy the test made (and large to read).
        EXPECT_TRUE(files_holding(work, secret, work / "dist" / "develop" / "autorun").empty()) << secret;
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, LauncherProxy, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<proxy_case>& info) {
                             std::string name;
                             for (const char ch : std::string(info.param.name)) {
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return name;
                         });

// In this process, as the window drives it: a refresh and then a tap on a tool's version line,
// whose download and installation come through the proxy end to end; then the login's test request.
TEST(LauncherProxyEndToEnd, RefreshToolDownloadAndLoginRequestThroughTheProxy) {
    ASSERT_NE(world, nullptr);
    web_proxy::options how;
    how.credentials = {PROXY_USER, PROXY_PASSWORD};
    how.outgoing_address = PROXY_SIDE;
    const web_proxy proxy(how);
    const std::string via =
        std::string("http://") + PROXY_USER + ":" + PROXY_PASSWORD + "@127.0.0.1:" + std::to_string(proxy.port());
    setenv("https_proxy", via.c_str(), 1);
    setenv("http_proxy", via.c_str(), 1);

    const fs::path old_dir = fs::current_path();
    const fs::path work = fs::path(DEVTOOLS_TEST_WORK_DIR) / "end-to-end";
    fs::remove_all(work);
    fs::create_directories(work);
    fs::current_path(work);
    modules::tk_utils::set_resource_base_directory(DEVTOOLS_SOURCE_DIR);
    write_statistics_file(autorun::USER_STATISTIC_LOG_NAME);
    const std::size_t served_before = world->server->access_log().size();
    test_support::log_capture log(autorun::log());

    autorun::update_global_branch("develop");
    autorun::controller state;
    autorun::main_window* window = &autorun::create_root();
    autorun::build_main_window(*window, "develop");
    autorun::connect_main_window_handlers(*window);
    window->show();
    autorun::main_refresh();
    ASSERT_TRUE(QTest::qWaitFor([] { return autorun::refresh_idle(); }, REFRESH_WAIT_ms));
    std::shared_ptr<autorun::devtool> tool;
    for (const auto& record : state.tools) {
        if (record->name == "sample_quick") {
            tool = record;
        }
    }
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(tool->status, "new");
    autorun::LabelGrid* cell = autorun::cell_of(*tool);
    ASSERT_NE(cell, nullptr);
    QTest::mouseClick(cell->labels[4], Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !autorun::update_runs(*tool); }, REFRESH_WAIT_ms));
    EXPECT_EQ(tool->status, autorun::STATUS_OK);
    EXPECT_EQ(test_support::read_file("dist/develop/sample_quick"),
              test_support::read_file(world->layout.branch_dir("develop") + "/sample_quick"));

    const std::string served = world->server->access_log().substr(served_before);
    const std::string proxy_log = proxy.log();
    std::size_t downloads = 0;
    for (const auto& line : requests_for(served, "/develop/sample_quick HTTP/")) {
        downloads += line.find("\"GET ") != std::string::npos;
    }
    EXPECT_EQ(downloads, 1U) << served;
    for (const auto& line : lines_of(served)) {
        EXPECT_TRUE(from_proxy(line)) << line;
    }
    EXPECT_GE(count_of(proxy_log, "CONNECT " + world->server->host()), 2U) << proxy_log;
    // The upload: first without the credentials the proxy asks for, then with them.
    EXPECT_GE(count_of(proxy_log, "POST http://127.0.0.1:" + std::to_string(world->statistics->port()) + "/uploader"),
              1U)
        << proxy_log;
    std::size_t using_lines = 0, uploaded = 0;
    for (const auto& record : log.records()) {
        EXPECT_EQ(record.message.find(PROXY_PASSWORD), std::string::npos) << record.message;
        uploaded += record.message == "statistics file uploaded";
        using_lines += record.message ==
                       "using proxy http://127.0.0.1:" + std::to_string(proxy.port()) + " for " + world->server->host();
    }
    EXPECT_EQ(using_lines, 1U);
    EXPECT_EQ(uploaded, 1U);
    EXPECT_TRUE(files_holding(work, PROXY_PASSWORD, {}).empty());

    // The login dialog's test request takes the same way.
    const std::size_t served_before_login = world->server->access_log().size();
    EXPECT_TRUE(test_support::wait_for(autorun::credentials_have_access({"operator", "s3cret"})));
    // nginx logs a request once it has finished it, which may come after the client has the reply.
    fixtures::wait_until([&] { return world->server->access_log().size() > served_before_login; },
                         std::chrono::seconds(5));
    const auto login_requests = lines_of(world->server->access_log().substr(served_before_login));
    ASSERT_EQ(login_requests.size(), 1U);
    EXPECT_NE(login_requests[0].find("/metadata.json"), std::string::npos) << login_requests[0];
    EXPECT_TRUE(from_proxy(login_requests[0])) << login_requests[0];

    delete autorun::root.data();
    autorun::gate().reset();
    fs::current_path(old_dir);
    unsetenv("https_proxy");
    unsetenv("http_proxy");
}

// A proxy variable that names no usable proxy (here one whose scheme the launcher does not speak)
// makes a request fail; it never goes direct instead.
TEST(LauncherProxyRequests, UnusableProxyVariable_TheRequestFailsInsteadOfGoingDirect) {
    ASSERT_NE(world, nullptr);
    setenv("https_proxy", "ftp://127.0.0.1:1", 1);
    const std::size_t served_before = world->server->access_log().size();
    autorun::repository_client client;
    const std::string url = "https://" + world->server->host() + "/metadata.json";
    EXPECT_THROW(static_cast<void>(test_support::wait_for(client.get(url, std::nullopt))), autorun::request_error);
    EXPECT_EQ(world->server->access_log().substr(served_before), "");
    unsetenv("https_proxy");
    // The same request with the variable gone reaches the server: the failure above was the proxy's.
    EXPECT_EQ(test_support::wait_for(client.get(url, std::nullopt)).status, 404);
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    autorun::launcher_application application(argc, argv);
    testing::AddGlobalTestEnvironment(new test_support::world_environment<proxy_world>(world));  // gtest owns it
    return RUN_ALL_TESTS();
}
