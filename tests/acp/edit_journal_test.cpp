// The record of agents' writes within its bounds: a session that outgrows its share
// stops keeping and says so; older sessions give way to newer ones.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "acp/edit_journal.h"
#include "support/temp_home.h"

namespace tq::acp {
namespace {
namespace fs = std::filesystem;

class Journal : public ::testing::Test {
protected:
    fs::path dir = test::make_temp_dir();
    fs::path folder = fs::canonical(dir);
    ~Journal() override { fs::remove_all(dir); }

    void write(const std::string& name, const std::string& text) { std::ofstream(folder / name, std::ios::binary) << text; }
};

TEST_F(Journal, BoundsPerSessionAndOverall) {
    EditJournal journal(folder / "journal", EditJournal::Limits{.session_bytes = 10, .total_bytes = 12});
    journal.record("aa", folder / "one.txt", std::string("123456"), "x");
    journal.record("aa", folder / "two.txt", std::string("123456"), "y");
    auto changes = journal.changes("aa");
    ASSERT_TRUE(changes) << changes.error();
    EXPECT_EQ((*changes)["files"].size(), 1u);
    EXPECT_EQ((*changes)["cut"], true);

    // A newer session takes the room: the older one keeps only the note that it was cut.
    journal.record("bb", folder / "three.txt", std::string("1234567"), "z");
    EXPECT_EQ((*journal.changes("bb"))["files"].size(), 1u);
    EXPECT_EQ((*journal.changes("aa"))["files"].size(), 0u);
    EXPECT_EQ((*journal.changes("aa"))["cut"], true);
    EXPECT_EQ((*journal.changes("bb"))["cut"], false);
}

TEST_F(Journal, UndoOfAFileGoneOrNeverWritten) {
    EditJournal journal(folder / "journal");
    write("made.txt", "by the agent");
    journal.record("cc", folder / "made.txt", std::nullopt, "by the agent");
    EXPECT_EQ(journal.undo("cc", (folder / "other.txt").string()).error(), "The agent of this session didn't change " + (folder / "other.txt").string() + ".");
    // Removed by the person already: nothing to put back, and the file stays away.
    fs::remove(folder / "made.txt");
    auto undone = journal.undo("cc", std::nullopt);
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ((*undone)["refused"].size(), 1u);
    EXPECT_FALSE(fs::exists(folder / "made.txt"));
}

} // namespace
} // namespace tq::acp
