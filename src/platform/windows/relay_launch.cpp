// How the relay starts the desktop instance and sets up its standard streams on Windows.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include "core/paths.h"
#include "core/try.h"
#include "mcp/relay.h"
#include "platform/windows/child_startup.h"
#include "platform/windows/wide.h"

namespace tq::mcp {

Result<void> launch_desktop_instance() {
    auto executable = TRY(paths::current_executable());

    // Standard streams on the null device, handed over explicitly so that no other
    // handle of the relay (its own pipes to the AI tool) lives on in the instance.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    windows::UniqueHandle null_device(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                  &inheritable, OPEN_EXISTING, 0, nullptr));
    if (!null_device.valid()) return fail(windows::last_error_text());

    auto startup = TRY(windows::ChildStartup::make(null_device.get(), null_device.get(), null_device.get()));

    std::wstring program = executable.native();
    std::wstring command_line = L"\"" + program + L"\"";
    // Not the AI tool's working folder, which the instance would otherwise keep busy for
    // as long as it runs.
    std::wstring folder = executable.parent_path().native();
    PROCESS_INFORMATION process{};
    // Detached from the AI tool's console and in a group of its own, so that the tool
    // ending the relay (Ctrl+C to its group) leaves the desktop instance running.
    BOOL started = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                  DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
                                      EXTENDED_STARTUPINFO_PRESENT,
                                  nullptr, folder.c_str(), startup->info(), &process);
    DWORD error = GetLastError();
    if (!started) return fail(windows::error_text(error));
    // Not waited for: the relay goes on at once.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return {};
}

void prepare_standard_streams() {
    // The lines are UTF-8 bytes: no CR LF translation, no end at a Ctrl+Z.
    _setmode(0, _O_BINARY);
    _setmode(1, _O_BINARY);
}

} // namespace tq::mcp
