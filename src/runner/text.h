#pragma once

#include <string>
#include <string_view>

namespace tq::runner {

// One output line as the person should read it: trimmed, the message field of a
// structured log line (msg="...") on its own, anything else cut to 300 characters.
[[nodiscard]] std::string tidy_line(std::string_view line);

} // namespace tq::runner
