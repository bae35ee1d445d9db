#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

// The named pipe's naming and security, for the transport and its tests.
namespace tq::mcp::ipc {

inline constexpr std::string_view no_user_sid = "no user SID";
inline constexpr unsigned long pipe_buffer_bytes = 65536;

// The current process token's user SID in its string form (S-1-5-21-…).
[[nodiscard]] Result<std::string> user_sid_text();

// "\\.\pipe\" + identifier + ".mcp." + sid.
[[nodiscard]] std::string pipe_name_for(std::string_view sid);

// A protected DACL with one entry: GENERIC_ALL for the user, nothing for anyone else.
[[nodiscard]] std::string pipe_security_descriptor(std::string_view sid);

} // namespace tq::mcp::ipc
