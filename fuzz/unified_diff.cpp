// The diff shown before an AI tool's configuration changes: two texts separated by a NUL.
#include "aitools/unified_diff.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [before, after] = tq::fuzz::split_at_nul(tq::fuzz::text_of(data, size));
    std::string diff = tq::aitools::unified_diff(before, after, "config.json");
    // Equal texts, and only they, give no diff.
    if (diff.empty() != (before == after)) __builtin_trap();
    return 0;
}
