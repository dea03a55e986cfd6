// send_mail against the scripted fake server: the settings check, one case per failure text,
// and what reaches the server when all goes well.

#include "encryption.h"
#include "fixtures/child_process.h"
#include "fixtures/fake_smtp_server.h"
#include "fixtures/temp_folder.h"
#include "logger.h"
#include "smtp/sender.h"
#include "smtpclient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace nodeward {
namespace {

using namespace std::chrono_literals;
using testing::FakeSmtpServer;
using testing::SmtpScript;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Tests send_mail and smtp::send_mail_within against FakeSmtpServer, whose SmtpScript sets the
// reply for each dialogue step, a step at which to close, or silence. Each test takes settings
// from the server, changes one thing and calls send_mail. It then checks three records: the
// returned text, where no value means sent; NODEWARD.log in a per-test folder; and the commands,
// logins and mails the server kept. The tables fix which failure gets which exact text, and which
// failures only start with UNHANDLED and carry a detail.
const std::string UNHANDLED = "Sending mail failed: unhandled exception: ";
// Appended to bodies so that each mail carries non-ASCII bytes.
const std::string SIGNATURE = "\xc2\xa9 Brenvald https://brenvald.example";

// The TempFolder is a member, so each test writes its own log file and log() reads only that
// test's lines.
class SendMail : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(logger::open_log_file(log_file()));
        // A fresh key is made for each test. encrypt() below uses it, and send_mail decrypts with
        // it.
        ASSERT_TRUE(password_key::use(password_key::generate()));
    }
    void TearDown() override { logger::close_log_file(); }

    std::filesystem::path log_file() const { return folder_ / "NODEWARD.log"; }
    std::string log() const { return testing::read_text(log_file()); }

    testing::TempFolder folder_;
};

// Cuts each command at its first space or colon: "MAIL FROM:<x>" gives "MAIL" and "RCPT TO:<>"
// gives "RCPT". A command with neither stays whole, since npos takes the rest.
std::vector<std::string> verbs(const std::vector<std::string>& commands) {
    std::vector<std::string> found;
    for (const auto& line : commands) found.push_back(line.substr(0, line.find_first_of(" :")));
    return found;
}

// The rows show the check order: enabled, server, port, email, receiver. When two fields are
// missing, the earlier name wins, so no email and no receivers gives email. An empty first
// receiver counts as missing, while the delivery test below accepts an empty later one. A failed
// check logs at INFO, never ERROR, and opens no connection.
TEST_F(SendMail, IncompleteSettingsNameTheFirstMissingFieldAndConnectNowhere) {
    FakeSmtpServer server;
    struct Case {
        const char* name;
        std::function<void(SmtpConnection&)> change;
        std::string missing;
    };
    const Case cases[] = {
        {"disabled", [](SmtpConnection& s) { s.enabled = false; }, "enabled"},
        {"all empty", [](SmtpConnection& s) { s = SmtpConnection(false, "", 0, "", "", "", {}, 0); }, "enabled"},
        {"no server", [](SmtpConnection& s) { s.server = ""; }, "server"},
        {"no server, no port", [](SmtpConnection& s) { s.server = ""; s.port = 0; }, "server"},
        {"port 0", [](SmtpConnection& s) { s.port = 0; }, "port"},
        {"port 0, no email", [](SmtpConnection& s) { s.port = 0; s.email = ""; }, "port"},
        {"no email", [](SmtpConnection& s) { s.email = ""; }, "email"},
        {"no receivers", [](SmtpConnection& s) { s.receiver.clear(); }, "receiver"},
        {"first receiver empty", [](SmtpConnection& s) { s.receiver = {"", "b@example.test"}; }, "receiver"},
        {"no email, no receivers", [](SmtpConnection& s) { s.email = ""; s.receiver.clear(); }, "email"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpConnection settings = server.settings();
        settings.user = "monitor";
        c.change(settings);
        // The text is built from the name of the missing field.
        const std::string expected = "No Email was sent! " + c.missing + " missing";
        EXPECT_EQ(send_mail("s", "b", settings), expected);
        EXPECT_THAT(log(), HasSubstr("INFO " + expected));
    }
    EXPECT_THAT(log(), Not(HasSubstr("ERROR")));
    EXPECT_EQ(server.connection_count(), 0U);
}

// One row per failure text, plus the near misses that must still deliver.
TEST_F(SendMail, EachDialogueFailureGivesItsOwnText) {
    struct Case {
        const char* name;
        std::function<void(SmtpScript&)> script;
        std::function<void(SmtpConnection&)> settings;
        std::optional<std::string> expected;  // exact text; no value: delivered
        std::string unhandled_detail;          // for the last row: part of its description
    };
    const auto none = [](SmtpConnection&) {};
    // A user name is what turns on login, so rows that script AUTH use this. The password is
    // stored encrypted.
    const auto with_login = [](SmtpConnection& s) {
        s.user = "monitor";
        s.password = encrypt("secret").value();
    };
    // Greetings of 554 and 421 both give the connect text. A refused EHLO falls back to HELO and
    // fails only if HELO is refused too, and one accepted RCPT out of three is enough to deliver.
    // Rows expecting UNHANDLED cover failures without a fixed text: STARTTLS missing or refused,
    // more data after the 220 before the handshake, only unusable login mechanisms, DATA or the
    // message refused, or a reply without a status code. An unknown encryption value of 7 sends in
    // plain.
    const Case cases[] = {
        {"greeting 554", [](SmtpScript& s) { s.greeting = "554 5.3.2 not now"; }, none,
         "Sending mail failed: Could not connect to server", ""},
        {"greeting 421", [](SmtpScript& s) { s.greeting = "421 busy"; }, none,
         "Sending mail failed: Could not connect to server", ""},
        {"EHLO and HELO refused",
         [](SmtpScript& s) { s.ehlo = "502 5.5.1 no"; s.helo = "501 5.5.4 no"; }, none,
         "Sending mail failed: Server did not reply to HELO greeting", ""},
        {"EHLO refused, HELO accepted", [](SmtpScript& s) { s.ehlo = "500 what"; }, none,
         std::nullopt, ""},
        {"AUTH refused", [](SmtpScript& s) { s.auth = "535 5.7.8 bad credentials"; }, with_login,
         "Sending mail failed: Server did not accept username / password combination", ""},
        {"closed before the greeting", [](SmtpScript& s) { s.close_at = "GREETING"; }, none,
         "Sending mail failed: Server closed connection unexpectedly", ""},
        {"closed at EHLO", [](SmtpScript& s) { s.close_at = "EHLO"; }, none,
         "Sending mail failed: Server closed connection unexpectedly", ""},
        {"closed at AUTH", [](SmtpScript& s) { s.close_at = "AUTH"; }, with_login,
         "Sending mail failed: Server closed connection unexpectedly", ""},
        {"closed at MAIL", [](SmtpScript& s) { s.close_at = "MAIL"; }, none,
         "Sending mail failed: Server closed connection unexpectedly", ""},
        {"closed at RCPT", [](SmtpScript& s) { s.close_at = "RCPT"; }, none,
         "Sending mail failed: Server closed connection unexpectedly", ""},
        {"closed after the message", [](SmtpScript& s) { s.close_at = "MESSAGE"; }, none,
         "Sending mail failed: Server closed connection unexpectedly", ""},
        {"MAIL FROM refused", [](SmtpScript& s) { s.mail = "553 5.1.8 sender rejected"; }, none,
         "Sending mail failed: Server did not accept sending mail address", ""},
        {"every RCPT refused", [](SmtpScript& s) { s.rcpt_default = "550 5.1.1 unknown"; }, none,
         "Sending mail failed: Server rejected sending mails to recipients", ""},
        {"two of three RCPT refused",
         [](SmtpScript& s) { s.rcpt = {"550 5.1.1 unknown", "450 4.2.1 later"}; }, none,
         std::nullopt, ""},
        {"STARTTLS not offered", [](SmtpScript&) {}, [](SmtpConnection& s) { s.encryption = 1; },
         UNHANDLED, "does not offer STARTTLS"},
        {"STARTTLS refused",
         [](SmtpScript& s) { s.ehlo = "250-fake\r\n250 STARTTLS"; s.starttls = "454 4.7.0 no TLS"; },
         [](SmtpConnection& s) { s.encryption = 1; }, UNHANDLED, "refused STARTTLS: 454 4.7.0 no TLS"},
        {"data pushed ahead of the TLS handshake",
         [](SmtpScript& s) { s.ehlo = "250-fake\r\n250 STARTTLS"; s.starttls = "220 go ahead\r\n250 AUTH PLAIN"; },
         [](SmtpConnection& s) { s.encryption = 1; }, UNHANDLED, "before the TLS handshake"},
        {"no usable login", [](SmtpScript& s) { s.ehlo = "250-fake\r\n250 AUTH CRAM-MD5"; },
         with_login, UNHANDLED, "no usable login"},
        {"DATA refused", [](SmtpScript& s) { s.data = "554 5.5.1 no valid recipients"; }, none,
         UNHANDLED, "refused DATA: 554"},
        {"message refused", [](SmtpScript& s) { s.message = "552 5.3.4 too big"; }, none,
         UNHANDLED, "refused the message: 552 5.3.4 too big"},
        {"malformed reply", [](SmtpScript& s) { s.mail = "OK then"; }, none,
         UNHANDLED, "malformed reply"},
        {"unknown encryption connects plainly", [](SmtpScript&) {},
         [](SmtpConnection& s) { s.encryption = 7; }, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpScript script;
        c.script(script);
        FakeSmtpServer server(script);
        // Three receivers, so the RCPT rows can refuse some and accept the last.
        SmtpConnection settings =
            server.settings({"a@example.test", "b@example.test", "c@example.test"});
        c.settings(settings);

        const auto result = send_mail("Subject", "Body\n" + SIGNATURE, settings);

        // A delivered row must leave one stored mail. The failure checks then do not apply, hence
        // the continue.
        if (!c.expected) {
            EXPECT_EQ(result, std::nullopt);
            ASSERT_TRUE(server.wait_for_mails(1, 10s));
            continue;
        }
        ASSERT_TRUE(result.has_value());
        // UNHANDLED in expected marks the rows that are matched by prefix and detail, not by the
        // whole text.
        if (*c.expected == UNHANDLED) {
            EXPECT_THAT(*result, StartsWith(UNHANDLED));
            EXPECT_THAT(*result, HasSubstr(c.unhandled_detail));
        } else {
            EXPECT_EQ(*result, *c.expected);
        }
        // Each failure is logged at ERROR with exactly the returned text. Nothing is delivered.
        EXPECT_THAT(log(), HasSubstr("ERROR " + *result));
        EXPECT_TRUE(server.mails().empty());
        // The connection is closed after a failure, not left open.
        EXPECT_TRUE(server.wait_for_closed_connections(1, 10s));
    }
    // After every row, including the two with a login, the plain password appears nowhere in the
    // log.
    EXPECT_THAT(log(), Not(HasSubstr("secret")));
}

TEST_F(SendMail, StartTlsThatIsNotOfferedSendsNothingInClearText) {
    FakeSmtpServer server;
    SmtpConnection settings = server.settings();
    settings.encryption = 1;
    ASSERT_TRUE(send_mail("s", "b", settings).has_value());
    ASSERT_TRUE(server.wait_for_closed_connections(1, 10s));
    // Only EHLO went out. Without STARTTLS on offer, nothing else, not even QUIT, is sent before
    // the connection closes, so no MAIL, RCPT or AUTH travels in clear text.
    EXPECT_THAT(verbs(server.commands()), ElementsAre("EHLO"));
}

TEST_F(SendMail, PartialRefusalDeliversToTheAcceptedRecipientOnly) {
    SmtpScript script;
    // The first two RCPT replies are refusals and the third gets the default acceptance. The
    // envelope therefore holds only c, while To still lists all three, and the partial refusal
    // logs no error.
    script.rcpt = {"550 5.1.1 unknown", "550 5.1.1 unknown"};
    FakeSmtpServer server(script);
    const auto settings = server.settings({"a@example.test", "b@example.test", "c@example.test"});
    EXPECT_EQ(send_mail("s", "b", settings), std::nullopt);
    ASSERT_TRUE(server.wait_for_mails(1, 10s));
    EXPECT_THAT(server.mails()[0].recipients, ElementsAre("c@example.test"));
    EXPECT_EQ(server.mails()[0].header("To"), "a@example.test, b@example.test, c@example.test");
    EXPECT_THAT(log(), Not(HasSubstr("ERROR")));
}

TEST_F(SendMail, ConnectionFailuresFallUnderTheLastRow) {
    // Nothing in the test listens on this free port, so connecting to it is refused.
    const std::uint16_t closed_port = testing::free_tcp_port();
    struct Case {
        const char* name;
        std::string server;
        int port;
        std::string detail;
    };
    // These fail before any SMTP reply, so they fall under UNHANDLED. Port 70000 is above the TCP
    // maximum of 65535 and must be reported as out of range.
    const Case cases[] = {
        {"refused", "127.0.0.1", closed_port, "cannot connect to 127.0.0.1 port " + std::to_string(closed_port)},
        {"unresolvable", "nosuch.invalid", 25, "cannot resolve nosuch.invalid"},
        {"port out of range", "127.0.0.1", 70000, "out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SmtpConnection settings(true, c.server, c.port, "f@example.test", "", "",
                                      {"t@example.test"}, 0);
        const auto result = send_mail("s", "b", settings);
        ASSERT_TRUE(result.has_value());
        EXPECT_THAT(*result, StartsWith(UNHANDLED));
        EXPECT_THAT(*result, HasSubstr(c.detail));
        EXPECT_THAT(log(), HasSubstr("ERROR " + *result));
    }
}

TEST_F(SendMail, SilentServerEndsTheAttemptAtTheTimeLimit) {
    SmtpScript script;
    script.silent = true;
    FakeSmtpServer server(script);
    const auto started = std::chrono::steady_clock::now();
    // Called directly to set a 1 s limit. The attempt must end no earlier than 0.9 s, which allows
    // for clock rounding, and well before 5 s, and the connection must then be closed.
    const auto result = smtp::send_mail_within("s", "b", server.settings(), false, 1s);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(result.has_value());
    EXPECT_THAT(*result, StartsWith(UNHANDLED));
    EXPECT_THAT(*result, HasSubstr("timed out"));
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(server.wait_for_closed_connections(1, 10s));
}

TEST_F(SendMail, DeliversHeadersEnvelopeAndBodyWithOrWithoutPriority) {
    // The dot-only line and ".hidden line" test the stuffing round trip.
    const std::string contents = "Node PACS is down.\n.\n.hidden line\n\n" + SIGNATURE;
    for (const bool priority : {false, true}) {
        SCOPED_TRACE(priority ? "with priority" : "without priority");
        FakeSmtpServer server;
        // The empty middle receiver is still sent, as RCPT TO:<>, and is kept in the envelope and
        // shown in To as an empty slot. No user name is set, so no AUTH appears among the verbs.
        const auto settings = server.settings({"a@example.test", "", "c@example.test"});
        ASSERT_EQ(send_mail("Status \xc3\xa4nderung", contents, settings, priority), std::nullopt);
        ASSERT_TRUE(server.wait_for_mails(1, 10s));
        ASSERT_TRUE(server.wait_for_closed_connections(1, 10s));

        EXPECT_THAT(verbs(server.commands()),
                    ElementsAre("EHLO", "MAIL", "RCPT", "RCPT", "RCPT", "DATA", "QUIT"));
        EXPECT_THAT(server.commands(), Contains("MAIL FROM:<nodeward@example.test>"));
        EXPECT_THAT(server.commands(), Contains("RCPT TO:<>"));
        const auto mail = server.mails()[0];
        EXPECT_EQ(mail.mail_from, "nodeward@example.test");
        EXPECT_THAT(mail.recipients, ElementsAre("a@example.test", "", "c@example.test"));
        EXPECT_EQ(mail.subject(), "Status \xc3\xa4nderung");
        EXPECT_EQ(mail.header("From"), "nodeward@example.test");
        EXPECT_EQ(mail.header("To"), "a@example.test, , c@example.test");
        EXPECT_EQ(mail.header("X-Priority"), priority ? std::optional<std::string>("2") : std::nullopt);
        // No Date or Message-ID header is added.
        EXPECT_EQ(mail.header("Date"), std::nullopt);
        EXPECT_EQ(mail.header("Message-ID"), std::nullopt);
        EXPECT_EQ(mail.body(), contents);
    }
    // Checked once, after both rounds.
    EXPECT_EQ(log(), "");  // success logs nothing
}

TEST_F(SendMail, LogsInOnlyWithAUserNameAndUsesTheDecryptedPassword) {
    // A space and non-ASCII bytes check that the decrypted password reaches the login unchanged.
    const std::string password = "p\xc3\xa4ss w\xc3\xb6rd";
    const std::string token = encrypt(password).value();
    struct Case {
        const char* name;
        std::string ehlo;
        std::string user;
        std::string password_token;
        std::optional<testing::SmtpLogin> expected;
    };
    const std::string plain_and_login = "250-fake\r\n250 AUTH LOGIN PLAIN";
    // Login happens only with a user name, even a blank " ". A token that cannot be decrypted, or
    // is empty, gives an empty password rather than a failure. PLAIN is chosen when both LOGIN and
    // PLAIN are offered, and the AUTH= form is read like AUTH.
    const Case cases[] = {
        {"no user, password set", plain_and_login, "", token, std::nullopt},
        {"PLAIN preferred", plain_and_login, "monitor", token, testing::SmtpLogin{"PLAIN", "monitor", password}},
        {"LOGIN only", "250-fake\r\n250 AUTH LOGIN", "monitor", token, testing::SmtpLogin{"LOGIN", "monitor", password}},
        {"old AUTH= form", "250-fake\r\n250 AUTH=LOGIN", "monitor", token, testing::SmtpLogin{"LOGIN", "monitor", password}},
        {"blank user name", plain_and_login, " ", token, testing::SmtpLogin{"PLAIN", " ", password}},
        {"unreadable token", plain_and_login, "monitor", "not a token", testing::SmtpLogin{"PLAIN", "monitor", ""}},
        {"empty token", plain_and_login, "monitor", "", testing::SmtpLogin{"PLAIN", "monitor", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpScript script;
        script.ehlo = c.ehlo;
        FakeSmtpServer server(script);
        SmtpConnection settings = server.settings();
        settings.user = c.user;
        settings.password = c.password_token;
        ASSERT_EQ(send_mail("s", "b", settings), std::nullopt);
        ASSERT_TRUE(server.wait_for_mails(1, 10s));
        const auto logins = server.logins();
        if (!c.expected) {
            EXPECT_TRUE(logins.empty());
            // verbs() strips arguments, so any AUTH command would show as "AUTH".
            EXPECT_THAT(verbs(server.commands()), Not(Contains("AUTH")));
            continue;
        }
        ASSERT_EQ(logins.size(), 1U);
        EXPECT_EQ(logins[0].mechanism, c.expected->mechanism);
        EXPECT_EQ(logins[0].user, c.expected->user);
        EXPECT_EQ(logins[0].password, c.expected->password);
    }
}

TEST_F(SendMail, PasswordNeverReachesTheLog) {
    const std::string password = "TopSecret-4711";
    SmtpScript script;
    // A refused login writes an ERROR entry. Neither the plain password nor its encrypted token
    // may appear in the log.
    script.auth = "535 5.7.8 rejected";
    FakeSmtpServer server(script);
    SmtpConnection settings = server.settings();
    settings.user = "monitor";
    settings.password = encrypt(password).value();
    ASSERT_EQ(send_mail("s", "b", settings),
              "Sending mail failed: Server did not accept username / password combination");
    EXPECT_THAT(log(), Not(HasSubstr(password)));
    EXPECT_THAT(log(), Not(HasSubstr(settings.password)));
}

TEST_F(SendMail, LineBreaksInAddressesAreRefusedBeforeConnecting) {
    FakeSmtpServer server;
    struct Case {
        const char* name;
        std::function<void(SmtpConnection&)> change;
    };
    // Each address carries a line break followed by text that would read as another command or
    // header. send_mail must refuse before connecting, and its message names the line break
    // without containing one.
    const Case cases[] = {
        {"sender", [](SmtpConnection& s) { s.email = "f@example.test>\r\nRCPT TO:<intruder@example.test"; }},
        {"first receiver", [](SmtpConnection& s) { s.receiver = {"a@example.test\r\nDATA"}; }},
        {"later receiver", [](SmtpConnection& s) { s.receiver = {"a@example.test", "b@example.test\nBcc: x"}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpConnection settings = server.settings();
        c.change(settings);
        const auto result = send_mail("s", "b", settings);
        ASSERT_TRUE(result.has_value());
        EXPECT_THAT(*result, StartsWith(UNHANDLED));
        EXPECT_THAT(*result, HasSubstr("line break"));
        EXPECT_EQ(result->find_first_of("\r\n"), std::string::npos);
    }
    EXPECT_EQ(server.connection_count(), 0U);
}

TEST_F(SendMail, LineBreaksInTheSubjectStayInsideTheSubject) {
    FakeSmtpServer server;
    // Each CRLF in the subject becomes one space: one between "Alert" and "Bcc", and two before
    // "fake" from the doubled CRLF. As a result, no Bcc header appears and the body stays the real
    // one.
    ASSERT_EQ(send_mail("Alert\r\nBcc: intruder@example.test\r\n\r\nfake", "real\n", server.settings()),
              std::nullopt);
    ASSERT_TRUE(server.wait_for_mails(1, 10s));
    const auto mail = server.mails()[0];
    EXPECT_EQ(mail.header("Bcc"), std::nullopt);
    EXPECT_EQ(mail.subject(), "Alert Bcc: intruder@example.test  fake");
    EXPECT_EQ(mail.body(), "real\n");
}

TEST_F(SendMail, ConcurrentCallsEachDeliverTheirOwnMail) {
    FakeSmtpServer server;
    const auto settings = server.settings();
    // Each thread writes only its own slot, so results needs no lock.
    std::optional<std::string> results[4];
    {
        // The jthreads join when this block ends, so every result is set before it is read below.
        // Even indexes send with priority.
        std::vector<std::jthread> senders;
        for (int i = 0; i < 4; ++i) {
            senders.emplace_back([&, i] {
                results[i] = send_mail("mail " + std::to_string(i), "body", settings, i % 2 == 0);
            });
        }
    }
    for (const auto& result : results) EXPECT_EQ(result, std::nullopt);
    ASSERT_TRUE(server.wait_for_mails(4, 10s));
    std::vector<std::string> subjects;
    for (const auto& mail : server.mails()) subjects.push_back(mail.subject());
    // Delivery order between threads is not fixed, hence the unordered match.
    EXPECT_THAT(subjects, ::testing::UnorderedElementsAre("mail 0", "mail 1", "mail 2", "mail 3"));
}

}  // namespace
}  // namespace nodeward
