#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tq::desktop_entry {

// One argument of a desktop entry's Exec line: quoted when it holds a reserved
// character, with the characters that stay special inside quotes escaped, and "%"
// doubled so that it is not read as a field code.
[[nodiscard]] std::string quote_argument(std::string_view argument);

// The Exec value for `program` with `arguments` (each quoted as needed) and then
// `field_code` (such as "%u") when it is not empty.
[[nodiscard]] std::string exec_line(std::string_view program, std::span<const std::string> arguments,
                                    std::string_view field_code = {});

} // namespace tq::desktop_entry
