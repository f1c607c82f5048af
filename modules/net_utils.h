// Network interface helpers for the device tools and the repository certificate check.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "modules/proxy.h"
#include "modules/setup_logging.h"
#include "modules/utils.h"

namespace modules::net_utils {

[[nodiscard]] const setup_logging::logger_ptr& log();

inline constexpr const char* DEFAULT_IP_ADDRESS = "192.168.0.1";
inline constexpr const char* DEFAULT_NET_MASK = "255.255.255.0";
// Tries of one second each while waiting for an interface.
inline constexpr int DEFAULT_IFACE_TIMEOUT = 10;
inline constexpr double IFACE_RETRY_PAUSE_s = 1.0;
inline constexpr int TLS_PORT = 443;
inline constexpr int TLS_TIMEOUT_s = 3;
inline constexpr const char* DEFAULT_ISSUER_ORGANIZATION = "DigiCert Inc";

// ---- certificate check of the repository servers ------------------------------------------------

// Expected subject values default to the installation settings `cert_subject_organization` and
// `cert_subject_common_name`. Never throws; every failure is logged and gives false. Touches no
// shared state, so it may run on a worker thread. With a proxy the TLS handshake runs through its
// tunnel and the checks apply to the server's certificate; a failure of the proxy itself is an
// error that names the proxy (in its redacted form), not the server.
[[nodiscard]] bool verify_cert(const std::string& host, const std::string& expected_hostname, int port = TLS_PORT,
                               const std::optional<std::string>& subject_organization_name = std::nullopt,
                               const std::optional<std::string>& subject_common_name = std::nullopt,
                               const std::string& issuer_organization_name = DEFAULT_ISSUER_ORGANIZATION,
                               int timeout_s = TLS_TIMEOUT_s,
                               const std::optional<proxy::proxy_url>& proxy = std::nullopt);

// While it lives, the TLS waits of a certificate check on the calling thread give up as a time-out
// soon after `cancelled` becomes true: for a check whose result nobody waits for any more.
class cancellation_scope final {
public:
    explicit cancellation_scope(const std::atomic<bool>& cancelled);
    ~cancellation_scope();
    cancellation_scope(const cancellation_scope&) = delete;
    cancellation_scope& operator=(const cancellation_scope&) = delete;

private:
    const std::atomic<bool>* previous_;
};

// true for every text that inet_aton accepts: one to four numbers in decimal, octal or hex.
[[nodiscard]] bool is_ipv4_address(const std::string& address);

// ---- interfaces ----------------------------------------------------------------------------------

// Every value inserted into a command line goes through the one quoting rule of the command runner.
using utils::shell_quote;

// 1 on success, 0 on failure.
int configure_adapters(const std::string& iface, const std::string& ip_addr = DEFAULT_IP_ADDRESS,
                       const std::string& net_mask = DEFAULT_NET_MASK, int timeout = DEFAULT_IFACE_TIMEOUT);
int ifdown(const std::string& iface, int timeout = DEFAULT_IFACE_TIMEOUT);
// With `check`, the interface's first IPv4 address must answer a ping within `timeout` seconds.
int ifup(const std::string& iface, bool check = false, int timeout = DEFAULT_IFACE_TIMEOUT);

// A plain substring test on the output of "ip link".
[[nodiscard]] bool iface_exists(const std::string& iface);
[[nodiscard]] bool flush_dns_caches();
[[nodiscard]] bool ping(const std::string& ip, int count = 1, double timeout = 1.0,
                        const std::optional<std::string>& iface = std::nullopt);
// The addresses without a resolved name that answer in `ip_range` (nmap target notation).
[[nodiscard]] std::vector<std::string> scan_ip_range(const std::string& ip_range,
                                                     const std::optional<std::string>& iface = std::nullopt);

// The addresses that nmap's grepable output ("-oG") lists as up without a resolved name, in order.
[[nodiscard]] std::vector<std::string> hosts_up_in_grepable(const std::string& output);

// Logs the certificate the server presents (not verified: this is a diagnostic). Resolution,
// connection, handshake and time-out failures reach the caller as exceptions.
void fetch_ssl_certificate_chain(const std::string& hostname, int port = TLS_PORT, int timeout_s = TLS_TIMEOUT_s);

// The interface's names as the system lists them now.
[[nodiscard]] std::vector<std::string> interface_names();

}  // namespace modules::net_utils
