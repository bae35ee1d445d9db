// The `x-file-name` header of a download: the name the save dialog suggests.
#include "downloads/save.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tq::downloads;
    std::string name = suggested_name(tq::fuzz::text_of(data, size));
    // Never empty, never a path or a hidden file, never longer than allowed, no control
    // characters.
    if (name.empty() || name.size() > max_name_chars || name.front() == '.') __builtin_trap();
    for (unsigned char c : name) {
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) __builtin_trap();
    }
    (void)extension_of(name);
    return 0;
}
