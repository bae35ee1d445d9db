#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace tq::http {

// What the web UI may fetch through the host: https URLs whose host is the cloud
// domain or one of its subdomains, and URLs on one of the exact origins named in
// `extra_origins` (space-separated `scheme://host:port`; a deployment that stands in
// for the cloud on loopback names its servers there, production names none). Answers
// the URL as the HTTP client will request it (parsed and put together again by the same
// parser that connects), or the refusal.
[[nodiscard]] Result<std::string> check_http_scope(std::string_view url, std::string_view cloud_domain,
                                                   std::string_view extra_origins = {});

} // namespace tq::http
