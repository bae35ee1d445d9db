#pragma once

#include <string>
#include <string_view>

namespace tq::aitools {

// Lines of context around each change.
inline constexpr int diff_context_lines = 3;

// A unified diff from `before` to `after` ("--- label", "+++ label", then the hunks),
// or an empty text when they are equal. Lines are compared with their line breaks;
// a last line without one is marked "\ No newline at end of file".
[[nodiscard]] std::string unified_diff(std::string_view before, std::string_view after, std::string_view label);

} // namespace tq::aitools
