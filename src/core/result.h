#pragma once

#include <expected>
#include <string>

namespace tq {

// Failures are values: the error is the sentence the person or the AI tool reads.
template <typename T>
using Result = std::expected<T, std::string>;

using Error = std::unexpected<std::string>;

inline Error fail(std::string message) { return Error(std::move(message)); }

} // namespace tq
