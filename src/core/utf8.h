#pragma once

#include <cstddef>
#include <string_view>

namespace tq::utf8 {

// Whether text may end in the middle of a character: text cut at a byte limit does.
enum class Tail { Complete, MayBeCut };

// True when the bytes are well-formed UTF-8 (shortest forms, no surrogates, at most
// U+10FFFF). NUL characters are allowed. With `Tail::MayBeCut`, an incomplete but so
// far well-formed sequence at the very end is accepted.
[[nodiscard]] bool valid(std::string_view bytes, Tail tail = Tail::Complete);

// The length of the well-formed sequence that `bytes` starts with, or 0 when it does
// not start with one (or is empty).
[[nodiscard]] std::size_t sequence_length(std::string_view bytes);

} // namespace tq::utf8
