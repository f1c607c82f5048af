/*
 * Checks that a user name and password written by credential_text are read back by
 * parse_credential_text, with the cuts the text form imposes, and that a failed read gives a
 * reason that never quotes the text.
 */
#include "autorun/credentials.h"

#include <gtest/gtest.h>

namespace {

// What a typed pair is read back as from the file, with the cuts the file has always had.
TEST(CredentialText, SavedPairIsReadBackWithTheFilesCuts) {
    struct {
        const char* name;
        std::string username, password;
        std::optional<autorun::credential_pair> read_back;
    } cases[] = {
        {"plain", "operator", "s3cret", {{"operator", "s3cret"}}},
        {"empty pair", "", "", {{"", ""}}},
        {"non-ASCII", "op\xc3\xa9rateur", "m\xc3\xbcller", {{"op\xc3\xa9rateur", "m\xc3\xbcller"}}},
        {"user name with \":\" is cut before it", "dom:user", "pw", {{"dom", "pw"}}},
        {"password with \",\" is cut before it", "user", "a,b", {{"user", "a"}}},
        {"password with \":\" is cut before it", "user", "a:b", {{"user", "a"}}},
        {"password with \":\" then \",\"", "user", "a:b,c", {{"user", "a"}}},
        {"user name with \",\" and a \":\" after it", "ab,c:d", "pw", {{"ab", "d"}}},
        {"user name with \",\" only", "ab,secret", "pw", std::nullopt},
    };
    // As the last check shows, the text reads username:U,password:P, so a ':' or ',' inside a
    // value moves the cuts. The name "ab,c:d" reads back as user "ab" with password "d", and
    // "ab,secret" cannot be read at all.
    for (const auto& c : cases) {
        const std::string text = autorun::credential_text(c.username, c.password);
        const autorun::parsed_credentials parsed = autorun::parse_credential_text(text);
        EXPECT_EQ(parsed.auth, c.read_back) << c.name;
        EXPECT_EQ(parsed.error.empty(), c.read_back.has_value()) << c.name;
        EXPECT_EQ(parsed.error.find("secret"), std::string::npos) << "the reason never quotes the text";
    }
    EXPECT_EQ(autorun::credential_text("u", "p"), "username:u,password:p");
    EXPECT_FALSE(autorun::parse_credential_text("no separator at all").auth.has_value());
}

}  // namespace
