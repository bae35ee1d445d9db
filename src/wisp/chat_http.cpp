/*
 * Sends the chat's HTTP requests through the shared client, or through a client of its own that
 * the constructor builds once when the workflow API names its own certificate authority file.
 * Transport failures become ChatHttpError values whose stage says whether the body was being read.
 * Header values are zeroed after every send, whether it succeeded or not.
 */
#include "wisp/chat_http.h"

#include <cstring>
#include <fmt/format.h>

#include "app_config/identity.h"

namespace tq::wisp {
namespace {

// Picks the largest unit that divides the size exactly: 2097152 gives "2 MiB", 3072 gives "3 KiB"
// and 1536 gives "1536 bytes".
std::string size_text(std::size_t bytes) {
    if (bytes % (1024 * 1024) == 0) return fmt::format("{} MiB", bytes / (1024 * 1024));
    if (bytes % 1024 == 0) return fmt::format("{} KiB", bytes / 1024);
    return fmt::format("{} bytes", bytes);
}

} // namespace

// Holds a reference to the API settings, so they must outlive this object; the request timeout is
// read from them on each send.
ChatHttp::ChatHttp(const WorkflowApi& api, std::size_t max_body_bytes) : m_api(api), m_max_body_bytes(max_body_bytes) {
    if (!api.ca_file.empty()) {
        http::HttpClient::Options options;
        options.authority_file = api.ca_file;
        m_own = std::make_unique<http::HttpClient>(std::move(options));
    }
}

std::expected<http::HttpResponse, ChatHttpError> ChatHttp::send(std::string method, std::string url, http::Headers headers,
                                                                std::string body) {
    http::HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers = std::move(headers);
    request.headers.emplace_back("User-Agent", app_config::user_agent());
    request.body = std::move(body);
    request.timeout = m_api.request_timeout;
    request.max_response_bytes = m_max_body_bytes;
    // Each request picks the client here, so the private client is used for every request once it
    // exists.
    auto client = m_own ? m_own.get() : &http::HttpClient::shared();
    auto response = client->send(request);
    // The request's header lines may carry a bearer token.
    for (auto& [name, value] : request.headers) std::memset(value.data(), 0, value.size());
    if (response) return std::move(*response);

    const http::HttpFailure& failure = response.error();
    // A TooLarge failure's own detail is replaced by a message that names the configured body
    // limit in size_text form.
    const std::string detail = failure.kind == http::HttpFailure::Kind::TooLarge
                                   ? fmt::format("the response is larger than {}", size_text(m_max_body_bytes))
                                   : failure.detail;
    ChatHttpError error;
    // Only a failure while reading the body counts as Body; every other failure, including a
    // refused connection, counts as Send.
    error.stage = failure.reading_body ? ChatHttpError::Stage::Body : ChatHttpError::Stage::Send;
    error.message = failure.reading_body ? fmt::format("error reading the response body: {}", detail)
                                         : fmt::format("error sending request for url ({}): {}", request.url, detail);
    return std::unexpected(std::move(error));
}

} // namespace tq::wisp
