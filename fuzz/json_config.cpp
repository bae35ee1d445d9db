// An AI tool's JSON configuration as found on disk: the scanner, then both edits. An
// edit that succeeds must give JSON that reads back with the entry set or gone.
#include "aitools/json_config.h"
#include "core/json.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tq::aitools;
    std::string_view text = tq::fuzz::text_of(data, size);
    std::size_t depth = 0;
    (void)scan_json_document(text, &depth);
    (void)indent_unit(text);
    (void)line_break_style(text);
    auto config = JsonConfig::read(text, "mcpServers");
    if (!config) return 0;
    const tq::Json entry{{"type", "stdio"}, {"command", "/opt/tq/tessavel-quorvan"}, {"args", tq::Json::array({"mcp"})}};
    for (Change change : {Change::connect, Change::disconnect}) {
        auto edited = config->edited(change, entry);
        if (!edited) continue;
        auto again = JsonConfig::read(*edited, "mcpServers");
        if (!again) __builtin_trap();
        const auto& found = again->entry();
        if (change == Change::connect && (!found || found->command != "/opt/tq/tessavel-quorvan")) __builtin_trap();
        if (change == Change::disconnect && found) __builtin_trap();
    }
    return 0;
}
