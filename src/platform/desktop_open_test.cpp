#include "src/platform/desktop_open.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "src/platform/testing/env_fixture.hpp"

namespace norvane::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// An opener of our own on PATH that writes down what it was given.
class FakeOpener {
public:
    FakeOpener() {
        fs::path script = dir_.path() / "xdg-open";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << (dir_.path() / "opened").string()
                              << ".tmp\" && mv \"" << (dir_.path() / "opened").string() << ".tmp\" \""
                              << (dir_.path() / "opened").string() << "\"\n";
        fs::permissions(script, fs::perms::owner_all);
    }
    // The arguments of the one call, once it has run.
    std::string opened() const {
        for (int i = 0; i < 500 && !fs::exists(dir_.path() / "opened"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(dir_.path() / "opened");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool ran() const { return fs::exists(dir_.path() / "opened"); }

private:
    TempDir dir_;
    ScopedEnv path_{"PATH", dir_.path().string() + ":/usr/bin:/bin"};
};

TEST(OpenLink, OnlyWebLinksReachTheOpener) {
    const char* refused[] = {"file:///etc/passwd", "-h", "javascript:alert(1)", "smb://host/share", ""};
    for (const char* url : refused) {
        FakeOpener opener;
        auto opened = open_link_with_desktop(url);
        ASSERT_FALSE(opened) << url;
        EXPECT_FALSE(opener.ran()) << url;
    }
    FakeOpener opener;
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
