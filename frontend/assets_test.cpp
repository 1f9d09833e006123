/*
 * Checks the page files through find_asset, the stored form of each embedded file, and gunzip's
 * refusal of damaged input.
 */
#include "frontend/assets.hpp"

#include <gtest/gtest.h>

#include "frontend/embedded.hpp"

namespace norvane::frontend {
namespace {

TEST(FrontendAssets, ServesThePageDecompressed) {
    struct Case {
        std::string path;
        std::string mime;
        std::string contains;
    };
    const Case cases[] = {
        {"/", "text/html", "<title>Norvane</title>"},
        {"/index.html", "text/html", "/main.js"},
        {"/main.js", "text/javascript", "plugin:app|app_info"},
        {"/style.css", "text/css", ".card"},
    };
    for (const Case& c : cases) {
        auto asset = find_asset(c.path);
        ASSERT_TRUE(asset) << c.path;
        EXPECT_EQ(asset->mime_type, c.mime) << c.path;
        EXPECT_NE(asset->bytes.find(c.contains), std::string::npos) << c.path;
    }
    // Lookup is an exact match: a missing leading slash or other letter case finds nothing, and
    // ".." is not resolved.
    for (std::string_view missing : {"/nothing.js", "/../CMakeLists.txt", "index.html", "/INDEX.HTML"}) {
        EXPECT_FALSE(find_asset(missing)) << missing;
    }
}

TEST(FrontendAssets, EveryFileIsStoredCompressed) {
    for (const EmbeddedFile& file : embedded_files()) {
        // Stops the test before the two reads below could pass the end of the data.
        ASSERT_GE(file.gzip_size, 2u);
        EXPECT_EQ(file.gzip[0], 0x1f) << file.path;
        EXPECT_EQ(file.gzip[1], 0x8b) << file.path;
    }
}

TEST(Gunzip, RejectsDamagedData) {
    auto page = embedded_files().front();
    // Half of a real file: it inflates correctly up to the cut, so only the missing end can give
    // it away.
    std::vector<unsigned char> cut(page.gzip, page.gzip + page.gzip_size / 2);
    auto truncated = gunzip(cut);
    ASSERT_FALSE(truncated);
    // Opens with gzip's two marker bytes but stops after 8 bytes, short of the 10-byte header.
    std::vector<unsigned char> garbage = {0x1f, 0x8b, 0x08, 0x00, 0xff, 0xff, 0xff, 0xff};
    EXPECT_FALSE(gunzip(garbage));
}

}  // namespace
}  // namespace norvane::frontend
