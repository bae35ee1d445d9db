/*
 * Checks the tray menu built from attention items and a count of waiting decisions, the cutting of
 * long labels, and the shell commands that update the tray and react to its entries. All of it
 * runs against a fake shell and a recorder of emitted events. layout reduces a menu to one text
 * line per entry, so whole menus compare as string vectors. with_tail appends the entries every
 * menu ends with.
 */
#include <gtest/gtest.h>

#include "lib/app.h"
#include "shell/commands.h"
#include "shell/tray_menu.h"
#include "support/command_harness.h"
#include "support/invoke.h"
#include "support/recording_events.h"

namespace tq::shell {
namespace {

using Kind = lib::MenuEntry::Kind;

// The menu as compact text: "id=label" per item, "-" per separator.
std::vector<std::string> layout(const std::vector<lib::MenuEntry>& menu) {
    std::vector<std::string> out;
    // Separators carry no id or label worth comparing, so each shows as a single dash.
    for (const auto& entry : menu) out.push_back(entry.kind == Kind::Separator ? "-" : entry.id + "=" + entry.label);
    return out;
}

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

const std::vector<std::string> fixed_tail = {"open=Open Quorvan", "new-chat=New Chat", "-", "quit=Quit Tessavel Quorvan"};

std::vector<std::string> with_tail(std::vector<std::string> head) {
    head.insert(head.end(), fixed_tail.begin(), fixed_tail.end());
    return head;
}

// Only the first five attention items are listed, as the seven-item case shows, followed by the
// decisions line in singular or plural. A separator follows that head only when it is not empty,
// and a count of zero adds no decisions line.
TEST(TrayMenu, ListsAttentionItemsDecisionsAndTheFixedEntries) {
    std::vector<TrayItem> seven;
    for (int i = 1; i <= 7; ++i) seven.push_back({"i" + std::to_string(i), "Item " + std::to_string(i)});
    struct Case {
        std::vector<TrayItem> items;
        std::uint32_t decisions;
        std::vector<std::string> expected;
    } cases[] = {
        {{}, 0, with_tail({})},
        {{}, 1, with_tail({"decisions=1 decision waiting", "-"})},
        {{}, 2, with_tail({"decisions=2 decisions waiting", "-"})},
        {{{"abc", "Review PR"}}, 0, with_tail({"attn:abc=Review PR", "-"})},
        {seven, 3,
         with_tail({"attn:i1=Item 1", "attn:i2=Item 2", "attn:i3=Item 3", "attn:i4=Item 4", "attn:i5=Item 5",
                    "decisions=3 decisions waiting", "-"})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(layout(build_tray_menu(c.items, c.decisions)), c.expected)
            << c.items.size() << " items, " << c.decisions << " decisions";
    }
}

// Labels are counted in Unicode scalar values, not bytes. 60 emoji at 240 bytes stay whole, and
// anything past 60 is replaced by one ellipsis, giving 61 characters.
TEST(TrayMenu, CutsLabelsAtSixtyScalarValues) {
    const std::string sixty = repeat("a", 60);
    const std::string emoji = repeat("\U0001F600", 60); // 240 bytes, 60 characters
    struct Case {
        std::string label;
        std::string expected;
    } cases[] = {
        {sixty, sixty},
        {sixty + "b", sixty + "\u2026"},
        {emoji, emoji},
        {emoji + "\u00e9", emoji + "\u2026"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(cut_label(c.label), c.expected) << c.label.size() << " bytes";
}

class TrayCommandsTest : public ::testing::Test, protected test::CommandHarness {
protected:
    void SetUp() override { shell::register_commands(app); }
};

TEST_F(TrayCommandsTest, SetTrayItemsReplacesTheMenuOrLeavesTheOldOne) {
    // Items decode from objects with id and label. The menu is rebuilt from the attention item,
    // the decisions line and the fixed tail.
    auto outcome = test::invoke(commands, "set_tray_items",
                                Json{{"items", Json::array({Json{{"id", "abc"}, {"label", "Review"}}})}, {"decisions", 1}});
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(layout(shell.tray_menu), with_tail({"attn:abc=Review", "decisions=1 decision waiting", "-"}));

    // An item without a label is refused before the tray is touched.
    outcome = test::invoke(commands, "set_tray_items",
                           Json{{"items", Json::array({Json{{"id", "x"}}})}, {"decisions", 0}});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "invalid args `items` for command `set_tray_items`: missing field `label`");
    EXPECT_EQ(layout(shell.tray_menu), with_tail({"attn:abc=Review", "decisions=1 decision waiting", "-"}));

    // Without a tray the command fails even though its arguments decode.
    shell.has_tray = false;
    outcome = test::invoke(commands, "set_tray_items", Json{{"items", Json::array()}, {"decisions", 0}});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "no tray");
}

TEST_F(TrayCommandsTest, TheTrayStartsWithTheApplicationAndAnswersItsEntries) {
    shell.tray_tooltip.clear();
    // The start hooks get an argument list and a working directory. They set the tooltip, build
    // the default menu and install the callback for chosen entries.
    app.run_start_hooks({{"tessavel-quorvan"}, "/"});
    EXPECT_EQ(shell.tray_tooltip, "Tessavel Quorvan");
    EXPECT_EQ(layout(shell.tray_menu), with_tail({}));
    ASSERT_TRUE(shell.tray_entry_chosen);
    // Choosing new-chat shows the window and emits one navigate event; quit asks the shell to exit
    // with code 0.
    shell.tray_entry_chosen("new-chat");
    shell.tray_entry_chosen("quit");
    EXPECT_EQ(shell.shows, 1);
    EXPECT_EQ(events.named("navigate").size(), 1u);
    EXPECT_EQ(shell.exits, std::vector<int>{0});
}

TEST_F(TrayCommandsTest, AttentionCountSetsTheTooltip) {
    ASSERT_TRUE(test::invoke(commands, "set_attention_count", Json{{"count", 3}}));
    // A positive count adds an em dash and the number to the tooltip and sets the badge; zero
    // restores the plain tooltip and clears the badge.
    EXPECT_EQ(shell.tray_tooltip, "Tessavel Quorvan \u2014 3 waiting");
    EXPECT_EQ(shell.badge, 3u);
    ASSERT_TRUE(test::invoke(commands, "set_attention_count", Json{{"count", 0}}));
    EXPECT_EQ(shell.tray_tooltip, "Tessavel Quorvan");
    EXPECT_EQ(shell.badge, 0u);
    EXPECT_FALSE(test::invoke(commands, "set_attention_count", Json{{"count", -1}}));
}

// Every known entry shows the window once. decisions, new-chat and any id starting with attn:,
// even with nothing after the prefix, also emit one navigate event carrying the id itself. open
// only shows the window, and an unknown id does nothing.
TEST_F(TrayCommandsTest, MenuEntriesShowTheWindowAndNavigate) {
    struct Case {
        std::string id;
        int shows;
        std::optional<std::string> navigate;
    } cases[] = {
        {"open", 1, std::nullopt},        {"decisions", 1, "decisions"}, {"new-chat", 1, "new-chat"},
        {"attn:abc", 1, "attn:abc"},      {"attn:", 1, "attn:"},         {"other", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        shell.shows = 0;
        // Counters and events are reset per case, so each case counts only its own effects.
        events.clear();
        menu_entry_chosen(shell, events, c.id);
        EXPECT_EQ(shell.shows, c.shows) << c.id;
        auto navigations = events.named("navigate");
        if (c.navigate) {
            ASSERT_EQ(navigations.size(), 1u) << c.id;
            EXPECT_EQ(navigations[0].payload, Json(*c.navigate));
        } else {
            EXPECT_TRUE(navigations.empty()) << c.id;
        }
    }
    // None of the cases above exits; quit alone asks for exit code 0.
    EXPECT_TRUE(shell.exits.empty());
    menu_entry_chosen(shell, events, "quit");
    EXPECT_EQ(shell.exits, std::vector<int>{0});
}

} // namespace
} // namespace tq::shell
