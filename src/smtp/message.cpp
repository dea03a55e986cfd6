#include "smtp/message.h"

#include "smtp/base64.h"

#include <cstddef>

namespace nodeward::smtp {

namespace {

constexpr std::size_t MAX_LINE = 76;  // RFC 2045 / RFC 2047 line limit for encoded text
constexpr std::size_t FOLD_AT = 78;   // RFC 5322 recommended header line length
const char* const CRLF = "\r\n";

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

std::string without_line_breaks(std::string_view text) {
    std::string flat;
    flat.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            flat.push_back(' ');
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            flat.push_back(text[i]);
        }
    }
    return flat;
}

bool plain_ascii(std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c > 0x7e) return false;
    }
    // Literal "=?" could be read back as the start of an encoded word.
    return text.find("=?") == std::string_view::npos;
}

// Printable ASCII folded before blanks so that no line passes FOLD_AT; no value when a
// single word is too long for that.
std::optional<std::string> folded(std::string_view text, std::size_t used) {
    std::string out;
    std::size_t column = used;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t next = text.find(' ', pos + 1);
        if (next == std::string_view::npos) next = text.size();
        const std::string_view piece = text.substr(pos, next - pos);
        // Fold only before a blank that a word follows: a line of blanks alone is not allowed.
        if (column + piece.size() > FOLD_AT && piece.size() > 1 && piece.front() == ' ' && !out.empty()) {
            out += CRLF;
            column = 0;
        }
        out += piece;
        column += piece.size();
        if (column > FOLD_AT) return std::nullopt;
        pos = next;
    }
    return out;
}

std::string hex_escape(unsigned char c) {
    static const char digits[] = "0123456789ABCDEF";
    return {'=', digits[c >> 4], digits[c & 0x0f]};
}

// One input line without its line end, as quoted-printable lines joined by soft breaks.
void encode_qp_line(std::string_view line, std::string& out) {
    std::size_t column = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        const bool last = i + 1 == line.size();
        std::string token;
        if ((c == ' ' || c == '\t') && last) {
            token = hex_escape(c);  // trailing blanks would be stripped in transit
        } else if (c == ' ' || c == '\t' || (c >= 33 && c <= 126 && c != '=')) {
            token.assign(1, static_cast<char>(c));
        } else {
            token = hex_escape(c);
        }
        // Keep room for the "=" of a soft break unless this is the line's last token.
        const std::size_t limit = last ? MAX_LINE : MAX_LINE - 1;
        if (column + token.size() > limit) {
            out += "=";
            out += CRLF;
            column = 0;
        }
        out += token;
        column += token.size();
    }
}

}  // namespace

std::optional<std::string> address_problem(std::string_view address) {
    for (unsigned char c : address) {
        if (is_control(c)) {
            std::string shown;
            for (unsigned char s : address) shown.push_back(is_control(s) ? '?' : static_cast<char>(s));
            return "the address \"" + shown + "\" holds a line break or another control character";
        }
    }
    return std::nullopt;
}

std::string encode_header_text(std::string_view text, std::size_t used) {
    const std::string flat = without_line_breaks(text);
    if (plain_ascii(flat)) {
        if (auto plain = folded(flat, used)) return *plain;
    }

    static const std::string prefix = "=?utf-8?B?";
    static const std::string suffix = "?=";
    std::string out;
    std::size_t pos = 0;
    std::size_t column = used;
    while (pos < flat.size()) {
        // Bytes that fit into the rest of this line once base64 has grown them by 4/3.
        const std::size_t room = MAX_LINE > column + prefix.size() + suffix.size()
                                     ? MAX_LINE - column - prefix.size() - suffix.size()
                                     : 0;
        std::size_t take = room / 4 * 3;
        if (take == 0) take = 3;
        take = std::min(take, flat.size() - pos);
        // Never split a UTF-8 sequence between two words (RFC 2047, 5).
        while (take > 0 && pos + take < flat.size() &&
               (static_cast<unsigned char>(flat[pos + take]) & 0xc0) == 0x80) {
            --take;
        }
        if (take == 0 && pos < flat.size()) {
            take = 1;
            while (pos + take < flat.size() &&
                   (static_cast<unsigned char>(flat[pos + take]) & 0xc0) == 0x80) {
                ++take;
            }
        }
        if (!out.empty()) {
            out += CRLF;
            out += ' ';
            column = 1;
        }
        const std::string word = prefix + base64(flat.substr(pos, take)) + suffix;
        out += word;
        column += word.size();
        pos += take;
    }
    return out;
}

std::string quoted_printable(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool has_break = end != std::string_view::npos;
        if (!has_break) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (has_break && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        encode_qp_line(line, out);
        // A body without a final line break ends in a soft break, so it decodes unchanged.
        if (!has_break) out += "=";
        out += CRLF;
        start = end + 1;
    }
    return out;
}

std::string dot_stuff(std::string_view message) {
    std::string out;
    out.reserve(message.size() + 16);
    bool line_start = true;
    for (char c : message) {
        if (line_start && c == '.') out.push_back('.');
        out.push_back(c);
        line_start = c == '\n';
    }
    return out;
}

std::string build_message(std::string_view subject, std::string_view contents,
                          std::string_view from, const std::vector<std::string>& to,
                          bool send_with_priority) {
    std::string message = "Subject: " + encode_header_text(subject, 9) + CRLF;
    message += "From: " + without_line_breaks(from) + CRLF;

    std::string to_line = "To: ";
    std::size_t column = to_line.size();
    for (std::size_t i = 0; i < to.size(); ++i) {
        const std::string address = without_line_breaks(to[i]);
        if (i > 0) {
            to_line += ',';
            // Folding before the blank keeps the unfolded value "a, b".
            if (column + 2 + address.size() > FOLD_AT) {
                to_line += CRLF;
                column = 0;
            } else {
                ++column;
            }
            to_line += ' ';
            ++column;
        }
        to_line += address;
        column += address.size();
    }
    message += to_line + CRLF;

    if (send_with_priority) message += std::string("X-Priority: 2") + CRLF;
    message += std::string("MIME-Version: 1.0") + CRLF;
    message += std::string("Content-Type: text/plain; charset=\"utf-8\"") + CRLF;
    message += std::string("Content-Transfer-Encoding: quoted-printable") + CRLF;
    message += CRLF;
    message += quoted_printable(contents);
    return message;
}

}  // namespace nodeward::smtp
