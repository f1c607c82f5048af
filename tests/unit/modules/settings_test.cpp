#include "modules/settings.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace modules::settings;

namespace {

std::string write_file(const std::string& name, const std::string& content) {
    fs::path path = fs::path(DEVTOOLS_TEST_WORK_DIR) / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
    return path.string();
}

}  // namespace

TEST(Settings, LayersApplyInOrder_DefaultsSystemUserEnvironment) {
    sources from;
    from.system_file = write_file("system.toml", "internal_nexus_host = \"sys.example\"\nmail_server = \"sysmail\"\n");
    from.user_file = write_file("user.toml", "mail_server = \"usermail:2525\"\npublic_nexus_host = \"user.example\"\n");
    from.environment = {{"DEVTOOLS_PUBLIC_NEXUS_HOST", "env.example:8443"}, {"UNRELATED", "x"}};
    auto result = load(from);
    EXPECT_TRUE(result.errors.empty());
    EXPECT_EQ(result.values.internal_nexus_host, "sys.example");
    EXPECT_EQ(result.values.mail_server, "usermail:2525");
    EXPECT_EQ(result.values.public_nexus_host, "env.example:8443");
    EXPECT_EQ(result.values.statistic_server_host, installation_settings{}.statistic_server_host);
    EXPECT_TRUE(result.values.sudo_password.empty()) << "no secret has a built-in value";
    EXPECT_TRUE(result.values.credential_key.empty());
    EXPECT_TRUE(result.values.credential_aad.empty());
}

TEST(Settings, MalformedFileGivesOneErrorWithFileAndLine_AndNeverQuotesAValue) {
    sources from;
    from.system_file = write_file("good.toml", "mail_server = \"relay\"\n");
    from.user_file = write_file("broken.toml", "sudo_password = \"hunter2\"\ncredential_key = \"abc\" junk\n");
    auto result = load(from);
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_NE(result.errors[0].find(from.user_file), std::string::npos) << result.errors[0];
    EXPECT_NE(result.errors[0].find("line 2"), std::string::npos) << result.errors[0];
    EXPECT_EQ(result.errors[0].find("hunter2"), std::string::npos);
    EXPECT_EQ(result.errors[0].find("abc"), std::string::npos);
    EXPECT_EQ(result.values.mail_server, "relay") << "the good file still counts";
    EXPECT_TRUE(result.values.sudo_password.empty()) << "nothing of the broken file is taken";
}

// The parser's own description quotes what it found ("... '99999999999999999999999' is not
// representable in 64 bits"): an error names the file, the line and the key, never the value.
TEST(Settings, ParseErrorsNameFileLineAndKeyButNoPartOfTheValue) {
    struct {
        std::string line;
        std::string value;
    } cases[] = {
        {"sudo_password = 99999999999999999999999", "99999999999999999999999"},
        {"sudo_password = s3cr3t", "s3cr3t"},
        {"sudo_password = \"unterminated s3cr3t", "s3cr3t"},
        {"sudo_password = 0x4d6f6f6e4d6f6f6e4d6f6f6e", "4d6f6f6e"},
        {"sudo_password = [\"a\", b9x7]", "b9x7"},
        {"  sudo_password= 1979-13-45", "1979"},
    };
    for (const auto& c : cases) {
        sources from;
        from.system_file = "";
        from.user_file = write_file("secret.toml", "mail_server = \"relay\"\n" + c.line + "\n");
        auto result = load(from);
        ASSERT_EQ(result.errors.size(), 1u) << c.line;
        const std::string& error = result.errors[0];
        EXPECT_NE(error.find(from.user_file + " line 2 (key sudo_password)"), std::string::npos) << error;
        EXPECT_EQ(error.find(c.value), std::string::npos) << error;
        EXPECT_TRUE(result.values.sudo_password.empty());
    }
}

TEST(Settings, ValueOfTheWrongTypeKeepsItsDefault) {
    sources from;
    from.system_file = "";
    from.user_file = write_file("typed.toml", "mail_server = 25\n");
    auto result = load(from);
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_NE(result.errors[0].find("mail_server"), std::string::npos);
    EXPECT_EQ(result.values.mail_server, installation_settings{}.mail_server);
}

TEST(Settings, HostSettingMayCarryAPort) {
    struct {
        std::string setting;
        std::string host;
        int port;
    } cases[] = {
        {"nexus.example.com", "nexus.example.com", 443},
        {"127.0.0.1:8443", "127.0.0.1", 8443},
        {"host:", "host:", 443},
        {"host:99999", "host:99999", 443},
        {"::1", "::1", 443},
        {"relay:x25", "relay:x25", 443},
    };
    for (const auto& c : cases) {
        auto split = split_host_port(c.setting);
        EXPECT_EQ(split.host, c.host) << c.setting;
        EXPECT_EQ(split.port, c.port) << c.setting;
    }
}

TEST(Settings, ProxyIsEmptyByDefault_AndComesFromFileOrEnvironment) {
    sources from;
    from.system_file = "";
    from.user_file = "";
    EXPECT_TRUE(load(from).values.proxy.empty()) << "empty: the proxy comes from the environment";

    from.user_file = write_file("proxy.toml", "proxy = \"none\"\n");
    EXPECT_EQ(load(from).values.proxy, "none");

    from.environment = {{"DEVTOOLS_PROXY", "http://user:pw@127.0.0.1:3128"}};
    EXPECT_EQ(load(from).values.proxy, "http://user:pw@127.0.0.1:3128");
}

TEST(Settings, MalformedProxyLineNamesTheKeyButNotThePassword) {
    sources from;
    from.system_file = "";
    from.user_file = write_file("proxy-broken.toml", "proxy = http://user:pw1234@proxy:3128\n");
    auto result = load(from);
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_NE(result.errors[0].find("(key proxy)"), std::string::npos) << result.errors[0];
    EXPECT_EQ(result.errors[0].find("pw1234"), std::string::npos) << result.errors[0];
    EXPECT_TRUE(result.values.proxy.empty());
}

TEST(Settings, SigningKeysAreAListFromEitherFileOrTheEnvironment) {
    sources from;
    from.system_file = write_file("keys-system.toml", "signing_keys = [\"RWSYSTEM\"]\n");
    from.user_file = "";
    EXPECT_EQ(load(from).values.signing_keys, std::vector<std::string>{"RWSYSTEM"}) << "the organisation's file";

    from.user_file = write_file("keys-user.toml", "signing_keys = [\"RWOLD\", \"RWNEW\"]\n");
    EXPECT_EQ(load(from).values.signing_keys, (std::vector<std::string>{"RWOLD", "RWNEW"})) << "a key change";

    from.environment = {{"DEVTOOLS_SIGNING_KEYS", " RWONE , ,RWTWO "}};
    EXPECT_EQ(load(from).values.signing_keys, (std::vector<std::string>{"RWONE", "RWTWO"}));

    from.environment.clear();
    from.user_file = write_file("keys-wrong.toml", "signing_keys = \"RWNOTALIST\"\n");
    const auto result = load(from);
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_NE(result.errors[0].find("signing_keys"), std::string::npos) << result.errors[0];
    EXPECT_EQ(load(from).values.signing_keys, std::vector<std::string>{"RWSYSTEM"}) << "the system file's stays";

    from.system_file = "";
    EXPECT_TRUE(load(from).values.signing_keys.empty()) << "none by default: nothing is verified";
}
