#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tq::secure_store {

// Every entry of this application in the credential store belongs to this service.
inline constexpr std::string_view service_name = "dev.tessavel.quorvan";

// The three operations the store needs on one entry (service, account) of the
// operating system's credential store. Errors are the credential layer's display texts
// ("Platform secure storage failure: …", "Couldn't access platform secure storage: …").
class Backend {
public:
    virtual ~Backend() = default;
    // The entry's secret, or nullopt when there is no such entry.
    [[nodiscard]] virtual Result<std::optional<std::string>> read(const std::string& account) = 0;
    // Creates the entry or replaces its secret.
    [[nodiscard]] virtual Result<void> write(const std::string& account, const std::string& secret) = 0;
    // Deletes the entry; false when there was no such entry.
    [[nodiscard]] virtual Result<bool> remove(const std::string& account) = 0;
};

// The platform's credential store for `service` (on Linux the Secret Service). Defined
// by the platform layer; making one does not contact the store yet.
[[nodiscard]] std::unique_ptr<Backend> platform_backend(std::string_view service = service_name);

} // namespace tq::secure_store
