#include "core/tool_search.h"

#include <algorithm>

namespace tq::tools {
namespace {

void add_once(std::vector<std::filesystem::path>& folders, std::filesystem::path folder) {
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
}

} // namespace

std::vector<std::filesystem::path> tool_search_path() {
    std::vector<std::filesystem::path> folders;
    for (auto& entry : path_variable_entries()) add_once(folders, std::move(entry));
    for (const char* folder : fixed_tool_folders) add_once(folders, folder);
    // An empty home counts as absent: it would turn the home folders into paths relative
    // to whatever the working folder happens to be.
    auto home = environment_path("HOME");
    if (!home) home = environment_path("USERPROFILE");
    if (home) {
        for (const char* folder : home_tool_folders) add_once(folders, *home / folder);
    }
    return folders;
}

} // namespace tq::tools
