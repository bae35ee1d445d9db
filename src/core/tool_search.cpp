#include "core/tool_search.h"

#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>

namespace tq::tools {
namespace {

// An unset or empty variable counts as absent: an empty home would turn the home
// folders into paths relative to whatever the working folder happens to be.
std::optional<std::string> non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

void add_once(std::vector<std::filesystem::path>& folders, std::filesystem::path folder) {
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
}

} // namespace

std::vector<std::filesystem::path> tool_search_path() {
    std::vector<std::filesystem::path> folders;
    if (auto path = non_empty_env("PATH")) {
        std::string_view rest = *path;
        while (true) {
            auto colon = rest.find(':');
            auto entry = rest.substr(0, colon);
            // An empty entry would mean the working folder; tools are never looked up there.
            if (!entry.empty()) add_once(folders, std::filesystem::path(entry));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (const char* folder : fixed_tool_folders) add_once(folders, folder);
    auto home = non_empty_env("HOME");
    if (!home) home = non_empty_env("USERPROFILE");
    if (home) {
        for (const char* folder : home_tool_folders) add_once(folders, std::filesystem::path(*home) / folder);
    }
    return folders;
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
        if (::stat(candidate.c_str(), &info) != 0) continue;
        if (!S_ISREG(info.st_mode)) continue;
        if ((info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) continue;
        return candidate;
    }
    return std::nullopt;
}

Result<std::string> joined_search_path(const std::vector<std::filesystem::path>& search_path) {
    std::string joined;
    for (std::size_t i = 0; i < search_path.size(); ++i) {
        const auto& entry = search_path[i].native();
        if (entry.find(':') != std::string::npos) return fail("path segment contains separator `:`");
        if (i > 0) joined += ':';
        joined += entry;
    }
    return joined;
}

} // namespace tq::tools
