#pragma once

#include <curl/curl.h>
#include <optional>
#include <string>

#include "core/owned.h"

namespace tq::http {

// A URL as libcurl parses it, freed when it goes.
using CurlUrl = Owned<CURLU, curl_url_cleanup>;

// One part of a parsed URL, or nullopt where the URL has none. `flags` as curl_url_get
// takes them (CURLU_DEFAULT_PORT fills in the scheme's port).
inline std::optional<std::string> url_part(CURLU* url, CURLUPart which, unsigned int flags = 0) {
    char* raw = nullptr;
    if (curl_url_get(url, which, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
    Owned<char, curl_free> owned(raw);
    return std::string(raw);
}

} // namespace tq::http
