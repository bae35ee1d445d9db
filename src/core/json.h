#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tq {

// Member order is part of several wire formats (tool catalogue, results, files we
// edit), so every JSON value keeps the order its members were added or read in.
using Json = nlohmann::ordered_json;

// Parses text without throwing; the error names what the parser disliked.
[[nodiscard]] Result<Json> parse_json(std::string_view text);

// Compact serialization that never throws: invalid UTF-8 in strings is replaced.
[[nodiscard]] std::string dump_json(const Json& value);

// The JSON type names used in decoder messages ("a string", "an object" ...).
[[nodiscard]] std::string json_kind(const Json& value);

} // namespace tq
