/*
 * Drives the secure store's commands over an in-memory backend whose entries map and operation log
 * the tests inspect directly. A value longer than 1280 UTF-16 units is split into entries named
 * key#0, key#1 and so on, and the main entry then holds a header with the chunk count. Shorter
 * values sit in the main entry itself. The tests pin how values are split, the order of writes and
 * deletes, which header counts are accepted, and the error texts for missing parts and failing
 * backend operations. They also check that concurrent writers never let a reader see a blend of
 * two values.
 */
#include <gtest/gtest.h>

#include "memory_backend.h"
#include "secure_store/commands.h"
#include "secure_store/store.h"
#include "support/command_harness.h"

namespace tq::secure_store {
namespace {

const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units

std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// Appends the count text as given, so malformed counts can be written into the main entry too.
std::string header(std::string_view count) { return std::string(chunk_header) + std::string(count); }

class SecureStoreTest : public ::testing::Test, protected test::CommandHarness {
protected:
    // Commands go to the fixture's own memory backend, so each test sees exactly what the store
    // wrote.
    SecureStoreTest() { register_commands(app, backend); }

    Result<Json> get(const std::string& key) { return invoke("secure_get", Json{{"key", key}}); }
    Result<Json> set(const std::string& key, const std::string& value) {
        return invoke("secure_set", Json{{"key", key}, {"value", value}});
    }

    std::shared_ptr<MemoryBackend> backend = std::make_shared<MemoryBackend>();
    // Declared after backend, so the reference binds to an already constructed MemoryBackend that
    // the fixture keeps alive for the whole test.
    std::map<std::string, std::string>& entries = backend->entries;
};

// 640 four-byte emoji are exactly 1280 units and stay whole; 641 emoji are 1282 units and split
// 640 + 1. 1279 ASCII plus an emoji is 1281 units, and the emoji moves whole to the second chunk
// rather than splitting its pair. A two-byte é is one unit, so 1281 of them split 1280 + 1, and
// 2561 ASCII characters make three chunks.
TEST_F(SecureStoreTest, ValuesAreChunkedByUtf16Units) {
    struct Case {
        const char* what;
        std::string value;
        std::vector<std::string> chunks;  // empty: the value sits in the main entry
    } cases[] = {
        {"empty", "", {}},
        {"1280 ASCII", std::string(1280, 'a'), {}},
        {"640 emoji fill 1280 units", repeat(emoji, 640), {}},
        {"641 emoji", repeat(emoji, 641), {repeat(emoji, 640), emoji}},
        {"1281 ASCII", std::string(1281, 'b'), {std::string(1280, 'b'), "b"}},
        {"1279 ASCII and an emoji", std::string(1279, 'c') + emoji, {std::string(1279, 'c'), emoji}},
        {"three chunks", std::string(2561, 'd'), {std::string(1280, 'd'), std::string(1280, 'd'), "d"}},
        {"accented letters count one unit each", repeat("\xC3\xA9", 1281), {repeat("\xC3\xA9", 1280), "\xC3\xA9"}},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty store, so the expected map must match exactly.
        entries.clear();
        ASSERT_TRUE(set("k", c.value)) << c.what;
        if (c.chunks.empty()) {
            EXPECT_EQ(entries, (std::map<std::string, std::string>{{"k", c.value}})) << c.what;
        } else {
            std::map<std::string, std::string> expected{{"k", header(std::to_string(c.chunks.size()))}};
            for (std::size_t i = 0; i < c.chunks.size(); ++i) expected["k#" + std::to_string(i)] = c.chunks[i];
            EXPECT_EQ(entries, expected) << c.what;
        }
        EXPECT_EQ(get("k").value(), c.value) << c.what;
    }
}

TEST_F(SecureStoreTest, WritesChunksBeforeTheHeaderAndRemovesLeftovers) {
    // 4 × 1280 + 1 units make five chunks, six entries with the main one.
    ASSERT_TRUE(set("k", std::string(1280 * 4 + 1, 'x')));
    ASSERT_EQ(entries.size(), 6u);

    backend->log.clear();
    ASSERT_TRUE(set("k", std::string(1281, 'y')));
    // Both chunks are written before the main entry, so a reader never meets a header counting
    // chunks not yet written. Removal then runs past the new count through k#5, the first index
    // the old value never had.
    EXPECT_EQ(backend->log, (std::vector<std::string>{"write k#0", "write k#1", "write k", "delete k#2", "delete k#3",
                                                      "delete k#4", "delete k#5"}));
    EXPECT_EQ(entries.size(), 3u);

    ASSERT_TRUE(set("k", std::string(1280 * 4 + 1, 'x')));
    backend->log.clear();
    // Going back to a single entry removes chunks from k#0 onward in the same way.
    ASSERT_TRUE(set("k", "short"));
    EXPECT_EQ(backend->log, (std::vector<std::string>{"write k", "delete k#0", "delete k#1", "delete k#2", "delete k#3",
                                                      "delete k#4", "delete k#5"}));
    EXPECT_EQ(entries, (std::map<std::string, std::string>{{"k", "short"}}));

    // Leftovers are looked for below index 64 only.
    for (int i = 0; i < 70; ++i) entries["k#" + std::to_string(i)] = "old";
    ASSERT_TRUE(invoke("secure_delete", Json{{"key", "k"}}));
    // The main entry and k#0 to k#63 are removed; the six entries k#64 to k#69 remain.
    EXPECT_EQ(entries.size(), 6u);
    EXPECT_TRUE(entries.contains("k#64"));
    EXPECT_FALSE(entries.contains("k#63"));
}

// k#0 and k#1 exist throughout, so an accepted count n reads the first n of them. Each of these is
// not parsed, and the main entry is returned as stored: no digits, trailing text, a lone sign, a
// minus, a count of 2^64, or a prefix differing in letter case. A leading plus and leading zeros
// are accepted, and a count of 0 reads as the empty value.
TEST_F(SecureStoreTest, MainEntryHeaderIsReadOnlyWithAValidCount) {
    entries["k#0"] = "first";
    entries["k#1"] = "second";
    struct Case {
        std::string main;
        std::string value;
    } cases[] = {
        {header(""), header("")},
        {header("abc"), header("abc")},
        {header("2x"), header("2x")},
        {header("-1"), header("-1")},
        {header("+"), header("+")},
        {header("18446744073709551616"), header("18446744073709551616")},
        {"Tessavel-chunks:2", "Tessavel-chunks:2"},
        {header("0"), ""},
        {header("+2"), "firstsecond"},
        {header("002"), "firstsecond"},
        {header("1"), "first"},
    };
    for (const auto& c : cases) {
        entries["k"] = c.main;
        EXPECT_EQ(get("k").value(), c.value) << c.main;
    }
    // 2^64 − 1 is the largest count that parses, one below the overflowing case above.
    EXPECT_EQ(parse_chunk_count("18446744073709551615"), UINT64_MAX);
}

TEST_F(SecureStoreTest, MissingEntriesAndParts) {
    EXPECT_EQ(get("never").value(), nullptr);
    // Deleting a key that was never set answers null, not an error.
    EXPECT_EQ(invoke("secure_delete", Json{{"key", "never"}}).value(), nullptr);

    ASSERT_TRUE(set("cognito.session", std::string(3000, 'z')));
    // 3000 units make three chunks. Removing the middle one makes the read fail with the part
    // index instead of returning a shortened value.
    entries.erase("cognito.session#1");
    auto outcome = get("cognito.session");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "credential cognito.session is missing part 1");

    backend->log.clear();
    auto decoded = invoke("secure_get", Json::object());
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), "invalid args `key` for command `secure_get`: command secure_get missing required key key");
    EXPECT_EQ(invoke("secure_set", Json{{"key", "k"}}).error(),
              "invalid args `value` for command `secure_set`: command secure_set missing required key value");
    EXPECT_TRUE(backend->log.empty()) << "arguments are decoded before the store is touched";
}

TEST_F(SecureStoreTest, StoreFailuresKeepWhatReadersSee) {
    ASSERT_TRUE(set("k", "before"));
    // Failing at k#1 stops the set before it reaches the main entry, which is written after the
    // chunks.
    backend->failing_writes = {"k#1"};
    auto outcome = set("k", std::string(3000, 'n'));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "Platform secure storage failure: write refused");
    EXPECT_EQ(get("k").value(), "before") << "the main entry was left as it was";

    backend->failing_writes.clear();
    ASSERT_TRUE(set("k", std::string(3000, 'n')));
    // 3000 units give three chunks plus the main entry, the four counted below.
    backend->failing_deletes = {"k"};
    EXPECT_EQ(invoke("secure_delete", Json{{"key", "k"}}).error(), "Couldn't access platform secure storage: locked");
    EXPECT_EQ(entries.size(), 4u) << "no chunk is touched when the main entry cannot be deleted";

    backend->failing_deletes = {"k#1"};
    // The main entry is written before leftover chunks are removed, so the delete failing at k#1
    // is reported after the new value is already in place.
    EXPECT_EQ(set("k", "short").error(), "Couldn't access platform secure storage: locked");
    EXPECT_EQ(entries["k"], "short") << "the write already done stays";

    // A failing chunk read makes the whole get fail rather than return part of the value.
    backend->failing_reads = {"k#0"};
    ASSERT_TRUE(set("k", std::string(3000, 'n')));
    EXPECT_EQ(get("k").error(), "Platform secure storage failure: read refused");
}

TEST_F(SecureStoreTest, ValuesThatLookLikeAHeaderRoundTrip) {
    // Under the parse rules above, a stored header("+0") would read as count 0 and header("2") as
    // two chunks; each must instead come back exactly as written.
    for (const std::string& value : {header("2"), header("+0"), header("abc")}) {
        ASSERT_TRUE(set("k", value));
        EXPECT_EQ(get("k").value(), value);
    }
}

TEST_F(SecureStoreTest, ConcurrentWritersNeverMixValues) {
    // 4000 units make four chunks per write, giving a reader several points at which a concurrent
    // write could change the entries it reads.
    const std::string a(4000, 'a'), b(4000, 'b');
    std::vector<std::future<Result<Json>>> answers;
    for (int i = 0; i < 40; ++i) {
        answers.push_back(start("secure_set", Json{{"key", "k"}, {"value", i % 2 ? a : b}}));
        answers.push_back(start("secure_get", Json{{"key", "k"}}));
    }
    for (auto& answer : answers) {
        auto outcome = answer.get();
        ASSERT_TRUE(outcome) << outcome.error();
        if (outcome->is_string()) {
            EXPECT_TRUE(*outcome == a || *outcome == b) << "a mix of two values";
        }
    }
}

} // namespace
} // namespace tq::secure_store
