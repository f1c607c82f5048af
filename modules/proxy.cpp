/*
 * Turns proxy URLs into scheme, host, port and credentials, and chooses the route of a connection.
 * choose reads the proxy setting first; when the setting is blank it reads the scheme's
 * environment variables through an environment callback, then checks no_proxy exemptions, and
 * finally parses the chosen value. parse_proxy_url and no_proxy_matches share the helpers lower,
 * trim, percent_decode and address_bytes. address_bytes lets addresses compare by their bytes
 * instead of their spelling. No step keeps state between calls.
 */
#include "modules/proxy.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace modules::proxy {
namespace {

// Each byte is cast to unsigned char before tolower, because negative char values would be
// undefined behaviour.
[[nodiscard]] std::string lower(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// Only spaces and tabs are trimmed. A text made only of blanks gives an empty view.
[[nodiscard]] std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

[[nodiscard]] int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// "a%41" decodes to "aA". A '%' not followed by two hex digits, as in "ab%4", makes the whole text
// invalid. Decoded bytes may be anything, NUL included.
[[nodiscard]] std::optional<std::string> percent_decode(std::string_view text) {
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            result += text[i];
            continue;
        }
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        const int high = hex_value(text[i + 1]);
        const int low = hex_value(text[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        result += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return result;
}

// The 4 or 16 address bytes of an IPv4 or IPv6 literal (brackets allowed), or nothing.
[[nodiscard]] std::optional<std::string> address_bytes(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
    const std::string literal(text);
    std::array<unsigned char, sizeof(in6_addr)> buffer{};
    if (inet_pton(AF_INET, literal.c_str(), buffer.data()) == 1) {
        return std::string(reinterpret_cast<const char*>(buffer.data()), 4);
    }
    if (inet_pton(AF_INET6, literal.c_str(), buffer.data()) == 1) {
        return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size());
    }
    return std::nullopt;
}

[[nodiscard]] bool valid_host_name(std::string_view host) {
    // Only letters, digits, '-', '.' and '_' are allowed, so a ':', '%' or space rejects the name.
    return !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_';
    });
}

}  // namespace

std::string proxy_url::redacted() const {
    const char* name = scheme == proxy::scheme::http ? "http" : scheme == proxy::scheme::socks5 ? "socks5" : "socks5h";
    const bool ipv6 = host.find(':') != std::string::npos;
    return std::string(name) + "://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<proxy_url> parse_proxy_url(std::string_view text) {
    proxy_url result;
    // The scheme is matched without regard to case. When there is no "://", the default http is
    // kept.
    if (const auto separator = text.find("://"); separator != std::string_view::npos) {
        const std::string name = lower(text.substr(0, separator));
        if (name == "http") {
            result.scheme = scheme::http;
        } else if (name == "socks5") {
            result.scheme = scheme::socks5;
        } else if (name == "socks5h") {
            result.scheme = scheme::socks5h;
        } else {
            return std::nullopt;
        }
        text.remove_prefix(separator + 3);
    }
    // Only "/" may follow the authority: a proxy URL has no path, query or fragment.
    if (const auto slash = text.find_first_of("/?#"); slash != std::string_view::npos) {
        if (text.substr(slash) != "/") {
            return std::nullopt;
        }
        text = text.substr(0, slash);
    }
    // The password may contain "@" only percent-encoded; the last "@" ends the credentials.
    if (const auto at = text.rfind('@'); at != std::string_view::npos) {
        const std::string_view credentials = text.substr(0, at);
        text.remove_prefix(at + 1);
        // Only the first ':' splits user from password, so the password may contain ':'. ":pw@h"
        // gives an empty user and the password "pw".
        const auto colon = credentials.find(':');
        result.user = percent_decode(credentials.substr(0, colon));
        if (!result.user) {
            return std::nullopt;
        }
        if (colon != std::string_view::npos) {
            result.password = percent_decode(credentials.substr(colon + 1));
            if (!result.password) {
                return std::nullopt;
            }
        }
    }
    std::string_view port_text;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        result.host = std::string(text.substr(1, close - 1));
        if (!address_bytes(result.host) || result.host.find(':') == std::string::npos) {
            return std::nullopt;
        }
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return std::nullopt;
            }
            port_text = rest.substr(1);
        }
    } else {
        const auto colon = text.find(':');
        // The first ':' ends an unbracketed host, so "fe80::1" leaves ":1" as the port text and is
        // rejected.
        result.host = lower(text.substr(0, colon));
        if (!valid_host_name(result.host)) {
            return std::nullopt;
        }
        if (colon != std::string_view::npos) {
            port_text = text.substr(colon + 1);
        }
    }
    result.port = DEFAULT_PROXY_PORT;
    // ends_with(':') catches "h:" and "[::1]:", whose port text is empty, and rejects them.
    if (!port_text.empty() || text.ends_with(':')) {
        // Limiting the port to five digits keeps atoi from overflowing. "h:0" and "h:99999" then
        // fail the range check.
        if (port_text.empty() || port_text.size() > 5 ||
            !std::all_of(port_text.begin(), port_text.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
            return std::nullopt;
        }
        result.port = std::atoi(std::string(port_text).c_str());
        if (result.port < 1 || result.port > 65535) {
            return std::nullopt;
        }
    }
    return result;
}

environment from_map(const std::map<std::string, std::string>& variables) {
    // The map is captured by value, so the environment stays usable after the argument is gone.
    return [variables](const std::string& name) -> std::optional<std::string> {
        if (const auto it = variables.find(name); it != variables.end()) {
            return it->second;
        }
        return std::nullopt;
    };
}

environment from_process() {
    return [](const std::string& name) -> std::optional<std::string> {
        // getenv runs on each lookup, so the environment is read as it is at that moment.
        if (const char* value = std::getenv(name.c_str()); value != nullptr) {
            return std::string(value);
        }
        return std::nullopt;
    };
}

bool no_proxy_matches(std::string_view no_proxy, std::string_view host) {
    std::string name = lower(host);
    // One trailing dot is dropped: "Example.com." becomes "example.com". A lone "." is kept.
    if (name.size() > 1 && name.back() == '.') {
        name.pop_back();
    }
    const auto host_address = address_bytes(name);
    while (!no_proxy.empty()) {
        const auto comma = no_proxy.find(',');
        std::string entry = lower(trim(no_proxy.substr(0, comma)));
        no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
        // A "*" anywhere in the list exempts every host.
        if (entry == "*") {
            return true;
        }
        // Addresses match only on equal bytes; ranges and prefixes are not understood.
        if (const auto entry_address = address_bytes(entry)) {
            if (host_address && *host_address == *entry_address) {
                return true;
            }
            continue;
        }
        if (host_address) {
            continue;  // a name never exempts an address
        }
        if (entry.starts_with('.')) {
            entry.erase(0, 1);
        }
        if (entry.size() > 1 && entry.back() == '.') {
            entry.pop_back();
        }
        if (entry.empty()) {
            continue;
        }
        // The dot boundary lets "api.example.com" match "example.com" and keeps "badexample.com"
        // from matching it.
        if (name == entry ||
            (name.size() > entry.size() && name.ends_with(entry) && name[name.size() - entry.size() - 1] == '.')) {
            return true;
        }
    }
    return false;
}

choice choose(const std::string& setting, std::string_view url_scheme, std::string_view host, const environment& env) {
    // A value that fails to parse gives route::invalid and keeps its source, so a caller can name
    // it without showing the value.
    const auto named = [](std::optional<proxy_url> parsed, std::string source) {
        choice result;
        result.source = std::move(source);
        if (parsed) {
            result.how = choice::route::proxy;
            result.proxy = std::move(parsed);
        } else {
            result.how = choice::route::invalid;
        }
        return result;
    };

    if (lower(trim(setting)) == SETTING_DIRECT) {
        return {choice::route::direct, std::nullopt, "setting proxy"};
    }
    if (!trim(setting).empty()) {
        return named(parse_proxy_url(trim(setting)), "setting proxy");
    }

    // As curl reads them: the scheme's own variable, lower case first; for http only the lower case
    // one, since a CGI program finds the request's "Proxy:" header in HTTP_PROXY. A variable that is
    // set but empty counts as not set.
    const std::string scheme_name = lower(url_scheme);
    // For "https" the order is https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY. For "http" it is
    // http_proxy, all_proxy, ALL_PROXY.
    std::vector<std::string> names{scheme_name + "_proxy"};
    if (scheme_name != "http") {
        std::string upper = scheme_name + "_PROXY";
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        names.push_back(upper);
    }
    names.emplace_back("all_proxy");
    names.emplace_back("ALL_PROXY");
    for (const auto& name : names) {
        const auto value = env(name);
        if (!value || trim(*value).empty()) {
            continue;
        }
        // Exemptions are read only once a proxy variable has been found. A non-blank no_proxy is
        // used and NO_PROXY is then not read, even when no_proxy does not match.
        for (const char* exempt : {"no_proxy", "NO_PROXY"}) {
            if (const auto list = env(exempt); list && !trim(*list).empty()) {
                if (no_proxy_matches(*list, host)) {
                    return {choice::route::direct, std::nullopt, exempt};
                }
                break;
            }
        }
        // The first non-blank variable decides the route. If it is invalid, later variables are
        // not tried.
        return named(parse_proxy_url(trim(*value)), name);
    }
    // With no proxy variable set the route is direct and the source is empty.
    return {choice::route::direct, std::nullopt, {}};
}

}  // namespace modules::proxy
