// The proxy named by a setting or an environment variable, and the no_proxy list: three lines of
// input, the proxy URL, the no_proxy list and the server's host name.

#include <cstdint>
#include <sstream>
#include <string>

#include "modules/proxy.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream input(std::string(reinterpret_cast<const char*>(data), size));
    std::string url;
    std::string no_proxy;
    std::string host;
    std::getline(input, url);
    std::getline(input, no_proxy);
    std::getline(input, host);

    if (const auto parsed = modules::proxy::parse_proxy_url(url)) {
        FUZZ_CHECK(parsed->port >= 1 && parsed->port <= 65535, url);
        FUZZ_CHECK(!parsed->host.empty(), url);
        // The redacted form is a proxy URL of its own: the same address without any credentials.
        const auto again = modules::proxy::parse_proxy_url(parsed->redacted());
        FUZZ_CHECK(again.has_value(), parsed->redacted());
        FUZZ_CHECK(again->scheme == parsed->scheme && again->host == parsed->host && again->port == parsed->port,
                   parsed->redacted());
        FUZZ_CHECK(!again->user && !again->password, parsed->redacted());
    }
    (void)modules::proxy::no_proxy_matches(no_proxy, host);
    FUZZ_CHECK(modules::proxy::no_proxy_matches("*", host), host);
    const auto choice = modules::proxy::choose(url, "https", host, modules::proxy::from_map({{"no_proxy", no_proxy}}));
    FUZZ_CHECK(choice.proxy.has_value() == (choice.how == modules::proxy::choice::route::proxy), url);
    return 0;
}
