#include "aitools/commands.h"

#include "aitools/catalogue.h"
#include "aitools/connect.h"

namespace tq::aitools {
namespace {

// Both change commands take the tool's id and whether to connect it.
Result<std::pair<std::string, Change>> change_args(const lib::Call& call) {
    lib::Args args(call);
    auto id = args.string("id");
    if (!id) return fail(id.error());
    auto connect = args.boolean("connect");
    if (!connect) return fail(connect.error());
    return std::pair{std::move(*id), *connect ? Change::connect : Change::disconnect};
}

} // namespace

void register_commands(lib::App& app, std::function<Setup()> setup) {
    // Each call looks at the computer afresh: folders, the CLI and the files may have
    // changed since the last one.
    app.commands.add_blocking("aitools_status", [setup](const lib::Call&) { return status(setup()); });
    app.commands.add_blocking("aitools_preview", [setup](const lib::Call& call) -> Result<Json> {
        auto args = change_args(call);
        if (!args) return fail(args.error());
        return preview(setup(), args->first, args->second);
    });
    app.commands.add_blocking("aitools_apply", [setup](const lib::Call& call) -> Result<Json> {
        auto args = change_args(call);
        if (!args) return fail(args.error());
        return apply(setup(), args->first, args->second);
    });
}

void register_commands(lib::App& app) { register_commands(app, production_setup); }

} // namespace tq::aitools
