#include "src/platform/checked_path.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <fmt/format.h>

#include "src/platform/testing/access_list.hpp"
#include "src/platform/testing/env_fixture.hpp"
#include "src/platform/testing/scratch_accounts.hpp"

namespace norvane::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScratchAccount;
using testing::ScratchGroup;
using testing::set_access_list;
using testing::TempDir;

// Every way an account other than the user may come to rename or replace
// what is in a folder, and the ways that only look like one: root is no
// other account, a mask limits what the access list grants, the sticky bit
// keeps others from what is not theirs. Judged as an ordinary user (65533).
TEST(OthersMayChangeFolder, JudgesEveryWayAnotherAccountMayWriteAFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand folders and groups to other accounts";
    const std::string tag = fmt::format("nv-cp-{}", ::getpid());
    // nobody (65534) as the one member of one group; a scratch account with
    // another group as its primary group; a group nobody is in.
    ScratchGroup members(tag + "-m", "nobody");
    ScratchGroup primary(tag + "-p", "");
    ScratchGroup empty(tag + "-e", "");
    ScratchAccount account(tag, primary.gid());
    // Groups nobody is in, told apart by the shadow group file alone: a
    // password anyone who knows it may join with, the same locked ("!"), no
    // password login ("*"), an empty field (members only), an administrator.
    ScratchGroup password(tag + "-pw", "");
    ScratchGroup locked(tag + "-l", "");
    ScratchGroup starred(tag + "-st", "");
    ScratchGroup blank(tag + "-b", "");
    ScratchGroup administered(tag + "-a", "");
    // Groups nobody is in by their first name, whose id a second name shares:
    // with a member, with a password.
    ScratchGroup aliased(tag + "-ab", "");
    ScratchGroup alias_with_member(tag + "-am", "nobody", aliased.gid());
    ScratchGroup aliased_pw(tag + "-pb", "");
    ScratchGroup alias_with_password(tag + "-pa", "", aliased_pw.gid());
    for (const ScratchGroup* g : {&aliased, &alias_with_member, &aliased_pw, &alias_with_password})
        ASSERT_GE(g->gid(), 0) << "groupadd failed";
    ASSERT_GE(members.gid(), 0) << "groupadd failed";
    ASSERT_GE(empty.gid(), 0) << "groupadd failed";
    ASSERT_GE(account.uid(), 0) << "groupadd or useradd failed";
    for (const ScratchGroup* g : {&password, &locked, &starred, &blank, &administered})
        ASSERT_GE(g->gid(), 0) << "groupadd failed";
    const std::string hash = "$6$nvtest$" + std::string(86, 'Q');
    ASSERT_TRUE(testing::account_tool(fmt::format("groupmod -p '{}' {}-pw", hash, tag)));
    ASSERT_TRUE(testing::account_tool(fmt::format("groupmod -p '!{}' {}-l", hash, tag)));
    ASSERT_TRUE(testing::account_tool(fmt::format("groupmod -p '*' {}-st", tag)));
    ASSERT_TRUE(testing::account_tool(fmt::format("groupmod -p '' {}-b", tag)));
    ASSERT_TRUE(testing::account_tool(fmt::format("gpasswd -A nobody {}-a", tag)));
    ASSERT_TRUE(testing::account_tool(fmt::format("groupmod -p '{}' {}-pa", hash, tag)));
    const gid_t m = static_cast<gid_t>(members.gid());
    const gid_t p = static_cast<gid_t>(primary.gid());
    const gid_t e = static_cast<gid_t>(empty.gid());
    const gid_t pw = static_cast<gid_t>(password.gid());
    const gid_t unknown = 3999999;
    ASSERT_EQ(::getgrgid(unknown), nullptr);
    constexpr uid_t kUser = 65533;

    struct Case {
        const char* what;
        uid_t owner;
        gid_t group;
        mode_t mode;
        std::string access_list;  // empty: none beyond the mode
        std::string reason;       // empty: nobody else may change it
        bool foreign_owner;
    };
    const Case cases[] = {
        {"root's folder closed to others", 0, 0, 0755, "", "", false},
        {"the user's own folder", kUser, kUser, 0700, "", "", false},
        {"every user may write", 0, 0, 0777, "", "every user may change (mode 0777, no sticky bit)", false},
        {"every user may write, with the sticky bit", 0, 0, 01777, "", "", false},
        {"a group with another account as member", 0, m, 0775, "",
         fmt::format("group {0} may change (mode 0775, no sticky bit) and group {0} holds user nobody",
                     members.name()),
         false},
        {"the primary group of another account", 0, p, 0775, "",
         fmt::format("group {0} may change (mode 0775, no sticky bit) and group {0} holds user {1}",
                     primary.name(), account.name()),
         false},
        {"a group of root alone", 0, 0, 0775, "", "", false},
        {"a group nobody is in", 0, e, 0775, "", "", false},
        {"a group the group database does not know", 0, unknown, 0770, "",
         fmt::format("group {0} may change (mode 0770, no sticky bit) and group {0} is not in the group "
                     "database",
                     unknown),
         false},
        {"the group with the sticky bit", 0, m, 01775, "", "", false},
        {"a group nobody is in, with a password", 0, pw, 0775, "",
         fmt::format("group {0} may change (mode 0775, no sticky bit) and group {0} may be joined with its "
                     "password",
                     password.name()),
         false},
        {"a group nobody is in, with a locked password", 0, static_cast<gid_t>(locked.gid()), 0775, "", "",
         false},
        {"a group nobody is in, without password login", 0, static_cast<gid_t>(starred.gid()), 0775, "", "",
         false},
        {"a group nobody is in, for members only", 0, static_cast<gid_t>(blank.gid()), 0775, "", "", false},
        {"a group nobody is in, with another account as administrator", 0,
         static_cast<gid_t>(administered.gid()), 0775, "",
         fmt::format("group {0} may change (mode 0775, no sticky bit) and group {0} holds user nobody",
                     administered.name()),
         false},
        {"a group with a password, with the sticky bit", 0, pw, 01775, "", "", false},
        {"a group nobody is in by its first name, another name of its id with a member", 0,
         static_cast<gid_t>(aliased.gid()), 0775, "",
         fmt::format("group {0} may change (mode 0775, no sticky bit) and group {0} holds user nobody",
                     aliased.name()),
         false},
        {"a group nobody is in by its first name, another name of its id with a password", 0,
         static_cast<gid_t>(aliased_pw.gid()), 0775, "",
         fmt::format("group {0} may change (mode 0775, no sticky bit) and group {0} may be joined with its "
                     "password",
                     aliased_pw.name()),
         false},
        {"an access list entry of a group with a password", 0, 0, 0755,
         fmt::format("u::rwx,g::r-x,o::r-x,g:{}:rwx,m::rwx", pw),
         fmt::format("group {0} may change through its access list (mode 0775, no sticky bit) and group {0} "
                     "may be joined with its password",
                     password.name()),
         false},
        {"an access list entry of another account", 0, 0, 0755, "u::rwx,g::r-x,o::r-x,u:65534:rwx,m::rwx",
         "user nobody may change through its access list (mode 0775, no sticky bit)", false},
        {"an access list entry of another account the mask limits", 0, 0, 0755,
         "u::rwx,g::r-x,o::r-x,u:65534:rwx,m::r-x", "", false},
        {"access list entries of root and of the user", 0, 0, 0755,
         "u::rwx,g::r-x,o::r-x,u:0:rwx,u:65533:rwx,m::rwx", "", false},
        {"an access list entry of another account, with the sticky bit", 0, 0, 01755,
         "u::rwx,g::r-x,o::r-x,u:65534:rwx,m::rwx", "", false},
        {"an access list entry of a group with another account", 0, 0, 0755,
         fmt::format("u::rwx,g::r-x,o::r-x,g:{}:rwx,m::rwx", m),
         fmt::format("group {0} may change through its access list (mode 0775, no sticky bit) and group {0} "
                     "holds user nobody",
                     members.name()),
         false},
        {"an access list entry of a group nobody is in", 0, 0, 0755,
         fmt::format("u::rwx,g::r-x,o::r-x,g:{}:rwx,m::rwx", e), "", false},
        {"the owning group's write, which the mask limits", 0, m, 0755, "u::rwx,g::rwx,o::r-x,m::r-x", "",
         false},
        {"a mask that grants write the owning group does not have", 0, m, 0755,
         "u::rwx,g::r-x,o::r-x,u:0:rwx,m::rwx", "", false},
        {"the owning group's write through the access list", 0, m, 0755,
         "u::rwx,g::rwx,o::r-x,u:0:r-x,m::rwx",
         fmt::format("group {0} may change (mode 0775, no sticky bit) and group {0} holds user nobody",
                     members.name()),
         false},
        // Making, renaming or removing an entry takes searching the folder as well as writing it.
        {"every user may write but not search", 0, 0, 0776, "", "", false},
        {"a group with another account may write but not search", 0, m, 0765, "", "", false},
        {"an access list entry of another account that writes but does not search", 0, 0, 0755,
         "u::rwx,g::r-x,o::r-x,u:65534:rw-,m::rwx", "", false},
        {"an access list entry of another account whose search the mask takes", 0, 0, 0755,
         "u::rwx,g::r--,o::r--,u:65534:rwx,m::rw-", "", false},
        {"another account's folder", 65534, 65534, 0700, "", "belongs to user nobody", true},
        {"another account's folder, with the sticky bit", 65534, 65534, 01777, "", "belongs to user nobody",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const fs::path folder = tmp.path() / "folder";
        fs::create_directory(folder);
        ASSERT_EQ(::chown(folder.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        if (!c.access_list.empty()) ASSERT_TRUE(set_access_list(folder, c.access_list));
        UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(fd.get(), 0);
        auto got = others_may_change_folder(fd.get(), kUser);
        ASSERT_TRUE(got) << got.error().render();
        EXPECT_EQ(*got ? (*got)->reason : std::string(), c.reason);
        if (*got) EXPECT_EQ((*got)->foreign_owner, c.foreign_owner);
    }
}

// An ordinary account may not read the shadow group file, so it cannot tell
// whether a group may be joined with a password: a folder such a group may
// change is refused, but where the group is the account's own private group
// (its primary group, of its name, with nobody else in it), which everything
// it makes under a group-writable umask belongs to. The judgement is the
// account's own, made in a process running as it.
TEST(OthersMayChangeFolder, WithoutTheShadowGroupFileOnlyTheAccountsOwnPrivateGroupCountsAsClosed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make accounts and act as one";
    const std::string tag = fmt::format("nv-cs-{}", ::getpid());
    ScratchGroup own(tag, "");
    ScratchAccount account(tag, own.gid());
    ScratchGroup empty(tag + "-e", "");
    ASSERT_GE(account.uid(), 0) << "groupadd or useradd failed";
    ASSERT_GE(empty.gid(), 0) << "groupadd failed";
    ScratchGroup joined(tag + "-j", tag);
    ASSERT_GE(joined.gid(), 0) << "groupadd failed";
    // A second account, whose private group's id another name shares: that
    // name may have a password the account cannot see.
    // The alias is made before the account and so removed after it: a
    // group whose id is an account's primary group cannot be removed.
    ScratchGroup second_own(tag + "-2", "");
    ScratchGroup second_alias(tag + "-2a", "", second_own.gid());
    ScratchAccount second(tag + "-2", second_own.gid());
    ASSERT_GE(second.uid(), 0) << "groupadd or useradd failed";
    ASSERT_GE(second_alias.gid(), 0) << "groupadd failed";
    const uid_t user = static_cast<uid_t>(account.uid());
    const gid_t o = static_cast<gid_t>(own.gid());
    const gid_t e = static_cast<gid_t>(empty.gid());
    const gid_t j = static_cast<gid_t>(joined.gid());
    auto unknown = [](const std::string& g, mode_t mode, const char* how) {
        return fmt::format(
            "group {0} may change{2} (mode {1:04o}, no sticky bit) and group {0} may be joined with a "
            "password that cannot be checked (/etc/gshadow: Permission denied)",
            g, mode, how);
    };

    struct Case {
        const char* what;
        gid_t group;
        mode_t mode;
        std::string access_list;  // empty: none beyond the mode
        std::string reason;       // empty: nobody else may change it
        bool as_second = false;   // judged by the second account
    };
    const gid_t o2 = static_cast<gid_t>(second_own.gid());
    const Case cases[] = {
        {"the account's private group", o, 0775, "", ""},
        {"the account's private group, whose id another name shares", o2, 0775, "",
         unknown(second_own.name(), 0775, ""), true},
        {"a group nobody is in", e, 0775, "", unknown(empty.name(), 0775, "")},
        {"a group with the account as its only member", j, 0775, "", unknown(joined.name(), 0775, "")},
        {"root's group", 0, 0775, "", unknown("root", 0775, "")},
        {"a group nobody is in, with the sticky bit", e, 01775, "", ""},
        {"an access list entry of a group nobody is in", 0, 0755,
         fmt::format("u::rwx,g::r-x,o::r-x,g:{}:rwx,m::rwx", e),
         unknown(empty.name(), 0775, " through its access list")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        ::chmod(tmp.path().c_str(), 0755);
        const fs::path folder = tmp.path() / "folder";
        fs::create_directory(folder);
        ASSERT_EQ(::chown(folder.c_str(), 0, c.group), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        if (!c.access_list.empty()) ASSERT_TRUE(set_access_list(folder, c.access_list));
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(out[0]);
            std::string text;
            const uid_t as = c.as_second ? static_cast<uid_t>(second.uid()) : user;
            if (::setgroups(0, nullptr) != 0 || ::setgid(c.as_second ? o2 : o) != 0 || ::setuid(as) != 0) {
                text = "cannot switch user";
            } else if (::access("/etc/gshadow", R_OK) == 0) {
                text = "the shadow group file is readable";
            } else {
                UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
                auto got = others_may_change_folder(fd.get(), as);
                text = !got ? "failed: " + got.error().render() : *got ? (*got)->reason : "";
            }
            (void)!::write(out[1], text.data(), text.size());
            ::_exit(0);
        }
        ::close(out[1]);
        std::string text;
        char buf[512];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<std::size_t>(n));
        ::close(out[0]);
        ::waitpid(child, nullptr, 0);
        EXPECT_EQ(text, c.reason);
    }
}

// A file is judged by who may write it: no search is needed for that, and
// the sticky bit keeps nobody out; a group of the user alone, root and the
// user are no other account.
TEST(OthersMayWriteFile, JudgesEveryWayAnotherAccountMayWriteAFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files and groups to other accounts";
    const std::string tag = fmt::format("nv-cf-{}", ::getpid());
    ScratchGroup members(tag + "-m", "nobody");
    ScratchGroup empty(tag + "-e", "");
    ASSERT_GE(members.gid(), 0) << "groupadd failed";
    ASSERT_GE(empty.gid(), 0) << "groupadd failed";
    const gid_t m = static_cast<gid_t>(members.gid());
    const gid_t e = static_cast<gid_t>(empty.gid());
    constexpr uid_t kUser = 65533;

    struct Case {
        const char* what;
        gid_t group;
        mode_t mode;
        std::string access_list;  // empty: none beyond the mode
        std::string reason;       // empty: nobody else may write it
    };
    const Case cases[] = {
        {"the user's own file", e, 0600, "", ""},
        {"read by everyone", e, 0644, "", ""},
        {"written by every user", e, 0666, "", "every user may change (mode 0666)"},
        {"written by every user, with the sticky bit", e, 01662, "", "every user may change (mode 1662)"},
        {"written by a group of the user alone", e, 0660, "", ""},
        {"written by a group with another account", m, 0660, "",
         fmt::format("group {0} may change (mode 0660) and group {0} holds user nobody", members.name())},
        {"an access list entry of another account", e, 0600, "u::rw-,g::---,o::---,u:65534:rw-,m::rw-",
         "user nobody may change through its access list (mode 0660)"},
        {"an access list entry of another account the mask limits", e, 0600,
         "u::rw-,g::---,o::---,u:65534:rw-,m::r--", ""},
        {"an access list entry of a group with another account", e, 0600,
         fmt::format("u::rw-,g::---,o::---,g:{}:rw-,m::rw-", m),
         fmt::format(
             "group {0} may change through its access list (mode 0660) and group {0} holds user nobody",
             members.name())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const fs::path file = tmp.path() / "file";
        { UniqueFd made(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)); }
        ASSERT_EQ(::chown(file.c_str(), kUser, c.group), 0);
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        if (!c.access_list.empty()) ASSERT_TRUE(set_access_list(file, c.access_list));
        UniqueFd fd(::open(file.c_str(), O_PATH | O_CLOEXEC));
        ASSERT_GE(fd.get(), 0);
        auto got = others_may_write_file(fd.get(), kUser);
        ASSERT_TRUE(got) << got.error().render();
        EXPECT_EQ(*got ? (*got)->reason : std::string(), c.reason);
    }
}

// A folder on the way that an access list entry lets another account change
// is refused like one its mode opens, naming the folder.
TEST(WalkPath, RefusesAFolderOnTheWayThatAnAccessListOpensToAnotherAccount) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give an access list entry to another account";
    TempDir tmp;
    ::chmod(tmp.path().c_str(), 0755);
    const fs::path shared = tmp.path() / "shared";
    fs::create_directories(shared / "data");
    ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
    ASSERT_TRUE(set_access_list(shared, "u::rwx,g::r-x,o::r-x,u:65534:rwx,m::rwx"));
    auto walked = walk_path(shared / "data", 0, "folder");
    ASSERT_FALSE(walked);
    EXPECT_EQ(
        walked.error().render(),
        fmt::format("folder {0}/data is inside {0}, which user nobody may change through its access list "
                    "(mode 0775, no sticky bit); a program running as user root does not use a folder that "
                    "others can swap",
                    shared.string()));
    // The mask taken back, nobody else may.
    ASSERT_TRUE(set_access_list(shared, "u::rwx,g::r-x,o::r-x,u:65534:rwx,m::r-x"));
    auto again = walk_path(shared / "data", 0, "folder");
    ASSERT_TRUE(again) << again.error().render();
    EXPECT_EQ(again->existing, shared / "data");
}

// Whatever is put on the path between the check and the creation of the
// missing folders, they are made in the folder that was checked or not at
// all: never through a link into a folder the check did not see.
TEST(CreatePrivateDirsAt, MakesNothingThroughAThingPutOnThePathAfterTheCheck) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& tmp)> plant;
        // The folder the failure names, relative to the temporary folder, and
        // the system's reason; empty: the creation succeeds.
        std::string refused, reason;
    };
    const Case cases[] = {
        {"a link in the place of the first missing folder",
         [](const fs::path& tmp) { fs::create_directory_symlink(tmp / "elsewhere", tmp / "base" / "a"); },
         "base/a", "Too many levels of symbolic links"},
        {"a link in the place of the checked folder",
         [](const fs::path& tmp) {
             fs::rename(tmp / "base", tmp / "moved");
             fs::create_directory_symlink(tmp / "elsewhere", tmp / "base");
         },
         "", ""},
        {"a file in the place of the first missing folder",
         [](const fs::path& tmp) { std::fclose(std::fopen((tmp / "base" / "a").c_str(), "w")); }, "base/a",
         "Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        fs::create_directory(tmp.path() / "base");
        fs::create_directory(tmp.path() / "elsewhere");
        ::chmod((tmp.path() / "elsewhere").c_str(), 0700);

        auto walked = walk_path(tmp.path() / "base" / "a" / "b", ::geteuid(), "folder");
        ASSERT_TRUE(walked) << walked.error().render();
        ASSERT_EQ(walked->existing, tmp.path() / "base");
        ASSERT_EQ(walked->missing, fs::path("a") / "b");
        c.plant(tmp.path());
        auto made = create_private_dirs_at(walked->folder.get(), walked->existing, walked->missing);
        EXPECT_EQ(made ? std::string() : made.error().render(),
                  c.refused.empty() ? std::string()
                                    : fmt::format("failed to create folder \"{}\": {}",
                                                  (tmp.path() / c.refused).string(), c.reason));
        EXPECT_TRUE(fs::is_empty(tmp.path() / "elsewhere"));
    }
}

}  // namespace
}  // namespace norvane::platform
