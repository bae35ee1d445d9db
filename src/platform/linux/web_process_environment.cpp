/*
 * Sets only variables the environment does not hold yet and records those setenv accepted, so the
 * destructor unsets exactly the ones it added.
 */
#include "platform/linux/web_process_environment.h"

#include <cstdlib>

namespace tq::platform {

ScopedEnvironment::ScopedEnvironment(std::span<const EnvironmentValue> values) {
    for (const auto& [name, value] : values) {
        if (std::getenv(name) != nullptr) continue;
        if (::setenv(name, value, 0) == 0) m_set.emplace_back(name);
    }
}

ScopedEnvironment::~ScopedEnvironment() {
    for (const auto& name : m_set) ::unsetenv(name.c_str());
}

} // namespace tq::platform
