/*
 * Serves the embedded web UI from tables of Brotli-compressed files: each lookup scans the table
 * linearly for an exact path and decompresses the match on demand, so nothing is cached and every
 * call pays the full decode. lookup_asset adds fallbacks over the exact match for client-side
 * routing, while asset_bytes and app_icon_png read a single entry. Content types come from the
 * path's extension alone.
 */
#include "app_config/assets.h"

#include <array>
#include <brotli/decode.h>
#include <utility>

namespace tq::app_config {
namespace {

const Asset* find(std::span<const Asset> table, std::string_view path) {
    for (const Asset& asset : table) {
        if (asset.path == path) return &asset;
    }
    return nullptr;
}

std::optional<std::string> decompress(std::span<const unsigned char> compressed) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return std::nullopt;
    std::string out;
    std::array<unsigned char, 65536> chunk{};
    const uint8_t* next_in = compressed.data();
    size_t available_in = compressed.size();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // The decoder returns when it needs more input, succeeds or fails; only a full output buffer
    // loops, draining each 64 KiB chunk into out. Truncated input ends with NEEDS_MORE_INPUT and
    // is reported as failure below.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        uint8_t* next_out = chunk.data();
        size_t available_out = chunk.size();
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
    }
    BrotliDecoderDestroyInstance(state);
    if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

} // namespace

std::string_view content_type_for(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html"},          {".js", "text/javascript"},
        {".mjs", "text/javascript"},     {".css", "text/css"},
        {".json", "application/json"},   {".svg", "image/svg+xml"},
        {".png", "image/png"},           {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},         {".gif", "image/gif"},
        {".webp", "image/webp"},         {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},        {".woff", "font/woff"},
        {".ttf", "font/ttf"},            {".wasm", "application/wasm"},
        {".txt", "text/plain"},          {".map", "application/json"},
        {".webmanifest", "application/manifest+json"},
    };
    // The first matching suffix wins and matching is case-sensitive, so "/a.PNG" falls to
    // application/octet-stream.
    for (const auto& [extension, type] : types) {
        if (ends_with(path, extension)) return type;
    }
    return "application/octet-stream";
}

std::optional<std::string> asset_bytes(std::span<const Asset> table, std::string_view path) {
    const Asset* asset = find(table, path);
    if (asset == nullptr) return std::nullopt;
    return decompress(asset->compressed);
}

std::optional<ServedAsset> lookup_asset(std::span<const Asset> table, std::string_view path) {
    std::string wanted(path);
    const Asset* asset = find(table, wanted);
    if (asset == nullptr) asset = find(table, wanted + ".html");
    if (asset == nullptr) {
        // Trailing slashes are dropped first, so "/docs/" and "/docs" both try "/docs/index.html";
        // an empty or all-slash path tries "/index.html" directly.
        std::string folder = wanted;
        while (!folder.empty() && folder.back() == '/') folder.pop_back();
        asset = find(table, folder + "/index.html");
    }
    if (asset == nullptr) asset = find(table, "/index.html");
    if (asset == nullptr) return std::nullopt;
    auto bytes = decompress(asset->compressed);
    // A corrupt match yields nothing rather than falling back further.
    if (!bytes) return std::nullopt;
    // The content type follows the entry that answered, not the requested path, so a fallback to
    // /index.html is served as text/html.
    return ServedAsset{std::string(asset->path), std::string(content_type_for(asset->path)), std::move(*bytes)};
}

std::optional<ServedAsset> lookup_asset(std::string_view path) {
    return lookup_asset(embedded_assets(), path);
}

} // namespace tq::app_config

namespace tq::app_config {

std::optional<std::string> app_icon_png() { return asset_bytes(embedded_icons(), "/app-icon.png"); }

} // namespace tq::app_config
