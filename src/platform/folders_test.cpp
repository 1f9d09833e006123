#include "src/platform/folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "src/platform/testing/env_fixture.hpp"

namespace norvane::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(RoamingAppDataDir, FollowsTheDataVariablesAndIgnoresRelativeOnes) {
    struct Case {
        std::optional<std::string> data_home, home;
        std::optional<std::string> expected;  // nullopt: a failure
    };
    const Case cases[] = {
        {"/data/xdg", "/home/u", "/data/xdg"},
        {std::nullopt, "/home/u", "/home/u/.local/share"},
        {"", "/home/u", "/home/u/.local/share"},
        {"relative/data", "/home/u", "/home/u/.local/share"},
        {std::nullopt, "relative-home", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
        {"relative", "", std::nullopt},
    };
    for (const auto& c : cases) {
        ScopedEnv data("XDG_DATA_HOME", c.data_home);
        ScopedEnv home("HOME", c.home);
        auto dir = roaming_app_data_dir();
        SCOPED_TRACE(fmt::format("XDG_DATA_HOME={} HOME={}", c.data_home.value_or("<unset>"),
                                 c.home.value_or("<unset>")));
        if (c.expected) {
            ASSERT_TRUE(dir) << dir.error().render();
            EXPECT_EQ(*dir, fs::path(*c.expected));
        } else {
            EXPECT_FALSE(dir);
        }
    }
}

TEST(RuntimeDir, UsesTheUsersRuntimeFolderWhenItIsOurs) {
    TempDir tmp;
    ScopedEnv runtime("XDG_RUNTIME_DIR", tmp.path().string());
    auto dir = runtime_dir();
    ASSERT_TRUE(dir) << dir.error().render();
    EXPECT_EQ(*dir, tmp.path());
}

TEST(RuntimeDir, FallsBackToAPrivateFolderOfOurOwn) {
    TempDir tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    const fs::path fallback = tmp.path() / fmt::format("norvane-runtime-{}", ::geteuid());
    // Unset, relative, missing: all end in the fallback, created private.
    for (std::optional<std::string> value :
         {std::optional<std::string>{}, std::optional<std::string>{"run/user"},
          std::optional<std::string>{(tmp.path() / "missing").string()}}) {
        ScopedEnv runtime("XDG_RUNTIME_DIR", value);
        auto dir = runtime_dir();
        ASSERT_TRUE(dir) << dir.error().render();
        EXPECT_EQ(*dir, fallback);
        EXPECT_EQ(mode_of(fallback), 0700u);
    }
}

TEST(RuntimeDir, RefusesAFallbackFolderThatIsNotPrivate) {
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    const std::string name = fmt::format("norvane-runtime-{}", ::geteuid());
    struct Case {
        const char* what;
        std::function<void(const fs::path& tmp, const fs::path& fallback)> plant;
    };
    const Case cases[] = {
        {"a link to another folder",
         [](const fs::path& tmp, const fs::path& fallback) {
             fs::create_directory(tmp / "elsewhere");
             ::chmod((tmp / "elsewhere").c_str(), 0700);
             fs::create_directory_symlink(tmp / "elsewhere", fallback);
         }},
        {"a folder others can enter",
         [](const fs::path&, const fs::path& fallback) {
             fs::create_directory(fallback);
             ::chmod(fallback.c_str(), 0777);
         }},
        {"a plain file",
         [](const fs::path&, const fs::path& fallback) {
             std::FILE* f = std::fopen(fallback.c_str(), "w");
             std::fclose(f);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        ScopedEnv tmpdir("TMPDIR", tmp.path().string());
        c.plant(tmp.path(), tmp.path() / name);
        auto dir = runtime_dir();
        ASSERT_FALSE(dir);
        EXPECT_EQ(dir.error().render(),
                  fmt::format("runtime folder \"{}\" is not a private folder of the current user",
                              (tmp.path() / name).string()));
    }
}

TEST(RuntimeDir, SkipsAUserRuntimeFolderThatIsNotOursAlone) {
    struct Case {
        const char* what;
        mode_t mode;
        bool foreign;
    };
    const Case cases[] = {
        {"owned by another user", 0700, true},
        {"ours but open to everyone", 0755, false},
        {"ours but writable by the group", 0770, false},
        {"ours but enterable by others", 0701, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.foreign && ::geteuid() != 0) continue;  // needs to hand a folder to another user
        TempDir tmp;
        const fs::path given = tmp.path() / "run";
        fs::create_directory(given);
        ASSERT_EQ(::chmod(given.c_str(), c.mode), 0);
        if (c.foreign) ASSERT_EQ(::chown(given.c_str(), 65534, 65534), 0);
        ScopedEnv runtime("XDG_RUNTIME_DIR", given.string());
        ScopedEnv tmpdir("TMPDIR", tmp.path().string());
        auto dir = runtime_dir();
        ASSERT_TRUE(dir) << dir.error().render();
        EXPECT_EQ(*dir, tmp.path() / fmt::format("norvane-runtime-{}", ::geteuid()));
        EXPECT_EQ(mode_of(*dir), 0700u);
    }
}

TEST(CreatePrivateDirs, CreatesMissingFoldersPrivateAndLeavesExistingOnes) {
    TempDir tmp;
    ::chmod(tmp.path().c_str(), 0755);
    const fs::path deep = tmp.path() / "a" / "b" / "c";
    ASSERT_TRUE(create_private_dirs(deep));
    for (const auto& p : {tmp.path() / "a", tmp.path() / "a" / "b", deep}) EXPECT_EQ(mode_of(p), 0700u) << p;
    EXPECT_EQ(mode_of(tmp.path()), 0755u);
    ASSERT_TRUE(create_private_dirs(deep));  // all there already

    std::FILE* f = std::fopen((tmp.path() / "file").c_str(), "w");
    std::fclose(f);
    auto blocked = create_private_dirs(tmp.path() / "file" / "sub");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().code(), std::errc::not_a_directory);
    EXPECT_EQ(blocked.error().message(),
              fmt::format("failed to create folder \"{}\"", (tmp.path() / "file").string()));
}

TEST(CurrentUserIdentity, NamesTheEffectiveUser) {
    auto id = current_user_identity();
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, fmt::format("uid-{}", ::geteuid()));
}

}  // namespace
}  // namespace norvane::platform
