// send_mail against a real SMTP relay (aiosmtpd) on loopback.
#include "modules/mail.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "fixtures/nginx_server.h"
#include "fixtures/process.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tls_fixture.h"

namespace {

namespace utils = modules::utils;
using json = nlohmann::json;

constexpr const char* RELAY_SCRIPT = DEVTOOLS_SOURCE_DIR "/tools/smtp/smtp_relay.py";
constexpr const char* CLIENT_NAME = "client.devtools.test";

bool accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return ok;
}

// A relay process on a free loopback port; stopped with the object.
class relay final {
public:
    relay(const fixtures::temp_dir& dir, const std::string& name, const fixtures::cert_pair* cert,
          const std::vector<std::string>& refuse)
        : port_(fixtures::free_port()), record_(dir / (name + ".jsonl")) {
        std::vector<std::string> argv{"/usr/bin/python3",    RELAY_SCRIPT, "--port",
                                      std::to_string(port_), "--record",   record_};
        if (cert != nullptr) {
            argv.insert(argv.end(), {"--cert", cert->cert_path, "--key", cert->key_path});
        }
        for (const auto& address : refuse) {
            argv.insert(argv.end(), {"--refuse", address});
        }
        process_ = std::make_unique<fixtures::child_process>(
            argv, fixtures::child_process::options{"", dir / (name + ".log"), ""});
        if (!fixtures::wait_until([this] { return accepts(port_); }, std::chrono::seconds(20))) {
            throw std::runtime_error("mail relay did not come up");
        }
    }

    [[nodiscard]] std::string server() const { return "localhost:" + std::to_string(port_); }

    [[nodiscard]] std::vector<json> messages() const {
        std::vector<json> found;
        std::ifstream file(record_);
        for (std::string line; std::getline(file, line);) {
            found.push_back(json::parse(line));
        }
        return found;
    }

private:
    int port_;
    std::string record_;
    std::unique_ptr<fixtures::child_process> process_;
};

class SendMail : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<fixtures::temp_dir>("mail");
        const auto ca = fixtures::make_ca(dir_->path(), "ca", "Mail Test CA", "Mail Test Root");
        const auto impostor = fixtures::make_ca(dir_->path(), "impostor", "Mail Test CA", "Mail Test Root");
        const fixtures::cert_request request{"Mail Test", "localhost", {"localhost"}, {}};
        trusted_ = fixtures::make_server_cert(ca, dir_->path(), "relay", request);
        untrusted_ = fixtures::make_server_cert(impostor, dir_->path(), "untrusted", request);
        fixtures::write_trust_bundle(*dir_ / "trust.pem", {ca.cert_path});
        setenv("SSL_CERT_FILE", (*dir_ / "trust.pem").c_str(), 1);
        setenv("SSL_CERT_DIR", dir_->path().c_str(), 1);
    }
    static void TearDownTestSuite() { dir_.reset(); }

    static std::unique_ptr<fixtures::temp_dir> dir_;
    static fixtures::cert_pair trusted_, untrusted_;
};
std::unique_ptr<fixtures::temp_dir> SendMail::dir_;
fixtures::cert_pair SendMail::trusted_, SendMail::untrusted_;

TEST_F(SendMail, OverStartTlsReturnsTheRefusedRecipient) {
    relay server(*dir_, "refusing", &trusted_, {"nobody@example.com"});
    const auto refused =
        utils::send_mail("tool@example.com", std::vector<std::string>{"alice@example.com", "nobody@example.com"},
                         "Test", "Hello", server.server(), CLIENT_NAME);

    EXPECT_EQ(refused, (utils::refused_recipients{{"nobody@example.com", {550, "5.1.1 No such user here"}}}));
    const auto messages = server.messages();
    ASSERT_EQ(messages.size(), 1U);
    EXPECT_TRUE(messages[0]["tls"].get<bool>());
    EXPECT_EQ(messages[0]["helo"], CLIENT_NAME);
    EXPECT_EQ(messages[0]["mail_from"], "tool@example.com");
    EXPECT_EQ(messages[0]["rcpt_tos"], json::array({"alice@example.com"}));
    // One header, the blank line that ends it, then an empty line, the text and an empty line.
    EXPECT_EQ(messages[0]["content"], "Subject: Test\r\n\r\n\r\nHello\r\n\r\n");
}

TEST_F(SendMail, NonAsciiSubjectIsAnEncodedWordAndDotsSurvive) {
    relay server(*dir_, "encoded", &trusted_, {});
    const std::string subject = "Prüfbericht Gerät D10 – Temperatur über Grenzwert, bitte umgehend prüfen";
    const auto refused = utils::send_mail("tool@example.com", "alice@example.com", subject, ".\nline\n..two",
                                          server.server(), CLIENT_NAME);
    EXPECT_TRUE(refused.empty());
    const auto messages = server.messages();
    ASSERT_EQ(messages.size(), 1U);
    EXPECT_EQ(messages[0]["subject"], subject);
    EXPECT_TRUE(messages[0]["content"].get<std::string>().starts_with("Subject: =?utf-8?b?"));
    EXPECT_TRUE(messages[0]["content"].get<std::string>().ends_with("\r\n\r\n.\r\nline\r\n..two\r\n\r\n"));
}

TEST_F(SendMail, FailuresReachTheCaller) {
    struct failing {
        const char* name;
        const fixtures::cert_pair* cert;  // nullptr: the relay offers no STARTTLS
        std::vector<std::string> refuse;
        std::string subject, text;
    };
    const failing cases[] = {
        {"no STARTTLS", nullptr, {}, "Test", "Hello"},
        {"untrusted relay certificate", &untrusted_, {}, "Test", "Hello"},
        {"every recipient refused", &trusted_, {"alice@example.com"}, "Test", "Hello"},
        {"non-ASCII text", &trusted_, {}, "Test", "Grüße"},
        {"line break in the subject", &trusted_, {}, "Test\r\nBcc: eve@example.com", "Hello"},
    };
    for (const auto& c : cases) {
        relay server(*dir_, c.name, c.cert, c.refuse);
        EXPECT_THROW((void)utils::send_mail("tool@example.com", "alice@example.com", c.subject, c.text, server.server(),
                                            CLIENT_NAME),
                     utils::mail_error)
            << c.name;
        EXPECT_TRUE(server.messages().empty()) << c.name;
    }
    try {
        relay server(*dir_, "all-refused", &trusted_, {"a@example.com", "b@example.com"});
        (void)utils::send_mail("tool@example.com", std::vector<std::string>{"a@example.com", "b@example.com"}, "Test",
                               "Hello", server.server(), CLIENT_NAME);
        ADD_FAILURE() << "a relay that refuses every recipient must fail";
    } catch (const utils::recipients_refused_error& failure) {
        EXPECT_EQ(failure.refused().size(), 2U);
        EXPECT_EQ(failure.refused().at("a@example.com").code, 550);
    }
    EXPECT_THROW((void)utils::send_mail("tool@example.com", "alice@example.com", "Test", "Hello",
                                        "localhost:" + std::to_string(fixtures::closed_port()), CLIENT_NAME),
                 utils::mail_error);
}

}  // namespace
