#include "platform/linux/webview_schemes.h"

#include <libsoup/soup.h>
#include <memory>
#include <string>

#include "app_config/assets.h"
#include "app_config/security.h"
#include "core/owned.h"
#include "core/text.h"
#include "lib/invoke.h"

namespace tq::platform {
namespace {

// Owns one reference to a GObject and drops it when it goes.
template <typename T>
struct ObjectRef {
    Owned<T, g_object_unref> pointer;

    static ObjectRef adopt(T* object) { return ObjectRef{Owned<T, g_object_unref>(object)}; }
    static ObjectRef share(T* object) { return adopt(static_cast<T*>(g_object_ref(object))); }
    [[nodiscard]] T* get() const { return pointer.get(); }
};

using RequestRef = ObjectRef<WebKitURISchemeRequest>;

// The body is read in chunks of this size, so that a body over its limit is refused
// within one chunk of passing it.
constexpr gsize body_chunk_bytes = 256 * 1024;

void respond(WebKitURISchemeRequest* request, lib::invoke::Answer answer) {
    auto* bytes = new std::string(std::move(answer.body));
    const auto size = static_cast<gint64>(bytes->size());
    g_autoptr(GBytes) shared = g_bytes_new_with_free_func(
        bytes->data(), bytes->size(), [](gpointer owner) { delete static_cast<std::string*>(owner); }, bytes);
    auto stream = ObjectRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(shared));
    auto response = ObjectRef<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status), nullptr);
    // WebKit takes a document's type from here, not from the headers; without it the type
    // is guessed from the address, and a page reloaded at a section's address (no file
    // extension) would be taken for a download and never shown.
    if (auto type = answer.header("Content-Type")) {
        webkit_uri_scheme_response_set_content_type(response.get(), std::string(*type).c_str());
    }
    // Setting headers replaces them all, so the answer carries its content type too.
    // The response takes over the header set.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    g_autoptr(GUri) parsed = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
    if (!parsed || g_strcmp0(g_uri_get_host(parsed), "localhost") != 0) {
        respond(request, lib::invoke::text_answer(404, "text/plain", "not found"));
        return;
    }
    std::string path = g_uri_get_path(parsed);
    if (path.empty()) path = "/";
    auto asset = app_config::lookup_asset(path);
    if (!asset) {
        respond(request, lib::invoke::text_answer(404, "text/plain", "not found"));
        return;
    }
    auto answer = lib::invoke::text_answer(200, asset->content_type, std::move(asset->bytes));
    answer.headers.emplace_back("Content-Security-Policy", std::string(app_config::content_security_policy));
    respond(request, std::move(answer));
}

// An invocation whose body is being read.
struct PendingInvoke {
    RequestRef request;
    const lib::Commands* commands;
    lib::invoke::RequestHead head;
    lib::invoke::IncomingBody body;
    ObjectRef<GInputStream> stream;
};

// Hands the call to the command surface; the reply may come from any thread, and WebKit
// objects are touched on the main loop only.
void dispatch(const lib::Commands& commands, RequestRef request, lib::Call call) {
    commands.invoke(std::move(call), lib::Reply([request = std::make_shared<RequestRef>(std::move(request))](
                                                    Result<Json> outcome) mutable {
        struct Answering {
            std::shared_ptr<RequestRef> request;
            lib::invoke::Answer answer;
        };
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* answering = static_cast<Answering*>(data);
                respond(answering->request->get(), std::move(answering->answer));
                return G_SOURCE_REMOVE;
            },
            new Answering{std::move(request), lib::invoke::encode(outcome)},
            [](gpointer data) { delete static_cast<Answering*>(data); });
    }));
}

void decode_and_dispatch(std::unique_ptr<PendingInvoke> pending) {
    auto call = lib::invoke::decode(std::move(pending->head), pending->body.take());
    if (!call) {
        respond(pending->request.get(), std::move(call.error()));
        return;
    }
    dispatch(*pending->commands, std::move(pending->request), std::move(*call));
}

void chunk_read(GObject* source, GAsyncResult* result, gpointer data);

void read_next_chunk(std::unique_ptr<PendingInvoke> pending) {
    GInputStream* stream = pending->stream.get();
    g_input_stream_read_bytes_async(stream, body_chunk_bytes, G_PRIORITY_DEFAULT, nullptr, chunk_read, pending.release());
}

// One chunk of the body has arrived: the end of the body dispatches the call, and a
// body past its limit is answered at once. Dropping the stream closes it, so that
// nothing more is read.
void chunk_read(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingInvoke> pending(static_cast<PendingInvoke*>(data));
    g_autoptr(GError) error = nullptr;
    g_autoptr(GBytes) chunk = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
    if (error) {
        respond(pending->request.get(), lib::invoke::encode(fail(std::string("cannot read the request: ") + error->message)));
        return;
    }
    gsize size = 0;
    const auto* bytes = static_cast<const char*>(g_bytes_get_data(chunk, &size));
    if (size == 0) {
        pending->stream = {};
        decode_and_dispatch(std::move(pending));
        return;
    }
    if (auto refused = pending->body.add(std::string_view(bytes, size))) {
        respond(pending->request.get(), std::move(*refused));
        return;
    }
    read_next_chunk(std::move(pending));
}

lib::invoke::RequestHead request_head(WebKitURISchemeRequest* request) {
    lib::invoke::RequestHead head;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    head.method = method != nullptr ? method : "GET";
    const char* path = webkit_uri_scheme_request_get_path(request);
    head.path = path != nullptr ? path : "";
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        if (const char* origin = soup_message_headers_get_one(headers, "Origin")) head.origin = origin;
        SoupMessageHeadersIter iter;
        soup_message_headers_iter_init(&iter, headers);
        const char* name = nullptr;
        const char* value = nullptr;
        while (soup_message_headers_iter_next(&iter, &name, &value)) head.headers[text::ascii_lower(name)] = value;
    }
    return head;
}

void serve_invoke(WebKitURISchemeRequest* request, gpointer data) {
    const auto& commands = *static_cast<const lib::Commands*>(data);
    auto head = request_head(request);
    // Nothing of the request is read before the invoke policy has let it through.
    if (auto refused = lib::invoke::screen(head, commands)) {
        respond(request, std::move(*refused));
        return;
    }
    lib::invoke::IncomingBody body(head, commands);
    auto pending = std::make_unique<PendingInvoke>(
        PendingInvoke{RequestRef::share(request), &commands, std::move(head), std::move(body), {}});
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (stream == nullptr) {
        decode_and_dispatch(std::move(pending));
        return;
    }
    pending->stream = ObjectRef<GInputStream>::adopt(stream);
    read_next_chunk(std::move(pending));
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
