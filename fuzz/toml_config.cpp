// Codex's TOML configuration as found on disk: read, then both edits. An edit that
// succeeds must give TOML that reads back with the entry set or gone.
#include "aitools/toml_config.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tq::aitools;
    auto config = TomlConfig::read(std::string(tq::fuzz::text_of(data, size)));
    if (!config) return 0;
    for (Change change : {Change::connect, Change::disconnect}) {
        auto edited = config->edited(change, "/opt/tq/tessavel-quorvan");
        if (!edited) continue;
        auto again = TomlConfig::read(*edited);
        if (!again) __builtin_trap();
        const auto& found = again->entry();
        if (change == Change::connect && (!found || found->command != "/opt/tq/tessavel-quorvan")) __builtin_trap();
        if (change == Change::disconnect && found) __builtin_trap();
    }
    return 0;
}
