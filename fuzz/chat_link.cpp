// A chat link the person pasted: its https origin, and client keys from a site.
#include "fuzz_input.h"
#include "wisp/link.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = tq::fuzz::text_of(data, size);
    if (auto origin = tq::wisp::chat_origin(input)) {
        // An origin is https, has a host, and is its own origin.
        if (!origin->starts_with("https://") || origin->size() <= 8) __builtin_trap();
        auto again = tq::wisp::chat_origin(*origin);
        if (!again || *again != *origin) __builtin_trap();
    }
    (void)tq::wisp::is_client_key(input);
    return 0;
}
