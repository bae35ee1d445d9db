#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace tq::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Two inputs from one: the bytes before the first NUL and the bytes after it.
inline std::pair<std::string_view, std::string_view> split_at_nul(std::string_view text) {
    std::size_t nul = text.find('\0');
    if (nul == std::string_view::npos) return {text, {}};
    return {text.substr(0, nul), text.substr(nul + 1)};
}

} // namespace tq::fuzz
