/*
 * Registers the commands that the web page can invoke: cloud settings, scoped HTTP requests with
 * cancellation, WebSocket connections, opening links and revealing files, dialogs, autostart,
 * restart, OS information and the window commands. Each command decodes its arguments through
 * lib::Args and fails on the first bad one before touching the shell, the network or the system.
 * HTTP requests run through fetch, which checks the scope again on every redirect hop. Each
 * request registers an atomic flag in a process-wide InFlight table, so that an http_cancel
 * arriving in another invocation can stop it. The WebSocket client object is created on the first
 * ws_connect or ws_send and is then shared by both.
 */
#include "plugins/commands.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <curl/curl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/utsname.h>
#include <unistd.h>

#include "core/base64.h"
#include "core/paths.h"
#include "plugins/autostart.h"
#include "plugins/http_client.h"
#include "plugins/http_scope.h"
#include "plugins/websocket.h"
#include "plugins/window_commands.h"
#include "tq/deployment.h"

namespace tq::plugins {
namespace {

// Up to ten redirects are followed; the response at hop 10 is returned to the page as it is, even
// if it is a redirect.
constexpr int max_redirections = 10;

// Requests of the web UI that may still be cancelled, by the id the page gave them.
class InFlight {
public:
    // Every request gets a flag, but only a non-empty id is recorded, so a request without an id
    // can never be cancelled. A second request with the same id replaces the first in the table,
    // and the first can then no longer be cancelled.
    std::shared_ptr<std::atomic<bool>> add(const std::string& id) {
        auto flag = std::make_shared<std::atomic<bool>>(false);
        if (id.empty()) return flag;
        std::lock_guard lock(m_mutex);
        m_requests[id] = flag;
        return flag;
    }
    void remove(const std::string& id) {
        std::lock_guard lock(m_mutex);
        m_requests.erase(id);
    }
    // Cancelling an unknown or finished id does nothing. The flag is shared, so setting it reaches
    // the fetch that still holds its own reference.
    void cancel(const std::string& id) {
        std::lock_guard lock(m_mutex);
        if (auto it = m_requests.find(id); it != m_requests.end()) it->second->store(true);
    }

private:
    std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> m_requests;
};

// Function-local static, created on first use and shared by all http_fetch and http_cancel
// invocations across threads, which is why InFlight locks a mutex.
InFlight& in_flight() {
    static InFlight requests;
    return requests;
}

// Headers as the page sends them: an object of names to values, or [name, value] pairs.
Result<Headers> decode_headers(const lib::Args& args, std::string_view key, const Json& value) {
    // Null means no headers. The array form keeps the page's order and may repeat a name; the
    // object form cannot repeat one.
    Headers headers;
    if (value.is_null()) return headers;
    if (value.is_object()) {
        for (const auto& [name, text] : value.items()) {
            if (!text.is_string()) return fail(args.invalid(key, "invalid type: " + json_kind(text) + ", expected a string"));
            headers.emplace_back(name, text.get<std::string>());
        }
        return headers;
    }
    if (!value.is_array()) return fail(args.invalid(key, "invalid type: " + json_kind(value) + ", expected a map"));
    for (const auto& pair : value) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
            return fail(args.invalid(key, "expected [name, value] pairs of strings"));
        }
        headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    return headers;
}

Result<Headers> optional_headers(const lib::Args& args, const lib::Call& call, std::string_view key) {
    // A missing key, or args that are not an object, gives an empty header list rather than an
    // error.
    if (!call.args.is_object() || !call.args.contains(key)) return Headers{};
    return decode_headers(args, key, call.args[std::string(key)]);
}

// Returns the value of the first header whose name matches regardless of ASCII case, so "Location"
// matches "location". The size check comes first so that std::equal never reads past name.
std::optional<std::string> header_value(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
            return value;
        }
    }
    return std::nullopt;
}

// Follows redirects itself so that every hop is checked against the scope first.
Result<Json> fetch(HttpRequest request, const std::atomic<bool>& cancelled) {
    // Each hop begins by checking the current URL against the scope and then sends the normalized
    // form that the check returns, so a redirect to another host is refused before any connection
    // is made to it.
    for (int hop = 0;; ++hop) {
        auto allowed = check_http_scope(request.url, deployment::cloud_domain, deployment::http_scope_extra_origins);
        if (!allowed) return fail(allowed.error());
        request.url = *allowed;
        auto response = perform_http(request, &cancelled);
        if (!response) return fail(response.error());
        const long status = response->status;
        auto location = header_value(response->headers, "location");
        const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        // A redirect without a Location header, or one past the limit, falls through and is
        // returned to the page like any other response.
        if (redirect && location && hop < max_redirections) {
            // A relative location is resolved against the URL that answered.
            CURLU* base = curl_url();
            curl_url_set(base, CURLUPART_URL, request.url.c_str(), 0);
            curl_url_set(base, CURLUPART_URL, location->c_str(), 0);
            char* next = nullptr;
            curl_url_get(base, CURLUPART_URL, &next, 0);
            request.url = next != nullptr ? next : *location;
            curl_free(next);
            curl_url_cleanup(base);
            // A 303 always becomes GET with no body, while 301 and 302 do so only after a POST;
            // 307 and 308 keep both method and body.
            if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
                request.method = "GET";
                request.body.clear();
            }
            continue;
        }
        // Headers go back as [name, value] pairs so that repeated names survive, and the body goes
        // back as base64 because it may be binary.
        Json headers = Json::array();
        for (auto& [name, value] : response->headers) headers.push_back(Json::array({name, value}));
        return Json{{"status", status},
                    {"url", response->url},
                    {"headers", std::move(headers)},
                    {"body", base64::encode(response->body)}};
    }
}

// Returns an empty string when uname fails, and the page then receives "" as arch.
std::string machine() {
    utsname names{};
    if (uname(&names) != 0) return "";
    return names.machine;
}

Json os_info() {
    utsname names{};
    // The result of uname is not checked; if it fails, the zeroed struct gives an empty version.
    uname(&names);
    char host[256] = {};
    // One byte is held back so that the zero-filled buffer stays terminated even when the name is
    // truncated.
    gethostname(host, sizeof host - 1);
    // The locale is taken from LC_ALL, then LC_MESSAGES, then LANG, skipping unset and empty ones.
    // The encoding is cut off and '_' becomes '-', so "de_DE.UTF-8" gives "de-DE"; an empty value,
    // "C" or "POSIX" gives null.
    const char* locale = std::getenv("LC_ALL");
    if (locale == nullptr || *locale == '\0') locale = std::getenv("LC_MESSAGES");
    if (locale == nullptr || *locale == '\0') locale = std::getenv("LANG");
    std::string tag = locale != nullptr ? locale : "";
    tag = tag.substr(0, tag.find('.'));
    std::replace(tag.begin(), tag.end(), '_', '-');
    return Json{{"family", "unix"},
                {"type", "linux"},
                {"platform", "linux"},
                {"arch", machine()},
                {"version", std::string(names.release)},
                {"hostname", std::string(host)},
                {"locale", tag.empty() || tag == "C" || tag == "POSIX" ? Json(nullptr) : Json(tag)},
                {"exe_extension", ""}};
}

Autostart autostart() {
    auto program = paths::current_executable();
    // When the executable's own path can't be found, a bare program name is used instead.
    return Autostart(program ? *program : std::filesystem::path("tessavel-quorvan"), {"--background"});
}

Result<OutgoingMessage> decode_message(const lib::Args& args, const Json& value) {
    if (!value.is_object() || !value.contains("type") || !value["type"].is_string()) {
        return fail(args.invalid("message", "expected an object with a `type`"));
    }
    const std::string type = value["type"].get<std::string>();
    OutgoingMessage message;
    // A missing or non-string data field counts as empty text, not as an error.
    std::string data = value.contains("data") && value["data"].is_string() ? value["data"].get<std::string>() : "";
    if (type == "text") {
        message.kind = OutgoingMessage::Kind::Text;
        message.data = std::move(data);
    } else if (type == "binary") {
        // Binary data arrives as base64 and is sent as the decoded bytes; text that does not
        // decode refuses the whole message.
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
        // A close code is taken only when the JSON value is an unsigned integer; otherwise
        // close_code is left untouched.
        if (value.contains("code") && value["code"].is_number_unsigned()) {
            message.close_code = static_cast<unsigned short>(value["code"].get<unsigned>());
        }
    } else {
        return fail(args.invalid("message", "unknown message type `" + type + "`"));
    }
    return message;
}

Result<lib::OpenDialog> decode_open_dialog(const lib::Call& call) {
    lib::Args args(call);
    lib::OpenDialog dialog;
    auto title = args.optional_string("title");
    if (!title) return fail(title.error());
    dialog.title = title->value_or("");
    // An absent or null multiple or directory leaves the dialog's field as it was; any other value
    // that is not a boolean fails the call.
    for (const char* key : {"multiple", "directory"}) {
        if (!call.args.is_object() || !call.args.contains(key) || call.args[key].is_null()) continue;
        auto flag = args.boolean(key);
        if (!flag) return fail(flag.error());
        (std::string_view(key) == "multiple" ? dialog.multiple : dialog.directory) = *flag;
    }
    // Filters are all or nothing: one malformed entry or extension fails the whole request.
    if (call.args.is_object() && call.args.contains("filters") && !call.args["filters"].is_null()) {
        auto filters = args.array("filters");
        if (!filters) return fail(filters.error());
        for (const auto& filter : *filters) {
            if (!filter.is_object() || !filter.contains("name") || !filter["name"].is_string() ||
                !filter.contains("extensions") || !filter["extensions"].is_array()) {
                return fail(args.invalid("filters", "expected objects with `name` and `extensions`"));
            }
            lib::FileFilter entry{filter["name"].get<std::string>(), {}};
            for (const auto& extension : filter["extensions"]) {
                if (!extension.is_string()) return fail(args.invalid("filters", "extensions must be strings"));
                entry.extensions.push_back(extension.get<std::string>());
            }
            dialog.filters.push_back(std::move(entry));
        }
    }
    return dialog;
}

Result<lib::MessageBox> decode_message_box(const lib::Call& call) {
    lib::Args args(call);
    lib::MessageBox box;
    auto message = args.string("message");
    if (!message) return fail(message.error());
    box.message = std::move(*message);
    auto title = args.optional_string("title");
    if (!title) return fail(title.error());
    box.title = title->value_or("");
    auto kind = args.optional_string("kind");
    if (!kind) return fail(kind.error());
    const std::string kind_name = kind->value_or("info");
    // info and ok set nothing and leave MessageBox's own defaults in place; they are also the
    // values used when kind or buttons is absent.
    if (kind_name == "warning") box.kind = lib::MessageKind::Warning;
    else if (kind_name == "error") box.kind = lib::MessageKind::Error;
    else if (kind_name != "info") return fail(args.invalid("kind", "expected info, warning or error"));
    auto buttons = args.optional_string("buttons");
    if (!buttons) return fail(buttons.error());
    const std::string buttons_name = buttons->value_or("ok");
    if (buttons_name == "ok_cancel") box.buttons = lib::MessageButtons::OkCancel;
    else if (buttons_name == "yes_no") box.buttons = lib::MessageButtons::YesNo;
    else if (buttons_name != "ok") return fail(args.invalid("buttons", "expected ok, ok_cancel or yes_no"));
    return box;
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
                    {"workflow_api_base_url", std::string(deployment::workflow_api_base_url)}};
    });

    // HTTP client: only https on the cloud domain, checked before any connection.
    app.commands.add_blocking("http_fetch", [](const lib::Call& call) -> Result<Json> {
        lib::Args args(call);
        auto url = args.string("url");
        if (!url) return fail(url.error());
        auto method = args.optional_string("method");
        if (!method) return fail(method.error());
        auto headers = optional_headers(args, call, "headers");
        if (!headers) return fail(headers.error());
        auto body = args.optional_string("body");
        if (!body) return fail(body.error());
        auto request_id = args.optional_string("requestId");
        if (!request_id) return fail(request_id.error());
        HttpRequest request;
        request.url = *url;
        request.method = method->value_or("GET");
        request.headers = std::move(*headers);
        // body is optional; when it is given it must be base64, and it is decoded to raw bytes.
        if (*body) {
            auto bytes = base64::decode(**body);
            if (!bytes) return fail(args.invalid("body", "expected base64"));
            request.body = std::move(*bytes);
        }
        // The scope is checked here as well as on each hop in fetch, so a refused URL fails before
        // any cancel flag is registered.
        if (auto allowed = check_http_scope(request.url, deployment::cloud_domain, deployment::http_scope_extra_origins); !allowed) {
            return fail(allowed.error());
        }
        const std::string id = request_id->value_or("");
        // The flag is registered before fetch starts, so an http_cancel that arrives during the
        // request can find it.
        auto cancelled = in_flight().add(id);
        auto answer = fetch(std::move(request), *cancelled);
        // Removal runs whether fetch succeeded or failed, because the answer is returned only
        // afterwards.
        if (!id.empty()) in_flight().remove(id);
        return answer;
    });
    app.commands.add_immediate("http_cancel", [](const lib::Call& call) -> Result<Json> {
        auto id = lib::Args(call).string("requestId");
        if (!id) return fail(id.error());
        in_flight().cancel(*id);
        return Json(nullptr);
    });

    // WebSocket client; its thread starts with the first connection.
    auto sockets = std::make_shared<std::pair<std::once_flag, std::unique_ptr<WebSocketClients>>>();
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
        // The reply moves into the callback: ws_connect returns at once, and the page gets the
        // connection id, or the error, when connect reports back.
        clients().connect(*url, std::move(*headers), [reply = std::move(reply)](Result<std::string> id) mutable {
            if (!id) return reply(fail(id.error()));
            reply(Json(*id));
        });
    });
    app.commands.add_immediate("ws_send", [clients](const lib::Call& call) -> Result<Json> {
        lib::Args args(call);
        auto id = args.string("id");
        if (!id) return fail(id.error());
        auto value = args.object("message");
        if (!value) return fail(value.error());
        auto message = decode_message(args, *value);
        if (!message) return fail(message.error());
        // An error from send, such as one for an id it does not know, is passed to the page as it
        // is.
        auto sent = clients().send(*id, std::move(*message));
        if (!sent) return fail(sent.error());
        return Json(nullptr);
    });

    // Opener: web and mail links in the browser, and a file shown in its folder.
    app.commands.add_blocking("opener_open_url", [&shell = app.shell](const lib::Call& call) -> Result<Json> {
        auto url = lib::Args(call).string("url");
        if (!url) return fail(url.error());
        std::string lower = url->substr(0, 8);
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (!lower.starts_with("https://") && !lower.starts_with("http://") && !lower.starts_with("mailto:")) {
            return fail("only web and mail links can be opened: " + *url);
        }
        auto opened = shell.open_url(*url);
        if (!opened) return fail(opened.error());
        return Json(nullptr);
    });
    app.commands.add_blocking("opener_reveal", [&shell = app.shell](const lib::Call& call) -> Result<Json> {
        auto path = lib::Args(call).string("path");
        if (!path) return fail(path.error());
        std::error_code error;
        // Relative paths are refused as well as missing ones, and an error from exists counts as
        // missing.
        if (!std::filesystem::path(*path).is_absolute() || !std::filesystem::exists(*path, error)) {
            return fail("there is no file at " + *path);
        }
        auto shown = shell.reveal_path(*path);
        if (!shown) return fail(shown.error());
        return Json(nullptr);
    });

    // Dialogs: message boxes and the open dialog (saving goes through save_download).
    app.commands.add_async("dialog_message", [&shell = app.shell](lib::Call call, lib::Reply reply) {
        auto box = decode_message_box(call);
        if (!box) return reply(fail(box.error()));
        // The page receives true or false depending on whether the user confirmed.
        shell.show_message(std::move(*box), [reply = std::move(reply)](bool confirmed) mutable { reply(Json(confirmed)); });
    });
    app.commands.add_async("dialog_open", [&shell = app.shell](lib::Call call, lib::Reply reply) {
        auto dialog = decode_open_dialog(call);
        if (!dialog) return reply(fail(dialog.error()));
        // multiple is copied out first because dialog is moved into the shell call.
        const bool multiple = dialog->multiple;
        shell.choose_open_paths(std::move(*dialog), [multiple, reply = std::move(reply)](
                                                        std::vector<std::filesystem::path> chosen) mutable {
            // A cancelled dialog gives an empty list and answers null. A single-choice dialog
            // answers one path string, a multiple-choice dialog an array.
            if (chosen.empty()) return reply(Json(nullptr));
            if (!multiple) return reply(Json(chosen.front().string()));
            Json paths = Json::array();
            for (const auto& path : chosen) paths.push_back(path.string());
            reply(std::move(paths));
        });
    });

    // Autostart at sign-in, hidden.
    app.commands.add_blocking("autostart_enable", [](const lib::Call&) -> Result<Json> {
        // Each autostart command builds a fresh Autostart for the current executable with
        // --background, so enable, disable and the query all refer to the same program and
        // arguments.
        auto done = autostart().enable();
        if (!done) return fail(done.error());
        return Json(nullptr);
    });
    app.commands.add_blocking("autostart_disable", [](const lib::Call&) -> Result<Json> {
        auto done = autostart().disable();
        if (!done) return fail(done.error());
        return Json(nullptr);
    });
    app.commands.add_blocking("autostart_is_enabled", [](const lib::Call&) -> Result<Json> {
        auto enabled = autostart().is_enabled();
        if (!enabled) return fail(enabled.error());
        return Json(*enabled);
    });

    app.commands.add_immediate("process_restart", [&shell = app.shell](const lib::Call&) -> Result<Json> {
        // Only asks the shell for a restart and answers null at once.
        shell.request_restart();
        return Json(nullptr);
    });
    app.commands.add_immediate("os_info", [](const lib::Call&) -> Result<Json> { return os_info(); });
    register_window_commands(app);
}

} // namespace tq::plugins
