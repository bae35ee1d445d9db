/*
 * Exposes the computer-use gate as immediate commands: the page sets the gate's state, reads its
 * epoch, and sends actions whose perform checks against it. The permission and settings commands
 * report this platform as unsupported.
 */
#include "computer_use/commands.h"

#include "core/try.h"

namespace tq::computer_use {
namespace {

// Created on first use and kept until exit; never saved, so every start begins closed.
Gate& process_gate() {
    // Never deleted, so the gate is not destroyed at exit and commands still running then keep a
    // valid reference.
    static Gate* gate = new Gate();
    return *gate;
}

} // namespace

void register_commands(lib::App& app) { register_commands(app, process_gate()); }

void register_commands(lib::App& app, Gate& gate) {
    app.commands.add_immediate("computer_use_set_gate", [&gate](const lib::Call& call) -> Result<Json> {
        lib::Args args(call);
        auto signed_in = TRY(args.boolean("signedIn"));
        auto enabled = TRY(args.boolean("enabled"));
        auto allowed = TRY(args.strings("allowed"));
        auto epoch = TRY(args.u64("epoch"));
        // Every argument is decoded before the gate changes, so a malformed call leaves it as it
        // was; stale epochs are dropped inside set.
        gate.set({.signed_in = signed_in, .enabled = enabled, .allowed = std::move(allowed), .epoch = epoch});
        return Json(nullptr);
    });

    app.commands.add_immediate("computer_use_epoch", [&gate](const lib::Call&) -> Result<Json> { return Json(gate.epoch()); });

    app.commands.add_immediate("computer_use_perform", [&gate](const lib::Call& call) -> Result<Json> {
        lib::Args args(call);
        auto payload = TRY(args.value("payload"));
        auto request = parse_request(payload);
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
        // The argument is still checked, so a malformed call gets the decoding error rather than
        // the unavailable text.
        TRY(lib::Args(call).string("which"));
        return fail(not_available_text);
    });
}

} // namespace tq::computer_use
