/*
 * Tests answer_file_request and file_notice against a temporary folder. Read and write requests
 * are kept inside the session folder and may pass through links only when these resolve inside it.
 * Refusals come back as -32602 errors with a text, and reads honour line and limit windows. SetUp
 * lays out a sibling folder whose name extends the session folder's, an outside secret and links
 * leading out, and TearDown removes the whole root. Every request has id 7 and is answered against
 * `folder`.
 */
#include "acp/file_requests.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_home.h"

namespace tq::acp {
namespace {
namespace fs = std::filesystem;

// Read whole in binary via rdbuf, so "\r\n" and a missing final newline are kept.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Binary mode writes "\r\n" exactly as given.
void put(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A session folder beside a sibling whose name starts with the folder's name and an
// outside folder with a secret; links inside the session folder point out of it.
class FileRequests : public ::testing::Test {
protected:
    void SetUp() override {
        // The canonical root keeps the expected paths equal to the resolved ones the code
        // compares.
        root = fs::canonical(test::make_temp_dir("tq-acp-fs-"));
        folder = root / "work";
        fs::create_directories(folder);
        // "work-other" begins with "work", so it checks that a path under it is still refused as
        // outside the session folder.
        fs::create_directories(root / "work-other");
        fs::create_directories(root / "outside");
        put(root / "outside" / "secret.txt", "secret");
        // Five lines, the second ending in "\r\n".
        put(folder / "five.txt", "l1\nl2\r\nl3\nl4\nl5\n");
        fs::create_directory_symlink(root / "outside", folder / "out");
        fs::create_symlink(root / "outside" / "secret.txt", folder / "secret-link");
        // Both dangling links point at outside names that do not exist yet.
        fs::create_symlink(root / "outside" / "planted.txt", folder / "dangling");
        fs::create_symlink(root / "outside" / "newdir", folder / "dangling-dir");
    }
    void TearDown() override { fs::remove_all(root); }

    // The id is fixed at 7, so expected responses can be written out in full.
    Json request(std::string_view method, Json params) {
        return Json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", method}, {"params", std::move(params)}};
    }
    FileAnswer ask(std::string_view method, Json params) {
        return answer_file_request(request(method, std::move(params)), folder);
    }
    std::string in(std::string_view name) const { return (folder / name).string(); }

    fs::path root;
    fs::path folder;
};

TEST_F(FileRequests, RefusalsCarryTheirTextAndCode) {
    struct Case {
        std::string method;
        Json params;
        std::string error;
    };
    // Null params or a non-string path need a path; relative paths or ".." are refused; anything
    // resolving outside, including the sibling, "/" and both kinds of link, is refused; an unknown
    // method is not supported; a missing file gets the system's error text.
    const Case cases[] = {
        {"fs/read_text_file", Json(nullptr), "path is required"},
        {"fs/read_text_file", Json{{"path", 5}}, "path is required"},
        {"fs/read_text_file", Json{{"path", "five.txt"}}, "path must be absolute, without .."},
        {"fs/read_text_file", Json{{"path", in("sub/../five.txt")}}, "path must be absolute, without .."},
        {"fs/read_text_file", Json{{"path", (root / "work-other" / "x.txt").string()}}, "outside the session folder"},
        {"fs/write_text_file", Json{{"path", (root / "work-other" / "x.txt").string()}}, "outside the session folder"},
        {"fs/read_text_file", Json{{"path", "/"}}, "outside the session folder"},
        {"fs/read_text_file", Json{{"path", in("out/secret.txt")}}, "outside the session folder"},
        {"fs/read_text_file", Json{{"path", in("secret-link")}}, "outside the session folder"},
        {"fs/write_text_file", Json{{"path", in("out/pwned.txt")}, {"content", "x"}}, "outside the session folder"},
        {"fs/write_text_file", Json{{"path", in("secret-link")}, {"content", "x"}}, "outside the session folder"},
        {"fs/delete_file", Json{{"path", in("five.txt")}}, "Not supported"},
        {"fs/read_text_file", Json{{"path", in("missing.txt")}}, "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + dump_json(c.params));
        FileAnswer answer = ask(c.method, c.params);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.response, (Json{{"jsonrpc", "2.0"},
                                         {"id", 7},
                                         {"error", {{"code", -32602}, {"message", c.error}}}}));
    }
    // After every refusal, the secret is unchanged and nothing was written outside.
    EXPECT_EQ(slurp(root / "outside" / "secret.txt"), "secret");
    EXPECT_FALSE(fs::exists(root / "outside" / "pwned.txt"));
}

TEST_F(FileRequests, ReadsLinesAndLimits) {
    struct Case {
        Json extra;
        std::string content;
    };
    const std::string whole = "l1\nl2\r\nl3\nl4\nl5\n";
    const Case cases[] = {
        {Json::object(), whole},
        {Json{{"line", 1}}, whole},
        {Json{{"line", 0}}, whole},
        {Json{{"line", -2}, {"limit", "2"}}, whole},
        {Json{{"line", 3}, {"limit", 2}}, "l3\nl4"},
        {Json{{"line", 2}}, "l2\nl3\nl4\nl5"},
        {Json{{"line", 10}}, ""},
        {Json{{"limit", 0}}, ""},
        {Json{{"line", 0}, {"limit", 2}}, "l1\nl2"},
        {Json{{"line", 5}, {"limit", 9}}, "l5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(dump_json(c.extra));
        Json params = c.extra;
        params["path"] = in("five.txt");
        FileAnswer answer = ask("fs/read_text_file", params);
        ASSERT_TRUE(answer.ok) << dump_json(answer.response);
        EXPECT_EQ(answer.response, (Json{{"jsonrpc", "2.0"}, {"id", 7}, {"result", {{"content", c.content}}}}));
    }
}

TEST_F(FileRequests, ReadsThroughLinksThatStayInside) {
    fs::create_directories(folder / "docs");
    put(folder / "docs" / "a.txt", "inside");
    // A link whose target stays inside the folder may be read through.
    fs::create_symlink(folder / "docs" / "a.txt", folder / "alias.txt");
    FileAnswer answer = ask("fs/read_text_file", Json{{"path", in("alias.txt")}});
    ASSERT_TRUE(answer.ok) << dump_json(answer.response);
    EXPECT_EQ(answer.response["result"]["content"], "inside");

    // Bytes that are not valid UTF-8 text are refused.
    put(folder / "binary.dat", "\xff\xfe");
    EXPECT_FALSE(ask("fs/read_text_file", Json{{"path", in("binary.dat")}}).ok);
}

TEST_F(FileRequests, ReadsOnlyRegularFilesOfBoundedSize) {
    // Opening a FIFO for reading would block until a writer appears, so the request runs on
    // another thread and a hang shows up as a failure.
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
    auto pending = std::async(std::launch::async, [&] { return ask("fs/read_text_file", Json{{"path", in("pipe")}}); });
    if (pending.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "reading a FIFO blocks";
        ::close(::open((folder / "pipe").c_str(), O_WRONLY)); // lets the blocked reader go
    }
    FileAnswer fifo = pending.get();
    EXPECT_FALSE(fifo.ok);
    EXPECT_EQ(fifo.response["error"]["message"], "not a regular file");

    fs::create_directories(folder / "docs");
    // A directory gets the system's error text for it.
    EXPECT_EQ(ask("fs/read_text_file", Json{{"path", in("docs")}}).response["error"]["message"], "Is a directory");

    // Sparse, so the test writes nothing.
    put(folder / "big.txt", "");
    // One byte over max_read_bytes is refused even with limit 1, so size is checked before any
    // lines are taken.
    fs::resize_file(folder / "big.txt", max_read_bytes + 1);
    FileAnswer big = ask("fs/read_text_file", Json{{"path", in("big.txt")}, {"limit", 1}});
    EXPECT_FALSE(big.ok);
    EXPECT_EQ(big.response["error"]["message"], "the file is larger than 16 MiB");
}

TEST_F(FileRequests, WritesCreateFoldersAndReplaceContent) {
    // Missing parent folders are created, and a successful write answers a null result.
    FileAnswer answer = ask("fs/write_text_file", Json{{"path", in("new/sub/file.txt")}, {"content", "hello\n"}});
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.response, (Json{{"jsonrpc", "2.0"}, {"id", 7}, {"result", nullptr}}));
    EXPECT_EQ(slurp(folder / "new" / "sub" / "file.txt"), "hello\n");

    // With no content, an empty file is written.
    ASSERT_TRUE(ask("fs/write_text_file", Json{{"path", in("empty.txt")}}).ok);
    EXPECT_TRUE(fs::exists(folder / "empty.txt"));
    EXPECT_EQ(fs::file_size(folder / "empty.txt"), 0u);

    ::chmod((folder / "five.txt").c_str(), 0640);
    // Replacing a file keeps its mode, 0640 here.
    ASSERT_TRUE(ask("fs/write_text_file", Json{{"path", in("five.txt")}, {"content", "short"}}).ok);
    EXPECT_EQ(slurp(folder / "five.txt"), "short");
    EXPECT_EQ(fs::status(folder / "five.txt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // Only the written files are left: no temporary files beside them.
    std::size_t entries = std::distance(fs::directory_iterator(folder / "new" / "sub"), fs::directory_iterator());
    // A single entry shows that no temporary file was left beside the written one.
    EXPECT_EQ(entries, 1u);
}

TEST_F(FileRequests, WritesNeverFollowLinksOut) {
    // Links that point at names that do not exist yet resolve inside the folder; the
    // write itself must still refuse to go through them.
    EXPECT_FALSE(ask("fs/write_text_file", Json{{"path", in("dangling")}, {"content", "x"}}).ok);
    // A write through the dangling folder link must not create that folder outside.
    EXPECT_FALSE(ask("fs/write_text_file", Json{{"path", in("dangling-dir/f.txt")}, {"content", "x"}}).ok);
    EXPECT_FALSE(ask("fs/read_text_file", Json{{"path", in("dangling")}}).ok);
    // Nothing appears outside, and the dangling link itself is left in place.
    EXPECT_FALSE(fs::exists(root / "outside" / "planted.txt"));
    EXPECT_FALSE(fs::exists(root / "outside" / "newdir"));
    EXPECT_TRUE(fs::is_symlink(folder / "dangling"));

    // A folder in the way of a write stays as it was.
    fs::create_directories(folder / "adir");
    // A path naming a directory is refused, and the directory stays.
    EXPECT_FALSE(ask("fs/write_text_file", Json{{"path", in("adir")}, {"content", "x"}}).ok);
    EXPECT_TRUE(fs::is_directory(folder / "adir"));
}

TEST_F(FileRequests, NoticeNamesTheRequestAndOutcome) {
    Json sent = request("fs/bogus", Json{{"path", in("five.txt")}});
    FileAnswer answer = answer_file_request(sent, folder);
    // The notice wraps the original request and its outcome, even for an unknown method.
    EXPECT_EQ(file_notice(sent, answer.ok),
              (Json{{"jsonrpc", "2.0"}, {"method", "_quorvan/fs"}, {"params", {{"request", sent}, {"ok", false}}}}));
    // A request without an id is answered with a null id.
    Json no_id = Json{{"jsonrpc", "2.0"}, {"method", "fs/read_text_file"}, {"params", {{"path", in("five.txt")}}}};
    EXPECT_TRUE(answer_file_request(no_id, folder).response["id"].is_null());
}

} // namespace
} // namespace tq::acp
