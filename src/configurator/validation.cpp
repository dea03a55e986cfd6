/*
 * Implements the configurator's input checks on plain strings. Helpers classify ASCII characters,
 * split on a separator, and recognise IPv4 addresses, IPv6 addresses and host names. The public
 * checks trim blanks, pick which recogniser applies, and turn the first failed rule into a
 * message. check_port and check_positive use parse_port and parse_number themselves, so any text a
 * check accepts also parses to the value the dialogs store.
 */
#include "configurator/validation.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace nodeward::configurator {

namespace {

// Only ASCII is recognised here: bytes of other characters are neither letters nor digits, and the
// only blanks are space and tab.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Empty parts are kept: "a..b" gives three parts, and "" gives one empty part. Callers rely on
// this to refuse empty labels and groups.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

bool is_ipv4(std::string_view text) {
    const auto parts = split(text, '.');
    // Needs exactly four parts, so "1.2.3" and "1.2.3.4.5" both fail.
    if (parts.size() != 4) {
        return false;
    }
    for (std::string_view part : parts) {
        if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), is_digit)) {
            return false;
        }
        // A leading zero reads as octal to some resolvers; refuse the ambiguity.
        if (part.size() > 1 && part.front() == '0') {
            return false;
        }
        int value = 0;
        // At most three digits were allowed above, so the value fits in an int and only the 255
        // limit matters; 256, for example, fails.
        std::from_chars(part.data(), part.data() + part.size(), value);
        if (value > 255) {
            return false;
        }
    }
    return true;
}

// Counts the 16-bit groups of a colon-separated run; -1 when a group is malformed. A trailing
// dotted IPv4 address counts as two groups.
int count_ipv6_groups(std::string_view run, bool allow_ipv4_tail) {
    // An empty run is one side of a "::" with nothing on it, such as the head of "::1", and counts
    // as zero groups.
    if (run.empty()) {
        return 0;
    }
    const auto groups = split(run, ':');
    int count = 0;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const std::string_view group = groups[i];
        if (allow_ipv4_tail && i + 1 == groups.size() && group.find('.') != std::string_view::npos) {
            if (!is_ipv4(group)) {
                return -1;
            }
            count += 2;
        } else if (!group.empty() && group.size() <= 4 &&
                   std::all_of(group.begin(), group.end(), is_hex_digit)) {
            count += 1;
        } else {
            return -1;
        }
    }
    return count;
}

// Without "::", all eight groups must be present. With one "::", both sides together may hold at
// most seven groups, because the gap stands for at least one; "1:2::3", for example, gives 2 + 1 =
// 3.
bool is_ipv6(std::string_view text) {
    const std::size_t gap = text.find("::");
    if (gap == std::string_view::npos) {
        return count_ipv6_groups(text, true) == 8;
    }
    // A second "::" is refused. Searching from gap + 1 also catches ":::".
    if (text.find("::", gap + 1) != std::string_view::npos) {
        return false;
    }
    // An IPv4 tail is allowed only after the gap, never in the head.
    const int head = count_ipv6_groups(text.substr(0, gap), false);
    const int tail = count_ipv6_groups(text.substr(gap + 2), true);
    return head >= 0 && tail >= 0 && head + tail <= 7;
}

bool is_host_name(std::string_view text) {
    // Only one trailing dot is dropped; "a.." still ends in an empty label.
    if (!text.empty() && text.back() == '.') {
        text.remove_suffix(1);  // the fully qualified form
    }
    // 253 is the limit for a whole name and 63 for each label.
    if (text.empty() || text.size() > 253) {
        return false;
    }
    const auto labels = split(text, '.');
    for (std::string_view label : labels) {
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            return false;
        }
        for (char c : label) {
            // Underscores are accepted as well as letters, digits and hyphens.
            if (!is_letter(c) && !is_digit(c) && c != '-' && c != '_') {
                return false;
            }
        }
    }
    // An all-numeric last label would be read as (part of) an address, not as a name.
    const std::string_view last = labels.back();
    return !std::all_of(last.begin(), last.end(), is_digit);
}

// Digits with at most one decimal point ('.' or ','), at least one digit.
std::optional<std::string> decimal_text(std::string_view text) {
    // Trims first, then turns a comma into "." so from_chars can read it: "0,5" becomes "0.5".
    // ".5" and "5." pass, while "." and "1.2.3" do not.
    std::string plain = trimmed(text);
    bool seen_point = false;
    bool seen_digit = false;
    for (char& c : plain) {
        if (c == '.' || c == ',') {
            if (seen_point) {
                return std::nullopt;
            }
            seen_point = true;
            c = '.';
        } else if (is_digit(c)) {
            seen_digit = true;
        } else {
            return std::nullopt;
        }
    }
    if (!seen_digit) {
        return std::nullopt;
    }
    return plain;
}

// The checks run in order from most to least basic: empty, not a number, zero, over the maximum;
// only the first failure is reported.
Problem check_positive(std::string_view text, const char* what, double maximum, const char* maximum_text) {
    if (trimmed(text).empty()) {
        return std::string(what) + " is required.";
    }
    const auto value = parse_number(text);
    if (!value) {
        return std::string(what) + " must be a number, for example 5 or 0.5.";
    }
    // decimal_text allows no minus sign, so only zero values such as "0" or "0,0" reach this
    // message.
    if (*value <= 0) {
        return std::string(what) + " must be greater than 0.";
    }
    if (*value > maximum) {
        return std::string(what) + " must not exceed " + maximum_text + ".";
    }
    return std::nullopt;
}

}  // namespace

std::string trimmed(std::string_view text) {
    // Only spaces and tabs are removed; line breaks and other whitespace stay.
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

Problem check_ae_title(std::string_view text) {
    if (text.empty()) {
        return "The AE title is required.";
    }
    // Length counts bytes; any non-ASCII byte is refused by the loop below anyway.
    if (text.size() > 16) {
        return "The AE title must not be longer than 16 characters.";
    }
    for (char c : text) {
        const auto code = static_cast<unsigned char>(c);
        // Tabs, control characters and every byte of a non-ASCII character fall outside this
        // range.
        if (code < 0x20 || code > 0x7e) {
            return "The AE title may contain only printable ASCII characters.";
        }
        if (c == '\\') {
            return "The AE title must not contain a backslash.";
        }
    }
    // Runs after the length check, so a title of 17 blanks gets the length message instead.
    if (std::all_of(text.begin(), text.end(), [](char c) { return c == ' '; })) {
        return "The AE title must not consist of blanks only.";
    }
    return std::nullopt;
}

Problem check_calling_ae_title(std::string_view text) {
    // Empty is accepted here, unlike in check_ae_title.
    if (text.empty()) {
        return std::nullopt;
    }
    return check_ae_title(text);
}

Problem check_host(std::string_view text) {
    const std::string host = trimmed(text);
    if (host.empty()) {
        return "The host is required.";
    }
    const bool looks_numeric = std::all_of(host.begin(), host.end(), [](char c) { return is_digit(c) || c == '.'; });
    if (looks_numeric) {
        return is_ipv4(host) ? Problem{} : Problem{"The host is not a valid IPv4 address."};
    }
    if (host.find(':') != std::string::npos) {
        return is_ipv6(host) ? Problem{} : Problem{"The host is not a valid IPv6 address."};
    }
    if (!is_host_name(host)) {
        return "The host must be a host name (letters, digits, hyphens and dots) or an IP address.";
    }
    return std::nullopt;
}

std::optional<int> parse_port(std::string_view text) {
    const std::string plain = trimmed(text);
    // The limit of five digits keeps the value within int, and the range check then refuses 0 and
    // anything from 65536 to 99999.
    if (plain.empty() || plain.size() > 5 || !std::all_of(plain.begin(), plain.end(), is_digit)) {
        return std::nullopt;
    }
    int value = 0;
    std::from_chars(plain.data(), plain.data() + plain.size(), value);
    if (value < 1 || value > 65535) {
        return std::nullopt;
    }
    return value;
}

Problem check_port(std::string_view text) {
    if (trimmed(text).empty()) {
        return "The port is required.";
    }
    // Every non-empty text that parse_port refuses, such as "0", "70000" or "80a", gets the range
    // message.
    if (!parse_port(text)) {
        return "The port must be a whole number from 1 to 65535.";
    }
    return std::nullopt;
}

std::optional<double> parse_number(std::string_view text) {
    const auto plain = decimal_text(text);
    if (!plain) {
        return std::nullopt;
    }
    double value = 0;
    // The whole text must be consumed and the value must be finite.
    const auto [end, error] = std::from_chars(plain->data(), plain->data() + plain->size(), value);
    if (error != std::errc{} || end != plain->data() + plain->size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

Problem check_interval(std::string_view text) {
    // The maximum's wording appears in the message; the number used comes from validation.h.
    return check_positive(text, "The interval", MAX_INTERVAL_MINUTES, "one year (525600 minutes)");
}

Problem check_timeout(std::string_view text) {
    return check_positive(text, "The time-out", MAX_TIMEOUT_SECONDS, "one hour (3600 seconds)");
}

Problem check_mail_address(std::string_view text) {
    const std::string address = trimmed(text);
    if (address.empty()) {
        return "The mail address is required.";
    }
    // rfind takes the last "@", so any earlier "@" belongs to the local part and is refused there.
    // "@x.org" and "a@" fail this form test.
    const std::size_t at = address.rfind('@');
    if (at == std::string::npos || at == 0 || at + 1 == address.size()) {
        return "The mail address must have the form name@example.org.";
    }
    for (char c : address.substr(0, at)) {
        const auto code = static_cast<unsigned char>(c);
        // Blanks, angle brackets and line breaks would change the mail's header lines.
        if (code <= 0x20 || code >= 0x7f || c == '<' || c == '>' || c == '(' || c == ')' ||
            c == ',' || c == ';' || c == '"' || c == '\\' || c == '@') {
            return "The mail address contains a character that is not allowed before the @.";
        }
    }
    // The domain must pass the host-name rules, so IP literals and domains whose last label is all
    // digits are refused.
    if (!is_host_name(address.substr(at + 1))) {
        return "The part of the mail address after the @ must be a domain name.";
    }
    return std::nullopt;
}

}  // namespace nodeward::configurator
