#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "core/result.h"

namespace tq::random {

// Fills the buffer from the system random source (getrandom on Linux; ProcessPrng, or
// BCryptGenRandom where the system has no ProcessPrng, on Windows).
[[nodiscard]] Result<void> fill(std::span<unsigned char> buffer);

// `count` random bytes as lower-case hexadecimal digits.
[[nodiscard]] Result<std::string> hex(std::size_t count);

} // namespace tq::random
