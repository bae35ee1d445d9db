#include "wisp/commands.h"

#include "app_config/identity.h"
#include "wisp/crypto.h"
#include "wisp/link.h"

namespace tq::wisp {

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
        lib::Args args(call);
        OpenRequest request;
        auto connection = args.string("connection");
        if (!connection) return fail(connection.error());
        auto client_key = args.string("clientKey");
        if (!client_key) return fail(client_key.error());
        auto token = args.string("token");
        if (!token) return fail(token.error());
        auto display_name = args.optional_string("displayName");
        if (!display_name) return fail(display_name.error());
        request.connection = std::move(*connection);
        request.client_key = std::move(*client_key);
        request.token = std::move(*token);
        request.display_name = std::move(*display_name);
        auto opened = open_session(*connections, request, api);
        wipe(request.token);
        return opened;
    });

    app.commands.add_blocking("wisp_resolve_link", [api](const lib::Call& call) -> Result<Json> {
        auto link = lib::Args(call).string("link");
        if (!link) return fail(link.error());
        return resolve_link(*link, api);
    });

    app.commands.add_immediate("wisp_close", [connections](const lib::Call& call) -> Result<Json> {
        auto connection = lib::Args(call).string("connection");
        if (!connection) return fail(connection.error());
        connections->remove(*connection);
        return Json(nullptr);
    });

    app.commands.add_immediate("wisp_sign", [connections](const lib::Call& call) -> Result<Json> {
        lib::Args args(call);
        auto connection = args.string("connection");
        if (!connection) return fail(connection.error());
        auto raw_event = args.object("event");
        if (!raw_event) return fail(raw_event.error());
        auto event = decode_unsigned_event(*raw_event);
        if (!event) return fail(args.invalid("event", event.error()));

        auto signer = connections->find(*connection);
        if (!signer) return fail(signer.error());
        auto signed_event = (*signer)->sign_event(*event);
        if (!signed_event) return fail(signed_event.error());
        return signed_event->to_json();
    });

    app.commands.add_immediate("wisp_encrypt_self", [connections](const lib::Call& call) -> Result<Json> {
        lib::Args args(call);
        auto connection = args.string("connection");
        if (!connection) return fail(connection.error());
        auto plaintext = args.string("plaintext");
        if (!plaintext) return fail(plaintext.error());

        auto signer = connections->find(*connection);
        if (!signer) return fail(signer.error());
        auto payload = nip44::encrypt(*plaintext, (*signer)->conversation_key());
        if (!payload) return fail(payload.error());
        return Json(std::move(*payload));
    });

    app.commands.add_immediate("wisp_decrypt_self", [connections](const lib::Call& call) -> Result<Json> {
        lib::Args args(call);
        auto connection = args.string("connection");
        if (!connection) return fail(connection.error());
        auto payload = args.string("payload");
        if (!payload) return fail(payload.error());

        auto signer = connections->find(*connection);
        if (!signer) return fail(signer.error());
        auto plaintext = nip44::decrypt(*payload, (*signer)->conversation_key());
        if (!plaintext) return fail(plaintext.error());
        Json answer(*plaintext);
        wipe(*plaintext);
        return answer;
    });
}

} // namespace tq::wisp
