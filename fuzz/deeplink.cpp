// Links handed to the program: command-line arguments (NUL-separated here) and the
// desktop's new-link notification (a JSON array of URL strings).
#include <vector>

#include "deeplink/links.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tq::deeplink;
    std::string_view input = tq::fuzz::text_of(data, size);
    std::vector<std::string> arguments;
    for (std::string_view rest = input;;) {
        auto [argument, after] = tq::fuzz::split_at_nul(rest);
        arguments.emplace_back(argument);
        if (after.data() == nullptr || argument.size() == rest.size()) break;
        rest = after;
    }
    for (const auto& link : links_in_arguments(arguments)) {
        // What is handed on is ours and normalizes to itself.
        if (!accepts(link)) __builtin_trap();
        auto again = normalize_url(link);
        if (!again || *again != link) __builtin_trap();
    }
    (void)accepts(input);
    return 0;
}
