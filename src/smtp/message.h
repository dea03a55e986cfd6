#pragma once
// The plain-text mail message: headers, MIME part and 7-bit transfer encoding.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nodeward::smtp {

// The whole message text with CRLF line ends, ready for DATA (before dot-stuffing). The body
// is UTF-8 text in quoted-printable so that it passes 7-bit servers unchanged. A line break in
// the subject is folded into a blank; addresses are not checked here (see address_problem).
std::string build_message(std::string_view subject, std::string_view contents,
                          std::string_view from, const std::vector<std::string>& to,
                          bool send_with_priority);

// Why an address cannot be put into a header or an SMTP command (a control character such
// as CR or LF would start a new header or command), or no value when it can.
std::optional<std::string> address_problem(std::string_view address);

// An unstructured header value for the wire: printable ASCII stays as it is, folded before
// blanks into lines of at most 78 characters; anything else becomes RFC 2047 UTF-8 "B"
// encoded words on continuation lines. `used` is how much of
// the first line the header name already takes.
std::string encode_header_text(std::string_view text, std::size_t used = 0);

// Quoted-printable (RFC 2045) of text whose lines end with LF or CRLF; output lines end with
// CRLF and are at most 76 characters long.
std::string quoted_printable(std::string_view text);

// Every line that begins with "." gets a second "." (RFC 5321, 4.5.2).
std::string dot_stuff(std::string_view message);

}  // namespace nodeward::smtp
