#include "downloads/save.h"

#include <string>

#include "core/text.h"

namespace tq::downloads {
namespace {

bool header_text_ok(std::string_view value) {
    for (unsigned char c : value) {
        if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) return false;
    }
    return true;
}

bool dropped(unsigned char c) {
    if (c < 0x20 || c == 0x7F) return true;
    return std::string_view("\"*:<>?|").find(static_cast<char>(c)) != std::string_view::npos;
}

} // namespace

std::string suggested_name(std::optional<std::string_view> header) {
    std::string_view raw = header && header_text_ok(*header) ? *header : default_name;
    if (auto slash = raw.find_last_of("/\\"); slash != std::string_view::npos) raw = raw.substr(slash + 1);
    std::string kept;
    for (unsigned char c : raw) {
        if (!dropped(c)) kept.push_back(static_cast<char>(c));
    }
    // Dots and white space are taken off the front until neither leads: taking each
    // once would turn ". .x" into the hidden ".x", and "..>. ." into ".", the folder
    // itself.
    std::string_view name = text::trim(kept);
    while (!name.empty() && name.front() == '.') name = text::trim(name.substr(1));
    if (name.empty()) return std::string(default_name);
    // Only ASCII is left here, so characters and bytes are the same count.
    return std::string(text::trim(name.substr(0, max_name_chars)));
}

std::optional<std::string> extension_of(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
    return std::string(name.substr(dot + 1));
}

} // namespace tq::downloads
