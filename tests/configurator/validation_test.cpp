/*
 * Table-driven checks of the configurator's input rules. Each rule takes a string and returns a
 * Problem, which has no value when the input is accepted and otherwise holds the refusal text.
 * expect_rule runs one rule over a list of Case rows. It checks the verdict and also that every
 * refusal explains itself. The tables pin length limits, allowed characters, surrounding blanks
 * and numeric ranges, and parse_port and parse_number are checked for the values they yield after
 * the same trimming and decimal-comma handling.
 */
#include "configurator/validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace nodeward::configurator {
namespace {

// One table row: the raw input and whether the rule is expected to accept it.
struct Case {
    std::string input;
    bool accepted;
};

// One call covers many rows, so the scoped trace labels each failure with the input that caused
// it.
void expect_rule(const std::function<Problem(std::string_view)>& rule, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE("input: '" + c.input + "'");
        const Problem problem = rule(c.input);
        // On a mismatch the streamed text shows the refusal message, or "accepted" when the rule
        // let the input through.
        EXPECT_EQ(!problem.has_value(), c.accepted) << (problem ? *problem : std::string("accepted"));
        if (problem) {
            // An empty message would still count as a refusal but give the user nothing to act on,
            // so it fails the test.
            EXPECT_FALSE(problem->empty()) << "a refusal must say why";
        }
    }
}

// Sixteen characters is the bound: SIXTEEN_CHARS_AE has 16 and passes, SEVENTEEN_CHARS_A has 17
// and fails. Inner and leading spaces pass, but an all-blank title fails, as do backslash, tab,
// newline, DEL and non-ASCII bytes.
TEST(Validation, AeTitleUsesTheDicomRepertoireAndLength) {
    expect_rule(check_ae_title, {
                                    {"A", true},
                                    {"STORESCP", true},
                                    {"SIXTEEN_CHARS_AE", true},
                                    {"MY AE", true},
                                    {" PACS", true},
                                    {"a-b.c_1~!", true},
                                    {"", false},
                                    {"SEVENTEEN_CHARS_A", false},
                                    {"    ", false},
                                    {"AB\\C", false},
                                    {"AB\tC", false},
                                    {"AB\nC", false},
                                    {std::string("A\x7f"), false},
                                    {"\xc3\x84" "E", false},
                                });
}

// Only the empty string is treated differently from check_ae_title; a single blank is still
// refused.
TEST(Validation, CallingAeTitleMayBeEmptyForTheSystemWideOne) {
    expect_rule(check_calling_ae_title, {
                                            {"", true},
                                            {"NODEWARD", true},
                                            {" ", false},
                                            {"WAY_TOO_LONG_CALLING_AE", false},
                                            {"BACK\\SLASH", false},
                                        });
}

// Names may end with a root dot and may hold underscores, and surrounding blanks are ignored.
// Labels may not start or end with a hyphen or be empty, and the last two rows put the label limit
// at 63 characters. Dotted quads need four parts up to 255 with no leading zero. IPv6 allows a
// single "::", at most eight groups of up to four hex digits, and an IPv4 tail held to the same
// rules.
TEST(Validation, HostIsANameOrAnAddress) {
    expect_rule(check_host, {
                                {"localhost", true},
                                {"pacs.example.org", true},
                                {"pacs.example.org.", true},
                                {"ct-01", true},
                                {"MR_SCANNER", true},
                                {" 10.0.0.5 ", true},
                                {"192.168.1.10", true},
                                {"255.255.255.255", true},
                                {"::1", true},
                                {"fe80::1", true},
                                {"2001:db8:0:0:0:0:0:1", true},
                                {"2001:db8::8a2e:370:7334", true},
                                {"::ffff:192.0.2.1", true},
                                {"", false},
                                {"   ", false},
                                {"-ping-option", false},
                                {"host-", false},
                                {"a..b", false},
                                {"host name", false},
                                {"host;rm", false},
                                {"256.1.1.1", false},
                                {"1.2.3", false},
                                {"01.2.3.4", false},
                                {"pacs.123", false},
                                {"1:2:3:4:5:6:7:8:9", false},
                                {"1::2::3", false},
                                {"12345::1", false},
                                {"::ffff:300.0.2.1", false},
                                {std::string(64, 'a') + ".example", false},
                                {std::string(63, 'a') + ".example", true},
                            });
}

// Ports run from 1 to 65535. A sign, a fraction or letters are refused, and so is an overlong
// digit string such as 99999999999.
TEST(Validation, PortIsAWholeNumberInRange) {
    expect_rule(check_port, {
                                {"1", true},
                                {"104", true},
                                {" 11112 ", true},
                                {"65535", true},
                                {"", false},
                                {"0", false},
                                {"65536", false},
                                {"99999999999", false},
                                {"-1", false},
                                {"+104", false},
                                {"10.4", false},
                                {"abc", false},
                            });
    // parse_port trims like check_port and returns no value for input the rule refuses, such as 0.
    EXPECT_EQ(parse_port(" 104 "), 104);
    EXPECT_EQ(parse_port("0"), std::nullopt);
}

TEST(Validation, IntervalAndTimeoutArePositiveNumbersWithFractions) {
    // Both rules share these rows: comma or dot as decimal separator, an optional leading zero,
    // but no zero value, sign, exponent, infinity or NaN.
    const std::vector<Case> shared = {
        {"5", true},   {"0.5", true},  {"1,5", true}, {".25", true}, {"", false},      {"0", false},
        {"0.0", false}, {"-1", false}, {"abc", false}, {"1.2.3", false}, {"inf", false}, {"nan", false},
        {"1e3", false}, {".", false},
    };
    expect_rule(check_interval, shared);
    expect_rule(check_timeout, shared);
    // The rules differ only in their inclusive upper bounds, 525600 for the interval and 3600 for
    // the timeout.
    expect_rule(check_interval, {{"525600", true}, {"525601", false}});
    expect_rule(check_timeout, {{"3600", true}, {"3600.5", false}});
    // value_or(0) keeps the comparison defined when parsing fails, and 0 differs from both
    // expected values, so a failure still shows.
    EXPECT_DOUBLE_EQ(parse_number("1,5").value_or(0), 1.5);
    EXPECT_DOUBLE_EQ(parse_number(" 0.25 ").value_or(0), 0.25);
}

// Spaces, CR/LF, angle brackets and commas are refused, so the address cannot add header lines or
// further recipients. Text is required on both sides of the @.
TEST(Validation, MailAddressCannotCarryHeaderText) {
    expect_rule(check_mail_address, {
                                        {"admin@example.org", true},
                                        {"first.last+tag@mail.example.org", true},
                                        {"root@localhost", true},
                                        {"", false},
                                        {"admin", false},
                                        {"@example.org", false},
                                        {"admin@", false},
                                        {"ad min@example.org", false},
                                        {"admin@exa mple.org", false},
                                        {"admin@example.org\r\nBcc: x@y.org", false},
                                        {"<admin>@example.org", false},
                                        {"a,b@example.org", false},
                                    });
}

}  // namespace
}  // namespace nodeward::configurator
