// Interface helpers against real commands. Everything that changes an interface, pings beyond the
// machine's own loopback or scans runs inside a network namespace the test makes.
#include "modules/net_utils.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures/nginx_server.h"
#include "fixtures/process.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tls_fixture.h"
#include "private_netns.h"
#include "support/log_capture.h"

namespace {

namespace net = modules::net_utils;
using test_support::log_capture;
using test_support::private_netns;
using seconds = std::chrono::duration<double>;

// Expands to a bare if whose GTEST_SKIP returns from the enclosing function, so it only skips the
// test when used directly in a test body, not inside a lambda passed to run_inside.
#define REQUIRE_NETNS(netns)  \
    if (!(netns).available()) \
    GTEST_SKIP() << "cannot create a network namespace here; test needs one to stay local"

// Converts through a double-based duration so fractions are kept, e.g. 2.5 s of elapsed time reads
// as 2.5 rather than 2.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return seconds(std::chrono::steady_clock::now() - start).count();
}

TEST(ShellQuote, PlainValuesStayAndOthersBecomeOneWord) {
    // Each pair is an input and its exact quoted form: characters in the first three rows stay
    // bare, and anything else is wrapped in single quotes. An embedded quote closes the quoted
    // part, is escaped, and reopens it: it's → 'it'\''s'. An empty value becomes '' so that it
    // still counts as one argument.
    const std::pair<std::string, std::string> cases[] = {
        {"eth0", "eth0"},
        {"192.168.0.1", "192.168.0.1"},
        {"a@b%c+d=e:f,g.h/i-j_k", "a@b%c+d=e:f,g.h/i-j_k"},
        {"", "''"},
        {"two words", "'two words'"},
        {"it's", "'it'\\''s'"},
        {"$(reboot)", "'$(reboot)'"},
        {"a;b", "'a;b'"},
        {"tab\there", "'tab\there'"},
        {"\xc3\xa4", "'\xc3\xa4'"},
    };
    for (const auto& [value, quoted] : cases) {
        EXPECT_EQ(net::shell_quote(value), quoted) << value;
    }
    // What the shell makes of it is the value itself, as one argument.
    for (const auto& [value, quoted] : cases) {
        // printf repeats its format for every argument, so exactly one argument prints value| and
        // a value split into two words would print two bars; the empty case must print a lone "|".
        const auto echoed = fixtures::run_command({"/bin/sh", "-c", "printf '%s|' " + quoted});
        EXPECT_EQ(echoed.output, value + "|");
    }
}

TEST(Ping, LoopbackAnswers) {
    EXPECT_TRUE(net::ping("127.0.0.1", 1, 2.0));
}

TEST(Ping, AddressThatNeverAnswersGivesFalseAfterTheTimeLimit) {
    private_netns netns;
    REQUIRE_NETNS(netns);
    ASSERT_EQ(netns.run({"ip", "link", "add", "dtp0", "type", "veth", "peer", "name", "dtp1"}).exit_status, 0);
    ASSERT_EQ(netns.run({"ip", "addr", "add", "10.213.7.1/24", "dev", "dtp0"}).exit_status, 0);
    ASSERT_EQ(netns.run({"ip", "link", "set", "dtp0", "up"}).exit_status, 0);
    netns.run_inside([] {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(net::ping("10.213.7.2", 1, 2.0));
        // The lower bound shows ping waits out the whole 2.0 s limit instead of giving up early.
        EXPECT_GE(seconds_since(start), 2.0);
        EXPECT_LT(seconds_since(start), 4.5);  // the limit plus at most one attempt
    });
}

TEST(ConfigureAdapters, InterfaceThatAppearsAfterThreeSecondsIsConfigured) {
    private_netns netns;
    REQUIRE_NETNS(netns);
    log_capture log(net::log());
    // 2500 ms falls between the third and fourth one-second checks. That yields exactly three "not
    // found" warnings before the link exists, which is what the expected log below pins.
    std::thread later([&netns] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        (void)netns.run({"ip", "link", "add", "dtc0", "type", "veth", "peer", "name", "dtc1"});
    });
    // Starts at -1, which configure_adapters is not expected to return, so a body that never ran
    // cannot pass as 1.
    int result = -1;
    netns.run_inside([&result] { result = net::configure_adapters("dtc0", "10.213.8.1", "255.255.255.0"); });
    later.join();

    EXPECT_EQ(result, 1);
    const std::vector<test_support::log_record> expected{
        {spdlog::level::debug,
         "Assigning IP address 10.213.8.1 and netmask 255.255.255.0 to ethernet interface dtc0..."},
        {spdlog::level::warn, "Interface dtc0 is not found yet, retrying in 1 second(s)."},
        {spdlog::level::warn, "Interface dtc0 is not found yet, retrying in 1 second(s)."},
        {spdlog::level::warn, "Interface dtc0 is not found yet, retrying in 1 second(s)."},
        {spdlog::level::debug, "Found interface dtc0."},
        {spdlog::level::debug, "Adapter dtc0 configured!"},
    };
    // The full sequence is compared, so an extra retry, a missing debug line or a different order
    // all fail.
    EXPECT_EQ(log.records(), expected);
    const auto address = netns.run({"ip", "-4", "-o", "addr", "show", "dev", "dtc0"});
    EXPECT_NE(address.output.find("inet 10.213.8.1/24"), std::string::npos) << address.output;
}

TEST(InterfaceWait, ZeroTriesAndMissingInterfaceFailsAtOnce) {
    struct operation {
        const char* name;
        std::function<int()> run;
        const char* first_message;
    };
    // All three helpers share the same wait: with 0 tries and no such interface, each logs its own
    // opening line and then the same timeout error.
    const operation operations[] = {
        {"configure_adapters", [] { return net::configure_adapters("dtmissing0", "10.213.9.1", "255.255.255.0", 0); },
         "Assigning IP address 10.213.9.1 and netmask 255.255.255.0 to ethernet interface dtmissing0..."},
        {"ifdown", [] { return net::ifdown("dtmissing0", 0); }, "Deactivating ethernet interface dtmissing0..."},
        {"ifup", [] { return net::ifup("dtmissing0", true, 0); }, "Activating ethernet interface dtmissing0..."},
    };
    for (const auto& op : operations) {
        // A fresh capture per operation keeps one helper's records out of the next comparison.
        log_capture log(net::log());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(op.run(), 0) << op.name;
        // The retry pause is one second, so finishing under 0.9 s shows no pause was taken when
        // zero tries are allowed.
        EXPECT_LT(seconds_since(start), 0.9) << op.name;  // less than one retry pause
        const std::vector<test_support::log_record> expected{
            {spdlog::level::debug, op.first_message},
            {spdlog::level::err, "Could not find interface dtmissing0, timed out."},
        };
        EXPECT_EQ(log.records(), expected) << op.name;
    }
}

TEST(IfupIfdown, ChangeTheLinkStateAndCheckTheAddress) {
    private_netns netns;
    REQUIRE_NETNS(netns);
    ASSERT_EQ(netns.run({"ip", "link", "add", "dtu0", "type", "veth", "peer", "name", "dtu1"}).exit_status, 0);
    ASSERT_EQ(netns.run({"ip", "addr", "add", "10.213.10.1/24", "dev", "dtu0"}).exit_status, 0);
    // Flags print like <BROADCAST,MULTICAST,UP,LOWER_UP>, so ",UP" is present only while the link
    // is administratively up.
    const auto link_up = [&netns](const std::string& iface) {
        return netns.run({"ip", "-o", "link", "show", "dev", iface}).output.find(",UP") != std::string::npos;
    };
    log_capture log(net::log());
    netns.run_inside([&] {
        EXPECT_EQ(net::ifup("dtu0", true, 2), 1);
        EXPECT_TRUE(link_up("dtu0"));
        EXPECT_EQ(net::ifdown("dtu0"), 1);
        EXPECT_FALSE(link_up("dtu0"));
        // Without an IPv4 address there is nothing to prove the interface with.
        EXPECT_EQ(net::ifup("dtu1", true, 1), 0);
    });
    const auto debug = log.messages(spdlog::level::debug);
    EXPECT_NE(std::find(debug.begin(), debug.end(), "Interface dtu0 activated!"), debug.end());
    EXPECT_NE(std::find(debug.begin(), debug.end(), "Interface dtu0 deactivated!"), debug.end());
    // dtu1 is the only interface expected to produce an error, and only this one.
    EXPECT_EQ(log.messages(spdlog::level::err),
              std::vector<std::string>{"Interface dtu1 has no IPv4 address to check."});
}

TEST(IfupIfdown, InterfaceNameWithShellCharactersIsOnePlainArgument) {
    private_netns netns;
    REQUIRE_NETNS(netns);
    // A valid interface name that an unquoted shell line would break at the quote and the ";".
    const std::string name = "d'x;y";
    // Interface names may hold quotes and semicolons, and run passes argv straight to ip without a
    // shell, so the link is made under the exact name.
    ASSERT_EQ(netns.run({"ip", "link", "add", name, "type", "veth", "peer", "name", "dtq1"}).exit_status, 0);
    netns.run_inside([&] { EXPECT_EQ(net::ifup(name), 1); });
    // Checked from outside: the link with the literal name must be up, which needs ifup to have
    // handed the whole name over as one argument.
    EXPECT_NE(netns.run({"ip", "-o", "link", "show", "dev", name}).output.find(",UP"), std::string::npos);
}

TEST(IfaceExists, IsASubstringTestOnTheLinkList) {
    private_netns netns;
    REQUIRE_NETNS(netns);
    ASSERT_EQ(netns.run({"ip", "link", "add", "veth0", "type", "veth", "peer", "name", "dte1"}).exit_status, 0);
    netns.run_inside([] {
        EXPECT_TRUE(net::iface_exists("veth0"));
        // "eth0" is found because it appears inside "veth0" in the link list, which is the
        // substring behaviour this test records.
        EXPECT_TRUE(net::iface_exists("eth0"));  // only "veth0" exists
        EXPECT_FALSE(net::iface_exists("wlan0"));
    });
}

TEST(FlushDnsCaches, MissingCacheCommandGivesFalse) {
    // command -v exits with 0 when the command is on PATH; this test only applies where it is not.
    if (fixtures::run_command({"/bin/sh", "-c", "command -v systemd-resolve"}).exit_status == 0) {
        GTEST_SKIP() << "systemd-resolve is installed; this test covers the system without it";
    }
    EXPECT_FALSE(net::flush_dns_caches());
}

TEST(ScanIpRange, ReturnsOnlyHostsWithoutAName) {
    private_netns netns;
    REQUIRE_NETNS(netns);
    netns.run_inside([] {
        // 127.0.0.1 is listed with its name from the hosts file, the other two without one.
        const auto raw = fixtures::run_command({"nmap", "-sn", "-oG", "-", "127.0.0.1-3"});
        ASSERT_NE(raw.output.find("Host: 127.0.0.1 (localhost)\tStatus: Up"), std::string::npos) << raw.output;
        ASSERT_NE(raw.output.find("Host: 127.0.0.2 ()\tStatus: Up"), std::string::npos) << raw.output;

        EXPECT_EQ(net::scan_ip_range("127.0.0.1-3"), (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));
    });
}

TEST(ScanIpRange, GrepableOutputLines) {
    const std::string output =
        "# Nmap 7.93 scan initiated as: nmap -sn -oG - 10.0.0.1-9\n"
        "Host: 10.0.0.1 (router.lan)\tStatus: Up\n"
        "Host: 10.0.0.2 ()\tStatus: Up\n"
        "Host: 10.0.0.3 ()\tStatus: Down\n"
        "Host: 10.0.0.4\t()\tStatus: Up\n"
        "x Host: Host: 10.0.0.5 ()\tStatus: Up\n"
        "Host:  ()\tStatus: Up\n"
        "Host: 10.0.0.6 ()\tStatus: Up";
    EXPECT_EQ(net::hosts_up_in_grepable(output), (std::vector<std::string>{"10.0.0.2", "10.0.0.5", "", "10.0.0.6"}));
    // A host field of 1 << 20 = 1048576 digits must come back whole, so the parser has no fixed
    // line or field length.
    const std::string long_line = "Host: " + std::string(1 << 20, '1') + " ()\tStatus: Up\n";
    EXPECT_EQ(net::hosts_up_in_grepable(long_line), std::vector<std::string>{std::string(1 << 20, '1')});
}

TEST(ScanIpRange, ShellCharactersInTheRangeAreNoCommand) {
    private_netns netns;
    REQUIRE_NETNS(netns);
    fixtures::temp_dir dir("scan");
    // The file only exists if one of the injected touch commands is run by a shell.
    const std::string marker = dir / "touched";
    netns.run_inside([&] {
        // nmap finds no host in the odd target; above all, no command runs.
        EXPECT_EQ(net::scan_ip_range("127.0.0.1;touch${IFS}" + marker), std::vector<std::string>{});
        EXPECT_EQ(net::scan_ip_range("$(touch " + marker + ")"), std::vector<std::string>{});
    });
    // Checked after leaving the namespace; the directory is shared with it.
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(FetchSslCertificateChain, LogsTheUnverifiedCertificateInPem) {
    fixtures::temp_dir dir("fetch");
    // Valid from 30 days ago until yesterday, so the certificate is expired and self-signed, and
    // any verification would reject it.
    const fixtures::cert_request expired{"Example Devices GmbH", "*.example.com", {"localhost"}, {}, -30, -1};
    const auto cert = fixtures::make_self_signed(dir.path(), "self", expired);
    fixtures::nginx_server nginx({dir.path(), cert, std::nullopt, "127.0.0.1", ""});
    std::ifstream file(cert.cert_path);
    std::stringstream pem;
    // Reads the whole PEM file the server presents, to compare byte for byte with the logged text.
    pem << file.rdbuf();

    log_capture log(net::log());
    net::fetch_ssl_certificate_chain("localhost", nginx.port());
    // Exactly one info record, holding the PEM as served, shows that the chain is fetched and
    // logged without verification.
    EXPECT_EQ(log.messages(spdlog::level::info), std::vector<std::string>{"Certificate " + pem.str()});
}

TEST(FetchSslCertificateChain, ConnectionFailuresReachTheCaller) {
    // A refused connection must surface as an exception rather than being swallowed.
    EXPECT_THROW(net::fetch_ssl_certificate_chain("127.0.0.1", fixtures::closed_port()), std::runtime_error);
    fixtures::silent_listener silent;
    const auto start = std::chrono::steady_clock::now();
    // The listener accepts but never speaks TLS, so only the 1 s time limit ends the handshake.
    EXPECT_THROW(net::fetch_ssl_certificate_chain("127.0.0.1", silent.port(), 1), std::runtime_error);
    // One limit of 1 s plus slack; a second blocking wait would push past 2.5 s.
    EXPECT_LT(seconds_since(start), 2.5);
}

}  // namespace
