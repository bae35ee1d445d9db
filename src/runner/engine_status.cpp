/*
 * Gathers a report of what this computer offers for local agent work: the build's system, limactl
 * with its version, the agents VM as Lima lists it, and each known coding tool with its version.
 * Every tool is looked up on the same search path and probed under the time limits in
 * StatusLimits. A missing tool or failed probe shows up as null rather than as an error. The
 * report is served by the blocking command local_engine_status.
 */
#include "runner/engine_status.h"

#include "runner/probe.h"
#include "core/tool_search.h"

namespace tq::runner {
namespace {

struct CodingTool {
    const char* id;
    const char* label;
    const char* tool;
};

// Each entry pairs the id and label that are reported with the executable name that is searched
// for.
constexpr CodingTool coding_tools[] = {
    {"claude-code", "Claude Code", "claude"},
    {"codex", "Codex", "codex"},
    {"cursor", "Cursor", "cursor-agent"},
    {"goose", "goose", "goose"},
};

// The version is null whenever tool_version returns none, for instance when the probe exceeds the
// limit.
Json tool_json(const std::filesystem::path& path, std::chrono::milliseconds limit) {
    auto version = tool_version(path, limit);
    return Json{{"path", path.string()}, {"version", version ? Json(*version) : Json(nullptr)}};
}

// Copies a field only when it has the expected JSON type and otherwise gives null; Lima's "memory"
// is reported as memory_bytes, and a missing status reads "Unknown".
Json vm_json(const Json& instance) {
    auto field = [&](const char* key, auto&& accept) -> Json {
        auto found = instance.find(key);
        if (found == instance.end() || !accept(*found)) return nullptr;
        return *found;
    };
    auto is_string = [](const Json& value) { return value.is_string(); };
    auto is_count = [](const Json& value) { return value.is_number_unsigned(); };
    Json status = field("status", is_string);
    return Json{
        {"name", std::string(agents_instance)},
        {"status", status.is_null() ? Json("Unknown") : status},
        {"arch", field("arch", is_string)},
        {"cpus", field("cpus", is_count)},
        {"memory_bytes", field("memory", is_count)},
    };
}

} // namespace

const char* build_os() { return "linux"; }

// Chosen at compile time from the compiler's predefined architecture macros.
const char* build_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#else
    return "unknown";
#endif
}

Json engine_status(const LimaFolders& folders, StatusLimits limits) {
    auto search_path = tools::tool_search_path();
    Json lima = nullptr;
    Json vm = nullptr;
    if (auto limactl = tools::find_tool("limactl", search_path)) {
        // The agents VM lives in the application's Lima folder, so the list is read
        // there (the folder is not created: this command changes nothing).
        std::vector<std::pair<std::string, std::string>> env;
        if (auto folder = folders.lima_folder()) env.emplace_back("LIMA_HOME", folder->string());
        // When the list fails or has no agents VM, vm stays null while lima is still filled in
        // below.
        if (auto listed = quick_probe(*limactl, {"list", "--json"}, limits.instance_list, std::move(env))) {
            if (auto instance = find_agents_instance(*listed)) vm = vm_json(*instance);
        }
        lima = tool_json(*limactl, limits.version);
    }
    Json engines = Json::array();
    for (const auto& coding : coding_tools) {
        auto found = tools::find_tool(coding.tool, search_path);
        engines.push_back({{"id", coding.id},
                           {"label", coding.label},
                           {"tool", found ? tool_json(*found, limits.version) : Json(nullptr)}});
    }
    return Json{
        {"os", build_os()}, {"arch", build_arch()}, {"needs_vm", true}, {"lima", lima}, {"vm", vm}, {"other_engines", engines},
    };
}

void add_status_commands(lib::App& app, LimaFolders folders, StatusLimits limits) {
    app.commands.add_blocking("local_engine_status", [folders = std::move(folders), limits](const lib::Call&) -> Result<Json> {
        return engine_status(folders, limits);
    });
}

} // namespace tq::runner
