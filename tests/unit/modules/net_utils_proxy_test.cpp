// The repository certificate check through real proxies on loopback: tinyproxy (CONNECT) and
// microsocks (SOCKS5) in front of nginx over TLS.
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "modules/net_utils.h"
#include "modules/proxy.h"

#include "fixtures/nginx_server.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tls_fixture.h"
#include "fixtures/web_proxy.h"
#include "support/log_capture.h"

namespace {

namespace net = modules::net_utils;
using fixtures::web_proxy;
using test_support::log_capture;

constexpr const char* ORGANIZATION = "Example Devices GmbH";
constexpr const char* COMMON_NAME = "*.example.com";
constexpr const char* PASSWORD = "pr0xy-s3cret";

enum class proxy_peer { none, tinyproxy, tinyproxy_auth, microsocks, microsocks_auth, closed, silent };
enum class server_cert { good, other_organization, down };

struct proxy_case {
    const char* name;
    proxy_peer proxy;
    // "{port}" stands for the proxy's port; empty: no proxy, a direct connection.
    const char* proxy_url;
    server_cert cert;
    bool result;
    spdlog::level::level_enum level;
    const char* message;  // "{port}" stands for the proxy's port, "{server}" for the server's
    // Text that the proxy's log must hold afterwards ("{server}": the server's port); empty: the
    // proxy is not contacted at all.
    const char* proxy_log;
};

void PrintTo(const proxy_case& c, std::ostream* os) {
    *os << c.name;
}

const proxy_case cases[] = {
    {"ConnectTunnel", proxy_peer::tinyproxy, "http://127.0.0.1:{port}", server_cert::good, true, spdlog::level::info,
     "Certificate of localhost is valid.", "CONNECT localhost:{server} HTTP/1.1"},
    {"ConnectTunnelWithCredentials", proxy_peer::tinyproxy_auth, "http://alice:pr0xy-s3cret@127.0.0.1:{port}",
     server_cert::good, true, spdlog::level::info, "Certificate of localhost is valid.",
     "CONNECT localhost:{server} HTTP/1.1"},
    {"ConnectWithoutCredentialsGets407", proxy_peer::tinyproxy_auth, "http://127.0.0.1:{port}", server_cert::good,
     false, spdlog::level::err,
     "Proxy http://127.0.0.1:{port} asks for credentials (407 Proxy Authentication Required).",
     "CONNECT localhost:{server} HTTP/1.1"},
    {"ConnectWithWrongCredentials", proxy_peer::tinyproxy_auth, "http://alice:wrong@127.0.0.1:{port}",
     server_cert::good, false, spdlog::level::err,
     "Proxy http://127.0.0.1:{port} asks for credentials: the ones given were refused (401 Unauthorized).",
     "CONNECT localhost:{server} HTTP/1.1"},
    {"ServerCertificateCheckedThroughTunnel", proxy_peer::tinyproxy, "http://127.0.0.1:{port}",
     server_cert::other_organization, false, spdlog::level::err,
     "Subject certificate organization name is not Example Devices GmbH.", "CONNECT localhost:{server} HTTP/1.1"},
    {"ProxyDown", proxy_peer::closed, "http://alice:pr0xy-s3cret@127.0.0.1:{port}", server_cert::good, false,
     spdlog::level::err, "Connection to proxy http://127.0.0.1:{port} failed: Connection refused.", ""},
    {"ProxyNeverAnswers", proxy_peer::silent, "http://127.0.0.1:{port}", server_cert::good, false, spdlog::level::err,
     "Proxy http://127.0.0.1:{port} did not answer in time.", ""},
    {"ServerBehindProxyDown", proxy_peer::tinyproxy, "http://127.0.0.1:{port}", server_cert::down, false,
     spdlog::level::err,
     "Proxy http://127.0.0.1:{port} refused the tunnel to localhost:{server}: 500 Unable to connect.",
     "CONNECT localhost:{server} HTTP/1.1"},
    {"Socks5ResolvesHere", proxy_peer::microsocks, "socks5://127.0.0.1:{port}", server_cert::good, true,
     spdlog::level::info, "Certificate of localhost is valid.", "connected to 127.0.0.1:{server}"},
    {"Socks5hLetsTheProxyResolve", proxy_peer::microsocks, "socks5h://127.0.0.1:{port}", server_cert::good, true,
     spdlog::level::info, "Certificate of localhost is valid.", "connected to localhost:{server}"},
    {"Socks5hWithCredentials", proxy_peer::microsocks_auth, "socks5h://alice:pr0xy-s3cret@127.0.0.1:{port}",
     server_cert::good, true, spdlog::level::info, "Certificate of localhost is valid.",
     "connected to localhost:{server}"},
    {"Socks5hWithoutCredentials", proxy_peer::microsocks_auth, "socks5h://127.0.0.1:{port}", server_cert::good, false,
     spdlog::level::err, "Proxy socks5h://127.0.0.1:{port} asks for credentials.", ""},
    {"NoProxyGoesDirect", proxy_peer::tinyproxy, "", server_cert::good, true, spdlog::level::info,
     "Certificate of localhost is valid.", ""},
};

class certificates {
public:
    certificates() {
        const auto digicert = fixtures::make_ca(dir_.path(), "digicert", "DigiCert Inc", "DigiCert Test Root");
        fixtures::write_trust_bundle(dir_ / "trust.pem", {digicert.cert_path});
        const fixtures::cert_request good{ORGANIZATION, COMMON_NAME, {"localhost"}, {}};
        fixtures::cert_request other = good;
        other.organization = "Somebody Else AG";
        certs_[server_cert::good] = fixtures::make_server_cert(digicert, dir_.path(), "good", good);
        certs_[server_cert::other_organization] = fixtures::make_server_cert(digicert, dir_.path(), "other", other);
        setenv("SSL_CERT_FILE", (dir_ / "trust.pem").c_str(), 1);
        setenv("SSL_CERT_DIR", dir_.path().c_str(), 1);  // no system roots
    }

    [[nodiscard]] const fixtures::cert_pair& operator[](server_cert which) const { return certs_.at(which); }
    [[nodiscard]] std::string www() const { return dir_.path(); }

private:
    fixtures::temp_dir dir_{"verify-cert-proxy"};
    std::map<server_cert, fixtures::cert_pair> certs_;
};

class VerifyCertThroughProxy : public testing::TestWithParam<proxy_case> {
protected:
    static void SetUpTestSuite() { certs_ = std::make_unique<certificates>(); }
    static void TearDownTestSuite() { certs_.reset(); }
    static std::unique_ptr<certificates> certs_;
};
std::unique_ptr<certificates> VerifyCertThroughProxy::certs_;

std::unique_ptr<web_proxy> start_proxy(proxy_peer peer) {
    const auto credentials = std::make_pair(std::string("alice"), std::string(PASSWORD));
    switch (peer) {
        case proxy_peer::tinyproxy:
            return std::make_unique<web_proxy>(web_proxy::options{web_proxy::kind::connect, std::nullopt, {}});
        case proxy_peer::tinyproxy_auth:
            return std::make_unique<web_proxy>(web_proxy::options{web_proxy::kind::connect, credentials, {}});
        case proxy_peer::microsocks:
            return std::make_unique<web_proxy>(web_proxy::options{web_proxy::kind::socks5, std::nullopt, {}});
        case proxy_peer::microsocks_auth:
            return std::make_unique<web_proxy>(web_proxy::options{web_proxy::kind::socks5, credentials, {}});
        default:
            return nullptr;
    }
}

TEST_P(VerifyCertThroughProxy, ChecksTheServerBehindTheProxyAndNamesTheProxyInItsFailures) {
    const proxy_case& c = GetParam();
    const auto nginx = c.cert == server_cert::down
                           ? nullptr
                           : std::make_unique<fixtures::nginx_server>(fixtures::nginx_server::options{
                                 certs_->www(), (*certs_)[c.cert], std::nullopt, "127.0.0.1", ""});
    const int server_port = nginx ? nginx->port() : fixtures::closed_port();
    const auto proxy = start_proxy(c.proxy);
    const auto silent = c.proxy == proxy_peer::silent ? std::make_unique<fixtures::silent_listener>() : nullptr;
    const int proxy_port = proxy ? proxy->port() : silent ? silent->port() : fixtures::closed_port();

    std::optional<modules::proxy::proxy_url> via;
    if (*c.proxy_url != '\0') {
        via = modules::proxy::parse_proxy_url(fmt::format(fmt::runtime(c.proxy_url), fmt::arg("port", proxy_port)));
        ASSERT_TRUE(via) << c.proxy_url;
    }

    log_capture log(net::log());
    const bool result =
        net::verify_cert("localhost", "localhost", server_port, ORGANIZATION, COMMON_NAME, "DigiCert Inc", 2, via);

    EXPECT_EQ(result, c.result);
    const auto records = log.records();
    ASSERT_EQ(records.size(), 5U);
    EXPECT_EQ(
        records[0].message,
        fmt::format("Verifying certificate of localhost with expected hostname localhost on port {}.", server_port));
    EXPECT_EQ(records.back().level, c.level);
    EXPECT_EQ(records.back().message,
              fmt::format(fmt::runtime(c.message), fmt::arg("port", proxy_port), fmt::arg("server", server_port)));
    for (const auto& record : records) {
        EXPECT_EQ(record.message.find(PASSWORD), std::string::npos) << record.message;
    }

    if (proxy) {
        const std::string proxy_log = proxy->log();
        const std::string server = std::to_string(server_port);
        if (*c.proxy_log != '\0') {
            const std::string expected = fmt::format(fmt::runtime(c.proxy_log), fmt::arg("server", server));
            EXPECT_NE(proxy_log.find(expected), std::string::npos) << "expected " << expected << " in\n" << proxy_log;
        } else {
            EXPECT_EQ(proxy_log.find(":" + server), std::string::npos) << proxy_log;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Proxies, VerifyCertThroughProxy, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<proxy_case>& info) { return std::string(info.param.name); });

// A peer in the proxy's place that answers a CONNECT with a fixed text, for answers no real proxy
// gives: garbage, control characters, endless lines.
class scripted_proxy final {
public:
    explicit scripted_proxy(std::string answer) : answer_(std::move(answer)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listen_fd_, 1) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length)) {
            throw std::runtime_error("scripted proxy: cannot listen on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                return;
            }
            std::string request;
            char buffer[1024];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
                if (got <= 0) {
                    break;
                }
                request.append(buffer, static_cast<std::size_t>(got));
            }
            (void)::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        });
    }
    ~scripted_proxy() {
        ::shutdown(listen_fd_, SHUT_RDWR);
        thread_.join();
        ::close(listen_fd_);
    }
    scripted_proxy(const scripted_proxy&) = delete;
    scripted_proxy& operator=(const scripted_proxy&) = delete;

    [[nodiscard]] int port() const { return port_; }

private:
    std::string answer_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST(ProxyAnswer, IsBoundedAndQuotedPrintably) {
    const struct {
        std::string answer;
        const char* message;  // "{port}": the proxy's port
    } cases[] = {
        {"SSH-2.0-OpenSSH\r\n", "Proxy http://127.0.0.1:{port} sent no HTTP answer to CONNECT."},
        {"HTTP/1.1 502 Bad\x1b[2J\x07 Gateway\r\n\r\n",
         "Proxy http://127.0.0.1:{port} refused the tunnel to localhost:443: 502 Bad?[2J? Gateway."},
        {"HTTP/1.1 200 OK\r\nX-Filler: " + std::string(100000, 'x') + "\r\n\r\n",
         "Connection to proxy http://127.0.0.1:{port} failed: line too long."},
    };
    for (const auto& c : cases) {
        const scripted_proxy peer(c.answer);
        const auto via = modules::proxy::parse_proxy_url("http://127.0.0.1:" + std::to_string(peer.port()));
        log_capture log(net::log());
        EXPECT_FALSE(
            net::verify_cert("localhost", "localhost", 443, ORGANIZATION, COMMON_NAME, "DigiCert Inc", 2, via));
        const auto records = log.records();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().level, spdlog::level::err);
        EXPECT_EQ(records.back().message, fmt::format(fmt::runtime(c.message), fmt::arg("port", peer.port())));
    }
}

}  // namespace
