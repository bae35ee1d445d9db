#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"

namespace tq::shell {

// Starting the program at sign-in: an XDG autostart entry that runs the program with
// the launch arguments (["--background"], so that it starts hidden).
class Autostart {
public:
    Autostart(std::filesystem::path program, std::vector<std::string> arguments)
        : m_program(std::move(program)), m_arguments(std::move(arguments)) {}

    [[nodiscard]] Result<void> enable() const;
    [[nodiscard]] Result<void> disable() const;
    [[nodiscard]] Result<bool> is_enabled() const;

    // $XDG_CONFIG_HOME/autostart/dev.tessavel.quorvan.desktop
    [[nodiscard]] static Result<std::filesystem::path> entry_path();

private:
    std::filesystem::path m_program;
    std::vector<std::string> m_arguments;
};

} // namespace tq::shell
