/*
 * Checks the registry store through its public functions, against a real file below a temporary
 * directory. The fixture points XDG_DATA_HOME there before a test body runs, and googletest builds
 * a new fixture for each test, so no test sees values left by another. The first three tests write
 * through the interface and read back; the last one plants file contents by hand to see which ones
 * are refused.
 */
#include "src/platform/registry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "src/platform/testing/env_fixture.hpp"

namespace norvane::platform::registry {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

class RegistryStore : public ::testing::Test {
protected:
    // A missing value and a failed read both come back as nullopt, but a failed read also marks
    // the test as failed here, so callers can compare the result directly.
    std::optional<Value> get(std::string_view key, std::string_view name, Hive hive = Hive::CurrentUser) {
        auto v = get_value(hive, key, name);
        EXPECT_TRUE(v) << v.error().render();
        return v.value_or(std::nullopt);
    }
    TempDir tmp_;
    // Must stay below tmp_: members are initialised in declaration order and this initialiser uses
    // tmp_.path().
    ScopedEnv data_{"XDG_DATA_HOME", (tmp_.path() / "data").string()};
};

TEST_F(RegistryStore, KeepsValuesByKeyAndNameWithoutRegardToCase) {
    // Reading from a key that does not exist yet is a success without a value, not an error.
    EXPECT_EQ(get("Software\\X", "a"), std::nullopt);
    ASSERT_TRUE(set_value(Hive::CurrentUser, "Software\\Classes\\Clash", "", std::string("Norvane")));
    ASSERT_TRUE(set_value(Hive::CurrentUser, "Software\\Classes\\Clash", "URL Protocol", std::string("p")));
    // Differs from the line before only in case, so it must replace "p" with "q" rather than add a
    // second value.
    ASSERT_TRUE(set_value(Hive::CurrentUser, "SOFTWARE\\classes\\CLASH", "url protocol", std::string("q")));
    ASSERT_TRUE(set_value(Hive::CurrentUser, "Software\\Internet", "ProxyEnable", std::uint32_t{1}));
    // Same key and name in the other hive; it must neither hide the user's value nor disappear
    // with delete_tree below.
    ASSERT_TRUE(set_value(Hive::LocalMachine, "Software\\Classes\\Clash", "", std::string("machine")));

    EXPECT_EQ(get("software\\classes\\clash", ""), Value(std::string("Norvane")));
    EXPECT_EQ(get("Software\\Classes\\Clash", "URL Protocol"), Value(std::string("q")));
    EXPECT_EQ(get("Software\\Internet", "proxyenable"), Value(std::uint32_t{1}));
    EXPECT_EQ(get("Software\\Classes\\Clash", "", Hive::LocalMachine), Value(std::string("machine")));
    // Parents exist with their children.
    EXPECT_EQ(key_exists(Hive::CurrentUser, "Software\\Classes"), true);
    EXPECT_EQ(key_exists(Hive::CurrentUser, "Software\\Other"), false);

    ASSERT_TRUE(delete_value(Hive::CurrentUser, "Software\\Classes\\Clash", "URL PROTOCOL"));
    // Deleting from a key that was never created still counts as success.
    ASSERT_TRUE(delete_value(Hive::CurrentUser, "Software\\Missing", "x"));
    EXPECT_EQ(get("Software\\Classes\\Clash", "URL Protocol"), std::nullopt);
    // Takes the key and everything below it, while the parent "Software" and the LocalMachine copy
    // stay.
    ASSERT_TRUE(delete_tree(Hive::CurrentUser, "software\\classes"));
    EXPECT_EQ(key_exists(Hive::CurrentUser, "Software\\Classes\\Clash"), false);
    EXPECT_EQ(key_exists(Hive::CurrentUser, "Software"), true);
    EXPECT_EQ(get("Software\\Classes\\Clash", "", Hive::LocalMachine), Value(std::string("machine")));
}

TEST_F(RegistryStore, KeepsAnyTextAndRefusesMalformedKeyNames) {
    // Taking size() + 1 bytes includes the terminator behind data(), so with_nul ends in a real
    // NUL after its tab, newline, backslash and carriage return.
    const std::string awkward = "tab\there\nline\\back\r\0nul=", with_nul(awkward.data(), awkward.size() + 1);
    ASSERT_TRUE(set_value(Hive::CurrentUser, "K\\Sub key", "na\tme\\", with_nul));
    EXPECT_EQ(get("k\\sub KEY", "NA\tME\\"), Value(with_nul));

    // Each of these has an empty component: the whole key, the first, the last or a middle one.
    for (std::string_view bad : {"", "\\a", "a\\", "a\\\\b"}) {
        auto set = set_value(Hive::CurrentUser, bad, "x", std::string("y"));
        EXPECT_FALSE(set) << bad;
    }
    // The store is private to the user.
    struct stat st {};
    // The file exists by now because the first set_value of this test succeeded.
    ASSERT_EQ(::stat((tmp_.path() / "data" / "norvane-platform" / "registry.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Eight threads write 20 names each into one key, 160 distinct values in all. Thread 3 at step 7
// writes "3-7" = 307, so an update lost between two writers shows as a missing name and a mixed-up
// one as a wrong number.
TEST_F(RegistryStore, ConcurrentWritersLoseNothing) {
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < 20; ++i) {
                auto set = set_value(Hive::CurrentUser, "Software\\Race", fmt::format("{}-{}", t, i),
                                     std::uint32_t(t * 100 + i));
                EXPECT_TRUE(set) << set.error().render();
            }
        });
    }
    // The checks may start only after all writers are done, and destroying a joinable thread would
    // end the process.
    for (auto& w : writers) w.join();
    for (int t = 0; t < 8; ++t)
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(get("Software\\Race", fmt::format("{}-{}", t, i)), Value(std::uint32_t(t * 100 + i)));
}

TEST_F(RegistryStore, ADamagedOrForeignStoreIsNeitherReadNorOverwritten) {
    auto dir = store_dir();
    ASSERT_TRUE(dir);
    // Nothing has been stored in this test yet, so the directory is made by hand.
    fs::create_directories(*dir);
    const fs::path file = *dir / "registry.txt";
    struct Case {
        const char* what;
        std::string text;
        fs::perms perms;
        std::string failure;
    };
    const auto own = fs::perms::owner_read | fs::perms::owner_write;
    const Case cases[] = {
        {"no header", "K\tHKCU\tA\n", own, "registry store is damaged at line 1"},
        {"an unknown line", "norvane-registry 1\nK\tHKCU\tA\nX\n", own,
         "registry store is damaged at line 3"},
        {"a bad number", "norvane-registry 1\nV\tHKCU\tA\tn\tdword\t4294967296\n", own,
         "registry store is damaged at line 2"},
        {"a bad escape", "norvane-registry 1\nV\tHKCU\tA\tn\tsz\tx\\q\n", own,
         "registry store is damaged at line 2"},
        {"open to others", "norvane-registry 1\n", own | fs::perms::others_read, "is open to other users"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(file);
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the store reads it.
        std::ofstream(file) << c.text;
        // Replacing sets exactly these bits, whatever the umask gave the new file.
        fs::permissions(file, c.perms, fs::perm_options::replace);
        auto read = get_value(Hive::CurrentUser, "A", "n");
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().render().find(c.failure), std::string::npos) << read.error().render();
        // Writing must be refused as well, and the bytes must stay as planted, so that a store
        // that can't be understood isn't lost.
        EXPECT_FALSE(set_value(Hive::CurrentUser, "A", "n", std::string("v")));
        std::ifstream in(file);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.text);
    }
}

}  // namespace
}  // namespace norvane::platform::registry
