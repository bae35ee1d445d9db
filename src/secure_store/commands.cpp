#include "secure_store/commands.h"

#include "core/try.h"
#include "secure_store/store.h"

namespace tq::secure_store {

void register_commands(lib::App& app) { register_commands(app, std::shared_ptr<Backend>(platform_backend())); }

void register_commands(lib::App& app, std::shared_ptr<Backend> backend) {
    // Store work blocks on the platform's service, so each command runs on a blocking
    // worker; the store lock inside serializes them.
    app.commands.add_blocking("secure_get", [backend](const lib::Call& call) -> Result<Json> {
        auto key = TRY(lib::Args(call).string("key"));
        auto value = TRY(SecureStore(*backend).get(key));
        return value ? Json(*value) : Json(nullptr);
    });

    app.commands.add_blocking("secure_set", [backend](const lib::Call& call) -> Result<Json> {
        lib::Args args(call);
        auto key = TRY(args.string("key"));
        auto value = TRY(args.string("value"));
        TRY(SecureStore(*backend).set(key, value));
        return Json(nullptr);
    });

    app.commands.add_blocking("secure_delete", [backend](const lib::Call& call) -> Result<Json> {
        auto key = TRY(lib::Args(call).string("key"));
        TRY(SecureStore(*backend).remove(key));
        return Json(nullptr);
    });
}

} // namespace tq::secure_store
