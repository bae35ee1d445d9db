// The credential store on Linux: one Secret Service item per (service, account), found
// by a fixed schema so that entries written by one run are found by the next.
#include <fmt/format.h>
#include <libsecret/secret.h>

#include "core/try.h"
#include "core/utf8.h"
#include "secure_store/backend.h"

namespace tq::secure_store {
namespace {

const SecretSchema* credential_schema() {
    static const SecretSchema schema = {
        "dev.tessavel.quorvan.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

// Maps a libsecret failure to the credential layer's text: a service that is missing,
// unreachable or locked is "no access"; anything else is a failure of the store.
std::string error_text(const GError* error) {
    std::string detail = error ? error->message : "unknown error";
    bool no_access = error && (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR ||
                               (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED));
    return no_access ? fmt::format("Couldn't access platform secure storage: {}", detail)
                     : fmt::format("Platform secure storage failure: {}", detail);
}

class SecretServiceBackend final : public Backend {
public:
    explicit SecretServiceBackend(std::string service) : m_service(std::move(service)) {}

    Result<std::optional<std::string>> read(const std::string& account) override {
        TRY(check_account(account));
        g_autoptr(GError) error = nullptr;
        g_autoptr(SecretValue) value = secret_password_lookup_binary_sync(credential_schema(), nullptr, &error, "service",
                                                                m_service.c_str(), "account", account.c_str(), nullptr);
        if (error) return fail(error_text(error));
        if (!value) return std::optional<std::string>{};
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        std::string secret(bytes, length);
        if (!utf8::valid(secret)) return fail("Data is not UTF-8 encoded");
        return std::optional<std::string>(std::move(secret));
    }

    Result<void> write(const std::string& account, const std::string& secret) override {
        TRY(check_account(account));
        // Stored with its length, so that a value holding NUL characters comes back whole.
        g_autoptr(SecretValue) value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        auto label = fmt::format("{} ({})", account, m_service);
        g_autoptr(GError) error = nullptr;
        gboolean stored = secret_password_store_binary_sync(credential_schema(), SECRET_COLLECTION_DEFAULT,
                                                            label.c_str(), value, nullptr, &error, "service",
                                                            m_service.c_str(), "account", account.c_str(), nullptr);
        if (!stored || error) return fail(error_text(error));
        return {};
    }

    Result<bool> remove(const std::string& account) override {
        TRY(check_account(account));
        g_autoptr(GError) error = nullptr;
        gboolean removed = secret_password_clear_sync(credential_schema(), nullptr, &error, "service",
                                                      m_service.c_str(), "account", account.c_str(), nullptr);
        if (error) return fail(error_text(error));
        return removed != FALSE;
    }

private:
    // Attributes travel as C strings: an account with a NUL in it would silently name
    // another entry.
    static Result<void> check_account(const std::string& account) {
        if (account.find('\0') != std::string::npos) return fail("Attribute account is invalid: contains a NUL character");
        return {};
    }

    std::string m_service;
};

} // namespace

std::unique_ptr<Backend> platform_backend(std::string_view service) {
    return std::make_unique<SecretServiceBackend>(std::string(service));
}

} // namespace tq::secure_store
