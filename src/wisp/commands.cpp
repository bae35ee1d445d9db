/*
 * Registers the chat commands on the application's command table. Every lambda captures a copy of
 * the shared connection table pointer, and some also capture the WorkflowApi by value, so the
 * table lives as long as any registered command. wisp_open stores a signer under a key the caller
 * picks; wisp_sign, wisp_encrypt_self and wisp_decrypt_self look it up by that key until
 * wisp_close removes it. Lookups and key operations run as immediate commands, while opening and
 * link resolution run as blocking ones.
 */
#include "wisp/commands.h"

#include "app_config/identity.h"
#include "core/try.h"
#include "wisp/crypto.h"
#include "wisp/link.h"

namespace tq::wisp {

// Uses a fresh, empty table and the production workflow API.
void register_commands(lib::App& app) {
    register_commands(app, std::make_shared<Connections>(), production_workflow_api());
}

void register_commands(lib::App& app, std::shared_ptr<Connections> connections, WorkflowApi api) {
    app.commands.add_immediate("wisp_user_agent", [](const lib::Call&) -> Result<Json> {
        return Json(app_config::user_agent());
    });

    // Opening waits for a workflow (up to its deadline) and resolving makes requests:
    // both run on blocking workers so that they never hold the pool.
    app.commands.add_blocking("wisp_open", [connections, api](const lib::Call& call) -> Result<Json> {
        // Every argument is read before anything is opened, so a missing or mistyped one returns
        // its error and nothing is inserted.
        lib::Args args(call);
        OpenRequest request;
        auto connection = TRY(args.string("connection"));
        auto client_key = TRY(args.string("clientKey"));
        auto token = TRY(args.string("token"));
        auto display_name = TRY(args.optional_string("displayName"));
        request.connection = std::move(connection);
        request.client_key = std::move(client_key);
        request.token = std::move(token);
        request.display_name = std::move(display_name);
        auto opened = open_session(*connections, request, api);
        // The token is wiped whether open_session succeeded or failed, once nothing reads it any
        // more.
        wipe(request.token);
        return opened;
    });

    app.commands.add_blocking("wisp_resolve_link", [api](const lib::Call& call) -> Result<Json> {
        auto link = TRY(lib::Args(call).string("link"));
        return resolve_link(link, api);
    });

    app.commands.add_immediate("wisp_close", [connections](const lib::Call& call) -> Result<Json> {
        auto connection = TRY(lib::Args(call).string("connection"));
        // Closing an unknown key still answers null, because remove ignores absent keys.
        connections->remove(connection);
        return Json(nullptr);
    });

    app.commands.add_immediate("wisp_sign", [connections](const lib::Call& call) -> Result<Json> {
        lib::Args args(call);
        auto connection = TRY(args.string("connection"));
        auto raw_event = TRY(args.object("event"));
        auto event = decode_unsigned_event(raw_event);
        // A malformed event is reported as an invalid "event" argument carrying the decoder's
        // message, such as "missing field `kind`".
        if (!event) return fail(args.invalid("event", event.error()));

        // The lookup comes after decoding, so a bad event is reported even when the connection is
        // not open.
        auto signer = TRY(connections->find(connection));
        auto signed_event = TRY(signer->sign_event(*event));
        return signed_event.to_json();
    });

    app.commands.add_immediate("wisp_encrypt_self", [connections](const lib::Call& call) -> Result<Json> {
        lib::Args args(call);
        auto connection = TRY(args.string("connection"));
        auto plaintext = TRY(args.string("plaintext"));

        auto signer = TRY(connections->find(connection));
        // Encrypts to the signer's conversation key with itself, so only a signer holding the same
        // secret can read it back through wisp_decrypt_self.
        auto payload = TRY(nip44::encrypt(plaintext, signer->conversation_key()));
        return Json(std::move(payload));
    });

    app.commands.add_immediate("wisp_decrypt_self", [connections](const lib::Call& call) -> Result<Json> {
        lib::Args args(call);
        auto connection = TRY(args.string("connection"));
        auto payload = TRY(args.string("payload"));

        auto signer = TRY(connections->find(connection));
        // The plaintext is wiped where it lies, so it stays in its Result.
        auto plaintext = nip44::decrypt(payload, signer->conversation_key());
        if (!plaintext) return fail(plaintext.error());
        // The Json holds its own copy of the text, so wiping the string afterwards leaves the
        // answer intact.
        Json answer(*plaintext);
        wipe(*plaintext);
        return answer;
    });
}

} // namespace tq::wisp
