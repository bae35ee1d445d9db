// The credential store on Windows: one generic credential of the Credential Manager per
// (service, account), named "<account>.<service>", kept on this computer for this user.
#include <windows.h>
#include <wincred.h>

#include <fmt/format.h>

#include "core/try.h"
#include "secure_store/backend.h"
#include "secure_store/store.h"
#include "platform/windows/wide.h"

namespace tq::secure_store {
namespace {

// The Credential Manager's own limits, checked here as well: a system that does not
// enforce them (Wine) must not let a value pass that Windows would refuse.
// CRED_MAX_CREDENTIAL_BLOB_SIZE is 5 * 512 bytes since Windows Vista; MinGW's header
// still has the older 512.
constexpr std::size_t max_blob_bytes = 5 * 512;
constexpr std::size_t max_target_chars = CRED_MAX_GENERIC_TARGET_NAME_LENGTH;
constexpr std::size_t max_user_chars = CRED_MAX_USERNAME_LENGTH;

std::string store_error(DWORD code) {
    std::string detail = windows::error_text(code);
    // No logon session (a service account, a locked-down session): the store itself is
    // out of reach, not broken.
    if (code == ERROR_NO_SUCH_LOGON_SESSION) return fmt::format("Couldn't access platform secure storage: {}", detail);
    return fmt::format("Platform secure storage failure: {}", detail);
}

class CredentialManagerBackend final : public Backend {
public:
    explicit CredentialManagerBackend(std::string service) : m_service(std::move(service)) {}

    Result<std::optional<std::string>> read(const std::string& account) override {
        auto target = TRY(target_name(account));
        PCREDENTIALW credential = nullptr;
        if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
            DWORD code = GetLastError();
            if (code == ERROR_NOT_FOUND) return std::optional<std::string>{};
            return fail(store_error(code));
        }
        Result<std::optional<std::string>> value = std::optional<std::string>{};
        const DWORD size = credential->CredentialBlobSize;
        if (size % 2 != 0) {
            value = fail("Data is not UTF-8 encoded");
        } else {
            std::wstring_view units(reinterpret_cast<const wchar_t*>(credential->CredentialBlob), size / 2);
            auto text = windows::from_wide(units);
            // An unpaired surrogate comes back as U+FFFD: the blob was not text of ours.
            auto again = windows::to_wide(text);
            if (!again || *again != units) value = fail("Data is not UTF-8 encoded");
            else value = std::optional<std::string>(std::move(text));
        }
        CredFree(credential);
        return value;
    }

    Result<void> write(const std::string& account, const std::string& secret) override {
        auto target = TRY(target_name(account));
        auto user = windows::to_wide(account);
        auto blob = windows::to_wide(secret);
        if (!user || !blob) return fail("Data is not UTF-8 encoded");
        if (user->size() > max_user_chars) {
            return fail(fmt::format("Attribute 'username' is longer than platform limit of {} chars", max_user_chars));
        }
        if (blob->size() * sizeof(wchar_t) > max_blob_bytes) {
            return fail(fmt::format("Attribute 'password' is longer than platform limit of {} chars", max_blob_bytes / 2));
        }
        CREDENTIALW credential{};
        credential.Type = CRED_TYPE_GENERIC;
        credential.TargetName = target.data();
        credential.UserName = user->data();
        credential.CredentialBlobSize = static_cast<DWORD>(blob->size() * sizeof(wchar_t));
        credential.CredentialBlob = reinterpret_cast<LPBYTE>(blob->data());
        // On this computer only: the session's secrets do not travel with a roaming
        // profile.
        credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
        if (!CredWriteW(&credential, 0)) return fail(store_error(GetLastError()));
        return {};
    }

    Result<bool> remove(const std::string& account) override {
        auto target = TRY(target_name(account));
        if (CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) return true;
        DWORD code = GetLastError();
        if (code == ERROR_NOT_FOUND) return false;
        return fail(store_error(code));
    }

private:
    Result<std::wstring> target_name(const std::string& account) const {
        // Names travel as C strings: an account with a NUL in it would silently name
        // another entry.
        if (account.find('\0') != std::string::npos) return fail("Attribute account is invalid: contains a NUL character");
        auto target = windows::to_wide(account + "." + m_service);
        if (!target) return fail("Attribute account is invalid: not UTF-8");
        if (target->size() > max_target_chars) {
            return fail(fmt::format("Attribute 'target' is longer than platform limit of {} chars", max_target_chars));
        }
        return target;
    }

    std::string m_service;
};

} // namespace

std::unique_ptr<Backend> platform_backend(std::string_view service) {
    return std::make_unique<CredentialManagerBackend>(std::string(service));
}

} // namespace tq::secure_store
