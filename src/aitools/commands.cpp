#include "aitools/commands.h"

#include "aitools/catalogue.h"
#include "aitools/connect.h"
#include "core/try.h"

namespace tq::aitools {
namespace {

// Both change commands take the tool's id and whether to connect it.
Result<std::pair<std::string, Change>> change_args(const lib::Call& call) {
    lib::Args args(call);
    auto id = TRY(args.string("id"));
    auto connect = TRY(args.boolean("connect"));
    return std::pair{std::move(id), connect ? Change::connect : Change::disconnect};
}

} // namespace

void register_commands(lib::App& app, std::function<Setup()> setup) {
    // Each call looks at the computer afresh: folders, the CLI and the files may have
    // changed since the last one.
    app.commands.add_blocking("aitools_status", [setup](const lib::Call&) { return status(setup()); });
    app.commands.add_blocking("aitools_preview", [setup](const lib::Call& call) -> Result<Json> {
        auto args = TRY(change_args(call));
        return preview(setup(), args.first, args.second);
    });
    app.commands.add_blocking("aitools_apply", [setup](const lib::Call& call) -> Result<Json> {
        auto args = TRY(change_args(call));
        // Absent from callers that apply without having shown a preview.
        auto expected = TRY(lib::Args(call).optional_string("fileDigest"));
        return apply(setup(), args.first, args.second, expected);
    });
    app.commands.add_blocking("aitools_history", [setup](const lib::Call& call) -> Result<Json> {
        auto id = TRY(lib::Args(call).string("id"));
        return history(setup(), id);
    });
    app.commands.add_blocking("aitools_restore", [setup](const lib::Call& call) -> Result<Json> {
        lib::Args args(call);
        auto id = TRY(args.string("id"));
        const double version = TRY(args.number("version"));
        auto digest = TRY(args.string("fileDigest"));
        if (!(version >= 1 && version <= 9007199254740991.0) || version != static_cast<double>(static_cast<std::uint64_t>(version))) {
            return fail("version must be a whole number of at least 1");
        }
        return restore(setup(), id, static_cast<std::uint64_t>(version), digest);
    });
}

void register_commands(lib::App& app) { register_commands(app, production_setup); }

} // namespace tq::aitools
