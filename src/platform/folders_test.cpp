/*
 * Drives the folder functions through the environment variables and real folders they read, then
 * compares the returned path, the permission bits on disk and the error text. Variables are held
 * by scoped objects and folders lie below a temporary one, so a case must arrange both before it
 * calls the function under test. The runtime folder tests follow its choices in order: the
 * session's folder, the predictable name under TMPDIR, and the cache folder once something else
 * holds that name. Cases with a second account need root, and the lock folder test also changes
 * user in a forked child because the lookup goes by the effective user id.
 */
#include "src/platform/folders.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "libs/sysinfo/account_names.hpp"
#include "src/platform/testing/env_fixture.hpp"
#include "src/platform/testing/scratch_accounts.hpp"

namespace norvane::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Uses lstat, so a link is reported as itself and cannot pass for the private folder it points to.
// The mask drops the file type but keeps the set-id and sticky bits, so a folder with mode 01700
// does not compare equal to 0700.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(RoamingAppDataDir, FollowsTheDataVariablesAndIgnoresRelativeOnes) {
    struct Case {
        // A missing value leaves the variable unset, which is a separate case from the empty
        // string: getenv gives null for one and "" for the other, and both must count as no value.
        std::optional<std::string> data_home, home;
        std::optional<std::string> expected;  // nullopt: a failure
    };
    // A rejected XDG_DATA_HOME must not end the search: "relative/data" is skipped and HOME
    // "/home/u" gives "/home/u/.local/share". It fails only when HOME is unusable too, as with
    // "relative" and "". These paths need not exist, since the function only joins names.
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
    // The path comes back only when the folder is this user's with no group or other bits, so the
    // test relies on TempDir making it that way.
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
        // The first pass creates the fallback; the next two meet EEXIST and must accept the folder
        // already there.
        auto dir = runtime_dir();
        ASSERT_TRUE(dir) << dir.error().render();
        EXPECT_EQ(*dir, fallback);
        EXPECT_EQ(mode_of(fallback), 0700u);
    }
}

// Another account can make the predictable name under the shared temporary
// folder first, or the user may have left something else there: either way
// the program gets a private folder of its own in the user's cache folder,
// one no other account can make first, and leaves what it found alone.
TEST(RuntimeDir, AnythingElseAtThePredictablePlaceLeadsToAPrivateFolderInTheUsersCache) {
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
    const std::string name = fmt::format("norvane-runtime-{}", ::geteuid());
    struct Case {
        const char* what;
        // Runs once the folders "shared", "home" and "elsewhere" exist, and must leave something
        // at `planted`.
        std::function<void(const fs::path& tmp, const fs::path& planted)> plant;
        bool needs_root;
    };
    const Case cases[] = {
        {"a folder of another account",
         [](const fs::path&, const fs::path& planted) {
             // Mode 0700 satisfies the permission check, so the foreign owner is the only reason
             // left to refuse this folder.
             fs::create_directory(planted);
             ::chmod(planted.c_str(), 0700);
             ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
         },
         true},
        {"a link to another folder",
         [](const fs::path& tmp, const fs::path& planted) {
             // The target is the user's own folder with mode 0700, so a check that followed the
             // link would accept it. Only looking at the link itself, as lstat does, turns it
             // down.
             fs::create_directory_symlink(tmp / "elsewhere", planted);
         },
         false},
        {"a folder others can enter",
         [](const fs::path&, const fs::path& planted) {
             // The umask limits the mode create_directory gives, so the wanted mode is set by
             // chmod afterwards.
             fs::create_directory(planted);
             ::chmod(planted.c_str(), 0777);
         },
         false},
        {"a plain file",
         [](const fs::path&, const fs::path& planted) { std::fclose(std::fopen(planted.c_str(), "w")); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && ::geteuid() != 0) continue;  // needs to hand a folder to another user
        TempDir tmp;
        // "shared" gets mode 01777, the usual mode of /tmp, so the case runs under a folder that
        // everyone can write to.
        for (const char* sub : {"shared", "home", "elsewhere"}) fs::create_directory(tmp.path() / sub);
        ::chmod((tmp.path() / "shared").c_str(), 01777);
        ::chmod((tmp.path() / "elsewhere").c_str(), 0700);
        ScopedEnv tmpdir("TMPDIR", (tmp.path() / "shared").string());
        ScopedEnv home("HOME", (tmp.path() / "home").string());
        const fs::path planted = tmp.path() / "shared" / name;
        c.plant(tmp.path(), planted);
        // Taken with lstat so that, for the link case, the record describes the link and not its
        // target.
        struct stat before {};
        ASSERT_EQ(::lstat(planted.c_str(), &before), 0);

        auto dir = runtime_dir();
        ASSERT_TRUE(dir) << dir.error().render();
        EXPECT_EQ(*dir, tmp.path() / "home" / ".cache" / name);
        EXPECT_EQ(mode_of(*dir), 0700u);
        // ".cache" was missing before the call, so it is made on the way to the runtime folder and
        // has to be just as private.
        EXPECT_EQ(mode_of(tmp.path() / "home" / ".cache"), 0700u);
        // The same folder for the next program of this user.
        auto again = runtime_dir();
        ASSERT_TRUE(again) << again.error().render();
        EXPECT_EQ(*again, *dir);
        struct stat after {};
        ASSERT_EQ(::lstat(planted.c_str(), &after), 0);
        // An equal inode shows that the planted entry was not removed and made again; equal mode
        // and owner show that it was not repaired in place.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        // Nothing may have been written through the planted link.
        EXPECT_TRUE(fs::is_empty(tmp.path() / "elsewhere"));
    }
}

TEST(RuntimeDir, TheFolderInTheCacheFollowsTheCacheVariablesAndMustBePrivate) {
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    const std::string name = fmt::format("norvane-runtime-{}", ::geteuid());
    struct Case {
        const char* what;
        // "home" stands for a folder below the temporary one, "relative" is passed on as it is,
        // and a missing value leaves the variable unset.
        std::optional<std::string> cache, home;  // below the temporary folder, or as given when not absolute
        std::function<void(const fs::path& tmp)> arrange;
        std::string expected;  // below the temporary folder
        // Used as a format string. A text that names the temporary folder more than once writes
        // {0}, because {} would ask for a further argument each time.
        std::string error;     // with {} for the temporary folder; empty: no failure
    };
    const Case cases[] = {
        {"the cache variable", "xdg-cache", "home", nullptr, "xdg-cache/" + name, ""},
        {"a relative cache variable", "relative", "home", nullptr, "home/.cache/" + name, ""},
        {"through the user's own link", std::nullopt, "home",
         [](const fs::path& tmp) {
             // The expected path is the one behind the link, since private_folder returns the path
             // the walk arrived at, not the one it was given.
             fs::create_directories(tmp / "real-cache");
             fs::create_directory_symlink(tmp / "real-cache", tmp / "home" / ".cache");
         },
         "real-cache/" + name, ""},
        {"no home at all", std::nullopt, std::nullopt, nullptr, "",
         "no private runtime folder: neither XDG_CACHE_HOME nor HOME names an absolute folder"},
        {"a folder left open there", std::nullopt, "home",
         [&name](const fs::path& tmp) {
             // The folder exists, so nothing is created and the final check decides: 0755 & 077 is
             // 055, not 0. The mode is reported, not tightened.
             fs::create_directories(tmp / "home" / ".cache" / name);
             ::chmod((tmp / "home" / ".cache" / name).c_str(), 0755);
         },
         "", "runtime folder \"{}/home/.cache/" + name + "\" is not a private folder of the current user"},
        {"a cache folder everyone may change", std::nullopt, "home",
         [](const fs::path& tmp) {
             // Here the parent is at fault: with mode 0777 and no sticky bit, others could rename
             // or replace what is inside. The walk fails before the runtime folder is made.
             fs::create_directories(tmp / "home" / ".cache");
             ::chmod((tmp / "home" / ".cache").c_str(), 0777);
         },
         "",
         "runtime folder {0}/home/.cache/" + name +
             " is inside {0}/home/.cache, which every user may change " +
             "(mode 0777, no sticky bit); a program running as user " + sysinfo::user_name_or_id(::geteuid()) +
             " does not use a folder that others can swap"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        fs::create_directories(tmp.path() / "shared");
        fs::create_directories(tmp.path() / "home");
        // Something is at the predictable place already.
        std::fclose(std::fopen((tmp.path() / "shared" / name).c_str(), "w"));
        ScopedEnv tmpdir("TMPDIR", (tmp.path() / "shared").string());
        auto under = [&](const std::optional<std::string>& v) -> std::optional<std::string> {
            if (!v || *v == "relative") return v;
            return (tmp.path() / *v).string();
        };
        ScopedEnv cache("XDG_CACHE_HOME", under(c.cache));
        ScopedEnv home("HOME", under(c.home));
        // Cases with nullptr hold an empty function, and calling that would throw.
        if (c.arrange) c.arrange(tmp.path());
        auto dir = runtime_dir();
        if (!c.error.empty()) {
            // If the call succeeds against expectation, its path takes the place of the error
            // text, so the mismatch shows what was returned.
            EXPECT_EQ(dir ? dir->string() : dir.error().render(),
                      fmt::format(fmt::runtime(c.error), tmp.path().string()));
            continue;
        }
        ASSERT_TRUE(dir) << dir.error().render();
        EXPECT_EQ(*dir, tmp.path() / c.expected);
        EXPECT_EQ(mode_of(*dir), 0700u);
    }
}

TEST(RuntimeDir, SkipsAUserRuntimeFolderThatIsNotOursAlone) {
    struct Case {
        const char* what;
        mode_t mode;
        bool foreign;
    };
    // One reason to refuse per row: 0700 passes the mode check and leaves only the owner, while
    // 0755, 0770 and 0701 leave 055, 070 and 001 after the mask 077.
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
        // TMPDIR is the parent of the refused folder, so the fallback appears beside "run" and the
        // two paths cannot be confused.
        ScopedEnv tmpdir("TMPDIR", tmp.path().string());
        auto dir = runtime_dir();
        ASSERT_TRUE(dir) << dir.error().render();
        EXPECT_EQ(*dir, tmp.path() / fmt::format("norvane-runtime-{}", ::geteuid()));
        EXPECT_EQ(mode_of(*dir), 0700u);
    }
}

// Runs `body` in a child process as `uid` (group `gid`); returns its text.
std::string as_account(uid_t uid, gid_t gid, const std::function<std::string()>& body) {
    // The child gets a copy of the parent's environment at the fork, so variables set by the
    // caller apply to `body`. The pipe carries its text back, as changes to the child's memory
    // never reach the parent.
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    // The child ends with _exit, so it runs neither the exit handlers nor the destructors of the
    // caller's objects, which would clean up folders and accounts the parent still uses.
    if (pid == 0) {
        ::close(fds[0]);
        // The order matters: groups and group id go first, because after setuid to an ordinary
        // account the process may no longer change them. If a step fails, `body` is not run with
        // the wrong rights.
        std::string out = ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0
                              ? body()
                              : std::string("cannot switch user");
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent has closed its own write end by now; otherwise read would wait forever for the
    // end of the data. Reading comes before waitpid, so a child with a long text is not stuck on a
    // full pipe.
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    // The exit status is not examined: a child that dies early shows up as an empty text.
    return out;
}

// The user's core lock is where the account's entry in the password
// database puts it: programs of one account started with any cache, home or
// runtime folder in their environment all find the same one, made private.
TEST(UserLockDir, IsUnderTheAccountsOwnHomeWhateverTheEnvironmentSays) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make an account of the test's own";
    // Opened to 0755 because the account must pass through this folder to reach its home.
    TempDir tmp;
    ::chmod(tmp.path().c_str(), 0755);
    const fs::path home = tmp.path() / "home";
    // The process id keeps the names of simultaneous runs apart.
    const std::string tag = fmt::format("nv-fo-{}", ::getpid());
    // Declared before the account, which needs its group id, and so destroyed after it.
    testing::ScratchGroup group(tag, "");
    testing::ScratchAccount account(tag, group.gid(), home.string());
    ASSERT_GE(account.uid(), 0) << "groupadd or useradd failed";
    const auto uid = static_cast<uid_t>(account.uid());
    const auto gid = static_cast<gid_t>(group.gid());
    const fs::path expected = home / ".cache" / fmt::format("norvane-runtime-{}", uid);
    // Decoys owned by the account: it could create folders in them, so their staying empty shows
    // that the environment was not followed.
    for (const char* sub : {"other-home", "other-cache", "run"}) {
        fs::create_directory(tmp.path() / sub);
        ASSERT_EQ(::chown((tmp.path() / sub).c_str(), uid, gid), 0);
    }
    // With mode 0700 this folder would qualify as a session runtime folder, which makes it a real
    // temptation in the last case.
    ASSERT_EQ(::chmod((tmp.path() / "run").c_str(), 0700), 0);
    struct Case {
        const char* what;
        std::optional<std::string> cache, home, runtime;
    };
    const Case cases[] = {
        {"nothing in the environment", std::nullopt, std::nullopt, std::nullopt},
        {"another cache folder", (tmp.path() / "other-cache").string(), std::nullopt, std::nullopt},
        {"another home folder", std::nullopt, (tmp.path() / "other-home").string(), std::nullopt},
        {"all of them elsewhere", (tmp.path() / "other-cache").string(), (tmp.path() / "other-home").string(),
         (tmp.path() / "run").string()},
    };
    // The home folder is the account's to make.
    EXPECT_EQ(as_account(uid, gid, [] { return user_lock_dir().error().render(); }),
              fmt::format("home folder \"{}\" of user {} does not exist", home.string(), uid));
    // Made only now, because the check above needs the home folder to be missing. It must belong
    // to the account, which creates ".cache" in it.
    fs::create_directory(home);
    ASSERT_EQ(::chown(home.c_str(), uid, gid), 0);
    // The first case creates the folder and the later ones must find that same one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv cache("XDG_CACHE_HOME", c.cache);
        ScopedEnv home_env("HOME", c.home);
        ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
        EXPECT_EQ(as_account(uid, gid,
                             [] {
                                 auto dir = user_lock_dir();
                                 return dir ? dir->string() : dir.error().render();
                             }),
                  expected.string());
        EXPECT_EQ(mode_of(expected), 0700u);
        EXPECT_EQ(mode_of(home / ".cache"), 0700u);
        for (const char* sub : {"other-home", "other-cache", "run"})
            EXPECT_TRUE(fs::is_empty(tmp.path() / sub));
    }
    // An account the password database does not know has no such folder.
    EXPECT_EQ(as_account(65533, 65533, [] { return user_lock_dir().error().render(); }),
              "user 65533 is not in the password database");
}

TEST(CreatePrivateDirs, CreatesMissingFoldersPrivateAndLeavesExistingOnes) {
    TempDir tmp;
    ::chmod(tmp.path().c_str(), 0755);
    // Three missing levels, so the mode is checked on the ancestors as well as on the last folder.
    const fs::path deep = tmp.path() / "a" / "b" / "c";
    ASSERT_TRUE(create_private_dirs(deep));
    for (const auto& p : {tmp.path() / "a", tmp.path() / "a" / "b", deep}) EXPECT_EQ(mode_of(p), 0700u) << p;
    EXPECT_EQ(mode_of(tmp.path()), 0755u);
    ASSERT_TRUE(create_private_dirs(deep));  // all there already

    // mkdir on "file" reports EEXIST, but stat shows no folder there, so the code becomes ENOTDIR.
    // The message names "file", where the walk stopped, and not "sub".
    std::FILE* f = std::fopen((tmp.path() / "file").c_str(), "w");
    std::fclose(f);
    auto blocked = create_private_dirs(tmp.path() / "file" / "sub");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().code(), std::errc::not_a_directory);
    EXPECT_EQ(blocked.error().message(),
              fmt::format("failed to create folder \"{}\"", (tmp.path() / "file").string()));
}

// Pins the exact text, since it has to stay the same across runs.
TEST(CurrentUserIdentity, NamesTheEffectiveUser) {
    auto id = current_user_identity();
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, fmt::format("uid-{}", ::geteuid()));
}

}  // namespace
}  // namespace norvane::platform
