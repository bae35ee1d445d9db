#pragma once

#include <windows.h>

#include <memory>
#include <vector>

#include "core/result.h"

namespace tq::windows {

// What CreateProcessW needs to hand a child exactly these standard streams and no other
// handle, whatever else of ours is inheritable at that moment. Pass `info()` with
// EXTENDED_STARTUPINFO_PRESENT and inheritance on; the list lives as long as this object.
class ChildStartup {
public:
    [[nodiscard]] static Result<std::unique_ptr<ChildStartup>> make(HANDLE input, HANDLE output, HANDLE error);
    ~ChildStartup();
    ChildStartup(const ChildStartup&) = delete;
    ChildStartup& operator=(const ChildStartup&) = delete;

    [[nodiscard]] STARTUPINFOW* info() { return &m_startup.StartupInfo; }

private:
    ChildStartup() = default;

    std::vector<unsigned char> m_storage;
    std::vector<HANDLE> m_inherited;
    STARTUPINFOEXW m_startup{};
};

} // namespace tq::windows
