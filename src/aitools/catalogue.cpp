/*
 * Finds which of the known tools look installed, where each keeps its configuration file, and what
 * that file says about this program. status gathers the environment and this executable's path
 * once. It then builds one status object per tool: the installation evidence, the config path, the
 * entry read from the file and classified against the executable, and whether the history shows
 * the entry was dropped. read_config and find_entry turn a file into an entry, and a missing file
 * reads as empty text.
 */
#include "aitools/catalogue.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "aitools/history.h"
#include "aitools/json_config.h"
#include "aitools/toml_config.h"
#include "core/os_error.h"
#include "core/paths.h"
#include "core/try.h"
#include "core/utf8.h"
#include "core/tool_search.h"

namespace tq::aitools {
namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable and one set to empty text both count as absent, so an empty override never
    // replaces the default folder.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::filesystem::path(value);
}

bool object_exists(const std::filesystem::path& path) {
    std::error_code ignored;
    // symlink_status makes a dangling symbolic link count as present; an error gives a status that
    // counts as absent.
    return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

} // namespace

Setup production_setup() {
    auto executable = paths::current_executable();
    auto data = paths::app_data();
    // A missing executable or data folder leaves that field empty instead of failing.
    // executable_text fails later, and without a data folder no history is read.
    return Setup{executable ? std::optional(*executable) : std::nullopt, tools::tool_search_path(), std::chrono::seconds(30),
                 std::chrono::milliseconds(100), data ? std::optional(*data / "aitools-history") : std::nullopt};
}

Result<Environment> gather_environment(const std::vector<std::filesystem::path>& search_path) {
    Environment environment;
    auto home = paths::home();
    if (!home) return fail("No home folder.");
    auto config = paths::config_home();
    if (!config) return fail("No config folder.");
    environment.home = *home;
    environment.config = *config;
    environment.claude_config_dir = env_path("CLAUDE_CONFIG_DIR");
    environment.codex_home = env_path("CODEX_HOME");
    environment.claude_cli = tools::find_tool("claude", search_path);
    environment.search_path = search_path;
    return environment;
}

Result<const Tool*> tool_by_id(std::string_view id) {
    for (const auto& tool : tools) {
        if (tool.id == id) return &tool;
    }
    return fail("Unknown tool " + std::string(id));
}

std::filesystem::path config_path(const Tool& tool, const Environment& environment) {
    if (tool.id == "claude-code") {
        // CLAUDE_CONFIG_DIR replaces the home folder for Claude Code and CODEX_HOME replaces
        // ~/.codex; every id not matched above falls through to the last path.
        return environment.claude_config_dir.value_or(environment.home) / ".claude.json";
    }
    if (tool.id == "claude-desktop") return environment.config / "Claude" / "claude_desktop_config.json";
    if (tool.id == "cursor") return environment.home / ".cursor" / "mcp.json";
    if (tool.id == "codex") {
        return environment.codex_home.value_or(environment.home / ".codex") / "config.toml";
    }
    return environment.config / "Code" / "User" / "mcp.json";
}

std::optional<std::filesystem::path> installed_evidence(const Tool& tool, const Environment& environment) {
    std::vector<std::filesystem::path> evidence;
    if (tool.id == "claude-code") {
        // A CLI found on the search path wins over any file; otherwise the config file or the
        // .claude folder is checked.
        if (environment.claude_cli) return environment.claude_cli;
        evidence = {config_path(tool, environment), environment.home / ".claude"};
    } else if (tool.id == "claude-desktop") {
        evidence = {environment.config / "Claude"};
    } else if (tool.id == "cursor") {
        evidence = {environment.home / ".cursor"};
    } else if (tool.id == "codex") {
        // The folder holding config.toml is used, so a CODEX_HOME override is honoured here too.
        evidence = {config_path(tool, environment).parent_path()};
    } else {
        evidence = {environment.config / "Code" / "User"};
    }
    for (const auto& path : evidence) {
        if (object_exists(path)) return path;
    }
    return std::nullopt;
}

Result<std::string> executable_text(const Setup& setup) {
    if (!setup.executable) return fail("Couldn't find the path of this program: " + os_error_text(ENOENT));
    return setup.executable->string();
}

Result<ConfigText> read_config(const std::filesystem::path& path) {
    ConfigText config;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is no error: the result has exists false and empty text.
        if (errno == ENOENT) return config;
        return fail(os_error_text(errno));
    }
    config.exists = true;
    // Read straight into the text: these files can be megabytes.
    struct stat info{};
    std::size_t capacity = 65536;
    // A regular file's size plus one lets the whole file arrive in one buffer, so the next read
    // returns 0 without a resize; for 1000 bytes the capacity is 1001. Other kinds of file start
    // at 65536.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) capacity = static_cast<std::size_t>(info.st_size) + 1;
    std::size_t size = 0;
    for (;;) {
        // The buffer grows only when full, to the larger of the capacity and twice the size:
        // 65536, then 131072.
        if (size == config.text.size()) config.text.resize(std::max(capacity, size * 2));
        const ssize_t n = ::read(fd, config.text.data() + size, config.text.size() - size);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved before close, which may overwrite it.
            const int error = errno;
            ::close(fd);
            return fail(os_error_text(error));
        }
        if (n == 0) break;
        size += static_cast<std::size_t>(n);
    }
    config.text.resize(size);
    ::close(fd);
    // Validity is checked only after the whole read, so a binary file fails with this text, not
    // with a read error.
    if (!utf8::valid(config.text)) return fail("The file isn't valid UTF-8 text.");
    return config;
}

Result<std::optional<Entry>> find_entry(const Tool& tool, const std::string& text) {
    if (tool.format == Format::toml) {
        auto config = TRY(TomlConfig::read(text));
        return config.entry();
    }
    auto config = TRY(JsonConfig::read(text, std::string(tool.root_key)));
    return config.entry();
}

Json tool_status(const Tool& tool, const Environment& environment, std::string_view executable,
                 const std::optional<std::filesystem::path>& history_root) {
    Json status = Json::object();
    status["id"] = tool.id;
    status["name"] = tool.name;
    auto found = installed_evidence(tool, environment);
    status["found"] = found ? Json(found->string()) : Json(nullptr);
    const auto path = config_path(tool, environment);
    status["config_path"] = path.string();
    Json command = nullptr;
    Json problem = nullptr;
    Link link = Link::unreadable;
    auto file = read_config(path);
    // Each failed stage leaves link as unreadable and puts its text in problem; only a parsed file
    // is classified and has its command reported.
    if (!file) {
        problem = file.error();
    } else if (auto entry = find_entry(tool, file->text); !entry) {
        problem = entry.error();
    } else {
        link = classify(*entry, executable);
        if (*entry && (*entry)->command) command = *(*entry)->command;
    }
    status["link"] = link_name(link);
    status["command"] = std::move(command);
    status["problem"] = std::move(problem);
    // True only when the file has no entry now, a history folder is set, and that config path's
    // history reports left_connected.
    status["dropped"] = link == Link::absent && history_root && ConfigHistory(*history_root, path).left_connected();
    return status;
}

Result<Json> status(const Setup& setup) {
    // A missing home, config folder or executable fails the whole call, whereas per-tool troubles
    // go into that tool's status.
    auto environment = TRY(gather_environment(setup.search_path));
    auto executable = TRY(executable_text(setup));
    Json statuses = Json::array();
    for (const auto& tool : tools) statuses.push_back(tool_status(tool, environment, executable, setup.history_root));
    return statuses;
}

} // namespace tq::aitools
