#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>


namespace tq::downloads {

inline constexpr std::size_t max_download_bytes = 64 * 1024 * 1024;
inline constexpr std::string_view file_too_large = "the file is too large to save";
inline constexpr std::size_t max_name_chars = 120;
inline constexpr std::string_view default_name = "download";

// The file name the save dialog suggests, from the `x-file-name` header: the last
// part of any path, without control characters and the characters " * : < > ? |,
// without surrounding white space and leading dots, at most 120 characters, and
// "download" when nothing is left or the header is missing or not plain ASCII.
[[nodiscard]] std::string suggested_name(std::optional<std::string_view> header);

// The text after the name's last dot, when there is one that does not start the name
// and something follows it.
[[nodiscard]] std::optional<std::string> extension_of(std::string_view name);

} // namespace tq::downloads
