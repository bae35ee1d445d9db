#pragma once

#include <windows.h>

namespace tq::test {

// Wine runs the code but does not enforce every rule of Windows (the README's blind
// spots); where a test meets one, it checks Windows' rule on Windows and Wine's known
// behaviour under Wine, so that a Wine that starts enforcing it is noticed too.
inline bool under_wine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

} // namespace tq::test
