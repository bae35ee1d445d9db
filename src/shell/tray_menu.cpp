/*
 * Builds the tray's menu entries and tooltip and carries out the entry a person picks.
 * build_tray_menu turns the web UI's attention items and a count of waiting decisions into
 * lib::MenuEntry values, cutting each label with cut_label. menu_entry_chosen later receives the
 * id of the picked entry and shows the main window, emits navigate_event with that id, or asks the
 * shell to exit. The ids written by build_tray_menu and the ids matched in menu_entry_chosen must
 * stay in step.
 */
#include "shell/tray_menu.h"

#include <fmt/format.h>

#include "app_config/identity.h"

namespace tq::shell {
namespace {

// Length in bytes of the UTF-8 sequence that starts with `lead`; stray continuation
// bytes count as one character each so that a broken label still gets cut.
std::size_t sequence_length(unsigned char lead) {
    // Only the lead byte is read; the continuation bytes are skipped without being checked.
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

lib::MenuEntry item(std::string id, std::string label) {
    return {lib::MenuEntry::Kind::Item, std::move(id), std::move(label)};
}

lib::MenuEntry separator() { return {lib::MenuEntry::Kind::Separator, {}, {}}; }

} // namespace

std::string cut_label(std::string_view label) {
    std::size_t offset = 0;
    std::size_t count = 0;
    while (offset < label.size() && count < max_label_chars) {
        // A truncated final sequence can push offset past label.size(), and the test below then
        // returns the label whole.
        offset += sequence_length(static_cast<unsigned char>(label[offset]));
        ++count;
    }
    // Exactly 60 ASCII characters end with offset equal to the size and stay uncut. With 61
    // characters the loop stops at offset 60, and the result is those 60 followed by "…".
    if (offset >= label.size()) return std::string(label);
    return std::string(label.substr(0, offset)) + "\u2026";
}

std::vector<lib::MenuEntry> build_tray_menu(std::span<const TrayItem> items, std::uint32_t decisions) {
    std::vector<lib::MenuEntry> menu;
    for (std::size_t i = 0; i < items.size() && i < max_attention_items; ++i) {
        menu.push_back(item(std::string(attention_prefix) + items[i].id, cut_label(items[i].label)));
    }
    // A count of zero adds no entry; one and more differ only in the wording.
    if (decisions == 1) menu.push_back(item("decisions", "1 decision waiting"));
    if (decisions >= 2) menu.push_back(item("decisions", fmt::format("{} decisions waiting", decisions)));
    // The separator goes in only when attention items or the decisions entry sit above it, so an
    // idle menu starts at Open.
    if (!menu.empty()) menu.push_back(separator());
    menu.push_back(item("open", "Open Quorvan"));
    menu.push_back(item("new-chat", "New Chat"));
    menu.push_back(separator());
    menu.push_back(item("quit", "Quit Tessavel Quorvan"));
    return menu;
}

std::string tray_tooltip(std::uint32_t count) {
    if (count == 0) return std::string(app_config::product_name);
    return fmt::format("{} \u2014 {} waiting", app_config::product_name, count);
}

void menu_entry_chosen(lib::Shell& shell, lib::Events& events, std::string_view id) {
    if (id == "open") {
        shell.show_main_window();
    } else if (id == "decisions" || id == "new-chat") {
        shell.show_main_window();
        // The payload is the chosen id as a JSON string, the same id the menu entry carried.
        events.emit(navigate_event, Json(std::string(id)));
    } else if (id == "quit") {
        shell.request_exit(0);
    } else if (id.size() > 4 && id.starts_with(attention_prefix)) {
        shell.show_main_window();
        events.emit(navigate_event, Json(std::string(id)));
    }
}

} // namespace tq::shell
