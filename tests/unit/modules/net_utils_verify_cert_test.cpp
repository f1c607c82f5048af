// The repository certificate check against real TLS servers on loopback.
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "modules/net_utils.h"

#include "fixtures/nginx_server.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tls_fixture.h"
#include "private_netns.h"
#include "support/log_capture.h"

namespace {

namespace net = modules::net_utils;
using test_support::log_capture;

// The subject names the checked servers must carry; each bad case below changes one thing relative
// to these.
constexpr const char* ORGANIZATION = "Example Devices GmbH";
constexpr const char* COMMON_NAME = "*.example.com";

// Each value selects what sits behind the port: a server with one of the certificates, a listener
// that never answers, a closed port, or nothing.
enum class peer {
    good,
    other_organization,
    concrete_common_name,
    second_ca,
    untrusted_ca,
    expired,
    other_name,
    silent,
    closed,
    none
};

// One row per test case. result is what verify_cert must return, and level, message_start and
// message_end describe the last log record.
struct cert_case {
    const char* name;
    peer server;
    const char* host;  // "{port}" is never part of it; the port comes from the peer
    const char* expected_hostname;
    bool private_network;  // run where no name server is reachable
    bool result;
    spdlog::level::level_enum level;
    const char* message_start;  // the record that explains the result
    const char* message_end;
};

// Used by googletest when printing a failing parameter, so failures show the case name instead of
// raw bytes.
void PrintTo(const cert_case& c, std::ostream* os) {
    *os << c.name;
}

// One CA as the launcher expects it, a second trusted one of another organisation and an
// untrusted one with the very same names as the first.
class certificates {
public:
    // Everything is made in one temporary directory. Only digicert and other go into the trust
    // bundle, so impostor, with the same organisation and common name as digicert, can only be
    // told apart by chain verification.
    certificates() {
        const auto digicert = fixtures::make_ca(dir_.path(), "digicert", "DigiCert Inc", "DigiCert Test Root");
        const auto other = fixtures::make_ca(dir_.path(), "other", "Other Trust Ltd", "Other Test Root");
        const auto impostor = fixtures::make_ca(dir_.path(), "impostor", "DigiCert Inc", "DigiCert Test Root");
        fixtures::write_trust_bundle(dir_ / "trust.pem", {digicert.cert_path, other.cert_path});

        const fixtures::cert_request good{ORGANIZATION, COMMON_NAME, {"localhost"}, {}};
        // Copies the good request and applies one change, so every variant differs from the good
        // certificate in a single field.
        auto with = [&good](auto change) {
            fixtures::cert_request request = good;
            change(request);
            return request;
        };
        certs_[peer::good] = fixtures::make_server_cert(digicert, dir_.path(), "good", good);
        certs_[peer::other_organization] = fixtures::make_server_cert(
            digicert, dir_.path(), "org", with([](auto& r) { r.organization = "Somebody Else AG"; }));
        certs_[peer::concrete_common_name] = fixtures::make_server_cert(
            digicert, dir_.path(), "cn", with([](auto& r) { r.common_name = "nexus.example.com"; }));
        certs_[peer::second_ca] = fixtures::make_server_cert(other, dir_.path(), "second", good);
        certs_[peer::untrusted_ca] = fixtures::make_server_cert(impostor, dir_.path(), "untrusted", good);
        certs_[peer::expired] = fixtures::make_server_cert(digicert, dir_.path(), "expired", with([](auto& r) {
                                                               r.not_before_days = -30;
                                                               r.not_after_days = -1;
                                                           }));
        certs_[peer::other_name] = fixtures::make_server_cert(
            digicert, dir_.path(), "othername", with([](auto& r) { r.dns_names = {"other.example.com"}; }));
        // SSL_CERT_FILE and SSL_CERT_DIR steer OpenSSL's default trust lookup for the whole
        // process. They are set here, before any case connects.
        setenv("SSL_CERT_FILE", (dir_ / "trust.pem").c_str(), 1);
        setenv("SSL_CERT_DIR", dir_.path().c_str(), 1);  // no system roots
    }

    // at() throws for peers without a certificate (silent, closed, none), which the switch in the
    // test keeps away from this call.
    [[nodiscard]] const fixtures::cert_pair& operator[](peer which) const { return certs_.at(which); }
    [[nodiscard]] std::string www() const { return dir_.path(); }

private:
    // Declared before certs_ so the directory exists when the constructor body writes into it.
    fixtures::temp_dir dir_{"verify-cert"};
    std::map<peer, fixtures::cert_pair> certs_;
};

class VerifyCert : public testing::TestWithParam<cert_case> {
protected:
    // Making the CAs and seven certificates once per suite lets every parameterised case share
    // them.
    static void SetUpTestSuite() { certs_ = std::make_unique<certificates>(); }
    static void TearDownTestSuite() { certs_.reset(); }
    static std::unique_ptr<certificates> certs_;
};
// Out-of-class definition of the static member, needed for it to have storage.
std::unique_ptr<certificates> VerifyCert::certs_;

// Three groups of failures: the subject or issuer checks (logged as err), OpenSSL verification
// failures (debug, matched by prefix and suffix), and connection failures. An empty message_end
// matches anything, since every string ends with "".
const cert_case cases[] = {
    {"Good", peer::good, "localhost", "localhost", false, true, spdlog::level::info,
     "Certificate of localhost is valid.", ""},
    {"SubjectOrganizationDiffers", peer::other_organization, "localhost", "localhost", false, false, spdlog::level::err,
     "Subject certificate organization name is not Example Devices GmbH.", ""},
    {"ConcreteCommonNameInsteadOfWildcard", peer::concrete_common_name, "localhost", "localhost", false, false,
     spdlog::level::err, "Subject certificate common name is not *.example.com.", ""},
    {"IssuerFromSecondTrustedCa", peer::second_ca, "localhost", "localhost", false, false, spdlog::level::err,
     "Certificate issuer is not DigiCert Inc.", ""},
    {"UntrustedCaWithIdenticalNames", peer::untrusted_ca, "localhost", "localhost", false, false, spdlog::level::debug,
     "SSL error: certificate verify failed", ". Can't verify certificate of localhost."},
    {"Expired", peer::expired, "localhost", "localhost", false, false, spdlog::level::debug,
     "SSL error: certificate verify failed: certificate has expired", ". Can't verify certificate of localhost."},
    {"HostNameNotInCertificate", peer::other_name, "localhost", "localhost", false, false, spdlog::level::debug,
     "SSL error: certificate verify failed: hostname mismatch", ". Can't verify certificate of localhost."},
    {"Ipv4HostChecksExpectedHostname", peer::good, "127.0.0.1", "localhost", false, true, spdlog::level::info,
     "Certificate of 127.0.0.1 is valid.", ""},
    {"Ipv4HostWithForeignExpectedHostname", peer::good, "127.0.0.1", "other.example.com", false, false,
     spdlog::level::debug, "SSL error: certificate verify failed: hostname mismatch",
     ". Can't verify certificate of 127.0.0.1."},
    {"ListenerThatNeverAnswers", peer::silent, "127.0.0.1", "127.0.0.1", false, false, spdlog::level::debug,
     "Connection to 127.0.0.1 timed out. Can't verify certificate of 127.0.0.1.", ""},
    {"ClosedPort", peer::closed, "127.0.0.1", "127.0.0.1", false, false, spdlog::level::err,
     "Connection to 127.0.0.1 failed due to unknown error. Can't verify certificate of 127.0.0.1", ""},
    {"UnresolvableName", peer::none, "nexus.devtools-test.invalid", "nexus.devtools-test.invalid", true, false,
     spdlog::level::debug,
     "Connection to nexus.devtools-test.invalid failed with get address info failed. Can't verify certification "
     "of nexus.devtools-test.invalid.",
     ""},
};

TEST_P(VerifyCert, GivesResultAndExplainsIt) {
    const cert_case& c = GetParam();
    std::unique_ptr<fixtures::nginx_server> nginx;
    std::unique_ptr<fixtures::silent_listener> silent;
    // Kept only for peer::none; its .invalid name never resolves, so no connection is attempted on
    // this port.
    int port = 443;
    switch (c.server) {
        case peer::silent:
            silent = std::make_unique<fixtures::silent_listener>();
            port = silent->port();
            break;
        case peer::closed:
            port = fixtures::closed_port();
            break;
        case peer::none:
            break;
        default:
            nginx = std::make_unique<fixtures::nginx_server>(
                fixtures::nginx_server::options{certs_->www(), (*certs_)[c.server], std::nullopt, "127.0.0.1", ""});
            port = nginx->port();
    }

    log_capture log(net::log());
    // Starts at the opposite of the expected value, so a check that never assigns cannot pass.
    bool result = !c.result;
    constexpr int timeout_s = 1;
    const auto started = std::chrono::steady_clock::now();
    const auto check = [&] {
        result =
            net::verify_cert(c.host, c.expected_hostname, port, ORGANIZATION, COMMON_NAME, "DigiCert Inc", timeout_s);
    };
    // An unresolvable name is looked up only inside a namespace with nothing but loopback, so the
    // lookup fails locally.
    if (c.private_network) {
        test_support::private_netns netns;
        if (!netns.available()) {
            GTEST_SKIP() << "cannot create a network namespace; a name lookup outside one would leave the machine";
        }
        netns.run_inside(check);
    } else {
        check();
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(result, c.result);
    const auto records = log.records();
    // Guards the indexing below. The exact count is then checked separately, so a wrong count is
    // reported without stopping on an out-of-range access.
    ASSERT_GE(records.size(), 5U);
    EXPECT_EQ(records[0].level, spdlog::level::info);
    EXPECT_EQ(records[0].message, fmt::format("Verifying certificate of {} with expected hostname {} on port {}.",
                                              c.host, c.expected_hostname, port));
    EXPECT_EQ(records[1].message, fmt::format("Subject organization name: {}", ORGANIZATION));
    EXPECT_EQ(records[2].message, fmt::format("Subject common name: {}", COMMON_NAME));
    // The three name records repeat the expected values passed to verify_cert, not what the server
    // presented, so they are the same in every case.
    EXPECT_EQ(records[3].message, "Issuer organization name: DigiCert Inc");
    EXPECT_EQ(records.size(), 5U);
    const auto& last = records.back();
    EXPECT_EQ(last.level, c.level);
    EXPECT_TRUE(last.message.starts_with(c.message_start)) << last.message;
    EXPECT_TRUE(last.message.ends_with(c.message_end)) << last.message;
    // One time limit per blocking step, not more.
    EXPECT_LT(took.count(), timeout_s + 1.5);
    if (c.server == peer::silent) {
        // Only the silent listener must actually wait; 0.9 s allows for clock slack.
        EXPECT_GE(took.count(), timeout_s * 0.9);
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, VerifyCert, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<cert_case>& info) { return std::string(info.param.name); });

TEST(IsIpv4Address, AcceptsWhatInetAtonAccepts) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},       {"10.1", true},
        {"127.1", true},           {"3232235777", true},
        {"0x7f.1", true},          {"0X7F.0.0.01", true},
        {"010.0.0.1", true},       {"1.2.3.4 trailing", true},
        {"255.255.255.255", true}, {"1.16777215", true},
        {"1.16777216", false},     {"4294967296", false},
        {"256.1.1.1", false},      {"1.2.3.4.5", false},
        {"1..2", false},           {"", false},
        {"localhost", false},      {"nexus.example.com", false},
        {"08.1.1.1", false},       {"1.2.3.4x", false},
    };
    for (const auto& [text, accepted] : cases) {
        EXPECT_EQ(net::is_ipv4_address(text), accepted) << '"' << text << '"';
    }
    EXPECT_FALSE(net::is_ipv4_address(std::string("1.2.3.4\0x", 9)));
}

}  // namespace
