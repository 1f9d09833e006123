/*
 * Checks that the two link functions accept only their own kind of link and hand an accepted one
 * over unchanged, with a fake opener recording what arrives.
 */
#include "src/platform/desktop_open.hpp"

#include <gtest/gtest.h>

#include "src/platform/testing/fake_opener.hpp"

namespace norvane::platform {
namespace {

using testing::FakeOpener;

TEST(OpenLink, OnlyWebLinksReachTheOpener) {
    const char* refused[] = {"file:///etc/passwd", "-h", "javascript:alert(1)", "smb://host/share", ""};
    for (const char* url : refused) {
        // A fresh fake for each address, in place before the call, so ran() speaks of this address
        // alone.
        FakeOpener opener;
        auto opened = open_link_with_desktop(url);
        ASSERT_FALSE(opened) << url;
        EXPECT_FALSE(opener.ran()) << url;
    }
    FakeOpener opener;
    // The space, `&` and `$(id)` must arrive as typed; a shell would split or expand them.
    ASSERT_TRUE(open_link_with_desktop("https://example.com/a b?x=1&y=$(id)"));
    EXPECT_EQ(opener.opened(), "https://example.com/a b?x=1&y=$(id)\n");
}

TEST(OpenMailLink, OnlyMailLinksWithoutControlCharactersReachTheOpener) {
    for (const char* url : {"https://example.com", "mailto:a@b.c\n-h", "file:///etc/passwd"}) {
        FakeOpener opener;
        ASSERT_FALSE(open_mail_link_with_desktop(url)) << url;
        EXPECT_FALSE(opener.ran()) << url;
    }
    FakeOpener opener;
    ASSERT_TRUE(open_mail_link_with_desktop("mailto:support@example.com?subject=$(id)"));
    EXPECT_EQ(opener.opened(), "mailto:support@example.com?subject=$(id)\n");
}

}  // namespace
}  // namespace norvane::platform
