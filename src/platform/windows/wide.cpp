/*
 * Converts text between the program's UTF-8 strings and the UTF-16 that the Windows API takes,
 * turns system error codes into readable sentences, and implements UniqueHandle. Each conversion
 * calls the system twice: first with no buffer to learn the length, then again to fill a string of
 * exactly that size. UniqueHandle's move operations, release and reset work together so that
 * moving hands the handle over and leaves the source holding null.
 */
#include "platform/windows/wide.h"

#include <utility>
#include <windows.h>

namespace tq::windows {

Result<std::wstring> to_wide(std::string_view text) {
    // Empty input returns at once, because a zero-length call to MultiByteToWideChar is reported
    // as failure and would otherwise be refused as not UTF-8.
    if (text.empty()) return std::wstring();
    int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
    // With MB_ERR_INVALID_CHARS, the size query returns 0 on any invalid byte sequence, so bad
    // input fails here before any buffer is made.
    if (length <= 0) return fail("Data is not UTF-8 encoded");
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

std::string from_wide(std::wstring_view text) {
    if (text.empty()) return {};
    int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), length, nullptr, nullptr);
    return narrow;
}

std::string error_text(unsigned long code) {
    wchar_t* buffer = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // Falls back to the code in decimal when there is no system text, e.g. "error 5" for code 5.
    if (length == 0 || buffer == nullptr) return "error " + std::to_string(code);
    std::wstring_view text(buffer, length);
    // System messages end in a period and CR LF, and all of these are trimmed, so "Access is
    // denied.\r\n" becomes "Access is denied".
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.')) {
        text.remove_suffix(1);
    }
    std::string narrow = from_wide(text);
    // The buffer was allocated by FormatMessageW and must go back through LocalFree; it is freed
    // only after from_wide has copied the view into narrow.
    LocalFree(buffer);
    return narrow.empty() ? "error " + std::to_string(code) : narrow;
}

std::string last_error_text() { return error_text(GetLastError()); }

UniqueHandle& UniqueHandle::operator=(UniqueHandle&& other) noexcept {
    // Taking other's handle through release before reset leaves other null, so its destructor
    // closes nothing.
    if (this != &other) reset(other.release());
    return *this;
}

bool UniqueHandle::valid() const { return m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE; }

void* UniqueHandle::release() { return std::exchange(m_handle, nullptr); }

void UniqueHandle::reset(void* handle) {
    if (valid()) CloseHandle(m_handle);
    m_handle = handle;
}

} // namespace tq::windows
