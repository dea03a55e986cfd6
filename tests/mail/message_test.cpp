// The mail message: header set and order, 7-bit encodings that decode back to the input, and
// line breaks that must not turn into new headers.

#include "fixtures/received_smtp_mail.h"
#include "smtp/message.h"
#include "utf8.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace nodeward {
namespace {

using testing::ReceivedSmtpMail;
using ::testing::ElementsAre;

// Tests build_message, address_problem and dot_stuff. parsed wraps a built message in a
// ReceivedSmtpMail, so its header, subject and body accessors can be compared with the inputs.
// Every built message must also pass expect_transport_safe: bytes below 0x80 only, lines of at
// most 78 characters, and CRLF as the only line end. Because decoded values are compared, any
// encoding that build_message picks passes as long as it reads back unchanged.
ReceivedSmtpMail parsed(std::string message) { return ReceivedSmtpMail{"", {}, std::move(message)}; }

// Splits on CRLF only, so a bare LF stays inside its line. A trailing CRLF adds no empty last
// line: for "a\r\nb\r\n", pos goes 0, 3, 6 and stops at the size, giving {"a", "b"}.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

// The ASSERT returns only from this helper, not from the calling test. Line lengths are counted
// without the CRLF that lines_of strips.
void expect_transport_safe(const std::string& message) {
    for (unsigned char c : message) {
        ASSERT_LT(c, 0x80) << "8-bit byte in the message";
    }
    for (const auto& line : lines_of(message)) EXPECT_LE(line.size(), 78U) << line;
    // Every line end is CRLF: no bare CR or LF survives.
    for (std::size_t i = 0; i < message.size(); ++i) {
        if (message[i] == '\n') {
            // i > 0 makes a LF at the very start fail, instead of reading before the message.
            ASSERT_TRUE(i > 0 && message[i - 1] == '\r');
        }
        if (message[i] == '\r') {
            ASSERT_TRUE(i + 1 < message.size() && message[i + 1] == '\n');
        }
    }
}

// X-Priority, with the value "2", goes between To and MIME-Version only when the last argument is
// true. The other headers keep one fixed order.
TEST(MailMessage, HeadersInOrderAndPriorityOnlyWhenAsked) {
    struct Case {
        bool priority;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {false, {"Subject", "From", "To", "MIME-Version", "Content-Type", "Content-Transfer-Encoding"}},
        {true, {"Subject", "From", "To", "X-Priority", "MIME-Version", "Content-Type",
                "Content-Transfer-Encoding"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.priority ? "with priority" : "without priority");
        const auto mail = parsed(smtp::build_message("Node down", "body\n", "from@example.test",
                                                     {"a@example.test", "b@example.test"}, c.priority));
        EXPECT_EQ(mail.header_names(), c.names);
        EXPECT_EQ(mail.header("Subject"), "Node down");
        EXPECT_EQ(mail.header("From"), "from@example.test");
        EXPECT_EQ(mail.header("To"), "a@example.test, b@example.test");
        EXPECT_EQ(mail.header("Content-Type"), "text/plain; charset=\"utf-8\"");
        if (c.priority) EXPECT_EQ(mail.header("X-Priority"), "2");
        else EXPECT_EQ(mail.header("X-Priority"), std::nullopt);
    }
}

// Twelve addresses of about 40 characters join to roughly 490 characters. The To header must
// therefore be split across lines, yet still read back as the one-line join. An empty entry is
// kept as an empty slot between commas.
TEST(MailMessage, ToHeaderKeepsEveryEntryAndFoldsLongLists) {
    std::vector<std::string> many;
    std::string joined;
    for (int i = 0; i < 12; ++i) {
        many.push_back("receiver.number." + std::to_string(i) + "@hospital.example.test");
        joined += (i > 0 ? ", " : "") + many.back();
    }
    struct Case {
        std::vector<std::string> to;
        std::string expected;
    };
    const Case cases[] = {
        {{"only@example.test"}, "only@example.test"},
        {{"a@example.test", "", "c@example.test"}, "a@example.test, , c@example.test"},
        {many, joined},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        const std::string message = smtp::build_message("s", "b", "f@example.test", c.to, false);
        EXPECT_EQ(parsed(message).header("To"), c.expected);
        expect_transport_safe(message);
    }
}

// Each body must come back byte for byte. This covers trailing blanks, a literal "=41", leading
// dots, the empty body, and 300-character lines that must be split to fit within 78.
TEST(MailMessage, BodyDecodesToTheContentsUnchanged) {
    const std::string long_line(300, 'x');
    const std::string cases[] = {
        "Node PACS is down.\n\n\xc2\xa9 Brenvald https://brenvald.example",
        "ends with a line break\n",
        "trailing blanks   \nand a tab\t\nend",
        "a=b, =41 is not an escape\n",
        long_line + "\n" + long_line + "\xc3\xa4" + long_line,
        ".\n.leading dot\n..two\n",
        "From the start of a line\n",
        "",
        "\n\n\n",
    };
    for (const auto& contents : cases) {
        SCOPED_TRACE(contents);
        const std::string message =
            smtp::build_message("s", contents, "f@example.test", {"t@example.test"}, false);
        expect_transport_safe(message);
        // The contents use LF, while the message may only use CRLF. Line ends are therefore
        // converted on the way out and back again.
        EXPECT_EQ(parsed(message).body(), contents);
    }
}

TEST(MailMessage, SubjectIsPlainWhenAsciiAndEncodedOtherwise) {
    const std::string long_umlauts = [] {
        std::string text;
        for (int i = 0; i < 60; ++i) text += "\xc3\xa4\xe2\x82\xac";  // "ä€" repeated
        return text;
    }();
    struct Case {
        std::string subject;
        bool encoded;
    };
    // ASCII subjects stay as typed, even the long one with runs of spaces. Non-ASCII text, text
    // resembling an encoded word, and a 200-character word with nowhere to fold must all be
    // encoded.
    const Case cases[] = {
        {"Node PACS-1 (10.0.0.5) is unavailable", false},
        {"Knoten \xc3\x9c" "berweisung ausgefallen", true},
        {long_umlauts, true},
        {"looks like =?utf-8?Q?a_word?= but is text", true},
        {std::string(200, 's'), true},
        {"Node PACS-ARCHIVE-NORTH-WING (pacs-archive-north.hospital.example.test) is no longer "
         "available after the last check   with  odd   spacing",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject);
        const std::string message =
            smtp::build_message(c.subject, "b", "f@example.test", {"t@example.test"}, false);
        expect_transport_safe(message);
        const auto mail = parsed(message);
        EXPECT_EQ(mail.subject(), c.subject);
        // header gives the value as written, while subject() gives the decoded one. A difference
        // from the input therefore means the subject was encoded.
        EXPECT_EQ(mail.header("Subject") != c.subject, c.encoded);
        // No encoded word may cut a UTF-8 sequence in two.
        const std::string raw = *mail.header("Subject");
        // The end is sought from 10 past the start, the length of a prefix like "=?utf-8?Q?". This
        // way, the prefix's last "?" followed by an encoded "=" is not taken for the end.
        for (std::size_t at = raw.find("=?"); at != std::string::npos; at = raw.find("=?", at + 2)) {
            const auto end = raw.find("?=", at + 10);
            ASSERT_NE(end, std::string::npos);
            EXPECT_TRUE(is_valid_utf8(testing::decode_encoded_words(raw.substr(at, end + 2 - at))));
            at = end;
        }
    }
}

TEST(MailMessage, LineBreaksInTheSubjectCannotAddHeaders) {
    const std::string subjects[] = {
        "Alert\r\nBcc: intruder@example.test",
        "Alert\nBcc: intruder@example.test",
        "Alert\r\n\r\nfake body",
    };
    for (const auto& subject : subjects) {
        SCOPED_TRACE(subject);
        const std::string message =
            smtp::build_message(subject, "real body\n", "f@example.test", {"t@example.test"}, true);
        expect_transport_safe(message);
        const auto mail = parsed(message);
        // Seven headers, as in the priority row of the first test: a line break adds none, whether
        // it is CRLF, a bare LF or a blank line.
        EXPECT_EQ(mail.header_names().size(), 7U);
        EXPECT_EQ(mail.header("Bcc"), std::nullopt);
        EXPECT_EQ(mail.body(), "real body\n");
        EXPECT_EQ(mail.subject().find('\n'), std::string::npos);
    }
}

// Spaces around an address and the empty string pass here. Only control characters are flagged,
// and the description returned for them holds no CR or LF.
TEST(MailMessage, AddressesWithControlCharactersAreFlagged) {
    EXPECT_EQ(smtp::address_problem("ops@example.test"), std::nullopt);
    EXPECT_EQ(smtp::address_problem(" blank@example.test "), std::nullopt);
    EXPECT_EQ(smtp::address_problem(""), std::nullopt);
    // The length 16 keeps the embedded NUL, which would end a C-string literal.
    const std::string bad_addresses[] = {"a@example.test\r\nRCPT TO:<x@example.test>",
                                         "a@example.test\n", std::string("a\0b@example.test", 16),
                                         "tab\there@example.test"};
    for (const auto& bad : bad_addresses) {
        SCOPED_TRACE(bad);
        const auto problem = smtp::address_problem(bad);
        ASSERT_TRUE(problem.has_value());
        EXPECT_EQ(problem->find_first_of("\r\n"), std::string::npos);
    }
}

// Only a dot at the start of a line is doubled, including on the first line and on a line of dots
// only. "b.c" keeps its inner dot single.
TEST(MailMessage, DotStuffingDoublesLeadingDotsOnly) {
    EXPECT_EQ(smtp::dot_stuff(".\r\n.a\r\nb.c\r\n..\r\n"), "..\r\n..a\r\nb.c\r\n...\r\n");
    EXPECT_EQ(smtp::dot_stuff("no dots\r\n"), "no dots\r\n");
}

}  // namespace
}  // namespace nodeward
