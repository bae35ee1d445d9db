#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace tq::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    bool follow_redirects = false;
    std::chrono::milliseconds timeout{std::chrono::minutes(5)};
    std::size_t max_response_bytes = 512 * 1024 * 1024;
    // Told the body bytes received so far and the total the server announced (0 when
    // it did not), from the transferring thread, whenever more arrived.
    std::function<void(std::uint64_t received, std::uint64_t total)> on_progress;
};

struct HttpResponse {
    long status = 0;
    std::string url;
    Headers headers;
    std::string body;
};

// One HTTP exchange with libcurl; TLS peers are verified. `cancelled`, when given, is
// polled during the transfer and ends it with "the request was cancelled".
[[nodiscard]] Result<HttpResponse> perform_http(const HttpRequest& request,
                                                const std::atomic<bool>* cancelled = nullptr);

} // namespace tq::http
