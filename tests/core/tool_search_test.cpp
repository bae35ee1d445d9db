/*
 * Tests three parts of tool lookup. tool_search_path builds the folder list from PATH, the fixed
 * system folders and the per-home tool folders. find_tool walks such a list for the first usable
 * file of a name. joined_search_path turns a list back into one string. The FindTool fixture gives
 * each test a fresh temporary root, which TearDown deletes.
 */
#include <fstream>
#include <gtest/gtest.h>
#include <optional>

#include "core/tool_search.h"
#include "support/temp_home.h"

namespace tq::tools {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

// Builds an expected list: the given folders first, then home joined with each entry of
// home_tool_folders in its declared order, so with_home({"/a"}, "/h") starts with "/a" and then
// the "/h/..." folders.
Paths with_home(Paths front, const std::string& home) {
    for (const char* folder : home_tool_folders) front.push_back(fs::path(home) / folder);
    return front;
}

TEST(ToolSearchPath, OrderAndDuplicates) {
    // The expected order is the PATH entries first, then whichever of these three are not already
    // listed, then the home folders. The first case shows /usr/bin keeping its PATH slot and not
    // appearing a second time.
    const Paths fixed = {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"};
    struct Case {
        const char* name;
        std::optional<std::string> path, home, userprofile;
        Paths expected;
    } cases[] = {
        {"usr/bin stays at its PATH position", "/a:/usr/bin:/b", "/h", std::nullopt,
         with_home({"/a", "/usr/bin", "/b", "/opt/homebrew/bin", "/usr/local/bin"}, "/h")},
        {"no home folder at all", "/a", std::nullopt, std::nullopt, {"/a", "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"}},
        {"USERPROFILE when HOME is missing", std::nullopt, std::nullopt, "/p", with_home(fixed, "/p")},
        {"HOME wins over USERPROFILE", std::nullopt, "/h", "/p", with_home(fixed, "/h")},
        {"empty HOME counts as missing", std::nullopt, "", std::nullopt, fixed},
        {"empty PATH entries are not the working folder", "::/x:", std::nullopt, std::nullopt,
         {"/x", "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"}},
        {"a home folder already in PATH stays first", "/h/go/bin:/usr/local/bin", "/h", std::nullopt,
         {"/h/go/bin", "/usr/local/bin", "/opt/homebrew/bin", "/usr/bin", "/h/.local/bin", "/h/bin", "/h/Library/pnpm",
          "/h/.npm-global/bin", "/h/.cargo/bin"}},
    };
    for (const auto& c : cases) {
        // A nullopt marks the variable as absent for the case, as the case names describe; the
        // three ScopedEnv objects end with each iteration.
        test::ScopedEnv path("PATH", c.path), home("HOME", c.home), profile("USERPROFILE", c.userprofile);
        EXPECT_EQ(tool_search_path(), c.expected) << c.name;
    }
}

class FindTool : public ::testing::Test {
protected:
    void SetUp() override { m_root = test::make_temp_dir("tq-tools-"); }
    void TearDown() override { fs::remove_all(m_root); }

    fs::path folder(const std::string& name) {
        fs::create_directories(m_root / name);
        return m_root / name;
    }
    fs::path file(const std::string& folder_name, const std::string& name, fs::perms perms) {
        auto path = folder(folder_name) / name;
        std::ofstream(path) << "#!/bin/sh\n";
        fs::permissions(path, perms);
        return path;
    }

    fs::path m_root;
};

// In this search the missing folder and the directory named limactl in a are passed over, and b's
// file has no execute bit. c's file has only the group execute bit, yet it still wins, so any
// execute bit counts.
TEST_F(FindTool, SkipsFoldersAndNonExecutablesAndKeepsOrder) {
    fs::create_directories(folder("a") / "limactl");                       // a folder named like the tool
    file("b", "limactl", fs::perms::owner_read | fs::perms::owner_write);  // no execute bit
    auto group_exec = file("c", "limactl", fs::perms::owner_read | fs::perms::group_exec);
    auto later = file("d", "limactl", fs::perms::owner_all);
    file("d", "limactl.exe", fs::perms::owner_all);
    fs::create_symlink(later, folder("e") / "codex");

    Paths search = {m_root / "missing", m_root / "a", m_root / "b", m_root / "c", m_root / "d", m_root / "e"};
    EXPECT_EQ(find_tool("limactl", search), group_exec);
    // With d listed before c, d's file is found first: the order of the list decides, not the
    // folder names.
    EXPECT_EQ(find_tool("limactl", {m_root / "d", m_root / "c"}), later);
    EXPECT_EQ(find_tool("codex", search), m_root / "e" / "codex");  // a link to a tool is a tool
    EXPECT_EQ(find_tool("limactl.cmd", search), std::nullopt);
    // From c, "../d/limactl" would reach the executable in d, yet it is refused with the rest: a
    // name must be a plain file name.
    for (const char* name : {"", ".", "..", "d/limactl", "../d/limactl"}) {
        EXPECT_EQ(find_tool(name, {m_root / "c"}), std::nullopt) << name;
    }
}

// Spaces pass through unchanged and an empty list joins to an empty string. A single entry holding
// a colon refuses the whole join, because that colon would split the entry into two folders when
// read back.
TEST(JoinedSearchPath, JoinsWithColonsAndRefusesColonsInEntries) {
    EXPECT_EQ(joined_search_path({"/a b", "/usr/bin", "/h/.local/bin"}).value(), "/a b:/usr/bin:/h/.local/bin");
    EXPECT_EQ(joined_search_path({}).value(), "");
    auto refused = joined_search_path({"/a", "/b:c"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "path segment contains separator `:`");
}

} // namespace
} // namespace tq::tools
