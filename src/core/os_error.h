#pragma once

#include <string>

namespace tq {

// The operating system's sentence for an errno value ("No such file or directory").
[[nodiscard]] std::string os_error_text(int error_number);

} // namespace tq
