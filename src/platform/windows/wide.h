#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

// Text at the edge of the Windows API: the program keeps UTF-8, the system takes UTF-16.
namespace tq::windows {

// UTF-8 to UTF-16; fails for text that is not UTF-8.
[[nodiscard]] Result<std::wstring> to_wide(std::string_view text);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
[[nodiscard]] std::string from_wide(std::wstring_view text);

// The system's sentence for an error code (GetLastError), without the trailing line
// break; the code in decimal when the system has no text for it.
[[nodiscard]] std::string error_text(unsigned long code);
// The sentence for the calling thread's last error.
[[nodiscard]] std::string last_error_text();

// A HANDLE that is closed when the object goes. Both null and INVALID_HANDLE_VALUE count
// as no handle.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(void* handle) : m_handle(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : m_handle(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept;
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    [[nodiscard]] void* get() const { return m_handle; }
    [[nodiscard]] bool valid() const;
    void* release();
    void reset(void* handle = nullptr);

private:
    void* m_handle = nullptr;
};

} // namespace tq::windows
