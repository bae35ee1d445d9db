// Tool lookup on Windows: PATH split at ';' with double-quoted entries, tools are files
// named with the extension exe, cmd or bat.
#include <cstdlib>
#include <system_error>

#include "core/tool_search.h"

namespace tq::tools {
namespace {

constexpr const wchar_t* tool_extensions[] = {L".exe", L".cmd", L".bat"};

std::optional<std::wstring> environment_text(const char* name) {
    std::wstring wide_name(name, name + std::char_traits<char>::length(name));
    const wchar_t* value = _wgetenv(wide_name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::wstring(value);
}

} // namespace

std::optional<std::filesystem::path> environment_path(const char* name) {
    auto value = environment_text(name);
    if (!value || value->empty()) return std::nullopt;
    return std::filesystem::path(*value);
}

std::vector<std::filesystem::path> path_variable_entries() {
    std::vector<std::filesystem::path> entries;
    auto value = environment_text("PATH");
    if (!value) return entries;
    // A double quote opens or closes a quoted part and is not part of the entry; a ';'
    // inside quotes belongs to the entry.
    std::wstring entry;
    bool quoted = false;
    for (wchar_t c : *value) {
        if (c == L'"') {
            quoted = !quoted;
        } else if (c == L';' && !quoted) {
            if (!entry.empty()) entries.emplace_back(entry);
            entry.clear();
        } else {
            entry.push_back(c);
        }
    }
    if (!entry.empty()) entries.emplace_back(entry);
    return entries;
}

std::optional<std::filesystem::path> find_tool(std::string_view name, const std::vector<std::filesystem::path>& search_path) {
    // A name is one file name: a separator or a drive would step out of the folders.
    if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) {
        return std::nullopt;
    }
    const std::filesystem::path base(std::u8string(name.begin(), name.end()));
    for (const auto& folder : search_path) {
        for (const wchar_t* extension : tool_extensions) {
            auto candidate = folder / (base.native() + extension);
            std::error_code error;
            auto status = std::filesystem::status(candidate, error);
            if (error || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) continue;
            return candidate;
        }
    }
    return std::nullopt;
}

Result<std::string> joined_search_path(const std::vector<std::filesystem::path>& search_path) {
    std::wstring joined;
    for (std::size_t i = 0; i < search_path.size(); ++i) {
        const auto& entry = search_path[i].native();
        if (entry.find(L'"') != std::wstring::npos) return fail("path segment contains `\"`");
        if (i > 0) joined += L';';
        if (entry.find(L';') != std::wstring::npos) joined += L'"' + entry + L'"';
        else joined += entry;
    }
    auto text = std::filesystem::path(joined).u8string();
    return std::string(text.begin(), text.end());
}

} // namespace tq::tools
