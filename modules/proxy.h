// Which web proxy, if any, a connection to a server goes through: from the `proxy` setting or,
// when that is empty, from the environment variables as curl reads them. Pure functions: the
// environment is a parameter, so every rule can be shown with a table of cases.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace modules::proxy {

enum class scheme {
    http,     // CONNECT tunnel
    socks5,   // SOCKS5, the client resolves the target's name
    socks5h,  // SOCKS5, the proxy resolves the target's name
};

struct proxy_url {
    proxy::scheme scheme = proxy::scheme::http;
    std::string host;  // without brackets for an IPv6 address
    int port = 0;
    // Kept apart from the address so that nothing that prints the proxy can reach them.
    std::optional<std::string> user;
    std::optional<std::string> password;

    // "scheme://host:port": the only form in which a proxy appears in logs and messages.
    [[nodiscard]] std::string redacted() const;

    bool operator==(const proxy_url&) const = default;
};

// The port when the URL names none: curl's, for every proxy scheme.
inline constexpr int DEFAULT_PROXY_PORT = 1080;

// Parses "[scheme://][user[:password]@]host[:port][/]". No scheme means http, as curl reads it;
// user and password are percent-decoded. Empty for anything else, including the schemes we do not
// speak (https://, socks4://).
[[nodiscard]] std::optional<proxy_url> parse_proxy_url(std::string_view text);

// The value of an environment variable, or nothing when it is not set.
using environment = std::function<std::optional<std::string>(const std::string& name)>;
[[nodiscard]] environment from_map(const std::map<std::string, std::string>& variables);
[[nodiscard]] environment from_process();

// Whether `host` is exempt from the proxy by a no_proxy list: comma-separated entries, each a
// name (with or without a leading dot: the name and its sub-domains), an IP address, or "*".
[[nodiscard]] bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

struct choice {
    enum class route { direct, proxy, invalid };
    route how = route::direct;
    std::optional<proxy_url> proxy;  // set with route::proxy
    // Which setting or variable named the proxy (or the unusable value): "setting proxy",
    // "https_proxy", ... Never the value, which may carry a password.
    std::string source;
};

inline constexpr const char* SETTING_FROM_ENVIRONMENT = "";
inline constexpr const char* SETTING_DIRECT = "none";

// The route to `host` for a URL of `url_scheme` ("https" or "http"). `setting` is the value of the
// `proxy` setting: empty means the environment, "none" direct, anything else that proxy for every
// server (the environment, no_proxy included, is then not read).
[[nodiscard]] choice choose(const std::string& setting, std::string_view url_scheme, std::string_view host,
                            const environment& env);

}  // namespace modules::proxy
