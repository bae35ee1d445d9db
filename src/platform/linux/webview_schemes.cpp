#include "platform/linux/webview_schemes.h"

#include <algorithm>
#include <cctype>
#include <libsoup/soup.h>
#include <string>

#include "app_config/assets.h"
#include "app_config/security.h"
#include "core/log.h"

namespace tq::platform {
namespace {

void finish(WebKitURISchemeRequest* request, int status, std::string_view content_type, std::string body,
            bool with_policy) {
    auto* bytes = new std::string(std::move(body));
    const auto size = static_cast<gint64>(bytes->size());
    GBytes* shared = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                                [](gpointer owner) { delete static_cast<std::string*>(owner); }, bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(shared);
    g_bytes_unref(shared);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Setting headers replaces them all, so the content type goes in here as well.
    soup_message_headers_append(headers, "Content-Type", std::string(content_type).c_str());
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", page_origin);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    if (with_policy) {
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    std::string(app_config::content_security_policy).c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (parsed == nullptr || g_strcmp0(g_uri_get_host(parsed), "localhost") != 0) {
        if (parsed != nullptr) g_uri_unref(parsed);
        finish(request, 404, "text/plain", "not found", false);
        return;
    }
    std::string path = g_uri_get_path(parsed);
    g_uri_unref(parsed);
    if (path.empty()) path = "/";
    auto asset = app_config::lookup_asset(path);
    if (!asset) {
        finish(request, 404, "text/plain", "not found", false);
        return;
    }
    finish(request, 200, asset->content_type, std::move(asset->bytes), true);
}

struct PendingInvoke {
    WebKitURISchemeRequest* request;
    const lib::Commands* commands;
    std::string command;
    std::map<std::string, std::string> headers;
    bool raw = false;
    GOutputStream* sink = nullptr;
};

void answer(WebKitURISchemeRequest* request, Result<Json> outcome) {
    if (outcome) {
        finish(request, 200, "application/json", dump_json(*outcome), false);
    } else {
        finish(request, 400, "text/plain; charset=utf-8", outcome.error(), false);
    }
}

void dispatch(PendingInvoke* pending, std::string body) {
    lib::Call call;
    call.command = pending->command;
    call.headers = std::move(pending->headers);
    if (pending->raw) {
        call.raw = true;
        call.body = std::move(body);
    } else if (!body.empty()) {
        auto parsed = parse_json(body);
        if (!parsed) {
            answer(pending->request, fail("invalid JSON arguments: " + parsed.error()));
            g_object_unref(pending->request);
            delete pending;
            return;
        }
        call.args = std::move(*parsed);
    }
    WebKitURISchemeRequest* request = pending->request;
    const lib::Commands* commands = pending->commands;
    delete pending;
    // The reply may come from any thread; WebKit objects are touched on the main loop.
    commands->invoke(std::move(call), lib::Reply([request](Result<Json> outcome) {
        auto* shared = new Result<Json>(std::move(outcome));
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* pair = static_cast<std::pair<WebKitURISchemeRequest*, Result<Json>*>*>(data);
                answer(pair->first, std::move(*pair->second));
                return G_SOURCE_REMOVE;
            },
            new std::pair<WebKitURISchemeRequest*, Result<Json>*>(request, shared),
            [](gpointer data) {
                auto* pair = static_cast<std::pair<WebKitURISchemeRequest*, Result<Json>*>*>(data);
                g_object_unref(pair->first);
                delete pair->second;
                delete pair;
            });
    }));
}

void body_read(GObject* source, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<PendingInvoke*>(data);
    GError* error = nullptr;
    g_output_stream_splice_finish(G_OUTPUT_STREAM(source), result, &error);
    if (error != nullptr) {
        answer(pending->request, fail(std::string("cannot read the request: ") + error->message));
        g_error_free(error);
        g_object_unref(pending->sink);
        g_object_unref(pending->request);
        delete pending;
        return;
    }
    auto* memory = G_MEMORY_OUTPUT_STREAM(pending->sink);
    std::string body(static_cast<const char*>(g_memory_output_stream_get_data(memory)),
                     g_memory_output_stream_get_data_size(memory));
    g_object_unref(pending->sink);
    pending->sink = nullptr;
    dispatch(pending, std::move(body));
}

std::string lower(std::string text) {
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

void serve_invoke(WebKitURISchemeRequest* request, gpointer data) {
    const auto* commands = static_cast<const lib::Commands*>(data);
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    // The scheme handler runs before any CORS rule applies, so the origin is checked
    // here, before anything else happens.
    const char* origin = headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    if (origin == nullptr || std::string_view(origin) != page_origin) {
        finish(request, 403, "text/plain", "forbidden origin", false);
        return;
    }
    std::string method = webkit_uri_scheme_request_get_http_method(request)
                             ? webkit_uri_scheme_request_get_http_method(request)
                             : "GET";
    if (method == "OPTIONS") {
        auto* response_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(response_headers, "Access-Control-Allow-Origin", page_origin);
        soup_message_headers_append(response_headers, "Access-Control-Allow-Methods", "POST");
        soup_message_headers_append(response_headers, "Access-Control-Allow-Headers", "content-type, x-file-name");
        soup_message_headers_append(response_headers, "Content-Type", "text/plain");
        GInputStream* empty = g_memory_input_stream_new();
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
        webkit_uri_scheme_response_set_status(response, 204, nullptr);
        webkit_uri_scheme_response_set_http_headers(response, response_headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(empty);
        return;
    }
    if (method != "POST") {
        finish(request, 405, "text/plain", "commands are invoked with POST", false);
        return;
    }
    std::string path = webkit_uri_scheme_request_get_path(request);
    std::string command = path.starts_with('/') ? path.substr(1) : path;

    auto* pending = new PendingInvoke{request, commands, std::move(command), {}, false, nullptr};
    g_object_ref(request);
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) pending->headers[lower(name)] = value;
    auto type = pending->headers.find("content-type");
    pending->raw = type != pending->headers.end() && type->second.starts_with("application/octet-stream");

    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    if (body == nullptr) {
        dispatch(pending, {});
        return;
    }
    pending->sink = g_memory_output_stream_new_resizable();
    g_output_stream_splice_async(pending->sink, body,
                                 static_cast<GOutputStreamSpliceFlags>(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE |
                                                                       G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
                                 G_PRIORITY_DEFAULT, nullptr, body_read, pending);
    g_object_unref(body);
}

} // namespace

void register_schemes(WebKitWebContext* context, const lib::Commands& commands) {
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (const char* scheme : {"app", "ipc"}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    webkit_web_context_register_uri_scheme(context, "app", serve_asset, nullptr, nullptr);
    webkit_web_context_register_uri_scheme(context, "ipc", serve_invoke, const_cast<lib::Commands*>(&commands),
                                           nullptr);
}

} // namespace tq::platform
