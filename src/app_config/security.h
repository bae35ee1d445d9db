#pragma once

#include <string_view>

namespace tq::app_config {

// The nonce that the web UI's preview documents carry on their scripts.
inline constexpr std::string_view script_nonce = "nonce-tessavelqv";

// Sent as a response header with every page of the web UI. This build has no payment
// or voice provider, so their origins are absent and frames are not allowed at all.
// 'wasm-unsafe-eval' lets the page compile WebAssembly (the chat verifies signatures with
// libsecp256k1 built for it); JavaScript's eval stays blocked.
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; "
    "connect-src 'self' ipc: http://ipc.localhost; "
    "font-src 'self' data:; "
    "frame-src 'none'; "
    "img-src 'self' data: blob: https:; "
    "media-src 'self' blob: https:; "
    "script-src 'self' 'nonce-tessavelqv' 'wasm-unsafe-eval' blob:; "
    "style-src 'self' 'unsafe-inline'; "
    "worker-src 'self' blob:";

} // namespace tq::app_config
