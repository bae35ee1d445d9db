// The system random source on Windows: ProcessPrng from bcryptprimitives.dll where the
// system offers it (Windows 10 and later), BCryptGenRandom with the system's preferred
// generator otherwise.
#include <windows.h>
#include <bcrypt.h>

#include <limits>

#include "core/random.h"
#include "platform/windows/wide.h"

namespace tq::random {
namespace {

using ProcessPrngFunction = BOOL(WINAPI*)(PBYTE, SIZE_T);

ProcessPrngFunction process_prng() {
    static const ProcessPrngFunction function = [] {
        HMODULE module = LoadLibraryExW(L"bcryptprimitives.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (module == nullptr) return ProcessPrngFunction(nullptr);
        return reinterpret_cast<ProcessPrngFunction>(reinterpret_cast<void*>(GetProcAddress(module, "ProcessPrng")));
    }();
    return function;
}

} // namespace

Result<void> fill(std::span<unsigned char> buffer) {
    if (buffer.empty()) return {};
    if (auto prng = process_prng()) {
        // Documented never to fail.
        prng(buffer.data(), buffer.size());
        return {};
    }
    std::size_t done = 0;
    while (done < buffer.size()) {
        auto part = static_cast<ULONG>(std::min<std::size_t>(buffer.size() - done, std::numeric_limits<ULONG>::max()));
        NTSTATUS status = BCryptGenRandom(nullptr, buffer.data() + done, part, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (!BCRYPT_SUCCESS(status)) {
            return fail("random source failed: " + windows::error_text(static_cast<unsigned long>(status)));
        }
        done += part;
    }
    return {};
}

} // namespace tq::random
