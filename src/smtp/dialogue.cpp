/*
 * Drives one SMTP session over a Connection, from the greeting to QUIT, and turns each refused
 * step into a Failure whose kind names that step. run_dialogue opens the connection and can
 * upgrade it with STARTTLS. It logs in when a user is set, then sends the envelope and the
 * dot-stuffed message and closes. The helpers share only the connection: command writes one line
 * and reads one reply, and hello returns the extension lines that offers and login_mechanisms
 * search. After STARTTLS, hello runs again and only that second list is used for login.
 */
#include "smtp/dialogue.h"

#include "encryption.h"
#include "smtp/base64.h"
#include "smtp/message.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <vector>

namespace nodeward::smtp {

namespace {

using Extensions = std::vector<std::string>;

// Works on a copy taken by value; the unsigned char cast keeps std::toupper defined for bytes
// above 0x7F.
std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Splits on any whitespace and drops empty pieces, so "  AUTH  LOGIN" gives {"AUTH", "LOGIN"}.
std::vector<std::string> words(const std::string& text) {
    std::istringstream stream(text);
    std::vector<std::string> found;
    for (std::string word; stream >> word;) found.push_back(word);
    return found;
}

// True when the first word of any extension line, taken in upper case, equals keyword, so a reply
// line "starttls" matches "STARTTLS"; keyword itself is not converted and must already be upper
// case.
bool offers(const Extensions& extensions, const std::string& keyword) {
    return std::any_of(extensions.begin(), extensions.end(), [&](const std::string& line) {
        const auto found = words(upper(line));
        return !found.empty() && found.front() == keyword;
    });
}

// Login mechanisms from "AUTH PLAIN LOGIN" (and the old "AUTH=LOGIN" form).
std::vector<std::string> login_mechanisms(const Extensions& extensions) {
    std::vector<std::string> mechanisms;
    for (const auto& line : extensions) {
        std::string text = upper(line);
        // In "AUTH=LOGIN" the '=' sits at index 4, and a blank there lets the same word split
        // handle both forms, giving {"AUTH", "LOGIN"}.
        if (text.rfind("AUTH=", 0) == 0) text[4] = ' ';
        auto found = words(text);
        if (found.empty() || found.front() != "AUTH") continue;
        // Mechanisms from every AUTH line are appended, so duplicates across lines stay; callers
        // only test membership.
        mechanisms.insert(mechanisms.end(), found.begin() + 1, found.end());
    }
    return mechanisms;
}

// Callers pass the bare command, because CRLF is appended here; exactly one reply is read per line
// sent.
Reply command(Connection& connection, const std::string& line) {
    connection.send(line + "\r\n");
    return connection.read_reply();
}

// EHLO, or HELO when the server refuses EHLO; the extension lines of the reply.
Extensions hello(Connection& connection) {
    const std::string name = connection.local_address_literal();
    Reply reply = command(connection, "EHLO " + name);
    // The first line of a 2xx EHLO reply is the greeting text, so only the lines after it are
    // extensions.
    if (reply.code / 100 == 2) return Extensions(reply.lines.begin() + 1, reply.lines.end());
    reply = command(connection, "HELO " + name);
    // HELO carries no extensions, so the list is empty and later STARTTLS or AUTH checks find
    // nothing.
    if (reply.code / 100 == 2) return {};
    throw Failure(FailureKind::hello_refused, "EHLO and HELO refused: " + reply.summary());
}

// Erases secrets from memory once they are no longer needed.
struct Wipe {
    // Holds a reference, so the string must outlive the Wipe; each Wipe is declared right after
    // its string, and locals are destroyed in reverse order.
    std::string& text;
    ~Wipe() {
        if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    }
};

// password is taken by value so that this copy can be wiped on every exit, including throws.
void log_in(Connection& connection, const Extensions& extensions, const std::string& user,
            std::string password) {
    Wipe wipe_password{password};
    const auto mechanisms = login_mechanisms(extensions);
    const auto has = [&](const char* name) {
        return std::find(mechanisms.begin(), mechanisms.end(), name) != mechanisms.end();
    };
    const auto refused = [](const Reply& reply) {
        return Failure(FailureKind::login_refused, "login refused: " + reply.summary());
    };

    // PLAIN is chosen over LOGIN when both are offered.
    if (has("PLAIN")) {
        // The PLAIN response is an empty authorization name, NUL, user, NUL, password; user "a"
        // and password "b" give the 4 bytes \0a\0b before base64.
        std::string credentials = std::string(1, '\0') + user + std::string(1, '\0') + password;
        Wipe wipe_credentials{credentials};
        std::string line = "AUTH PLAIN " + base64(credentials);
        Wipe wipe_line{line};
        const Reply reply = command(connection, line);
        if (reply.code / 100 != 2) throw refused(reply);
        return;
    }
    if (has("LOGIN")) {
        Reply reply = command(connection, "AUTH LOGIN");
        // Each LOGIN step needs 334, the prompt for the next base64 line; only the final answer
        // may be any 2xx.
        if (reply.code != 334) throw refused(reply);
        reply = command(connection, base64(user));
        if (reply.code != 334) throw refused(reply);
        std::string line = base64(password);
        Wipe wipe_line{line};
        reply = command(connection, line);
        if (reply.code / 100 != 2) throw refused(reply);
        return;
    }
    throw Failure(FailureKind::other, "the server offers no usable login (PLAIN or LOGIN)");
}

}  // namespace

void run_dialogue(Connection& connection, const SmtpConnection& settings,
                  const std::string& message) {
    // The int port is checked before the narrowing cast below, so 70000 fails here instead of
    // wrapping to 4464.
    if (settings.port < 1 || settings.port > 65535) {
        throw Failure(FailureKind::other, "port " + std::to_string(settings.port) + " is out of range");
    }
    // An encryption value of 2 starts TLS before the greeting and 1 upgrades after EHLO; any other
    // value sends in plain text.
    const bool implicit_tls = settings.encryption == 2;
    const bool starttls = settings.encryption == 1;

    connection.open(settings.server, static_cast<std::uint16_t>(settings.port), implicit_tls);
    const Reply greeting = connection.read_reply();
    if (greeting.code != 220) {
        throw Failure(FailureKind::no_service, "greeting: " + greeting.summary());
    }

    Extensions extensions = hello(connection);
    if (starttls) {
        // When STARTTLS is requested, a server that does not offer it ends the attempt; there is
        // no fallback to plain text.
        if (!offers(extensions, "STARTTLS")) {
            throw Failure(FailureKind::other, "the server does not offer STARTTLS");
        }
        const Reply reply = command(connection, "STARTTLS");
        if (reply.code != 220) {
            throw Failure(FailureKind::other, "the server refused STARTTLS: " + reply.summary());
        }
        // Bytes sent before the handshake could pose as replies from inside TLS.
        if (connection.has_unread_input()) {
            throw Failure(FailureKind::other, "the server sent data before the TLS handshake");
        }
        connection.start_tls(settings.server);
        // The extensions asked for over TLS replace the list from before the handshake.
        extensions = hello(connection);
    }

    // Login happens only when a user name is set; an empty user skips AUTH even if a password is
    // stored.
    if (!settings.user.empty()) {
        // A token that cannot be read still leads to a login; the server decides.
        log_in(connection, extensions, settings.user, decrypt(settings.password).value_or(""));
    }

    Reply reply = command(connection, "MAIL FROM:<" + settings.email + ">");
    if (reply.code / 100 != 2) {
        throw Failure(FailureKind::sender_refused, "MAIL FROM refused: " + reply.summary());
    }
    // Refused receivers are skipped, and the mail goes on as long as at least one is accepted.
    int accepted = 0;
    for (const auto& receiver : settings.receiver) {
        reply = command(connection, "RCPT TO:<" + receiver + ">");
        if (reply.code / 100 == 2) ++accepted;
    }
    if (accepted == 0) {
        // reply holds the answer to the last receiver only, so the text shows that refusal alone.
        throw Failure(FailureKind::all_recipients_refused, "RCPT TO refused: " + reply.summary());
    }

    reply = command(connection, "DATA");
    if (reply.code != 354) {
        throw Failure(FailureKind::other, "the server refused DATA: " + reply.summary());
    }
    // The message goes out as one command, and the appended CRLF after "." closes DATA; the
    // message must end with CRLF so that the dot stands on its own line.
    reply = command(connection, dot_stuff(message) + ".");
    if (reply.code / 100 != 2) {
        throw Failure(FailureKind::other, "the server refused the message: " + reply.summary());
    }

    // The mail is delivered: say goodbye without waiting for the answer.
    try {
        // Only a Failure from send is ignored here, since the mail was already accepted; close
        // runs either way.
        connection.send("QUIT\r\n");
    } catch (const Failure&) {
    }
    connection.close();
}

}  // namespace nodeward::smtp
