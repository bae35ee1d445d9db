/*
 * Checks asset lookup over a table of Brotli-compressed entries. The fixture compresses four small
 * documents when each test starts and pairs each one with a path. It passes that table to
 * lookup_asset, and the test compares the served path, content type and decompressed bytes case by
 * case. A second test shows that an entry that fails to decompress, or a table with no entry
 * document, gives no answer. The last test reads the embedded table and the app icon.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <vector>

#include "app_config/assets.h"

namespace tq::app_config {
namespace {

std::vector<unsigned char> compress(std::string_view text) {
    // The buffer gets 64 bytes beyond the encoder's worst-case bound. size goes in as the capacity
    // and comes back as the compressed length, which the resize then keeps.
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 64);
    size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
}

class AssetLookup : public ::testing::Test {
protected:
    std::vector<unsigned char> index = compress("<!doctype html><title>app</title>");
    std::vector<unsigned char> module = compress("export const answer = 42;\n");
    std::vector<unsigned char> settings = compress("<p>settings</p>");
    std::vector<unsigned char> about = compress("<p>about</p>");
    std::vector<Asset> table = {
        {"/index.html", index},
        {"/assets/index-Cp51SK1v.js", module},
        {"/settings.html", settings},
        {"/about/index.html", about},
    };
};

// An unknown path ends at /index.html as text/html, even one that looks like a file under /assets.
// "/settings" finds "/settings.html", and both "/about" and "/about/" find "/about/index.html".
TEST_F(AssetLookup, FallsBackThroughHtmlAndIndexToTheEntryDocument) {
    struct Case {
        const char* request;
        const char* served;
        const char* type;
    } cases[] = {
        {"/assets/index-Cp51SK1v.js", "/assets/index-Cp51SK1v.js", "text/javascript"},
        {"/decisions", "/index.html", "text/html"},
        {"/settings", "/settings.html", "text/html"},
        {"/about", "/about/index.html", "text/html"},
        {"/about/", "/about/index.html", "text/html"},
        {"/", "/index.html", "text/html"},
        {"/assets/missing.js", "/index.html", "text/html"},
    };
    for (const auto& c : cases) {
        auto served = lookup_asset(table, c.request);
        ASSERT_TRUE(served) << c.request;
        EXPECT_EQ(served->path, c.served) << c.request;
        EXPECT_EQ(served->content_type, c.type) << c.request;
    }
    // bytes holds the decompressed text, so it equals the string that was given to compress.
    EXPECT_EQ(lookup_asset(table, "/assets/index-Cp51SK1v.js")->bytes, "export const answer = 42;\n");
}

TEST_F(AssetLookup, CorruptEntryOrNoEntryDocumentAnswersNothing) {
    std::vector<unsigned char> garbage = {1, 2, 3, 4};
    std::vector<Asset> broken = {{"/index.html", garbage}};
    // Bytes that do not decompress give no answer even when that exact path is asked for.
    EXPECT_FALSE(lookup_asset(broken, "/index.html"));
    std::vector<Asset> empty;
    EXPECT_FALSE(lookup_asset(empty, "/decisions"));
}

TEST(EmbeddedAssets, CarryTheEntryDocumentAndTheIcon) {
    EXPECT_TRUE(asset_bytes(embedded_assets(), "/index.html"));
    auto icon = app_icon_png();
    ASSERT_TRUE(icon);
    // The PNG signature puts the letters PNG at offsets 1 to 3.
    EXPECT_EQ(icon->substr(1, 3), "PNG");
}

} // namespace
} // namespace tq::app_config
