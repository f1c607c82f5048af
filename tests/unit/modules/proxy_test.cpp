// Where the proxy of a connection comes from: the setting, the environment as curl reads it, and
// no_proxy.
#include "modules/proxy.h"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace modules::proxy;
using route = choice::route;

TEST(ProxyUrl, ParsesSchemesCredentialsAndPorts) {
    struct expected {
        const char* text;
        std::optional<proxy_url> url;
        const char* redacted;
    };
    const expected cases[] = {
        {"http://proxy.corp:3128", proxy_url{scheme::http, "proxy.corp", 3128, {}, {}}, "http://proxy.corp:3128"},
        {"HTTP://Proxy.Corp:3128/", proxy_url{scheme::http, "proxy.corp", 3128, {}, {}}, "http://proxy.corp:3128"},
        {"proxy.corp:8080", proxy_url{scheme::http, "proxy.corp", 8080, {}, {}}, "http://proxy.corp:8080"},
        {"http://proxy.corp", proxy_url{scheme::http, "proxy.corp", 1080, {}, {}}, "http://proxy.corp:1080"},
        {"socks5://127.0.0.1:1080", proxy_url{scheme::socks5, "127.0.0.1", 1080, {}, {}}, "socks5://127.0.0.1:1080"},
        {"socks5h://[::1]:9050", proxy_url{scheme::socks5h, "::1", 9050, {}, {}}, "socks5h://[::1]:9050"},
        {"http://user:s3cret@proxy.corp:3128", proxy_url{scheme::http, "proxy.corp", 3128, "user", "s3cret"},
         "http://proxy.corp:3128"},
        {"http://us%40er:p%3Ass@w@proxy.corp:3128", proxy_url{scheme::http, "proxy.corp", 3128, "us@er", "p:ss@w"},
         "http://proxy.corp:3128"},
        {"http://onlyuser@proxy.corp:3128", proxy_url{scheme::http, "proxy.corp", 3128, "onlyuser", {}},
         "http://proxy.corp:3128"},
        {"http://user:@proxy.corp:3128", proxy_url{scheme::http, "proxy.corp", 3128, "user", ""},
         "http://proxy.corp:3128"},
        {"https://proxy.corp:3128", std::nullopt, ""},
        {"socks4://proxy.corp:1080", std::nullopt, ""},
        {"http://proxy.corp:0", std::nullopt, ""},
        {"http://proxy.corp:65536", std::nullopt, ""},
        {"http://proxy.corp:", std::nullopt, ""},
        {"http://proxy.corp:31x8", std::nullopt, ""},
        {"http://proxy.corp:3128/path", std::nullopt, ""},
        {"http://:3128", std::nullopt, ""},
        {"http://user:pa%zzss@proxy.corp", std::nullopt, ""},
        {"http://[::1", std::nullopt, ""},
        {"http://prox y:3128", std::nullopt, ""},
        {"", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_proxy_url(c.text);
        ASSERT_EQ(parsed.has_value(), c.url.has_value()) << c.text;
        if (parsed) {
            EXPECT_EQ(*parsed, *c.url) << c.text;
            EXPECT_EQ(parsed->redacted(), c.redacted) << c.text;
        }
    }
}

TEST(ProxyUrl, RedactedFormNeverCarriesTheCredentials) {
    const auto parsed = parse_proxy_url("socks5://operator:hunter2@10.0.0.1:1080");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->redacted(), "socks5://10.0.0.1:1080");
}

TEST(NoProxy, NamesSubDomainsAddressesAndStar) {
    struct expected {
        const char* list;
        const char* host;
        bool exempt;
    };
    const expected cases[] = {
        {"example.com", "example.com", true},
        {"example.com", "nexus.example.com", true},
        {".example.com", "nexus.example.com", true},
        {".example.com", "example.com", true},
        {"example.com", "badexample.com", false},
        {"example.com", "example.com.evil.org", false},
        {"nexus.example.com", "example.com", false},
        {"EXAMPLE.com", "Nexus.Example.COM", true},
        {"example.com", "nexus.example.com.", true},
        {"other.org, example.com ,third.net", "nexus.example.com", true},
        {"other.org,,third.net", "nexus.example.com", false},
        {"*", "anything.at.all", true},
        {"other.org,*", "anything.at.all", true},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"127.0.0.1", "localhost", false},
        {"::1", "[::1]", true},
        {"0:0::1", "::1", true},
        {"localhost", "127.0.0.1", false},
        {"", "example.com", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(no_proxy_matches(c.list, c.host), c.exempt) << '"' << c.list << "\" for " << c.host;
    }
}

TEST(ProxyChoice, SettingThenEnvironmentAsCurlReadsIt) {
    using vars = std::map<std::string, std::string>;
    struct expected {
        const char* name;
        std::string setting;
        const char* url_scheme;
        const char* host;
        vars env;
        route how;
        const char* proxy;  // redacted form when route::proxy
        const char* source;
    };
    const char* P1 = "http://p1.corp:3128";
    const char* P2 = "http://p2.corp:3128";
    const expected cases[] = {
        {"NothingSet", "", "https", "nexus.example.com", {}, route::direct, "", ""},
        {"LowerHttps", "", "https", "nexus.example.com", {{"https_proxy", P1}}, route::proxy, P1, "https_proxy"},
        {"UpperHttps", "", "https", "nexus.example.com", {{"HTTPS_PROXY", P1}}, route::proxy, P1, "HTTPS_PROXY"},
        {"LowerBeforeUpper",
         "",
         "https",
         "n.example.com",
         {{"https_proxy", P1}, {"HTTPS_PROXY", P2}},
         route::proxy,
         P1,
         "https_proxy"},
        {"EmptyLowerCountsAsUnset",
         "",
         "https",
         "n.example.com",
         {{"https_proxy", ""}, {"HTTPS_PROXY", P2}},
         route::proxy,
         P2,
         "HTTPS_PROXY"},
        {"HttpLowerOnly", "", "http", "n.example.com", {{"http_proxy", P1}}, route::proxy, P1, "http_proxy"},
        {"HttpUpperIgnored", "", "http", "n.example.com", {{"HTTP_PROXY", P1}}, route::direct, "", ""},
        {"HttpsIgnoresHttpProxy", "", "https", "n.example.com", {{"http_proxy", P1}}, route::direct, "", ""},
        {"AllProxyFallBack",
         "",
         "https",
         "n.example.com",
         {{"all_proxy", "socks5h://s.corp:1080"}},
         route::proxy,
         "socks5h://s.corp:1080",
         "all_proxy"},
        {"UpperAllProxyFallBack",
         "",
         "http",
         "n.example.com",
         {{"ALL_PROXY", P2}, {"HTTP_PROXY", P1}},
         route::proxy,
         P2,
         "ALL_PROXY"},
        {"SchemeVariableBeforeAllProxy",
         "",
         "https",
         "n.example.com",
         {{"all_proxy", P2}, {"HTTPS_PROXY", P1}},
         route::proxy,
         P1,
         "HTTPS_PROXY"},
        {"NoProxyExemptsServer",
         "",
         "https",
         "nexus.example.com",
         {{"https_proxy", P1}, {"no_proxy", ".example.com"}},
         route::direct,
         "",
         "no_proxy"},
        {"UpperNoProxy",
         "",
         "https",
         "nexus.example.com",
         {{"https_proxy", P1}, {"NO_PROXY", "example.com"}},
         route::direct,
         "",
         "NO_PROXY"},
        {"LowerNoProxyBeforeUpper",
         "",
         "https",
         "nexus.example.com",
         {{"https_proxy", P1}, {"no_proxy", "other.org"}, {"NO_PROXY", "example.com"}},
         route::proxy,
         P1,
         "https_proxy"},
        {"NoProxyForOtherHost",
         "",
         "https",
         "nexus.example.com",
         {{"https_proxy", P1}, {"no_proxy", "other.org"}},
         route::proxy,
         P1,
         "https_proxy"},
        {"NoProxyStar",
         "",
         "https",
         "nexus.example.com",
         {{"https_proxy", P1}, {"no_proxy", "*"}},
         route::direct,
         "",
         "no_proxy"},
        {"MalformedVariable",
         "",
         "https",
         "n.example.com",
         {{"https_proxy", "ftp://p.corp"}},
         route::invalid,
         "",
         "https_proxy"},
        {"SettingOverEnvironment",
         P2,
         "https",
         "n.example.com",
         {{"https_proxy", P1}},
         route::proxy,
         P2,
         "setting proxy"},
        {"SettingIgnoresNoProxy",
         P2,
         "https",
         "nexus.example.com",
         {{"no_proxy", "*"}},
         route::proxy,
         P2,
         "setting proxy"},
        {"SettingNone",
         "none",
         "https",
         "n.example.com",
         {{"https_proxy", P1}, {"all_proxy", P1}},
         route::direct,
         "",
         "setting proxy"},
        {"SettingNoneAnyCase",
         " None ",
         "https",
         "n.example.com",
         {{"https_proxy", P1}},
         route::direct,
         "",
         "setting proxy"},
        {"MalformedSetting",
         "http://p.corp:99999",
         "https",
         "n.example.com",
         {{"https_proxy", P1}},
         route::invalid,
         "",
         "setting proxy"},
    };
    for (const auto& c : cases) {
        const choice got = choose(c.setting, c.url_scheme, c.host, from_map(c.env));
        EXPECT_EQ(got.how, c.how) << c.name;
        EXPECT_EQ(got.source, c.source) << c.name;
        EXPECT_EQ(got.proxy.has_value(), c.how == route::proxy) << c.name;
        if (got.proxy) {
            EXPECT_EQ(got.proxy->redacted(), c.proxy) << c.name;
        }
    }
}

TEST(ProxyChoice, ProcessEnvironmentIsReadThroughTheGetter) {
    setenv("https_proxy", "http://user:pw@127.0.0.1:3128", 1);
    const choice got = choose("", "https", "nexus.example.com", from_process());
    unsetenv("https_proxy");
    ASSERT_EQ(got.how, route::proxy);
    EXPECT_EQ(got.proxy->user, "user");
    EXPECT_EQ(got.proxy->password, "pw");
    EXPECT_EQ(got.proxy->redacted(), "http://127.0.0.1:3128");
}

}  // namespace
