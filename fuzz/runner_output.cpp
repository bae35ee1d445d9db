// What Lima and nerdctl print, read by the runner: `limactl list --json` lines, output
// lines shown to the person, and `nerdctl load` output. Inputs starting with 'L' are
// list output, 'N' nerdctl load output, anything else a line to tidy.
#include "fuzz_input.h"
#include "runner/broker.h"
#include "runner/lima_runner.h"
#include "runner/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tq::runner;
    std::string_view input = tq::fuzz::text_of(data, size);
    char kind = input.empty() ? ' ' : input.front();
    std::string_view rest = input.empty() ? input : input.substr(1);
    if (kind == 'L') {
        if (auto instance = find_agents_instance(rest); instance && !instance->is_object()) __builtin_trap();
    } else if (kind == 'N') {
        if (auto reference = loaded_reference(rest)) {
            (void)shell_word(*reference);
            (void)is_acceptable_image("registry.example", *reference);
        }
        (void)is_group_uuid(rest);
    } else {
        (void)tidy_line(input);
    }
    return 0;
}
