#include "aitools/entry.h"

namespace tq::aitools {
namespace {

// The final path component, compared byte for byte: the command is text from a file,
// not necessarily a path this system would normalize.
std::string_view file_name(std::string_view path) {
    auto slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

} // namespace

std::string_view link_name(Link link) {
    switch (link) {
    case Link::absent: return "absent";
    case Link::connected: return "connected";
    case Link::other_copy: return "other_copy";
    case Link::foreign: return "foreign";
    case Link::unreadable: return "unreadable";
    }
    return "unreadable";
}

Link classify(const std::optional<Entry>& entry, std::string_view executable) {
    if (!entry) return Link::absent;
    if (!entry->is_table || !entry->command) return Link::foreign;
    const std::string& command = *entry->command;
    if (file_name(command) != file_name(executable)) return Link::foreign;
    if (entry->has_url || entry->args != std::vector<std::string>{"mcp"}) return Link::foreign;
    return command == executable ? Link::connected : Link::other_copy;
}

} // namespace tq::aitools
