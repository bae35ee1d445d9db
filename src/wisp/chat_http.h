#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "http/http_client.h"
#include "wisp/session.h"

namespace tq::wisp {

struct ChatHttpError {
    // Whether the response headers had arrived: a failure before them is the client's
    // own error, a failure while reading the body belongs to the step that asked.
    enum class Stage { Send, Body };
    Stage stage = Stage::Send;
    std::string message;
};

// The chat's requests to the workflow API and to chat sites: through the program's one
// HTTP client (its kept connections), with the chat's user agent, time limit and body
// limit. Redirects are not followed.
class ChatHttp {
public:
    ChatHttp(const WorkflowApi& api, std::size_t max_body_bytes);

    [[nodiscard]] std::expected<http::HttpResponse, ChatHttpError> send(std::string method, std::string url,
                                                                        http::Headers headers = {}, std::string body = {});

private:
    const WorkflowApi& m_api;
    std::size_t m_max_body_bytes;
    // Only when the API names an authority of its own to trust.
    std::unique_ptr<http::HttpClient> m_own;
};

} // namespace tq::wisp
