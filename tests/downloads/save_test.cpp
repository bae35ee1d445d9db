/*
 * Tests saving a download that the page sends as raw bytes. suggested_name cleans the x-file-name
 * header into a usable file name, and extension_of gives the dialog its filter. save_download
 * refuses oversized or non-raw bodies before opening the shell's save dialog, then writes to the
 * chosen path and answers it, or answers null on a cancel. files::replace_file leaves an existing
 * file intact when it cannot finish.
 */
#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.h"
#include "downloads/commands.h"
#include "downloads/save.h"
#include "support/command_harness.h"
#include "support/invoke.h"
#include "support/recording_events.h"
#include "support/small_disk.h"
#include "support/temp_home.h"

namespace tq::downloads {
namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Only the last path component survives, for both kinds of slash. Colons, question marks, stars,
// pipes, angle brackets, quotes and tabs are dropped, along with leading dots and spaces. A result
// that is empty, "." or "..", or not plain ASCII becomes "download", and 150 characters are cut to
// 120.
TEST(DownloadNames, SuggestedNameRules) {
    struct Case {
        std::optional<std::string> header;
        std::string expected;
    } cases[] = {
        {"../../etc/passwd", "passwd"},
        {"C:\\temp\\a.txt", "a.txt"},
        {"...", "download"},
        {"   ", "download"},
        {"report: Q3?.csv", "report Q3.csv"},
        {"a*b|c<d>e\"f.txt", "abcdef.txt"},
        {"..hidden", "hidden"},
        {" .. .x ", "x"}, // no leading dot is left, however dots and spaces mix
        {"..>. .", "download"}, // not ".", the folder itself
        {".. ..", "download"},  // not ".."
        {"tab\there.txt", "tabhere.txt"},
        {std::string(150, 'n'), std::string(120, 'n')},
        {"caf\xc3\xa9.txt", "download"}, // not plain ASCII: the web UI replaces such characters first
        {std::nullopt, "download"},
    };
    // The optional string becomes an optional view into the case's own string, which outlives the
    // call.
    for (const auto& c : cases) {
        EXPECT_EQ(suggested_name(c.header ? std::optional<std::string_view>(*c.header) : std::nullopt), c.expected)
            << (c.header ? *c.header : "(none)");
    }
}

TEST(DownloadNames, ExtensionFilter) {
    EXPECT_EQ(extension_of("report.csv"), "csv");
    EXPECT_EQ(extension_of("archive.tar.gz"), "gz");
    EXPECT_EQ(extension_of("download"), std::nullopt);
    EXPECT_EQ(extension_of("name."), std::nullopt);
    // A long name cut inside its extension keeps whatever is after its last dot.
    EXPECT_EQ(extension_of(suggested_name(std::string(118, 'n') + ".pdf")), "p");
    // 125 n's plus ".pdf" is cut to 120 n's with no dot, so there is no extension; with 118 n's
    // the same cut leaves ".p".
    EXPECT_EQ(extension_of(suggested_name(std::string(125, 'n') + ".pdf")), std::nullopt);
}

class SaveDownloadTest : public ::testing::Test, protected test::CommandHarness {
protected:
    std::filesystem::path folder = test::make_temp_dir();

    void SetUp() override {
        commands.add_async("save_small", [this](lib::Call call, lib::Reply reply) {
            // The last argument is the size limit: this handler refuses anything over 4 bytes, so
            // the edge of the limit can be tested with tiny bodies.
            save_download(app, std::move(call), std::move(reply), 4);
        });
        downloads::register_commands(app);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    static lib::Call raw(std::string command, std::string body, std::optional<std::string> name = std::nullopt) {
        lib::Call call;
        call.command = std::move(command);
        call.raw = true;
        call.body = std::move(body);
        // Without a name the header is absent, not empty.
        if (name) call.headers["x-file-name"] = *name;
        return call;
    }
};

// "report: Q3?.csv" reaches the dialog as "report Q3.csv" with the filter "csv". The body is
// written byte for byte, and the answer is the chosen path as a JSON string.
TEST_F(SaveDownloadTest, WritesTheChosenFileAndAnswersItsPath) {
    const auto target = folder / "out.csv";
    shell.save_answer = target;
    auto outcome = test::invoke(commands, raw("save_download", "a,b\n1,2\n", "report: Q3?.csv"));
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, Json(target.string()));
    EXPECT_EQ(read_file(target), "a,b\n1,2\n");
    ASSERT_EQ(shell.save_dialogs.size(), 1u);
    EXPECT_EQ(shell.save_dialogs[0].suggested_name, "report Q3.csv");
    EXPECT_EQ(shell.save_dialogs[0].extension, "csv");
}

// save_answer is left unset here, which this test treats as a cancelled dialog.
TEST_F(SaveDownloadTest, CancellingAnswersNullAndWritesNothing) {
    auto outcome = test::invoke(commands, raw("save_download", "bytes", "a.txt"));
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, Json(nullptr));
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST_F(SaveDownloadTest, RefusalsHappenBeforeAnyDialog) {
    shell.save_answer = folder / "x.bin";
    // Exactly at the limit is accepted, one byte more is not.
    auto at_limit = test::invoke(commands, raw("save_small", "1234", "x.bin"));
    ASSERT_TRUE(at_limit) << at_limit.error();
    auto over = test::invoke(commands, raw("save_small", "12345", "x.bin"));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "the file is too large to save");

    auto json_body = test::invoke(commands, "save_download", Json{{"bytes", "abc"}});
    ASSERT_FALSE(json_body);
    EXPECT_EQ(json_body.error(), "expected the file as raw bytes");
    // Only the call at the limit opened a dialog and wrote its four bytes; both refusals came
    // earlier.
    EXPECT_EQ(shell.save_dialogs.size(), 1u);
    EXPECT_EQ(read_file(folder / "x.bin"), "1234");
}

TEST_F(SaveDownloadTest, SixtyFourMebibytesAreTheLimit) {
    shell.save_answer = folder / "big.bin";
    std::string body(max_download_bytes, 'z');
    ASSERT_TRUE(test::invoke(commands, raw("save_download", body, "big.bin")));
    EXPECT_EQ(std::filesystem::file_size(folder / "big.bin"), max_download_bytes);
    body.push_back('z');
    auto over = test::invoke(commands, raw("save_download", std::move(body), "big.bin"));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), file_too_large);
    EXPECT_EQ(shell.save_dialogs.size(), 1u);
    // The page's request is held to the same limit while its body is read.
    auto declared = commands.raw_body_limit("save_download");
    ASSERT_TRUE(declared.has_value());
    EXPECT_EQ(declared->bytes, max_download_bytes);
    EXPECT_EQ(declared->too_large, file_too_large);
}

TEST_F(SaveDownloadTest, AFailedWriteNamesThePath) {
    // The missing parent folder makes the write fail, and the error joins the chosen path with the
    // system's reason.
    shell.save_answer = folder / "gone" / "a.txt";
    auto outcome = test::invoke(commands, raw("save_download", "new", "a.txt"));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "could not save " + (folder / "gone" / "a.txt").string() + ": No such file or directory");
}

TEST_F(SaveDownloadTest, AFullDiskKeepsTheFileItWouldHaveReplaced) {
    test::SmallDisk disk;
    if (!disk.mounted()) GTEST_SKIP() << test::SmallDisk::cannot_mount;
    const auto target = disk.path() / "report.csv";
    std::ofstream(target) << "old report";
    disk.fill();
    shell.save_answer = target;
    // 64 KiB cannot fit on the filled disk. The old content stays, and the folder holds only the
    // filler and the report, so no partial file is left behind.
    auto outcome = test::invoke(commands, raw("save_download", std::string(64 * 1024, 'n'), "report.csv"));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "could not save " + target.string() + ": No space left on device");
    EXPECT_EQ(read_file(target), "old report");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(disk.path())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".filler", "report.csv"}));
}

TEST(ReplaceFile, ReplacesContentAndKeepsTheMode) {
    auto folder = test::make_temp_dir();
    const auto path = folder / "program";
    // The mode given on the first write stays when the second gives none, and only one entry
    // remains in the folder afterwards.
    ASSERT_TRUE(files::replace_file(path, "one", 0755));
    ASSERT_TRUE(files::replace_file(path, "two"));
    EXPECT_EQ(read_file(path), "two");
    struct stat info{};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits of
    // st_mode.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace tq::downloads
