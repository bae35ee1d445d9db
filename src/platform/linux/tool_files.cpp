// Tool lookup on Linux: PATH split at ':', tools are executable files of the bare name.
#include <cstdlib>
#include <sys/stat.h>

#include "core/tool_search.h"

namespace tq::tools {

std::optional<std::filesystem::path> environment_path(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable and an empty one both count as absent.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::filesystem::path(value);
}

std::vector<std::filesystem::path> path_variable_entries() {
    std::vector<std::filesystem::path> entries;
    const char* value = std::getenv("PATH");
    if (value == nullptr) return entries;
    std::string_view rest = value;
    while (true) {
        auto colon = rest.find(':');
        auto entry = rest.substr(0, colon);
        // Empty entries are skipped rather than read as the current folder; "/bin::/usr/bin:"
        // gives /bin and /usr/bin.
        if (!entry.empty()) entries.emplace_back(entry);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return entries;
}

std::optional<std::filesystem::path> find_tool(std::string_view name, const std::vector<std::filesystem::path>& search_path) {
    // A name is one file name: anything with a slash would step out of the folders.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    for (const auto& folder : search_path) {
        auto candidate = folder / name;
        struct stat info {};
        // stat follows symbolic links, so a link to an executable file is accepted and a dangling
        // link is skipped.
        if (::stat(candidate.c_str(), &info) != 0) continue;
        if (!S_ISREG(info.st_mode)) continue;
        // Any one execute bit is enough; this does not check whether this user may run the file.
        if ((info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) continue;
        return candidate;
    }
    return std::nullopt;
}

Result<std::string> joined_search_path(const std::vector<std::filesystem::path>& search_path) {
    std::string joined;
    for (std::size_t i = 0; i < search_path.size(); ++i) {
        const auto& entry = search_path[i].native();
        // A folder holding a colon would split into two entries when the joined string is read
        // back, so it is refused.
        if (entry.find(':') != std::string::npos) return fail("path segment contains separator `:`");
        if (i > 0) joined += ':';
        joined += entry;
    }
    return joined;
}

} // namespace tq::tools
