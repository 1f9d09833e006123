/*
 * Checks the registration from outside, by reading back the registry values and the desktop entry
 * it leaves behind. The fixture points the data and config directories of the environment into a
 * temporary directory, so the user's own files stay out of it. One test registers twice and
 * expects the same outcome, the other starts from a damaged store and expects an error.
 */
#include "src/utils/scheme/url_scheme.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "src/platform/registry.hpp"
#include "src/platform/testing/env_fixture.hpp"

namespace norvane::scheme {
namespace {

namespace fs = std::filesystem;
namespace registry = platform::registry;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class UrlScheme : public ::testing::Test {
protected:
    // Gives nothing both for an absent value and for a failed read, but the failed read also marks
    // the test as failed. The value must be a string, or std::get throws.
    std::optional<std::string> value(std::string_view key, std::string_view name) {
        auto v = registry::get_value(registry::Hive::CurrentUser, key, name);
        EXPECT_TRUE(v) << v.error().render();
        if (!v || !*v) return std::nullopt;
        return std::get<std::string>(**v);
    }

    // Has to stay ahead of the two variables below: members are built in order, and their
    // initialisers call tmp_.path().
    TempDir tmp_;
    ScopedEnv data_{"XDG_DATA_HOME", (tmp_.path() / "data").string()};
    ScopedEnv config_{"XDG_CONFIG_HOME", (tmp_.path() / "config").string()};
};

TEST_F(UrlScheme, RegistersTheFourValuesAndTheDesktopHandlerEveryTimeAlike) {
    auto exe = registered_executable_path();
    ASSERT_TRUE(exe) << exe.error().render();
    EXPECT_EQ(fs::path(*exe), fs::canonical("/proc/self/exe"));

    const fs::path handler = tmp_.path() / "data" / "applications" / "norvane-clash-handler.desktop";
    // The second round writes over existing values, which must neither fail nor change the result.
    for (int run = 0; run < 2; ++run) {
        auto registered = register_url_scheme();
        ASSERT_TRUE(registered) << registered.error().render();
        EXPECT_EQ(value("Software\\Classes\\Clash", ""), "Norvane");
        // Asks in lower case for what was written in mixed case, so lookup must ignore case in
        // keys and value names.
        EXPECT_EQ(value("software\\classes\\clash", "url protocol"), "Norvane URL Scheme Protocol");
        EXPECT_EQ(value("Software\\Classes\\Clash\\DefaultIcon", ""), *exe);
        EXPECT_EQ(value("Software\\Classes\\Clash\\Shell\\Open\\Command", ""),
                  fmt::format("\"{}\" \"%1\"", *exe));
        std::string entry = read_text(handler);
        // The line ends on both sides pin the whole line, not just a part of it.
        EXPECT_NE(entry.find(fmt::format("\nExec=\"{}\" %u\n", *exe)), std::string::npos) << entry;
        EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/clash;\n"), std::string::npos) << entry;
    }
}

TEST_F(UrlScheme, ADamagedStoreFailsTheRegistrationAndIsLeftAsItIs) {
    auto dir = registry::store_dir();
    ASSERT_TRUE(dir);
    fs::create_directories(*dir);
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // registration reads it. Its second line is the one the error must name.
    std::ofstream(*dir / "registry.txt") << "norvane-registry 1\nnonsense\n";
    fs::permissions(*dir / "registry.txt", fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    auto registered = register_url_scheme();
    ASSERT_FALSE(registered);
    EXPECT_NE(registered.error().render().find("registry store is damaged at line 2"), std::string::npos)
        << registered.error().render();
    // The failed registration must not have replaced or repaired the file.
    EXPECT_EQ(read_text(*dir / "registry.txt"), "norvane-registry 1\nnonsense\n");
}

}  // namespace
}  // namespace norvane::scheme
