/*
 * Sends a message through an SMTP relay, and only over TLS. build_mail_message checks the subject
 * and body and turns them into the wire text with CR LF line ends. send_mail first checks every
 * address and the EHLO name for line breaks. It then runs the exchange in order: greeting, EHLO,
 * STARTTLS, EHLO again, MAIL FROM, one RCPT per recipient, DATA, then QUIT. command and read_reply
 * carry each step, expect turns an unexpected reply code into mail_error, and any other exception
 * is wrapped in a mail_error that names the relay.
 */
#include "modules/mail.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <sstream>

#include <fmt/format.h>
#include <netdb.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "modules/settings.h"
#include "modules/tls_client.h"

namespace modules::utils {

namespace {

namespace tls = net_utils::tls;

// For a reply of several lines, code holds the last line's code.
struct smtp_reply {
    int code = 0;
    std::string text;  // the lines' texts joined by "\n"
};

// Reads lines until one has no '-' as its fourth character. For example, "250-SIZE 100" then "250
// STARTTLS" give code 250 and text "SIZE 100\nSTARTTLS". A line shorter than three characters, or
// not starting with three digits, throws.
smtp_reply read_reply(tls::connection& connection) {
    smtp_reply reply;
    while (true) {
        const std::string line = connection.read_line();
        if (line.size() < 3 ||
            !std::all_of(line.begin(), line.begin() + 3, [](unsigned char c) { return std::isdigit(c) != 0; })) {
            throw mail_error("malformed reply from the mail relay: " + line);
        }
        reply.code = std::stoi(line.substr(0, 3));
        if (!reply.text.empty()) {
            reply.text += "\n";
        }
        // A line of three or four characters adds no text, but it still adds the "\n" separator
        // when it is not the first line.
        reply.text += line.size() > 4 ? line.substr(4) : "";
        if (line.size() < 4 || line[3] != '-') {
            return reply;
        }
    }
}

smtp_reply command(tls::connection& connection, const std::string& line) {
    connection.write_all(line + "\r\n");
    return read_reply(connection);
}

void expect(const smtp_reply& reply, int code, const std::string& step) {
    if (reply.code != code) {
        throw mail_error(fmt::format("mail relay refused {}: {} {}", step, reply.code, reply.text));
    }
}

bool is_ascii(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; });
}

// CR, LF or NUL in a value that goes into a command or header line would start a new one.
void refuse_line_breaks(const std::string& value, const std::string& what) {
    // The literal has an explicit length of three so that NUL is among the characters searched; a
    // plain "\r\n" would stop before it.
    if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        throw mail_error(what + " must not contain line breaks");
    }
}

std::string base64(const std::string& bytes) {
    // EVP_EncodeBlock writes four characters per three bytes plus a terminating NUL, hence the
    // extra byte; the resize drops that NUL. For 4 bytes: 4*2+1 = 9 reserved, 8 kept.
    std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    encoded.resize(static_cast<std::size_t>(length));
    return encoded;
}

// RFC 2047 encoded words, UTF-8 in base64, each word at most 75 characters and never splitting a
// character; further words go on folded continuation lines.
std::string encode_subject(const std::string& subject) {
    if (is_ascii(subject)) {
        return subject;
    }
    // 60 characters plus the 10 of "=?utf-8?b?" and the 2 of "?=" make 72, within the 75 allowed.
    constexpr std::size_t max_bytes_per_word = 45;  // 60 base64 characters
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start < subject.size()) {
        std::size_t end = std::min(start + max_bytes_per_word, subject.size());
        // Steps back over UTF-8 continuation bytes (10xxxxxx), so that each word ends where a
        // character begins.
        while (end < subject.size() && end > start && (static_cast<unsigned char>(subject[end]) & 0xC0) == 0x80) {
            --end;
        }
        words.push_back("=?utf-8?b?" + base64(subject.substr(start, end - start)) + "?=");
        start = end;
    }
    std::string encoded;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // to_crlf later turns "\n " into CR LF space, which folds the header across lines.
        encoded += (i == 0 ? "" : "\n ") + words[i];
    }
    return encoded;
}

// A lone CR, a lone LF and CR LF each become one CR LF. For example, "a\rb\nc\r\nd" gives
// "a\r\nb\r\nc\r\nd".
std::string to_crlf(const std::string& text) {
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            result += "\r\n";
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else if (text[i] == '\n') {
            result += "\r\n";
        } else {
            result += text[i];
        }
    }
    return result;
}

}  // namespace

recipients_refused_error::recipients_refused_error(refused_recipients refused)
    : mail_error("mail relay refused every recipient"), refused_(std::move(refused)) {}

std::string build_mail_message(const std::string& subject, const std::string& message_text) {
    refuse_line_breaks(subject, "the subject");
    if (!is_ascii(message_text)) {
        throw mail_error("the message text holds characters outside ASCII");
    }
    // The header, the blank line that ends it, one empty body line, the text, then one more empty
    // line.
    return to_crlf(fmt::format("Subject: {}\n\n\n{}\n\n", encode_subject(subject), message_text));
}

std::string local_fqdn() {
    char name[256] = {};
    // One byte is held back so that the name stays NUL-terminated even when it is truncated.
    if (gethostname(name, sizeof(name) - 1) != 0) {
        return "localhost";
    }
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    std::string fqdn = name;
    if (getaddrinfo(name, nullptr, &hints, &found) == 0) {
        // The canonical name is used only when it contains a dot; otherwise the plain host name is
        // sent.
        if (found != nullptr && found->ai_canonname != nullptr &&
            std::string(found->ai_canonname).find('.') != std::string::npos) {
            fqdn = found->ai_canonname;
        }
        freeaddrinfo(found);
    }
    return fqdn;
}

refused_recipients send_mail(const std::string& from_addr, const std::string& to_addr, const std::string& subject,
                             const std::string& message_text, const std::string& mail_server,
                             const std::string& local_hostname) {
    return send_mail(from_addr, std::vector<std::string>{to_addr}, subject, message_text, mail_server, local_hostname);
}

refused_recipients send_mail(const std::string& from_addr, const std::vector<std::string>& to_addr,
                             const std::string& subject, const std::string& message_text,
                             const std::string& mail_server, const std::string& local_hostname) {
    refuse_line_breaks(from_addr, "the sender address");
    for (const auto& recipient : to_addr) {
        refuse_line_breaks(recipient, "a recipient address");
    }
    const std::string message = build_mail_message(subject, message_text);
    const std::string ehlo_name = local_hostname.empty() ? local_fqdn() : local_hostname;
    refuse_line_breaks(ehlo_name, "the local host name");
    const auto relay = settings::split_host_port(mail_server, SMTP_PORT);

    try {
        tls::connection connection(relay.host, relay.port, SMTP_TIMEOUT_s);
        expect(read_reply(connection), 220, "the connection");

        const smtp_reply hello = command(connection, "EHLO " + ehlo_name);
        expect(hello, 250, "EHLO");
        bool offers_starttls = false;
        std::istringstream extensions(hello.text);
        // The keyword is the text before the first space, upper-cased, so "starttls" also counts.
        for (std::string line; std::getline(extensions, line);) {
            std::string keyword = line.substr(0, line.find(' '));
            std::transform(keyword.begin(), keyword.end(), keyword.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            offers_starttls = offers_starttls || keyword == "STARTTLS";
        }
        if (!offers_starttls) {
            throw mail_error(fmt::format("mail relay {} does not offer STARTTLS", relay.host));
        }
        expect(command(connection, "STARTTLS"), 220, "STARTTLS");
        const auto context = tls::make_client_context(true);
        // After the upgrade the client says EHLO again, as STARTTLS (RFC 3207) requires, since the
        // relay may offer other extensions over TLS.
        connection.start_tls(context.get(), relay.host, true);
        expect(command(connection, "EHLO " + ehlo_name), 250, "EHLO");

        expect(command(connection, fmt::format("MAIL FROM:<{}>", from_addr)), 250, "the sender");
        refused_recipients refused;
        for (const auto& recipient : to_addr) {
            const smtp_reply reply = command(connection, fmt::format("RCPT TO:<{}>", recipient));
            // Both 250 and 251 accept a recipient; any other code is recorded and sending goes on
            // to the remaining recipients.
            if (reply.code != 250 && reply.code != 251) {
                refused[recipient] = {reply.code, reply.text};
            }
        }
        // Only when every recipient is refused does the transaction get reset and an error thrown.
        // With an empty recipient list both sizes are 0, so that case throws too, with an empty
        // map.
        if (refused.size() == to_addr.size()) {
            (void)command(connection, "RSET");
            throw recipients_refused_error(std::move(refused));
        }
        expect(command(connection, "DATA"), 354, "DATA");
        std::string data;
        std::istringstream lines(message);
        // getline splits at "\n" and leaves each line's "\r" in place, so appending "\n" restores
        // the CR LF.
        for (std::string line; std::getline(lines, line);) {
            // A line that starts with "." would otherwise end the data early.
            data += (line.starts_with('.') ? "." : "") + line + "\n";
        }
        // The line holding only "." ends the data.
        connection.write_all(data + ".\r\n");
        expect(read_reply(connection), 250, "the message");
        try {
            (void)command(connection, "QUIT");
        } catch (const std::exception&) {
            // The message is delivered; a relay that drops the line at QUIT changes nothing.
        }
        return refused;
    } catch (const mail_error&) {
        throw;
    } catch (const std::exception& failure) {
        throw mail_error(fmt::format("mail to relay {}:{} failed: {}", relay.host, relay.port, failure.what()));
    }
}

}  // namespace modules::utils
