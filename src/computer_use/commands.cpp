#include "computer_use/commands.h"

namespace tq::computer_use {
namespace {

// Created on first use and kept until exit; never saved, so every start begins closed.
Gate& process_gate() {
    static Gate* gate = new Gate();
    return *gate;
}

} // namespace

void register_commands(lib::App& app) { register_commands(app, process_gate()); }

void register_commands(lib::App& app, Gate& gate) {
    app.commands.add_immediate("computer_use_set_gate", [&gate](const lib::Call& call) -> Result<Json> {
        lib::Args args(call);
        auto signed_in = args.boolean("signedIn");
        if (!signed_in) return fail(signed_in.error());
        auto enabled = args.boolean("enabled");
        if (!enabled) return fail(enabled.error());
        auto allowed = args.strings("allowed");
        if (!allowed) return fail(allowed.error());
        auto epoch = args.u64("epoch");
        if (!epoch) return fail(epoch.error());
        gate.set({.signed_in = *signed_in, .enabled = *enabled, .allowed = std::move(*allowed), .epoch = *epoch});
        return Json(nullptr);
    });

    app.commands.add_immediate("computer_use_perform", [&gate](const lib::Call& call) -> Result<Json> {
        lib::Args args(call);
        auto payload = args.value("payload");
        if (!payload) return fail(payload.error());
        auto request = parse_request(*payload);
        if (!request) return fail(args.invalid("payload", request.error()));
        return perform(gate, *request);
    });

    app.commands.add_immediate("computer_use_permissions", [](const lib::Call&) -> Result<Json> {
        Json result = Json::object();
        result["platform"] = "other";
        result["screenRecording"] = "unavailable";
        result["accessibility"] = "unavailable";
        return result;
    });

    app.commands.add_immediate("computer_use_open_settings", [](const lib::Call& call) -> Result<Json> {
        auto which = lib::Args(call).string("which");
        if (!which) return fail(which.error());
        return fail(not_available_text);
    });
}

} // namespace tq::computer_use
