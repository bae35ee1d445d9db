#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tq::wisp {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

struct HttpError {
    // Whether the response headers had arrived: a failure before them is the client's
    // own error, a failure while reading the body belongs to the step that asked.
    enum class Stage { Send, Body };
    Stage stage = Stage::Send;
    std::string message;
};

// An HTTP client for one piece of chat work: a fixed user agent, a time limit for each
// request, connections kept between the requests it makes. Redirects are not followed.
class HttpClient {
public:
    struct Options {
        std::string user_agent;
        std::chrono::milliseconds timeout{30'000};
        // Extra certificate authorities to trust besides the system's (empty: none).
        std::string ca_file;
        // The largest body kept, counted after decompression; a longer one fails while
        // it is read.
        std::size_t max_body_bytes = 1024 * 1024;
    };

    [[nodiscard]] static std::expected<HttpClient, std::string> make(Options options);

    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    [[nodiscard]] std::expected<HttpResponse, HttpError> send(const HttpRequest& request);

private:
    struct Handle;
    explicit HttpClient(Options options, std::unique_ptr<Handle> handle);

    Options m_options;
    std::unique_ptr<Handle> m_handle;
};

// application/x-www-form-urlencoded form of one value: letters, digits and *-._ kept,
// space as +, everything else percent-encoded.
[[nodiscard]] std::string form_encode(std::string_view value);

} // namespace tq::wisp
