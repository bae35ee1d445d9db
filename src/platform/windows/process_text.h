#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"

namespace tq::windows {

// What CreateProcessW is given for a program and its arguments.
struct CommandLine {
    std::wstring application;
    std::wstring text;
};

// One argument quoted so that the C runtime's parser (CommandLineToArgvW) gives it back
// unchanged.
[[nodiscard]] std::wstring quote_argument(std::wstring_view argument);

// The command line for a program: its arguments quoted for the C runtime. A batch file
// (.cmd, .bat) runs through cmd.exe, which expands % and ! and ends quoting at a double
// quote whatever the escaping: such arguments, and line breaks, are refused rather than
// passed on to be read as commands.
[[nodiscard]] Result<CommandLine> command_line_for(const std::filesystem::path& program,
                                                   const std::vector<std::string>& args);

} // namespace tq::windows
