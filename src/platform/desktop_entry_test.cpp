/*
 * Checks the desktop entry code on two levels: tables of input and expected text for the quoting
 * and the "mimeapps.list" edit, and real installs into temporary folders. The folders are steered
 * through XDG_CONFIG_HOME, XDG_DATA_HOME and HOME, which ScopedEnv sets for one scope, so the
 * installs stay out of the user's own files.
 */
#include "src/platform/desktop_entry.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "src/platform/testing/env_fixture.hpp"

namespace norvane::platform {
namespace {

namespace fs = std::filesystem;

using testing::ScopedEnv;

// The outer quotes belong to the expected value, since the function returns the argument as it
// stands in the file. Control characters are refused, because the Exec key has no form for them.
TEST(DesktopEntry, QuotesExecArgumentsSoTheDesktopPassesThemOnUnchanged) {
    struct Case {
        std::string arg;
        std::optional<std::string> exec;  // nullopt: refused
    };
    const Case cases[] = {
        {"/opt/Norvane/norvane", R"("/opt/Norvane/norvane")"},
        {"/opt/a b/x", R"("/opt/a b/x")"},
        // Quote, backtick, dollar and backslash get a backslash, which the
        // string escape then doubles; a percent sign is doubled.
        {"/o\"p`t$x\\y", R"("/o\\"p\\`t\\$x\\\\y")"},
        {"/100%/x", R"("/100%%/x")"},
        {"/a\nb", std::nullopt},
        {"/a\x7F", std::nullopt},
    };
    for (const auto& c : cases) {
        auto exec = desktop_exec_argument(c.arg);
        if (c.exec) {
            ASSERT_TRUE(exec) << c.arg;
            EXPECT_EQ(*exec, *c.exec);
        } else {
            EXPECT_FALSE(exec) << c.arg;
        }
    }
    // A plain string value gets escapes but no quotes.
    EXPECT_EQ(desktop_string_value("a\\b\nc\td"), "a\\\\b\\nc\\td");
}

TEST(DesktopEntry, FoldersFollowTheXdgVariables) {
    {
        ScopedEnv config("XDG_CONFIG_HOME", "/cfg");
        // HOME is set as well, to show that XDG_CONFIG_HOME wins when both are usable.
        ScopedEnv home("HOME", "/home/u");
        EXPECT_EQ(autostart_dir().value_or(""), "/cfg/autostart");
    }
    {
        // A relative value is treated as unset, so the folder comes from HOME.
        ScopedEnv config("XDG_CONFIG_HOME", "relative");
        ScopedEnv home("HOME", "/home/u");
        EXPECT_EQ(autostart_dir().value_or(""), "/home/u/.config/autostart");
    }
    ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_FALSE(autostart_dir());
}

// The table covers an empty list, a missing group, an entry replaced in place, a group that ends
// before another one, and a last line without a line end. In the fourth case the same key under
// [Added Associations] must stay, as only the default group is edited.
TEST(DesktopEntry, TheHandlerBecomesTheDefaultInMimeappsList) {
    struct Case {
        std::string before;
        std::string after;
    };
    const std::string set = "x-scheme-handler/clash=norvane-clash-handler.desktop\n";
    const Case cases[] = {
        {"", "[Default Applications]\n" + set},
        {"[Added Associations]\ntext/plain=a.desktop;\n",
         "[Added Associations]\ntext/plain=a.desktop;\n\n[Default Applications]\n" + set},
        {"[Default Applications]\ntext/html=b.desktop\nx-scheme-handler/clash=other.desktop\n[Other]\nk=v\n",
         "[Default Applications]\ntext/html=b.desktop\n" + set + "[Other]\nk=v\n"},
        {"[Default Applications]\ntext/html=b.desktop\n[Added Associations]\nx-scheme-handler/clash=o;\n",
         "[Default Applications]\ntext/html=b.desktop\n" + set +
             "[Added Associations]\nx-scheme-handler/clash=o;\n"},
        {"# comment\n[Default Applications]\ntext/html=b.desktop",
         "# comment\n[Default Applications]\ntext/html=b.desktop\n" + set},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            with_default_application(c.before, "x-scheme-handler/clash", "norvane-clash-handler.desktop"),
            c.after)
            << c.before;
    }

    // Declared before the variables, so it is destroyed after they are restored.
    testing::TempDir tmp;
    ScopedEnv data("XDG_DATA_HOME", (tmp.path() / "data").string());
    ScopedEnv config("XDG_CONFIG_HOME", (tmp.path() / "config").string());
    fs::create_directories(tmp.path() / "config");
    // The temporary stream closes with this statement, so the install finds the complete text.
    std::ofstream(tmp.path() / "config" / "mimeapps.list") << "[Default Applications]\ntext/html=b.desktop\n";
    // The executable is only written into the launcher, not started.
    ASSERT_TRUE(install_url_scheme_handler("clash", "/bin/true"));
    std::ifstream in(tmp.path() / "config" / "mimeapps.list");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "[Default Applications]\ntext/html=b.desktop\n" + set);
}

TEST(DesktopEntry, OnlyPlainSchemeNamesGetAHandler) {
    testing::TempDir tmp;
    ScopedEnv data("XDG_DATA_HOME", tmp.path().string());
    ScopedEnv config("XDG_CONFIG_HOME", (tmp.path() / "config").string());
    // A good name succeeds in the same folders first, so the refusals below come from the names
    // and not from the setup.
    EXPECT_TRUE(install_url_scheme_handler("clash", "/bin/true"));
    // In turn: empty, a digit first, a path separator, the separator of the MimeType list, and a
    // line break that would add a line to the entry.
    for (std::string_view bad : {"", "1x", "a/b", "a;b", "x\ny"}) {
        EXPECT_FALSE(install_url_scheme_handler(bad, "/bin/true")) << bad;
    }
}

}  // namespace
}  // namespace norvane::platform
