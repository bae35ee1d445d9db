#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/events.h"
#include "lib/shell.h"

namespace tq::shell {

// What the web UI lists in the tray menu: an item waiting for the person.
struct TrayItem {
    std::string id;
    std::string label;
};

inline constexpr std::size_t max_attention_items = 5;
inline constexpr std::size_t max_label_chars = 60;
inline constexpr std::string_view attention_prefix = "attn:";
// Tells the web UI which menu entry was chosen, by its id, when it opens a place in it.
inline constexpr std::string_view navigate_event = "navigate";

// The tray menu from top to bottom: up to five attention items, the decisions entry
// when decisions wait, a separator when either is there, then Open, New Chat, a
// separator and Quit.
[[nodiscard]] std::vector<lib::MenuEntry> build_tray_menu(std::span<const TrayItem> items, std::uint32_t decisions);

// A label cut to its first 60 Unicode scalar values, with "…" when it was longer.
[[nodiscard]] std::string cut_label(std::string_view label);

// "Tessavel Quorvan", or "Tessavel Quorvan — {count} waiting" when count > 0.
[[nodiscard]] std::string tray_tooltip(std::uint32_t count);

// What choosing a tray menu entry does; runs on the main thread.
void menu_entry_chosen(lib::Shell& shell, lib::Events& events, std::string_view id);

} // namespace tq::shell
