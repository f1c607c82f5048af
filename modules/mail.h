// Mail to a relay over SMTP with STARTTLS.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "modules/utils.h"

namespace modules::utils {

struct refused_recipient {
    int code = 0;
    std::string text;

    friend bool operator==(const refused_recipient&, const refused_recipient&) = default;
};
// Recipient address to the relay's reply.
using refused_recipients = std::map<std::string, refused_recipient>;

// A failure of the mail exchange: unreachable relay, no STARTTLS, sender, all recipients or the
// message refused, a non-ASCII message text.
class mail_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A relay that refuses every recipient: the replies are kept.
class recipients_refused_error : public mail_error {
public:
    explicit recipients_refused_error(refused_recipients refused);
    [[nodiscard]] const refused_recipients& refused() const { return refused_; }

private:
    refused_recipients refused_;
};

inline constexpr int SMTP_PORT = 25;
inline constexpr double SMTP_TIMEOUT_s = 30.0;

// The message as it goes on the wire, line ends CR LF, without the final "." line.
[[nodiscard]] std::string build_mail_message(const std::string& subject, const std::string& message_text);

// Sends the message to every recipient through `mail_server` ("name" or "name:port", port 25 by
// default). The relay's certificate is verified against the platform trust store and the relay's
// name. Returns the recipients the relay refused; throws mail_error for the failures above.
// `local_hostname` is the name given in EHLO; empty: the local host's fully qualified name.
refused_recipients send_mail(const std::string& from_addr, const std::vector<std::string>& to_addr,
                             const std::string& subject, const std::string& message_text,
                             const std::string& mail_server = BRELMOR_MAIL_SERVER(),
                             const std::string& local_hostname = "");
refused_recipients send_mail(const std::string& from_addr, const std::string& to_addr, const std::string& subject,
                             const std::string& message_text, const std::string& mail_server = BRELMOR_MAIL_SERVER(),
                             const std::string& local_hostname = "");

// The local host's fully qualified name, as EHLO sends it.
[[nodiscard]] std::string local_fqdn();

}  // namespace modules::utils
