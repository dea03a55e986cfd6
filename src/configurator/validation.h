#pragma once
// Input rules of the configurator's dialogs, as plain functions so that they can be tested
// without widgets. Each check returns the reason why a text is refused, or no value when it is
// acceptable.

#include <optional>
#include <string>
#include <string_view>

namespace nodeward::configurator {

using Problem = std::optional<std::string>;

// 1 to 16 characters of the DICOM AE repertoire: printable ASCII without backslash, and not
// only blanks.
Problem check_ae_title(std::string_view text);

// Empty (use the system-wide calling AE title) or a valid AE title.
Problem check_calling_ae_title(std::string_view text);

// A host name (letters, digits, hyphens; dot-separated labels) or an IPv4 or IPv6 address.
Problem check_host(std::string_view text);

// A whole number from 1 to 65535.
Problem check_port(std::string_view text);

// Minutes between checks: a number greater than 0, fractions allowed (at most one year).
Problem check_interval(std::string_view text);

// Seconds the probe waits: a number greater than 0, fractions allowed (at most one hour).
Problem check_timeout(std::string_view text);

// A mail address of the form local@host.
Problem check_mail_address(std::string_view text);

// The number in a text that the matching check accepted; a comma counts as the decimal point.
std::optional<double> parse_number(std::string_view text);
std::optional<int> parse_port(std::string_view text);

// The text without leading and trailing blanks.
std::string trimmed(std::string_view text);

inline constexpr double MAX_INTERVAL_MINUTES = 525'600;  // one year
inline constexpr double MAX_TIMEOUT_SECONDS = 3'600;

}  // namespace nodeward::configurator
