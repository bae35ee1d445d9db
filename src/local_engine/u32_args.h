/*
 * Reads command arguments as unsigned 32-bit values on top of the 64-bit decoder. A present value
 * above 4294967295 fails with a u32 message. An absent optional argument gives an empty optional,
 * not an error.
 */
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "lib/commands.h"

namespace tq::local_engine {

// An unsigned 32-bit argument, with the decoder's text for a value that does not fit.
[[nodiscard]] inline Result<std::uint32_t> u32_arg(const lib::Args& args, std::string_view key) {
    auto value = args.u64(key);
    if (!value) return fail(value.error());
    if (*value > std::numeric_limits<std::uint32_t>::max()) {
        return fail(args.invalid(key, "invalid value: integer `" + std::to_string(*value) + "`, expected u32"));
    }
    return static_cast<std::uint32_t>(*value);
}

[[nodiscard]] inline Result<std::optional<std::uint32_t>> optional_u32_arg(const lib::Args& args, std::string_view key) {
    auto present = args.optional_u64(key);
    if (!present) return fail(present.error());
    // optional_u64 settles absence; u32_arg then reads the key again only for the range check.
    if (!*present) return std::optional<std::uint32_t>();
    auto value = u32_arg(args, key);
    if (!value) return fail(value.error());
    return std::optional<std::uint32_t>(*value);
}

} // namespace tq::local_engine
