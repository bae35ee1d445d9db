#include "core/utf8.h"

#include <cstdint>
#include <cstring>

namespace tq::utf8 {
namespace {

enum class Sequence { Whole, Invalid, Cut };

// Checks the sequence at the start of non-empty `bytes` and sets `length` to the
// length it has or would have. The second byte's range rules out overlong forms,
// surrogates and code points beyond U+10FFFF.
Sequence check(std::string_view bytes, std::size_t& length) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    length = 1;
    if (lead < 0x80) return Sequence::Whole;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return Sequence::Invalid;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= bytes.size()) return Sequence::Cut;
        const unsigned char next = byte(i);
        if (i == 1 ? (next < low || next > high) : (next < 0x80 || next > 0xBF)) return Sequence::Invalid;
    }
    return Sequence::Whole;
}

} // namespace

std::size_t sequence_length(std::string_view bytes) {
    if (bytes.empty()) return 0;
    std::size_t length = 0;
    return check(bytes, length) == Sequence::Whole ? length : 0;
}

bool valid(std::string_view bytes, Tail tail) {
    while (!bytes.empty()) {
        // Runs of ASCII are the common case; skip them eight bytes at a time.
        while (bytes.size() >= 8) {
            std::uint64_t block;
            std::memcpy(&block, bytes.data(), 8);
            if ((block & 0x8080808080808080ULL) != 0) break;
            bytes.remove_prefix(8);
        }
        if (bytes.empty()) break;
        std::size_t length = 0;
        switch (check(bytes, length)) {
        case Sequence::Whole: bytes.remove_prefix(length); break;
        case Sequence::Invalid: return false;
        case Sequence::Cut: return tail == Tail::MayBeCut;
        }
    }
    return true;
}

} // namespace tq::utf8
