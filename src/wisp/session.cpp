/*
 * Opens a chat session against a workflow API in three stages. A bootstrap GET checks that chat is
 * on and names the open workflow, a POST starts that workflow, and GETs poll it until it is
 * terminal or the deadline passes. The session credential comes from the first workflow answer
 * that carries a real one, or else from the reveal endpoint. It is turned into a signer, which
 * must match the public key announced in the workflow state before the signer enters the
 * connection table. Credential text is held in SecretText or wiped buffers, and each answer that
 * may hold one is stripped before it is dropped or returned.
 */
#include "wisp/session.h"

#include <fmt/format.h>
#include <thread>

#include "app_config/identity.h"
#include "core/try.h"
#include "tq/deployment.h"
#include "wisp/crypto.h"
#include "wisp/chat_http.h"

namespace tq::wisp {

namespace {

// Member name of the session credential; with prefixes allowed, keys such as
// "state.temporary_view_token" match too.
constexpr std::string_view token_name = "temporary_view_token";
// Values starting with this are vault placeholders and never count as a credential.
constexpr std::string_view vault_prefix = "[VAULT:";
// lookup is entered with depth 0 and stops descending once depth equals this, so the root and four
// nested levels are searched.
constexpr int lookup_depth = 4;

// Text that is wiped when it goes out of scope, whichever way the call ends.
struct SecretText {
    std::string value;
    SecretText() = default;
    // Copies are deleted so no unwiped duplicate of the secret can outlive the wiped original.
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText() { wipe(value); }
};

// A null or "" member counts as absent, so the search goes on into the children in member order;
// non-objects, arrays included, answer nullptr.
const Json* lookup(const Json& object, std::string_view name, int depth) {
    if (!object.is_object()) return nullptr;
    if (auto it = object.find(name); it != object.end()) {
        bool empty = it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty());
        if (!empty) return &*it;
    }
    // An object at depth 4 still has its own members checked but is not descended into.
    if (depth == lookup_depth) return nullptr;
    for (const auto& [key, value] : object.items()) {
        if (const Json* found = lookup(value, name, depth + 1)) return found;
    }
    return nullptr;
}

// The server keeps some values in its vault and shows a placeholder instead.
bool is_credential(const Json* value) {
    if (value == nullptr || !value->is_string()) return false;
    const auto& text = value->get_ref<const std::string&>();
    // Both an empty string and a placeholder are rejected, leaving the caller free to look
    // elsewhere.
    return !text.empty() && !text.starts_with(vault_prefix);
}

// The exact name always matches. With prefixes, a key must end in '.' plus the name:
// "a.temporary_view_token" and ".temporary_view_token" match, "atemporary_view_token" does not.
bool names_token(std::string_view key, bool with_prefixes) {
    if (key == token_name) return true;
    return with_prefixes && key.size() > token_name.size() && key.ends_with(token_name) &&
           key[key.size() - token_name.size() - 1] == '.';
}

// Removes every credential member at every depth, wiping string values first.
void strip_tokens(Json& value, bool with_prefixes = false) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end();) {
            if (names_token(it.key(), with_prefixes)) {
                // The text is overwritten before erasing, so the credential is cleared rather than
                // only released.
                if (it->is_string()) wipe(it->get_ref<std::string&>());
                it = value.erase(it);
            } else {
                strip_tokens(*it, with_prefixes);
                ++it;
            }
        }
    } else if (value.is_array()) {
        for (auto& item : value) strip_tokens(item, with_prefixes);
    }
}

// One request of a step: the body read to the end, JSON or null, and the step's label
// with the status (and the server's code, error or message) for a non-2xx answer.
struct Step {
    std::string method;
    std::string url;
    http::Headers headers;
    std::string body;
};

// The step is taken by value so each field can be moved into send.
Result<Json> exchange(ChatHttp& client, Step step, std::string_view label) {
    auto response = client.send(std::move(step.method), std::move(step.url), std::move(step.headers), std::move(step.body));
    if (!response) {
        // Only failures while reading the body get the step label; other failures pass on their
        // own message.
        if (response.error().stage == ChatHttpError::Stage::Body) return fail(fmt::format("{}: {}", label, response.error().message));
        return fail(response.error().message);
    }
    // A body that is not JSON becomes null, so member() lookups on it fall back to the shared
    // null.
    Json body = parse_json(response->body).value_or(Json());
    // The raw text may contain a credential, so it is wiped as soon as it has been parsed.
    wipe(response->body);
    if (response->status < 200 || response->status > 299) {
        std::string text = fmt::format("{}: HTTP {}", label, response->status);
        if (body.is_object()) {
            // Only the first of these names present is used. For example, {"code":5,"message":"x"}
            // with status 400 gives "label: HTTP 400", because a non-string code ends the search.
            for (std::string_view name : {"code", "error", "message"}) {
                auto it = body.find(name);
                if (it == body.end()) continue;
                if (it->is_string() && !it->get_ref<const std::string&>().empty()) {
                    text += fmt::format(" ({})", it->get_ref<const std::string&>());
                }
                break;
            }
        }
        // The error body is discarded, and it is stripped with prefixes first so any credential in
        // it is wiped.
        strip_tokens(body, true);
        return fail(std::move(text));
    }
    return body;
}

// Returns a static null for a non-object or a missing name, so chained calls like member(member(b,
// "entrypoints"), "open") need no checks.
const Json& member(const Json& object, std::string_view name) {
    static const Json null;
    if (!object.is_object()) return null;
    auto it = object.find(name);
    return it == object.end() ? null : *it;
}

// False for an empty or all-whitespace string, e.g. "  \t".
bool has_text(std::string_view text) {
    return text.find_first_not_of(" \t\n\r\f\v") != std::string_view::npos;
}

// The first real credential wins; later answers are not read once one is held.
void take_credential(const Json& response, SecretText& credential) {
    if (!credential.value.empty()) return;
    const Json* found = lookup(response, token_name, 0);
    if (is_credential(found)) credential.value = found->get<std::string>();
}

} // namespace

WorkflowApi production_workflow_api() {
    WorkflowApi api;
    api.base_url = std::string(deployment::workflow_api_base_url);
    return api;
}

const Json* nested_lookup(const Json& object, std::string_view name) { return lookup(object, name, 0); }

Result<Json> open_session(Connections& connections, const OpenRequest& request, const WorkflowApi& api) {
    // One client serves every request of this open, with bodies capped at max_workflow_body_bytes.
    ChatHttp client(api, max_workflow_body_bytes);
    std::string base = api.base_url;
    while (base.ends_with('/')) base.pop_back();

    auto bootstrap = TRY(exchange(client,
                                  {.method = "GET",
                                   .url = base + "/api/auth/end-user/chat?client_key=" + http::form_encode(request.client_key),
                                   .headers = {},
                                   .body = {}},
                                  "chat_bootstrap_failed"));
    const Json& entrypoint = member(member(bootstrap, "entrypoints"), "open");
    // Chat counts as on only when enabled equals JSON true and the open entrypoint is a non-empty
    // string, which then becomes the workflow_type.
    if (member(bootstrap, "enabled") != true || !entrypoint.is_string() || entrypoint.get_ref<const std::string&>().empty()) {
        return fail("chat_not_enabled");
    }

    SecretText authorization;
    // The header value contains the token, so it lives in SecretText and is wiped on every return
    // path.
    authorization.value = "Bearer " + request.token;
    Json initial_data = Json::object();
    // A display name made only of whitespace is left out of initial_data.
    if (request.display_name && has_text(*request.display_name)) initial_data["display_name"] = *request.display_name;
    Json start_body = Json::object();
    start_body["workflow_type"] = entrypoint;
    start_body["initial_data"] = std::move(initial_data);
    start_body["triggered_by"] = "api";
    start_body["wait_ms"] = 20000;
    auto latest = TRY(exchange(client,
                               {.method = "POST",
                                .url = base + "/api/workflows/start",
                                .headers = {{"Authorization", authorization.value}, {"Content-Type", "application/json"}},
                                .body = dump_json(start_body)},
                               "chat_open_failed"));

    // An empty id is tolerated while the start answer is already terminal; polling refuses to run
    // without one.
    const Json& id = member(latest, "workflow_id");
    const std::string workflow_id = id.is_string() ? id.get<std::string>() : std::string();
    SecretText credential;
    take_credential(latest, credential);
    // The deadline counts from after the start answer, not from the bootstrap.
    const auto deadline = std::chrono::steady_clock::now() + api.open_deadline;

    while (true) {
        // The loop is left only by a terminal success; failure, timeout, a missing id or a failed
        // poll return instead.
        if (member(latest, "is_terminal") == true) {
            if (member(latest, "terminal_status") != "success") {
                // failure_reason is searched for anywhere within state_data down to four levels,
                // and "unknown" stands in when it is absent or not a string.
                const Json* reason = nested_lookup(member(latest, "state_data"), "failure_reason");
                std::string text = reason != nullptr && reason->is_string() ? reason->get<std::string>() : "unknown";
                strip_tokens(latest);
                return fail("chat_open_failed: " + text);
            }
            break;
        }
        // The deadline is checked before each sleep and poll, so a terminal answer already in hand
        // is used even when it arrives late.
        if (std::chrono::steady_clock::now() > deadline) return fail("chat_open_timeout");
        if (workflow_id.empty()) return fail("chat_open_failed: no workflow id");
        std::this_thread::sleep_for(api.poll_interval);
        auto polled = TRY(exchange(client,
                                   {.method = "GET",
                                    .url = base + "/api/workflows/" + workflow_id,
                                    .headers = {{"Authorization", authorization.value}},
                                    .body = {}},
                                   "chat_open_failed"));
        // The previous answer is stripped before it is replaced; any credential it held was
        // already copied out.
        strip_tokens(latest);
        latest = std::move(polled);
        take_credential(latest, credential);
    }

    // Reveal is asked only when no workflow answer carried a usable credential.
    if (credential.value.empty()) {
        auto revealed = TRY(exchange(client,
                                     {.method = "POST",
                                      .url = base + "/api/workflows/" + workflow_id + "/reveal",
                                      .headers = {{"Authorization", authorization.value}},
                                      .body = {}},
                                     "chat_reveal_failed"));
        const Json& values = member(revealed, "revealed");
        if (values.is_object()) {
            for (const auto& [key, value] : values.items()) {
                // The first key naming the token, prefixed or not, whose value is a
                // non-placeholder string supplies the credential.
                if (names_token(key, true) && is_credential(&value)) {
                    credential.value = value.get<std::string>();
                    break;
                }
            }
        }
        // The whole reveal answer is stripped with prefixes, whether or not a credential was
        // found.
        strip_tokens(revealed, true);
        if (credential.value.empty()) return fail("chat_credential_missing");
    }

    // The credential text is wiped right after the signer is built, whether building it succeeded
    // or not.
    auto signer = ChatSigner::from_credential(credential.value);
    wipe(credential.value);
    // state_data is copied before latest is stripped, and the copy is stripped itself on every
    // path below.
    Json state_data = member(latest, "state_data");
    strip_tokens(latest);
    if (!signer) {
        strip_tokens(state_data);
        return fail(signer.error());
    }
    const Json* public_key = nested_lookup(state_data, "public_key");
    // A missing or non-string public_key counts as a mismatch.
    bool matches = public_key != nullptr && public_key->is_string() && *public_key == (*signer)->public_key();
    strip_tokens(state_data);
    if (!matches) return fail("chat_credential_mismatch");

    // The table is changed only here, after every check has passed, so any failure leaves it as it
    // was.
    connections.insert(request.connection, *signer);
    Json result = Json::object();
    result["public_key"] = (*signer)->public_key();
    result["bootstrap"] = std::move(bootstrap);
    // state_data is returned stripped of credentials, and bootstrap is returned as it was
    // received.
    result["state_data"] = std::move(state_data);
    return result;
}

} // namespace tq::wisp
