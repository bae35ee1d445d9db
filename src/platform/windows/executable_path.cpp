// The running program's own path, apart from the known folders: relay mode needs it,
// and must not load the shell's libraries that the known folders come from.
#include <windows.h>

#include <vector>

#include "core/paths.h"
#include "platform/windows/wide.h"

namespace tq::paths {

Result<std::filesystem::path> current_executable() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return fail(windows::last_error_text());
        if (length < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), length));
        if (buffer.size() >= 32768) return fail(windows::last_error_text());
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace tq::paths
