/*
 * Turns an errno value into the C library's strerror text.
 */
#include "core/os_error.h"

#include <cstring>

namespace tq {

std::string os_error_text(int error_number) { return std::strerror(error_number); }

} // namespace tq
