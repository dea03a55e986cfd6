/*
 * Checks the text helpers behind the file layout: format_fraction writes a finite double in its
 * shortest round-trip form with a decimal point, quote_ascii turns UTF-8 into a quoted string of
 * printable ASCII, and to_file_text lays out a document with four-space indents and a chosen line
 * break. Most results are also parsed back to confirm they hold the same value.
 */
#include "config/json_layout.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <random>

namespace nodeward {
namespace {

using Json = nlohmann::ordered_json;

// Plain notation is used from 0.0001 up to 1e15; outside that range the exponent form applies,
// with a sign and at least two exponent digits, as 0.00001 gives 1.0e-05 and 1e16 gives 1.0e+16.
TEST(FormatFraction, ShortestFormWithADecimal) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {1.2, "1.2"},
        {2.5, "2.5"},
        {5.0, "5.0"},
        {0.0, "0.0"},
        {-0.5, "-0.5"},
        {0.1, "0.1"},
        {123.456, "123.456"},
        {0.0001, "0.0001"},
        {0.00001, "1.0e-05"},
        {1.5e-7, "1.5e-07"},
        {1e15, "1000000000000000.0"},
        {1e16, "1.0e+16"},
        {-2.5e300, "-2.5e+300"},
        {1.0 / 3.0, "0.3333333333333333"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_fraction(c.value), c.text);
    }
}

TEST(FormatFraction, ReadsBackToTheSameValue) {
    // A fixed seed keeps the 20000 checked bit patterns the same on every run; NaN and infinity
    // patterns are skipped and not counted.
    std::mt19937_64 random(7);
    std::uniform_int_distribution<std::uint64_t> bits;
    int checked = 0;
    while (checked < 20000) {
        const std::uint64_t pattern = bits(random);
        double value = 0;
        std::memcpy(&value, &pattern, sizeof(value));
        if (!std::isfinite(value)) continue;
        ++checked;
        const std::string text = format_fraction(value);
        ASSERT_NE(text.find('.'), std::string::npos) << text;
        ASSERT_EQ(Json::parse(text).get<double>(), value) << text;
    }
}

TEST(FormatFraction, RefusesNonFiniteNumbers) {
    EXPECT_THROW(format_fraction(std::numeric_limits<double>::quiet_NaN()), std::invalid_argument);
    EXPECT_THROW(format_fraction(std::numeric_limits<double>::infinity()), std::invalid_argument);
}

TEST(QuoteAscii, EscapesEverythingOutsidePrintableAscii) {
    struct Case {
        const char* name;
        std::string text;
        std::string quoted;
    };
    const Case cases[] = {
        {"plain", "IP / Hostname ~", R"("IP / Hostname ~")"},
        {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
        {"short escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {"other controls", std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
        {"DEL", "\x7f", R"("\u007f")"},
        {"latin", "Z\xc3\xbcrich", R"("Z\u00fcrich")"},
        {"BMP upper range", "\xe2\x98\xa2\xef\xbf\xbf", R"("\u2622\uffff")"},
        {"astral", "\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
        {"last code point", "\xf4\x8f\xbf\xbf", R"("\udbff\udfff")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string quoted = quote_ascii(c.text);
        EXPECT_EQ(quoted, c.quoted);
        EXPECT_EQ(Json::parse(quoted).get<std::string>(), c.text);
    }
}

// A stray byte, a cut-off sequence and an encoded surrogate are each refused.
TEST(QuoteAscii, RefusesInvalidUtf8) {
    EXPECT_THROW(quote_ascii("\xff"), std::invalid_argument);
    EXPECT_THROW(quote_ascii("\xc3"), std::invalid_argument);
    EXPECT_THROW(quote_ascii("\xed\xa0\x80"), std::invalid_argument);  // a lone surrogate
}

// Each level indents four more spaces, empty containers stay on one line, the largest unsigned
// 64-bit value is kept exactly, 2.0 keeps its decimal point, and no line break follows the last
// brace.
TEST(ToFileText, LayoutOfNestedContainers) {
    const Json document = Json::parse(
        R"({"b": 1, "a": [], "c": {}, "d": [1, -2, 18446744073709551615, [true, null]], "e": {"x": {"y": 2.0}}})");
    const std::string expected =
        "{\r\n"
        "    \"b\": 1,\r\n"
        "    \"a\": [],\r\n"
        "    \"c\": {},\r\n"
        "    \"d\": [\r\n"
        "        1,\r\n"
        "        -2,\r\n"
        "        18446744073709551615,\r\n"
        "        [\r\n"
        "            true,\r\n"
        "            null\r\n"
        "        ]\r\n"
        "    ],\r\n"
        "    \"e\": {\r\n"
        "        \"x\": {\r\n"
        "            \"y\": 2.0\r\n"
        "        }\r\n"
        "    }\r\n"
        "}";
    EXPECT_EQ(to_file_text(document, "\r\n"), expected);
    EXPECT_EQ(to_file_text(Json::object(), "\n"), "{}");
}

}  // namespace
}  // namespace nodeward
