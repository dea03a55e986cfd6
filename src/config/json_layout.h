#pragma once
// The text form of the configuration file: 4-space indentation, one member or element per line,
// printable ASCII only (everything else as lower-case \u escapes), integers as integers and
// fractional numbers in their shortest round-trip form with at least one decimal.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace nodeward {

// Serialises document with line_end between lines and none after the last. Throws
// std::invalid_argument for a value the file cannot hold (a non-finite number, text that is
// not UTF-8, binary data).
std::string to_file_text(const nlohmann::ordered_json& document, std::string_view line_end);

// The shortest text that reads back as value, always with a digit after the decimal point
// ("1.2", "5.0", "1.0e+16"). Throws std::invalid_argument for NaN and infinities.
std::string format_fraction(double value);

// value as a JSON string literal in printable ASCII.
std::string quote_ascii(std::string_view value);

}  // namespace nodeward
