/*
 * Checks and repairs UTF-8 text and cuts it by characters. sequence_length judges the one sequence
 * at the front of a view, and both valid_utf8 and lossy_utf8 walk a view with it. valid_utf8 stops
 * at the first bad sequence; lossy_utf8 replaces each rejected byte with a fixed three-byte marker
 * and goes on one byte later.
 */
#include "acp/text_lines.h"

namespace tq::acp {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `bytes`, or 0.
std::size_t sequence_length(std::string_view bytes) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;      // no overlong forms
        if (lead == 0xED) high = 0x9F;     // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;      // no overlong forms
        if (lead == 0xF4) high = 0x8F;     // nothing above U+10FFFF
    } else {
        // A lead byte of 0x80 to 0xC1, or above 0xF4, starts no legal sequence, so it yields 0 at
        // once.
        return 0;
    }
    // A sequence cut short by the end of the view is rejected, so a character split at the end
    // counts as invalid.
    if (bytes.size() < length) return 0;
    // Only the second byte gets the narrowed range; for example ED A0 80 fails here because A0 is
    // above 9F.
    if (byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

} // namespace

bool valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        std::size_t length = sequence_length(bytes);
        if (length == 0) return false;
        bytes.remove_prefix(length);
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t length = sequence_length(bytes);
        if (length == 0) {
            out.append("\xEF\xBF\xBD");
            // Skipping one byte, not the whole claimed length, keeps a good character that follows
            // a bad lead byte: C3 41 becomes the marker, then A.
            bytes.remove_prefix(1);
        } else {
            out.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
        }
    }
    return out;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t chars = 0; at < text.size() && chars < count; ++chars) {
        // Each step takes one lead byte plus any continuation bytes (top bits 10), so a cut never
        // splits a sequence; validity is not checked.
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return text.substr(0, at);
}

} // namespace tq::acp
