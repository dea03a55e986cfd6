/*
 * Turns bytes into URL-safe base64 text with '=' padding and back. The encoder walks the input
 * three bytes at a time, packing each group into 24 bits and emitting four alphabet characters,
 * then pads a one- or two-byte tail. The decoder takes four characters at a time through a
 * compile-time reverse table and rejects anything that is not canonical: wrong length, characters
 * outside the alphabet, misplaced padding, or nonzero leftover bits.
 */
#include "base64url.h"

#include <array>
#include <cstdint>

namespace nodeward {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps every byte value to its index 0..63 in ALPHABET and every other value, '=' included, to -1;
// it is built at compile time.
constexpr std::array<std::int8_t, 256> make_reverse() {
    std::array<std::int8_t, 256> table{};
    for (auto& entry : table) entry = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::int8_t>(i);
    return table;
}
constexpr auto REVERSE = make_reverse();

}  // namespace

std::string base64url_encode(std::string_view bytes) {
    std::string out;
    // Four characters per started group of three bytes; for example, 4 bytes reserve (4+2)/3*4 = 8
    // characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Packs three bytes into the low 24 bits, which are then cut into four 6-bit alphabet
        // indexes.
        const std::uint32_t group = (static_cast<std::uint8_t>(bytes[i]) << 16) |
                                    (static_cast<std::uint8_t>(bytes[i + 1]) << 8) |
                                    static_cast<std::uint8_t>(bytes[i + 2]);
        out += ALPHABET[(group >> 18) & 63];
        out += ALPHABET[(group >> 12) & 63];
        out += ALPHABET[(group >> 6) & 63];
        out += ALPHABET[group & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // A tail of 1 byte gives two characters plus "==", and a tail of 2 bytes gives three plus
        // "="; for example, the byte 0x66 gives group 0x660000, indexes 25 and 32, and so "Zg==".
        std::uint32_t group = static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i])) << 16;
        if (rest == 2) group |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i + 1])) << 8;
        out += ALPHABET[(group >> 18) & 63];
        out += ALPHABET[(group >> 12) & 63];
        out += rest == 2 ? ALPHABET[(group >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
    // An empty text passes this check and decodes to an empty string.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int padding = 0;
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // '=' is accepted only in the final quartet and only at positions 2 and 3; shifting by
            // 6 keeps the group aligned as if a zero digit stood there.
            if (c == '=' && last && k >= 2) {
                ++padding;
                group <<= 6;
                continue;
            }
            const int value = REVERSE[static_cast<unsigned char>(c)];
            // Also rejects a real character after padding, such as "ab=c".
            if (value < 0 || padding > 0) return std::nullopt;
            group = (group << 6) | static_cast<std::uint32_t>(value);
        }
        // Bits below the last full byte must be zero, or the text is not canonical.
        if ((padding == 1 && (group & 0xff) != 0) || (padding == 2 && (group & 0xffff) != 0)) {
            return std::nullopt;
        }
        // Emits 3 bytes minus the padding count: two '=' leave 1 byte and one '=' leaves 2.
        out += static_cast<char>((group >> 16) & 0xff);
        if (padding < 2) out += static_cast<char>((group >> 8) & 0xff);
        if (padding < 1) out += static_cast<char>(group & 0xff);
    }
    return out;
}

}  // namespace nodeward
