#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tq::base64 {

enum class Alphabet { Standard, Url };
enum class Padding { Yes, No };

[[nodiscard]] std::string encode(std::string_view bytes, Alphabet alphabet = Alphabet::Standard,
                                 Padding padding = Padding::Yes);

// Strict decoding: only the alphabet's characters, padding only where `padding` says
// and only at the end, and no stray bits in the last character (canonical form).
[[nodiscard]] std::optional<std::string> decode(std::string_view text, Alphabet alphabet = Alphabet::Standard,
                                                Padding padding = Padding::Yes);

} // namespace tq::base64
