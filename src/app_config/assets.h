#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tq::app_config {

// One file of the built web UI, compressed with Brotli at build time.
struct Asset {
    std::string_view path;
    std::span<const unsigned char> compressed;
};

// The table generated from the web UI's build output.
[[nodiscard]] std::span<const Asset> embedded_assets();

struct ServedAsset {
    std::string path; // the table entry that answered
    std::string content_type;
    std::string bytes;
};

// Finds what to answer for a request path: the path, then path + ".html", then
// path + "/index.html", then "/index.html" (the web UI routes on the client side).
// Nothing only when the table has no "/index.html" either or an entry is corrupt.
[[nodiscard]] std::optional<ServedAsset> lookup_asset(std::span<const Asset> table, std::string_view path);
[[nodiscard]] std::optional<ServedAsset> lookup_asset(std::string_view path);

// The bytes of one entry, without any fallback.
[[nodiscard]] std::optional<std::string> asset_bytes(std::span<const Asset> table, std::string_view path);

[[nodiscard]] std::string_view content_type_for(std::string_view path);

} // namespace tq::app_config

namespace tq::app_config {

// The application icon (window and tray), embedded from its own small table.
[[nodiscard]] std::span<const Asset> embedded_icons();
[[nodiscard]] std::optional<std::string> app_icon_png();

} // namespace tq::app_config
