/*
 * Checks a server's TLS certificate and manages local network interfaces. verify_cert connects
 * either directly or through a proxy tunnel. It then reads the subject and issuer names of the
 * peer certificate with first_attribute_of_each_rdn and compares the organization and common name
 * with the expected values; every exception it catches becomes a logged false. The interface
 * functions first wait for the name to appear in interface_names, then run ifconfig, ip, ping or
 * nmap through utils::exec_cmd, quoting every value put into a command string with shell_quote.
 * The only shared state is the logger that log() creates on its first call.
 */
#include "modules/net_utils.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "modules/settings.h"
#include "modules/tls_client.h"
#include "modules/utils.h"

namespace modules::net_utils {

// The function-local static is built once, on the first call, and C++ makes that thread-safe;
// every message in this file goes through this one logger.
const setup_logging::logger_ptr& log() {
    static const setup_logging::logger_ptr logger = setup_logging::attach_to_default_logger("modules.net_utils");
    return logger;
}

namespace {

using name_table = std::map<std::string, std::string>;

// Each of the three deleters below lets a unique_ptr free its OpenSSL or libc resource on every
// way out of a scope, including thrown exceptions.
struct bio_deleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct ifaddrs_deleter {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};
struct nameindex_deleter {
    void operator()(struct if_nameindex* list) const { if_freenameindex(list); }
};

// Name to value from the first attribute of each relative distinguished name, in order; a later
// occurrence of the same attribute name replaces an earlier one.
name_table first_attribute_of_each_rdn(const X509_NAME* name) {
    name_table table;
    // Starting at -1 means the first entry is always read, because set indices start at 0.
    int previous_set = -1;
    const int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        // Entries of one multi-valued RDN share a set index. Only the first entry of each run is
        // read: sets 0,1,1,2 read entries 0, 1 and 3.
        const int set = X509_NAME_ENTRY_set(entry);
        if (set == previous_set) {
            continue;
        }
        previous_set = set;
        char attribute[128];
        // With no_name 0 the long name is written, such as "organizationName". verify_cert looks
        // up exactly these keys, so they must stay in this form.
        if (OBJ_obj2txt(attribute, sizeof(attribute), X509_NAME_ENTRY_get_object(entry), 0) <= 0) {
            continue;
        }
        unsigned char* utf8 = nullptr;
        // The call converts any ASN.1 string type to a newly allocated UTF-8 buffer. A negative
        // length means failure and skips the entry.
        const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
        if (length < 0) {
            continue;
        }
        table[attribute] = std::string(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
        // The buffer belongs to the caller and is freed only after it has been copied into the
        // table.
        OPENSSL_free(utf8);
    }
    return table;
}

// Checks timeout + 1 times, pausing IFACE_RETRY_PAUSE_s between checks. With timeout 10 that is 11
// checks over about 10 s; with timeout 0 or less it is a single check.
bool wait_for_interface(const std::string& iface, int timeout) {
    for (int tries = 0;; ++tries) {
        const auto names = interface_names();
        if (std::find(names.begin(), names.end(), iface) != names.end()) {
            LOG_DEBUG(log(), fmt::format("Found interface {}.", iface));
            return true;
        }
        if (tries >= timeout) {
            LOG_ERROR(log(), fmt::format("Could not find interface {}, timed out.", iface));
            return false;
        }
        LOG_WARNING(log(), fmt::format("Interface {} is not found yet, retrying in 1 second(s).", iface));
        std::this_thread::sleep_for(std::chrono::duration<double>(IFACE_RETRY_PAUSE_s));
    }
}

// getifaddrs lists one entry per address of each interface. The first IPv4 entry of iface that
// formats is returned.
std::optional<std::string> first_ipv4_address(const std::string& iface) {
    ifaddrs* found = nullptr;
    if (getifaddrs(&found) != 0) {
        return std::nullopt;
    }
    // Ownership is taken only after success, because a failed getifaddrs leaves nothing to free.
    const std::unique_ptr<ifaddrs, ifaddrs_deleter> list(found);
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        // ifa_addr can be null, so it is tested before sa_family is read.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || iface != entry->ifa_name) {
            continue;
        }
        char text[INET_ADDRSTRLEN];
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)) != nullptr) {
            return std::string(text);
        }
    }
    return std::nullopt;
}

}  // namespace

bool is_ipv4_address(const std::string& address) {
    // inet_aton stops at an embedded NUL; such a text is no address.
    if (address.find('\0') != std::string::npos) {
        return false;
    }
    in_addr parsed{};
    // A nonzero result means the text was accepted; the parsed address itself is not used.
    return inet_aton(address.c_str(), &parsed) != 0;
}

// Every check below fails only when the attribute is present and differs. A subject without
// organizationName or commonName passes that test.
bool verify_cert(const std::string& host, const std::string& expected_hostname, int port,
                 const std::optional<std::string>& subject_organization_name,
                 const std::optional<std::string>& subject_common_name, const std::string& issuer_organization_name,
                 int timeout_s, const std::optional<proxy::proxy_url>& proxy) {
    const std::string organization = subject_organization_name.value_or(settings::current().cert_subject_organization);
    const std::string common_name = subject_common_name.value_or(settings::current().cert_subject_common_name);

    LOG_INFO(log(), fmt::format("Verifying certificate of {} with expected hostname {} on port {}.", host,
                                expected_hostname, port));
    LOG_DEBUG(log(), fmt::format("Subject organization name: {}", organization));
    LOG_DEBUG(log(), fmt::format("Subject common name: {}", common_name));
    LOG_DEBUG(log(), fmt::format("Issuer organization name: {}", issuer_organization_name));

    // For a literal IPv4 host, expected_hostname is the name given to start_tls; otherwise the
    // host name itself is used.
    const std::string server_name = is_ipv4_address(host) ? expected_hostname : host;
    try {
        const auto context = tls::make_client_context(true);
        // The connection closes itself on every way out of this block.
        const auto connection = proxy ? tls::connect_through(*proxy, host, port, timeout_s)
                                      : std::make_unique<tls::connection>(host, port, timeout_s);
        connection->start_tls(context.get(), server_name, true);

        // get0 returns a borrowed pointer that must not be freed. It stays valid only while the
        // connection lives.
        const X509* certificate = SSL_get0_peer_certificate(connection->ssl());
        if (certificate == nullptr) {
            LOG_ERROR(log(), "No certificate chain found.");
            return false;
        }
        const name_table subject = first_attribute_of_each_rdn(X509_get_subject_name(certificate));
        const name_table issuer = first_attribute_of_each_rdn(X509_get_issuer_name(certificate));

        if (const auto it = subject.find("organizationName"); it != subject.end() && it->second != organization) {
            LOG_ERROR(log(), fmt::format("Subject certificate organization name is not {}.", organization));
            return false;
        }
        if (const auto it = subject.find("commonName"); it != subject.end() && it->second != common_name) {
            LOG_ERROR(log(), fmt::format("Subject certificate common name is not {}.", common_name));
            return false;
        }
        if (const auto it = issuer.find("organizationName");
            it != issuer.end() && it->second != issuer_organization_name) {
            LOG_ERROR(log(), fmt::format("Certificate issuer is not {}.", issuer_organization_name));
            return false;
        }
        // The explicit close happens only on success; every other way out relies on the
        // connection's destructor.
        connection->close();
        LOG_INFO(log(), fmt::format("Certificate of {} is valid.", host));
        return true;
    } catch (const tls::proxy_error& failure) {
        LOG_ERROR(log(), failure.what());
    } catch (const tls::tls_error& failure) {
        LOG_DEBUG(log(), fmt::format("SSL error: {}. Can't verify certificate of {}.", failure.what(), host));
    } catch (const tls::timeout_error&) {
        LOG_DEBUG(log(), fmt::format("Connection to {} timed out. Can't verify certificate of {}.", host, host));
    } catch (const tls::resolve_error&) {
        LOG_DEBUG(log(),
                  fmt::format("Connection to {} failed with get address info failed. Can't verify certification of {}.",
                              host, host));
    } catch (const std::exception&) {
        LOG_ERROR(log(), fmt::format("Connection to {} failed due to unknown error. Can't verify certificate of {}",
                                     host, host));
    }
    return false;
}

std::vector<std::string> interface_names() {
    std::vector<std::string> names;
    const std::unique_ptr<struct if_nameindex, nameindex_deleter> list(if_nameindex());
    if (!list) {
        return names;
    }
    // The array ends at an entry whose index is 0 and whose name is null. A null list from a
    // failed call gives an empty vector.
    for (const struct if_nameindex* entry = list.get(); entry->if_index != 0 && entry->if_name != nullptr; ++entry) {
        names.emplace_back(entry->if_name);
    }
    return names;
}

// The ifconfig result is ignored. Success depends only on the interface's own new address
// answering one ping within 1 s, after a 1 s pause that gives the address time to take effect.
int configure_adapters(const std::string& iface, const std::string& ip_addr, const std::string& net_mask, int timeout) {
    LOG_DEBUG(log(), fmt::format("Assigning IP address {} and netmask {} to ethernet interface {}...", ip_addr,
                                 net_mask, iface));
    if (!wait_for_interface(iface, timeout)) {
        return 0;
    }
    (void)utils::exec_cmd(
        fmt::format("ifconfig {} {} netmask {}", shell_quote(iface), shell_quote(ip_addr), shell_quote(net_mask)),
        true);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (ping(ip_addr, 1, 1.0)) {
        LOG_DEBUG(log(), fmt::format("Adapter {} configured!", iface));
        return 1;
    }
    LOG_ERROR(log(), fmt::format("Not able to ping modified {} network adapter.", iface));
    return 0;
}

// Returns 1 as soon as the interface exists and the command has been run, whatever the command's
// outcome.
int ifdown(const std::string& iface, int timeout) {
    LOG_DEBUG(log(), fmt::format("Deactivating ethernet interface {}...", iface));
    if (!wait_for_interface(iface, timeout)) {
        return 0;
    }
    (void)utils::exec_cmd(fmt::format("ifconfig {} down", shell_quote(iface)), true);
    LOG_DEBUG(log(), fmt::format("Interface {} deactivated!", iface));
    return 1;
}

int ifup(const std::string& iface, bool check, int timeout) {
    LOG_DEBUG(log(), fmt::format("Activating ethernet interface {}...", iface));
    if (!wait_for_interface(iface, timeout)) {
        return 0;
    }
    (void)utils::exec_cmd(fmt::format("ifconfig {} up", shell_quote(iface)), true);
    if (check) {
        const auto address = first_ipv4_address(iface);
        if (!address) {
            // Nothing to prove the interface with: it cannot count as activated.
            LOG_ERROR(log(), fmt::format("Interface {} has no IPv4 address to check.", iface));
            return 0;
        }
        // The ping goes out through iface itself, with the whole timeout handed on as the time
        // allowed for a reply.
        if (!ping(*address, 1, timeout, iface)) {
            LOG_ERROR(log(), fmt::format("Interface {} was not activated within {}s!", iface, timeout));
            return 0;
        }
    }
    LOG_DEBUG(log(), fmt::format("Interface {} activated!", iface));
    return 1;
}

bool iface_exists(const std::string& iface) {
    const auto output = utils::exec_cmd("ip link");
    if (!output) {
        return false;
    }
    // Example: "eth1" is also found when only "eth10" is listed.
    return output->find(iface) != std::string::npos;
}

bool flush_dns_caches() {
    return utils::exec_cmd("systemd-resolve --flush-caches", true).has_value();
}

// "-W 1" waits one second for a reply. A run counts as answered when exec_cmd gives a value that
// is not empty; utils::wait_for applies timeout to that test.
bool ping(const std::string& ip, int count, double timeout, const std::optional<std::string>& iface) {
    std::vector<std::string> argv{"ping", "-c", std::to_string(count), "-W", "1", ip};
    if (iface) {
        argv.insert(argv.end(), {"-I", *iface});
    }
    return utils::wait_for(
        [&argv] {
            const auto output = utils::exec_cmd(argv, false, true);
            return output.has_value() && !output->empty();
        },
        timeout);
}

std::vector<std::string> scan_ip_range(const std::string& ip_range, const std::optional<std::string>& iface) {
    std::string commandline = "nmap -sn -oG -";
    std::istringstream words(ip_range);
    for (std::string word; words >> word;) {
        commandline += " " + shell_quote(word);
    }
    if (iface) {
        commandline += " -e " + shell_quote(*iface);
    }
    const auto output = utils::exec_cmd(commandline);
    if (!output || output->empty()) {
        return {};
    }
    return hosts_up_in_grepable(*output);
}

std::vector<std::string> hosts_up_in_grepable(const std::string& output) {
    // What a search for "Host: (\S*?) \(\)\tStatus: Up" finds in each line, matched by hand: a
    // matcher that recurses once per character has no place on a line a name server can make long.
    static constexpr std::string_view host = "Host: ";
    static constexpr std::string_view up = " ()\tStatus: Up";
    // The same set as \S excludes: space and \t through \r.
    const auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    std::vector<std::string> found;
    std::size_t line_start = 0;
    while (line_start < output.size()) {
        // On a last line without '\n', find gives npos and min turns it into the text's length.
        const std::size_t line_end = std::min(output.find('\n', line_start), output.size());
        const std::string_view line(output.data() + line_start, line_end - line_start);
        for (std::size_t at = line.find(host); at != std::string_view::npos; at = line.find(host, at + 1)) {
            const std::size_t address = at + host.size();
            std::size_t address_end = address;
            while (address_end < line.size() && !is_space(line[address_end])) {
                ++address_end;
            }
            // A host listed with its resolved name carries it in the parentheses and is left out.
            if (line.substr(address_end).starts_with(up)) {
                found.emplace_back(line.substr(address, address_end - address));
                // At most one address is taken from each line.
                break;
            }
        }
        // Stepping past the last character ends the loop.
        line_start = line_end + 1;
    }
    return found;
}

void fetch_ssl_certificate_chain(const std::string& hostname, int port, int timeout_s) {
    const auto context = tls::make_client_context(false);
    tls::connection connection(hostname, port, timeout_s);
    connection.start_tls(context.get(), hostname, false);
    // Only the peer's own certificate is read and logged, not the rest of the chain.
    X509* certificate = SSL_get0_peer_certificate(connection.ssl());
    if (certificate == nullptr) {
        LOG_INFO(log(), "No certificate chain found.");
        return;
    }
    const std::unique_ptr<BIO, bio_deleter> pem(BIO_new(BIO_s_mem()));
    if (!pem || PEM_write_bio_X509(pem.get(), certificate) != 1) {
        throw tls::tls_error(tls::last_ssl_error_text());
    }
    char* data = nullptr;
    // The data points into the BIO and has no terminating NUL. It is copied with its length before
    // the BIO is freed.
    const long length = BIO_get_mem_data(pem.get(), &data);
    LOG_INFO(log(), "Certificate " + std::string(data, static_cast<std::size_t>(length)));
}

}  // namespace modules::net_utils
