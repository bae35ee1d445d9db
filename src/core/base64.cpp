/*
 * Converts bytes to base64 text and back, in the standard or the URL-safe alphabet and with or
 * without "=" padding. Encoding packs each three bytes into a 24-bit number and emits four 6-bit
 * indices. Decoding looks each character up in a reverse table and shifts its 6 bits into a buffer
 * until a whole byte is ready. Decoding returns nullopt on any text that is not in canonical form.
 */
#include "core/base64.h"

#include <array>

namespace tq::base64 {
namespace {

constexpr std::string_view standard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte value to its index in the alphabet and every other byte to -1, so that decode
// rejects a foreign character with one lookup.
std::array<int, 256> reverse(std::string_view chars) {
    std::array<int, 256> table{};
    table.fill(-1);
    for (std::size_t i = 0; i < chars.size(); ++i) table[static_cast<unsigned char>(chars[i])] = static_cast<int>(i);
    return table;
}

} // namespace

std::string encode(std::string_view bytes, Alphabet alphabet, Padding padding) {
    const std::string_view chars = alphabet == Alphabet::Standard ? standard : url;
    std::string out;
    // Each started group of three bytes takes four characters: 4 bytes reserve (4 + 2) / 3 * 4 =
    // 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(chars[(n >> 18) & 63]);
        out.push_back(chars[(n >> 12) & 63]);
        out.push_back(chars[(n >> 6) & 63]);
        out.push_back(chars[n & 63]);
    }
    // One leftover byte gives two characters and "==", two give three characters and "=": "Ma"
    // encodes to "TWE=".
    std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out.push_back(chars[(n >> 18) & 63]);
        out.push_back(chars[(n >> 12) & 63]);
        if (rest == 2) out.push_back(chars[(n >> 6) & 63]);
        if (padding == Padding::Yes) out.append(rest == 1 ? "==" : "=");
    }
    return out;
}

std::optional<std::string> decode(std::string_view text, Alphabet alphabet, Padding padding) {
    // The tables are function-local statics, built once on the first call.
    static const auto standard_table = reverse(standard);
    static const auto url_table = reverse(url);
    const auto& table = alphabet == Alphabet::Standard ? standard_table : url_table;

    std::size_t pad = 0;
    if (padding == Padding::Yes) {
        // Padded text comes in whole quartets, and at most two "=" are stripped; a third one stays
        // and fails the table lookup.
        if (text.size() % 4 != 0) return std::nullopt;
        while (pad < 2 && !text.empty() && text.back() == '=') {
            text.remove_suffix(1);
            ++pad;
        }
    }
    // A single character carries only 6 bits, less than a byte, so a remainder of 1 can never be
    // valid.
    if (text.size() % 4 == 1) return std::nullopt;
    // The padding must fill exactly the last quartet: "TWE=" leaves 3 characters, which need (4 -
    // 3) % 4 = 1 "=".
    if (padding == Padding::Yes && pad != (4 - text.size() % 4) % 4) return std::nullopt;

    std::string out;
    out.reserve(text.size() * 3 / 4);
    unsigned buffer = 0;
    // Bits not yet emitted; each character adds 6 and each byte takes 8. Higher bits that shift
    // out of the buffer are never read again.
    int bits = 0;
    for (char c : text) {
        int value = table[static_cast<unsigned char>(c)];
        if (value < 0) return std::nullopt;
        buffer = (buffer << 6) | static_cast<unsigned>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xff));
        }
    }
    // Leftover bits must be zero, otherwise two texts would decode to the same bytes.
    if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

} // namespace tq::base64
