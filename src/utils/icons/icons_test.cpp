/*
 * Checks the icon name rules, the folder containment check, image detection by content and the
 * search by prefix. The first three groups run on inputs held in memory; the last uses a fixture
 * that points XDG_DATA_HOME at a temporary folder, so the search resolves its folder there. The
 * small images built at the top serve as valid samples and, with single bytes changed, as damaged
 * ones.
 */
#include "src/utils/icons/icons.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "src/platform/testing/env_fixture.hpp"

namespace norvane::icons {
namespace {

namespace fs = std::filesystem;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;

// Turns each pair of hex digits into one byte, "ff89" giving two; an odd last digit is dropped
// because the loop needs a whole pair.
std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// Small real images: a 1x1 PNG, a 1x1 24-bit BMP, and icons holding a 1x1
// bitmap or the PNG.
const std::string kPng = unhex(
    "89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d49444154789c63f8cfc0f01f000500"
    "01ff89"
    "993d1d0000000049454e44ae426082");
const std::string kBmp = unhex(
    "424d3a0000000000000036000000280000000100000001000000010018000000000004000000130b0000130b0000000000000000"
    "0000"
    "0000ff00");
const std::string kIcoBitmap = unhex(
    "00000100010001010000010020003000000016000000280000000100000002000000010020000000000008000000000000000000"
    "0000"
    "00000000000000000000ffff00000000");
// Must stay below kPng: globals of one file are initialised in order, and this one copies it.
const std::string kIcoPng = unhex("00000100010001010000010020004600000016000000") + kPng;

TEST(IconCacheFileName, AcceptsOnePlainFileName) {
    struct Case {
        std::string name;
        std::optional<std::string> accepted;
    };
    // A colon is refused only as the second character after a letter: "ab:c.png" has it third and
    // passes. The NUL case gives its length, 3, since a plain literal would end at the NUL.
    const Case cases[] = {
        {"  icon.png \t", "icon.png"},
        {"\xE3\x80\x80"
         "icon.png\xC2\xA0",
         "icon.png"},  // ideographic and no-break spaces
        {"my icon.png", "my icon.png"},
        {"a.b.c", "a.b.c"},
        {"ab:c.png", "ab:c.png"},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"a/b.png", std::nullopt},
        {"a\\b.png", std::nullopt},
        {"..", std::nullopt},
        {".", std::nullopt},
        {"a..b.png", std::nullopt},
        {"C:", std::nullopt},
        {"c:icon.png", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
    };
    for (const auto& c : cases) {
        auto name = validate_icon_cache_file_name(c.name);
        if (c.accepted) {
            ASSERT_TRUE(name) << c.name;
            EXPECT_EQ(*name, *c.accepted);
        } else {
            ASSERT_FALSE(name) << c.name;
            EXPECT_EQ(name.error().render(), "invalid icon cache file name");
        }
    }
}

TEST(IconCacheFilePath, StaysDirectlyInsideTheFolder) {
    EXPECT_EQ(icon_cache_file_path("/home/u/icons", "a.png").value_or(""), fs::path("/home/u/icons/a.png"));
    EXPECT_EQ(icon_cache_file_path("/home/u/icons/", "a.png").value_or(""), fs::path("/home/u/icons/a.png"));
    EXPECT_TRUE(icon_cache_file_path("/home/u/./icons", "a.png"));
    // An absolute name replaces the folder when joined, and an empty one adds no component, so
    // neither ends up exactly one level below.
    for (std::string_view bad : {"../a.png", "/etc/passwd", "a/b.png", "..", ".", ""})
        EXPECT_FALSE(icon_cache_file_path("/home/u/icons", bad)) << bad;
}

TEST(IconContent, OnlyRealPngBmpAndIcoImagesCount) {
    struct Case {
        const char* what;
        std::string bytes;
        bool icon;
    };
    std::string bad_crc = kPng;
    // The first chunk's CRC starts at 8 signature + 4 length + 4 type + 13 data bytes = 29;
    // flipping one bit there leaves the pixels intact.
    bad_crc[29] ^= 1;
    std::string huge_bmp = kBmp;
    huge_bmp[18] = 0x10;  // width 16: more pixels than the file holds
    std::string ico_outside = kIcoPng;
    ico_outside[14] = 0x7F;  // image size past the end
    const Case cases[] = {
        {"png", kPng, true},
        {"bmp", kBmp, true},
        {"ico with a bitmap", kIcoBitmap, true},
        {"ico with a png", kIcoPng, true},
        {"truncated png", kPng.substr(0, 40), false},
        {"png with a damaged chunk", bad_crc, false},
        {"png signature alone", kPng.substr(0, 8), false},
        {"bmp whose pixels are missing", huge_bmp, false},
        {"ico whose image lies outside", ico_outside, false},
        {"jpeg", unhex("ffd8ffe000104a46494600010100000100010000ffd9"), false},
        {"gif", "GIF89a\x01\x00\x01\x00", false},
        {"html", "\xEF\xBB\xBF\n\n<!DOCTYPE HTML><html><body>not found</body></html>", false},
        {"svg", "<?xml version=\"1.0\"?><!-- c --><svg xmlns=\"http://www.w3.org/2000/svg\"/>", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_icon_content(c.bytes), c.icon) << c.what;
}

class IconFiles : public ::testing::Test {
protected:
    void touch(const std::string& name) { std::ofstream(icons_ / name) << kPng; }
    TempDir tmp_;
    // Members are initialised in order of declaration, so the temporary folder exists before the
    // variable and the icons path are derived from it. The icons folder itself is left for each
    // test to create.
    ScopedEnv data_{"XDG_DATA_HOME", tmp_.path().string()};
    fs::path icons_ = tmp_.path() / "com.norvane.pallow" / "icons";
};

TEST_F(IconFiles, FindsTheFirstPngOrIcoByPrefix) {
    fs::create_directories(icons_);
    // "common.svg" fails on its extension, "Common.png" on the case of the prefix and "tun" on
    // having no dot; "x.PNG" passes since only the extension ignores case.
    for (const char* name : {"common.svg", "Common.png", "sysproxy.txt", "tun", ".png", "x.PNG"}) touch(name);
    EXPECT_EQ(find_icon_file("common").value(), std::nullopt);
    EXPECT_EQ(find_icon_file("x").value(), (icons_ / "x.PNG").string());
    EXPECT_EQ(find_icon_file("tun").value(), std::nullopt);

    touch("common-old.ico");
    touch("common.png");
    auto found = find_icon_file("common").value();
    ASSERT_TRUE(found);
    // Whichever the folder lists first.
    for (const auto& e : fs::directory_iterator(icons_)) {
        std::string name = e.path().filename();
        if (name == "common-old.ico" || name == "common.png") {
            EXPECT_EQ(*found, e.path().string());
            break;
        }
    }
}

TEST_F(IconFiles, NeverFollowsAPlantedLinkAndReportsAMissingFolder) {
    auto missing = find_icon_file("common");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().render(), "No such file or directory");

    fs::create_directories(icons_);
    std::ofstream(tmp_.path() / "secret.png") << kPng;
    // Name and extension of the link and of the directory below both match, so only the entry type
    // can rule them out.
    fs::create_symlink(tmp_.path() / "secret.png", icons_ / "common.png");
    fs::create_directory(icons_ / "common-dir.png");
    EXPECT_EQ(find_icon_file("common").value(), std::nullopt);
}

}  // namespace
}  // namespace norvane::icons
