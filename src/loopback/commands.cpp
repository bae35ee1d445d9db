#include "loopback/commands.h"

#include "core/try.h"
#include "loopback/pkce.h"

namespace tq::loopback {
namespace {

// Created on first use and kept until exit; serving threads may outlive any scope.
SignInListeners& process_listeners() {
    static SignInListeners* listeners = new SignInListeners();
    return *listeners;
}

} // namespace

void register_commands(lib::App& app) { register_commands(app, process_listeners()); }

void register_commands(lib::App& app, SignInListeners& listeners) {
    app.commands.add_immediate("pkce_pair", [](const lib::Call&) -> Result<Json> {
        auto pair = TRY(make_pkce_pair());
        return to_json(pair);
    });

    app.commands.add_async("loopback_listen", [&listeners](lib::Call call, lib::Reply reply) {
        lib::Args args(call);
        auto uris = args.strings("redirectUris");
        if (!uris) return reply(fail(uris.error()));
        auto timeout = args.u64("timeoutSecs");
        if (!timeout) return reply(fail(timeout.error()));
        reply(listeners.listen(*uris, *timeout));
    });

    // The wait can last minutes: the reply is handed to the listener's slot and the
    // worker returns at once.
    app.commands.add_async("loopback_wait", [&listeners](lib::Call call, lib::Reply reply) {
        auto id = lib::Args(call).string("id");
        if (!id) return reply(fail(id.error()));
        listeners.wait(*id, std::move(reply));
    });
}

} // namespace tq::loopback
