/*
 * Environment overrides for a command, kept as one entry per name.
 */
#include "core/process/child.h"

namespace tq::process {

ChildCommand& ChildCommand::set_env(std::string name, std::string value) {
    for (auto& entry : env) {
        // A repeated name keeps its first position and only its value changes.
        if (entry.first == name) {
            entry.second = std::move(value);
            return *this;
        }
    }
    env.emplace_back(std::move(name), std::move(value));
    return *this;
}

} // namespace tq::process
