/*
 * Holds the fixed catalogue of agent engines as one function-local static, built on the first call
 * and shared by every caller, and answers lookups and the UI's availability report from it. A
 * pointer from find_engine points into that static and stays valid for the program's life.
 */
#include "acp/engines.h"

#include "core/tool_search.h"

namespace tq::acp {

const std::vector<Engine>& engines() {
    static const std::vector<Engine> catalogue = {
        {"claude-code", "Claude Code", "npx", {"-y", "@agentclientprotocol/claude-agent-acp@0.89.1"}, "claude"},
        {"codex", "Codex", "npx", {"-y", "@agentclientprotocol/codex-acp@2.2.2"}, "codex"},
        {"cursor", "Cursor", "cursor-agent", {"acp"}, "cursor-agent"},
    };
    return catalogue;
}

const Engine* find_engine(std::string_view id) {
    for (const auto& engine : engines()) {
        if (engine.id == id) return &engine;
    }
    return nullptr;
}

Json describe_engines(const std::vector<std::filesystem::path>& search_path) {
    Json list = Json::array();
    for (const auto& engine : engines()) {
        Json item = Json::object();
        item["id"] = engine.id;
        item["label"] = engine.label;
        // The two checks differ: an engine started through a package runner such as npx can be
        // launchable while its own tool is missing, and the reverse.
        item["installed"] = tools::find_tool(engine.installed_tool, search_path).has_value();
        item["launchable"] = tools::find_tool(engine.program, search_path).has_value();
        list.push_back(std::move(item));
    }
    return list;
}

} // namespace tq::acp
