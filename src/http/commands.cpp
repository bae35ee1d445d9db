/*
 * Gives the web UI a cloud HTTP client and a WebSocket client as commands. `http_fetch` decodes
 * its arguments, checks the URL against the cloud scope, registers a cancellation flag under the
 * page's request id, and follows redirects itself so each hop is checked again; with `keepAs` a
 * successful answer is also left in the shared `KeptAnswers` for `http_take_kept`. `http_cancel`
 * sets the flag of a request still registered. The WebSocket commands share one lazily created
 * client set, whose connections are addressed by the id `ws_connect` answers.
 */
#include "http/commands.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <curl/curl.h>
#include <map>
#include <memory>
#include <mutex>

#include "core/base64.h"
#include "core/text.h"
#include "core/try.h"
#include "http/curl_url.h"
#include "http/http_client.h"
#include "http/http_scope.h"
#include "http/kept_answers.h"
#include "http/websocket.h"
#include "tq/deployment.h"

namespace tq::http {
namespace {

// With hops counted from 0 and followed only while `hop < 10`, at most ten redirects are followed;
// the response after them is returned as it is, even when it is another redirect.
constexpr int max_redirections = 10;

// Requests of the web UI that may still be cancelled, by the id the page gave them.
class InFlight {
public:
    std::shared_ptr<std::atomic<bool>> add(const std::string& id) {
        auto flag = std::make_shared<std::atomic<bool>>(false);
        // A request without an id still gets a flag to pass to the transfer, but it is never
        // registered, so it cannot be cancelled.
        if (id.empty()) return flag;
        std::lock_guard lock(m_mutex);
        // A repeated id replaces the earlier flag, so a later cancel reaches only the newest
        // request of that id.
        m_requests[id] = flag;
        return flag;
    }
    void remove(const std::string& id) {
        std::lock_guard lock(m_mutex);
        m_requests.erase(id);
    }
    void cancel(const std::string& id) {
        std::lock_guard lock(m_mutex);
        // An id that is not (or no longer) registered is ignored.
        if (auto it = m_requests.find(id); it != m_requests.end()) it->second->store(true);
    }

private:
    std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> m_requests;
};

InFlight& in_flight() {
    static InFlight requests;
    return requests;
}

KeptAnswers& kept_answers() {
    static KeptAnswers answers;
    return answers;
}

// Headers as the page sends them: an object of names to values, or [name, value] pairs.
Result<Headers> decode_headers(const lib::Args& args, std::string_view key, const Json& value) {
    Headers headers;
    // A null value counts as no headers, the same as a missing key.
    if (value.is_null()) return headers;
    if (value.is_object()) {
        for (const auto& [name, text] : value.items()) {
            if (!text.is_string()) return fail(args.invalid(key, "invalid type: " + json_kind(text) + ", expected a string"));
            headers.emplace_back(name, text.get<std::string>());
        }
        return headers;
    }
    if (!value.is_array()) return fail(args.invalid(key, "invalid type: " + json_kind(value) + ", expected a map"));
    // The pair form keeps the page's order and allows a name to repeat.
    for (const auto& pair : value) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
            return fail(args.invalid(key, "expected [name, value] pairs of strings"));
        }
        headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    return headers;
}

Result<Headers> optional_headers(const lib::Args& args, const lib::Call& call, std::string_view key) {
    // A missing key, or arguments that are not an object, give no headers rather than an error.
    if (!call.args.is_object() || !call.args.contains(key)) return Headers{};
    return decode_headers(args, key, call.args[std::string(key)]);
}

std::optional<std::string> header_value(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        // The first match wins, so a repeated header answers with its first value.
        if (text::equal_ignoring_ascii_case(key, name)) return value;
    }
    return std::nullopt;
}

// Follows redirects itself so that every hop is checked against the scope first.
Result<Json> fetch(HttpRequest request, const std::atomic<bool>& cancelled) {
    for (int hop = 0;; ++hop) {
        // The checked URL replaces the request's, so the transfer uses the form the scope check
        // returned; a refusal ends the whole fetch with its error.
        auto allowed = TRY(check_http_scope(request.url, deployment::cloud_domain, deployment::http_scope_extra_origins));
        request.url = std::move(allowed);
        auto response = TRY(perform_http(request, &cancelled));
        const long status = response.status;
        auto location = header_value(response.headers, "location");
        const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        // A redirect without a Location header, or past the limit, falls through and is answered
        // like any other response.
        if (redirect && location && hop < max_redirections) {
            // A relative location is resolved against the URL that answered.
            CurlUrl base(curl_url());
            curl_url_set(base.get(), CURLUPART_URL, request.url.c_str(), 0);
            curl_url_set(base.get(), CURLUPART_URL, location->c_str(), 0);
            // If no URL can be read back, the raw location is tried, and the next hop's scope
            // check still applies to it.
            request.url = url_part(base.get(), CURLUPART_URL).value_or(*location);
            // 303 always turns into a bodiless GET, 301 and 302 do so only after a POST, and 307
            // and 308 keep both method and body.
            if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
                request.method = "GET";
                request.body.clear();
            }
            continue;
        }
        Json headers = Json::array();
        for (auto& [name, value] : response.headers) headers.push_back(Json::array({name, value}));
        // The body is base64 so that binary responses fit in JSON; `url` is the last hop's.
        return Json{{"status", status},
                    {"url", response.url},
                    {"headers", std::move(headers)},
                    {"body", base64::encode(response.body)}};
    }
}

Result<OutgoingMessage> decode_message(const lib::Args& args, const Json& value) {
    if (!value.is_object() || !value.contains("type") || !value["type"].is_string()) {
        return fail(args.invalid("message", "expected an object with a `type`"));
    }
    const std::string type = value["type"].get<std::string>();
    OutgoingMessage message;
    // A missing or non-string `data` becomes empty rather than an error.
    std::string data = value.contains("data") && value["data"].is_string() ? value["data"].get<std::string>() : "";
    if (type == "text") {
        message.kind = OutgoingMessage::Kind::Text;
        message.data = std::move(data);
    } else if (type == "binary") {
        auto bytes = base64::decode(data);
        if (!bytes) return fail(args.invalid("message", "binary data must be base64"));
        message.kind = OutgoingMessage::Kind::Binary;
        message.data = std::move(*bytes);
    } else if (type == "ping") {
        message.kind = OutgoingMessage::Kind::Ping;
        message.data = std::move(data);
    } else if (type == "close") {
        message.kind = OutgoingMessage::Kind::Close;
        message.data = value.contains("reason") && value["reason"].is_string() ? value["reason"].get<std::string>() : "";
        // A code that is absent or not an unsigned number leaves `close_code` at its default.
        if (value.contains("code") && value["code"].is_number_unsigned()) {
            message.close_code = static_cast<unsigned short>(value["code"].get<unsigned>());
        }
    } else {
        return fail(args.invalid("message", "unknown message type `" + type + "`"));
    }
    return message;
}

} // namespace

void register_commands(lib::App& app) {
    // The deployment's public values that the page needs to reach the cloud; nothing
    // secret is compiled in, so all of them may be shown.
    app.commands.add_immediate("cloud_settings", [](const lib::Call&) -> Result<Json> {
        return Json{{"identity_base_url", std::string(deployment::identity_base_url)},
                    {"identity_client_id", std::string(deployment::identity_client_id)},
                    {"identity_logout_uri", std::string(deployment::identity_logout_uri)},
                    {"cloud_api_base_url", std::string(deployment::cloud_api_base_url)},
                    {"workflow_api_base_url", std::string(deployment::workflow_api_base_url)},
                    {"default_coding_image", std::string(deployment::default_coding_image)}};
    });

    // HTTP client: only https on the cloud domain, checked before any connection.
    app.commands.add_blocking("http_fetch", [](const lib::Call& call) -> Result<Json> {
        lib::Args args(call);
        auto url = TRY(args.string("url"));
        auto method = TRY(args.optional_string("method"));
        auto headers = TRY(optional_headers(args, call, "headers"));
        auto body = TRY(args.optional_string("body"));
        auto request_id = TRY(args.optional_string("requestId"));
        auto keep_as = TRY(args.optional_string("keepAs"));
        HttpRequest request;
        request.url = std::move(url);
        request.method = method.value_or("GET");
        request.headers = std::move(headers);
        if (body) {
            auto bytes = base64::decode(*body);
            if (!bytes) return fail(args.invalid("body", "expected base64"));
            request.body = std::move(*bytes);
        }
        // Checked before the request is registered or a kept answer started, so a refused URL
        // leaves neither behind.
        TRY(check_http_scope(request.url, deployment::cloud_domain, deployment::http_scope_extra_origins));
        const std::string id = request_id.value_or("");
        // Registered before the transfer starts, so a cancel sent while it runs finds the flag.
        auto cancelled = in_flight().add(id);
        if (keep_as) kept_answers().start(*keep_as);
        auto answer = fetch(std::move(request), *cancelled);
        // Removed once the fetch has returned, whatever its outcome, so a late cancel does
        // nothing.
        if (!id.empty()) in_flight().remove(id);
        if (keep_as) {
            // Only a success is kept: a refusal or a failure is met again by asking again.
            const bool success = answer && (*answer)["status"].get<int>() / 100 == 2;
            kept_answers().finish(*keep_as, success ? std::optional<Json>(*answer) : std::nullopt);
        }
        return answer;
    });
    // The answer a request sent with `keepAs` left for whoever takes it (see KeptAnswers).
    app.commands.add_async("http_take_kept", [](lib::Call call, lib::Reply reply) {
        auto name = lib::Args(call).string("name");
        if (!name) return reply(fail(name.error()));
        // The reply is answered from the callback given to `take`; holding it through a shared
        // pointer lets that callback be copied while every copy answers the same reply.
        auto shared = std::make_shared<lib::Reply>(std::move(reply));
        kept_answers().take(*name, [shared](Json answer) { (*shared)(std::move(answer)); });
    });
    app.commands.add_immediate("http_cancel", [](const lib::Call& call) -> Result<Json> {
        auto id = TRY(lib::Args(call).string("requestId"));
        // Answers null whether or not a request had that id.
        in_flight().cancel(id);
        return Json(nullptr);
    });

    // WebSocket client; its thread starts with the first connection.
    auto sockets = std::make_shared<std::pair<std::once_flag, std::unique_ptr<WebSocketClients>>>();
    // The lambda copies the shared pointer, so every command holding a copy reaches the same
    // client set, and `call_once` creates it once even when first calls race; `app.events` is held
    // by reference and must outlive it.
    auto clients = [sockets, &events = app.events]() -> WebSocketClients& {
        std::call_once(sockets->first, [&] { sockets->second = std::make_unique<WebSocketClients>(events); });
        return *sockets->second;
    };
    app.commands.add_async("ws_connect", [clients](lib::Call call, lib::Reply reply) {
        lib::Args args(call);
        auto url = args.string("url");
        if (!url) return reply(fail(url.error()));
        auto headers = optional_headers(args, call, "headers");
        if (!headers) return reply(fail(headers.error()));
        // The reply moves into this callback, which answers with the new connection's id or its
        // error.
        clients().connect(*url, std::move(*headers), [reply = std::move(reply)](Result<std::string> id) mutable {
            if (!id) return reply(fail(id.error()));
            reply(Json(*id));
        });
    });
    app.commands.add_immediate("ws_send", [clients](const lib::Call& call) -> Result<Json> {
        lib::Args args(call);
        auto id = TRY(args.string("id"));
        auto value = TRY(args.object("message"));
        // A malformed message fails here, before `clients()` is touched, so a bad send does not
        // create the client set.
        auto message = TRY(decode_message(args, value));
        TRY(clients().send(id, std::move(message)));
        return Json(nullptr);
    });
}

} // namespace tq::http
