#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tq::aitools {

// The name of the entry this application owns in every AI tool's server list.
inline constexpr std::string_view entry_name = "tessavel";

// What the host reads from an existing `tessavel` entry.
struct Entry {
    // False when the entry is not an object (JSON) or table (TOML) at all.
    bool is_table = true;
    std::optional<std::string> command;
    // The string elements of `args`, in order; other elements are ignored.
    std::vector<std::string> args;
    bool has_url = false;
};

enum class Link { absent, connected, other_copy, foreign, unreadable };

enum class Change { connect, disconnect };

[[nodiscard]] std::string_view link_name(Link link);

// Whether an entry starts this executable (given by its full path), another copy of
// this application, or something else.
[[nodiscard]] Link classify(const std::optional<Entry>& entry, std::string_view executable);

} // namespace tq::aitools
