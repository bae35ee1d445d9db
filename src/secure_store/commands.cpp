#include "secure_store/commands.h"

#include "secure_store/store.h"

namespace tq::secure_store {

void register_commands(lib::App& app) { register_commands(app, std::shared_ptr<Backend>(platform_backend())); }

void register_commands(lib::App& app, std::shared_ptr<Backend> backend) {
    // Store work blocks on the platform's service, so each command runs on a blocking
    // worker; the store lock inside serializes them.
    app.commands.add_blocking("secure_get", [backend](const lib::Call& call) -> Result<Json> {
        auto key = lib::Args(call).string("key");
        if (!key) return fail(key.error());
        auto value = SecureStore(*backend).get(*key);
        if (!value) return fail(value.error());
        return *value ? Json(**value) : Json(nullptr);
    });

    app.commands.add_blocking("secure_set", [backend](const lib::Call& call) -> Result<Json> {
        lib::Args args(call);
        auto key = args.string("key");
        if (!key) return fail(key.error());
        auto value = args.string("value");
        if (!value) return fail(value.error());
        if (auto stored = SecureStore(*backend).set(*key, *value); !stored) return fail(stored.error());
        return Json(nullptr);
    });

    app.commands.add_blocking("secure_delete", [backend](const lib::Call& call) -> Result<Json> {
        auto key = lib::Args(call).string("key");
        if (!key) return fail(key.error());
        if (auto removed = SecureStore(*backend).remove(*key); !removed) return fail(removed.error());
        return Json(nullptr);
    });
}

} // namespace tq::secure_store
