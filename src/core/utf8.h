#pragma once

#include <string_view>

namespace tq::utf8 {

// True when the bytes are well-formed UTF-8 (shortest forms, no surrogates, at most
// U+10FFFF). NUL characters are allowed.
[[nodiscard]] bool valid(std::string_view bytes);

} // namespace tq::utf8
