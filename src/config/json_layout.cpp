/*
 * Turns a configuration document into the file's text form. to_file_text runs a Writer that walks
 * the JSON tree recursively and appends everything to one output string. Objects and arrays put
 * each entry on its own line, indented four spaces per level. Strings go through quote_ascii,
 * which decodes UTF-8 code points and escapes everything outside printable ASCII. Fractions go
 * through format_fraction, which reshapes the shortest scientific digits from std::to_chars into
 * plain or exponent form. A value the file cannot hold throws std::invalid_argument out of the
 * whole call, so no partial text is returned.
 */
#include "config/json_layout.h"

#include "utf8.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>

namespace nodeward {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view INDENT = "    ";

void append_escape(std::string& out, std::uint32_t unit) {
    constexpr char HEX[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(unit >> shift) & 0xf];
}

// Decodes one code point of well-formed UTF-8 starting at text[i] and advances i past it.
std::uint32_t next_code_point(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(text[k])); };
    const std::uint32_t first = byte(i);
    if (first < 0x80) {
        i += 1;
        return first;
    }
    // The sequence length comes from the lead byte alone. The mask 0x7f >> length keeps the lead
    // byte's payload bits: 0x1f for two bytes, 0x0f for three, 0x07 for four. For example, c3 a9
    // decodes as (0xc3 & 0x1f) << 6 | (0xa9 & 0x3f) = 0xc0 | 0x29 = 0xe9. There are no bounds or
    // continuation checks here, because quote_ascii validates the text first.
    std::size_t length = first >= 0xf0 ? 4 : first >= 0xe0 ? 3 : 2;
    std::uint32_t code = first & (0x7f >> length);
    for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (byte(i + k) & 0x3f);
    i += length;
    return code;
}

// Collects the text in out_. take moves it out, so each Writer hands out its text once.
class Writer {
public:
    explicit Writer(std::string_view line_end) : line_end_(line_end) {}

    // depth is the nesting level of json. Containers write their children at depth + 1 and their
    // closing bracket back at depth. Integers print without a decimal point, while floats always
    // get one from format_fraction, so the two kinds stay distinct in the file.
    void value(const Json& json, std::size_t depth) {
        switch (json.type()) {
        case Json::value_t::object: object(json, depth); break;
        case Json::value_t::array: array(json, depth); break;
        case Json::value_t::string: out_ += quote_ascii(json.get_ref<const std::string&>()); break;
        case Json::value_t::boolean: out_ += json.get<bool>() ? "true" : "false"; break;
        case Json::value_t::null: out_ += "null"; break;
        case Json::value_t::number_integer: out_ += std::to_string(json.get<std::int64_t>()); break;
        case Json::value_t::number_unsigned: out_ += std::to_string(json.get<std::uint64_t>()); break;
        case Json::value_t::number_float: out_ += format_fraction(json.get<double>()); break;
        // Reached for binary values and for any other type not listed above.
        default: throw std::invalid_argument("the configuration file cannot hold binary data");
        }
    }

    std::string take() { return std::move(out_); }

private:
    void object(const Json& json, std::size_t depth) {
        // An empty container is written as {} or [] with no line break inside.
        if (json.empty()) {
            out_ += "{}";
            return;
        }
        out_ += '{';
        bool first = true;
        // ordered_json visits members in insertion order, so the file keeps the document's key
        // order.
        for (const auto& [key, member] : json.items()) {
            next_line(first, depth + 1);
            out_ += quote_ascii(key);
            out_ += ": ";
            value(member, depth + 1);
        }
        // The closing bracket goes on its own line at the parent's indentation, with no comma
        // after the last entry.
        new_line(depth);
        out_ += '}';
    }

    void array(const Json& json, std::size_t depth) {
        if (json.empty()) {
            out_ += "[]";
            return;
        }
        out_ += '[';
        bool first = true;
        for (const auto& element : json) {
            next_line(first, depth + 1);
            value(element, depth + 1);
        }
        new_line(depth);
        out_ += ']';
    }

    // Puts a comma after the previous entry, never before the first, then starts the indented
    // line. For example, the second member at depth 1 with "\n" is preceded by ",\n    ".
    void next_line(bool& first, std::size_t depth) {
        if (!first) out_ += ',';
        first = false;
        new_line(depth);
    }

    void new_line(std::size_t depth) {
        out_ += line_end_;
        for (std::size_t level = 0; level < depth; ++level) out_ += INDENT;
    }

    std::string_view line_end_;
    std::string out_;
};

}  // namespace

// The text ends at the final bracket or value; no line_end follows it.
std::string to_file_text(const Json& document, std::string_view line_end) {
    Writer writer(line_end);
    writer.value(document, 0);
    return writer.take();
}

std::string format_fraction(double value) {
    if (!std::isfinite(value)) throw std::invalid_argument("the configuration file cannot hold NaN or infinity");
    // Shortest round-trip digits in scientific form, e.g. "-1.25e+03", then laid out again.
    char buffer[64];
    // Scientific form with no precision gives the fewest digits that read back as the same double.
    // 64 bytes is far more than that form can need.
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
    if (result.ec != std::errc()) throw std::invalid_argument("number cannot be formatted");
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    // Scientific output always contains an 'e', so e_pos and the split into mantissa and exponent
    // are always valid.
    const std::size_t e_pos = text.find('e');
    std::string_view mantissa = text.substr(0, e_pos);
    const std::string_view exponent_text = text.substr(e_pos + 1);

    std::string out;
    if (!mantissa.empty() && mantissa.front() == '-') {
        out += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    // from_chars rejects a leading '+', so it is skipped, while a '-' is parsed. For example,
    // "1.25e+03" gives exponent 3.
    std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                    exponent_text.data() + exponent_text.size(), exponent);

    // Plain decimals for the usual magnitudes; an exponent only for very large or small ones,
    // where the plain form would be long.
    if (exponent >= -4 && exponent < 16) {
        // A value below 1 gets "0." plus -exponent - 1 zeros, then the digits. For example,
        // 1.5e-03 (digits "15", exponent -3) becomes "0.0015".
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else {
            // whole is the number of digits before the point. Digits "125" with exponent 3 give
            // "1250.0"; with exponent 0 they give "1.25".
            const auto whole = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= whole) {
                out += digits;
                out.append(whole - digits.size(), '0');
                out += ".0";
            } else {
                out += digits.substr(0, whole);
                out += '.';
                out += digits.substr(whole);
            }
        }
    } else {
        // The exponent text from to_chars is kept as it is, sign and padding included. For
        // example, 1e16 becomes "1.0e+16" and 1.5e-05 stays "1.5e-05".
        out += digits.front();
        out += '.';
        out += digits.size() > 1 ? digits.substr(1) : std::string("0");
        out += 'e';
        out += exponent_text;
    }
    return out;
}

std::string quote_ascii(std::string_view value) {
    // Rejecting invalid text here lets next_code_point decode without bounds or continuation
    // checks.
    if (!is_valid_utf8(value)) throw std::invalid_argument("text is not valid UTF-8");
    std::string out;
    out.reserve(value.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < value.size()) {
        const std::uint32_t code = next_code_point(value, i);
        switch (code) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (code >= 0x20 && code <= 0x7e) {
                out += static_cast<char>(code);
            } else if (code > 0xffff) {
                const std::uint32_t offset = code - 0x10000;
                append_escape(out, 0xd800 + (offset >> 10));
                append_escape(out, 0xdc00 + (offset & 0x3ff));
            } else {
                append_escape(out, code);
            }
        }
    }
    out += '"';
    return out;
}

}  // namespace nodeward
