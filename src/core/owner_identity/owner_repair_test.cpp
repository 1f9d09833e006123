#include "src/core/owner_identity/owner_repair.hpp"

#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libs/codec/outside_text.hpp"
#include "src/platform/testing/access_list.hpp"
#include "src/platform/testing/scratch_accounts.hpp"
#include "src/utils/dirs/dirs.hpp"
#include "src/utils/files/files.hpp"

#include <fmt/format.h>

namespace norvane::owner_identity {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOther = 65534;

// An account or a group as the refusals name them: by name, by number
// where the databases have none.
std::string user_text(uid_t uid) {
    const passwd* p = ::getpwuid(uid);
    return p != nullptr ? std::string(p->pw_name) : std::to_string(uid);
}
std::string group_text(gid_t gid) {
    const group* g = ::getgrgid(gid);
    return g != nullptr ? std::string(g->gr_name) : std::to_string(gid);
}

uid_t owner(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_uid;
}

std::set<std::string> names(const fs::path& dir) {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// Runs `body` in a child process, as `user`; returns its text. A check that
// passes pins the home folder for the rest of a process, so it runs in one
// of its own.
std::string in_child(uid_t user, const std::function<std::string()>& body) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        if (user != ::geteuid() && (::setgid(user) != 0 || ::setuid(user) != 0))
            out = "cannot switch user";
        else
            out = body();
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

std::string as_other_user(const std::function<std::string()>& body) {
    return in_child(kOther, body);
}

// The check as `user` with XDG_DATA_HOME set to `data_home`.
std::string check_as(uid_t user, const fs::path& data_home) {
    return in_child(user, [data_home] {
        ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
        auto r = ensure_app_data_root_owner();
        return r ? std::string("ok") : r.error().render();
    });
}

using platform::testing::ScratchAccount;
using platform::testing::ScratchGroup;

class OwnerRepair : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to a second user";
        char tmpl[] = "/tmp/owner-repair-XXXXXX";
        base_ = ::mkdtemp(tmpl);
        ::chmod(base_.c_str(), 0755);
        // The data folder's parent belongs to the second user, as a home folder would.
        parent_ = base_ / "share";
        fs::create_directory(parent_);
        ASSERT_EQ(::chown(parent_.c_str(), kOther, kOther), 0);
        root_ = parent_ / "com.norvane.pallow";
        fs::create_directory(root_);
    }
    void TearDown() override {
        if (!base_.empty()) fs::remove_all(base_);
    }
    void write(const fs::path& p, const std::string& text = "x") { std::ofstream(p) << text; }

    std::string repair_as_other_user() {
        auto parent = parent_;
        return as_other_user([parent] {
            ::setenv("XDG_DATA_HOME", parent.c_str(), 1);
            auto r = ensure_app_data_root_owner();
            return r ? std::string("ok") : r.error().render();
        });
    }

    fs::path base_, parent_, root_;
};

// Every entry under `dir` (the folder itself as "."), links not followed:
// kind, owner, mode, times and content, to show that nothing changed.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    auto add = [&](const fs::path& p, const std::string& name) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return;
        std::string content;
        if (S_ISREG(st.st_mode)) {
            std::ifstream in(p, std::ios::binary);
            content.assign(std::istreambuf_iterator<char>(in), {});
        } else if (S_ISLNK(st.st_mode)) {
            content = fs::read_symlink(p).string();
        }
        out[name] = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
                    std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                    std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec) + " " +
                    content;
    };
    add(dir, ".");
    for (auto& e : fs::recursive_directory_iterator(dir)) add(e.path(), e.path().lexically_relative(dir));
    return out;
}

// A folder left by a run as root, which its access list lets the user
// (and no other account) write, holding only the user's files: the user
// cannot take it, so it is rebuilt with the user as owner and everything but
// the owner-bound files moved in.
TEST_F(OwnerRepair, FolderOfAnotherAccountIsRebuiltForTheUser) {
    ::chmod(root_.c_str(), 0755);
    ASSERT_TRUE(platform::testing::set_access_list(root_, "u::rwx,g::r-x,o::r-x,u:65534:rwx,m::rwx"));
    write(root_ / "pallow.yaml", "mixed-port: 7890");
    fs::create_directory(root_ / "profiles");
    write(root_ / "profiles" / "a.yaml");
    for (const auto& p : {root_ / "pallow.yaml", root_ / "profiles", root_ / "profiles" / "a.yaml"})
        ASSERT_EQ(::chown(p.c_str(), kOther, kOther), 0);
    for (auto n : kOwnerBoundFiles) write(root_ / n);

    EXPECT_EQ(repair_as_other_user(), "ok");
    EXPECT_EQ(owner(root_), kOther);
    struct stat st {};
    ASSERT_EQ(::lstat(root_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(names(root_), (std::set<std::string>{"pallow.yaml", "profiles"}));
    EXPECT_TRUE(fs::exists(root_ / "profiles" / "a.yaml"));
    EXPECT_EQ(names(parent_), (std::set<std::string>{"com.norvane.pallow"}));  // set-aside folder removed
}

// Another account's files are its settings and scripts: a folder holding any
// is refused as it is, whoever owns the folder.
// The program was killed while it rebuilt a folder of root's for the user:
// right after it set the folder aside, or while it moved the entries into
// the new one. The next start moves what is still set aside back in, so no
// setting is left behind; a set-aside folder of a program still running is
// that program's and is left alone.
TEST_F(OwnerRepair, ARebuildCutOffByAKillIsFinishedByTheNextStart) {
    // A process that has ended: its set-aside folder belongs to no running program.
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ASSERT_GT(ended, 0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    struct Case {
        const char* what;
        pid_t setter;    // the process that set the folder aside
        bool root_made;  // the new folder was made, with the settings in it
        bool finished;   // what was set aside is back in the folder
    };
    const Case cases[] = {
        {"killed right after setting the folder aside", ended, false, true},
        {"killed while moving the entries back in", ended, true, true},
        {"a rebuild still running", ::getpid(), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root_);
        const fs::path stale = parent_ / fmt::format("com.norvane.pallow.stale-{}", c.setter);
        fs::remove_all(stale);
        fs::create_directories(stale / "profiles");
        ASSERT_EQ(::chmod(stale.c_str(), 0755), 0);
        ASSERT_TRUE(platform::testing::set_access_list(stale, "u::rwx,g::r-x,o::r-x,u:65534:rwx,m::rwx"));
        write(stale / "profiles" / "a.yaml", "proxies: []");
        for (auto n : kOwnerBoundFiles) write(stale / n);
        for (const auto& p : {stale / "profiles", stale / "profiles" / "a.yaml"})
            ASSERT_EQ(::chown(p.c_str(), kOther, kOther), 0);
        if (c.root_made) {
            fs::create_directory(root_);
            write(root_ / "pallow.yaml", "mixed-port: 7890");
            for (const auto& p : {root_, root_ / "pallow.yaml"})
                ASSERT_EQ(::chown(p.c_str(), kOther, kOther), 0);
            ASSERT_EQ(::chmod(root_.c_str(), 0700), 0);
        } else {
            write(stale / "pallow.yaml", "mixed-port: 7890");
            ASSERT_EQ(::chown((stale / "pallow.yaml").c_str(), kOther, kOther), 0);
        }

        EXPECT_EQ(repair_as_other_user(), "ok");
        std::ifstream settings(root_ / "pallow.yaml");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(settings), {}), "mixed-port: 7890");
        if (c.finished) {
            EXPECT_EQ(names(root_), (std::set<std::string>{"pallow.yaml", "profiles"}));
            EXPECT_TRUE(fs::exists(root_ / "profiles" / "a.yaml"));
            EXPECT_FALSE(fs::exists(stale));
        } else {
            EXPECT_EQ(names(root_), (std::set<std::string>{"pallow.yaml"}));
            EXPECT_TRUE(fs::exists(stale / "profiles" / "a.yaml"));
        }
        fs::remove_all(stale);
    }
}

// A folder of root's that users may pass through but not list, with the
// user's own data folder in it, is used as before.
TEST_F(OwnerRepair, ADataFolderInAFolderTheUserMayPassThroughButNotListIsUsed) {
    const fs::path data = base_ / "unlisted";
    fs::create_directories(data / "com.norvane.pallow");
    write(data / "com.norvane.pallow" / "pallow.yaml");
    for (const auto& p : {data / "com.norvane.pallow", data / "com.norvane.pallow" / "pallow.yaml"})
        ASSERT_EQ(::chown(p.c_str(), kOther, kOther), 0);
    ASSERT_EQ(::chmod((data / "com.norvane.pallow").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(data.c_str(), 0711), 0);
    EXPECT_EQ(check_as(kOther, data), "ok");
}

TEST_F(OwnerRepair, AFolderHoldingAnotherAccountsFilesIsRefusedUnchanged) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& root)> arrange;
        std::string foreign;  // the entry the refusal names
    };
    const Case cases[] = {
        {"a folder another account opened to the user, with its settings",
         [this](const fs::path& r) {
             ASSERT_TRUE(platform::testing::set_access_list(r, "u::rwx,g::r-x,o::r-x,u:65534:rwx,m::rwx"));
             write(r / "pallow.yaml", "startup_script: /tmp/theirs.sh");
         },
         "pallow.yaml"},
        // The user's own folder is private already: the refusal changes nothing.
        {"the user's folder with a log another account left",
         [this](const fs::path& r) {
             ASSERT_EQ(::chown(r.c_str(), kOther, kOther), 0);
             ::chmod(r.c_str(), 0700);
             fs::create_directory(r / "logs");
             ASSERT_EQ(::chown((r / "logs").c_str(), kOther, kOther), 0);
             write(r / "logs" / "startup.log");
         },
         "logs/startup.log"},
        {"the user's folder with a folder of another account",
         [](const fs::path& r) {
             ASSERT_EQ(::chown(r.c_str(), kOther, kOther), 0);
             ::chmod(r.c_str(), 0700);
             fs::create_directory(r / "logs");
         },
         "logs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root_);
        fs::create_directory(root_);
        c.arrange(root_);
        auto before = snapshot(parent_);
        EXPECT_EQ(repair_as_other_user(),
                  fmt::format("application data folder {0} holds {1}, which belongs to user root; a program "
                              "running as user nobody does not use a folder with another account's files "
                              "in it: move it out of the folder or remove it, after looking at what it holds "
                              "(find '{0}' ! -user nobody lists every such entry)",
                              root_.string(), (root_ / c.foreign).string()));
        EXPECT_EQ(snapshot(parent_), before);
    }
}

TEST_F(OwnerRepair, EntryThatCannotMoveRollsEverythingBack) {
    // Root's folder, which its access list lets the user (and no other account) write.
    ::chmod(root_.c_str(), 0755);
    ASSERT_TRUE(platform::testing::set_access_list(root_, "u::rwx,g::r-x,o::r-x,u:65534:rwx,m::rwx"));
    write(root_ / "pallow.yaml");
    write(root_ / "z.yaml");
    // A folder of the user that cannot be re-parented: moving a folder
    // rewrites its "..", which needs write access to it.
    fs::create_directory(root_ / "locked");
    for (const auto& p : {root_ / "pallow.yaml", root_ / "z.yaml", root_ / "locked"})
        ASSERT_EQ(::chown(p.c_str(), kOther, kOther), 0);
    ::chmod((root_ / "locked").c_str(), 0500);
    auto before = names(root_);

    auto text = repair_as_other_user();
    EXPECT_TRUE(text.starts_with("failed to move locked into the recreated root")) << text;
    EXPECT_EQ(owner(root_), 0u);
    EXPECT_EQ(names(root_), before);
    EXPECT_EQ(names(parent_), (std::set<std::string>{"com.norvane.pallow"}));
}

TEST_F(OwnerRepair, RootLeavesAUsersFolderAloneAndCreatesNothingInIt) {
    struct Case {
        const char* what;
        std::function<fs::path()> arrange;  // gives XDG_DATA_HOME
        std::string error;
    };
    const Case cases[] = {
        {"the user's folder in a folder of root",
         [this] {
             fs::path data = base_ / "data";
             fs::create_directory(data);
             fs::create_directory(data / "com.norvane.pallow");
             write(data / "com.norvane.pallow" / "pallow.yaml");
             EXPECT_EQ(::chown((data / "com.norvane.pallow").c_str(), kOther, kOther), 0);
             return data;
         },
         "application data folder " + (base_ / "data" / "com.norvane.pallow").string() +
             " belongs to user nobody; a program running as user root does not use another account's folder"},
        {"a folder of root inside the user's folder",
         [this] {
             write(root_ / "pallow.yaml");
             return parent_;
         },
         "application data folder " + root_.string() + " is inside " + parent_.string() +
             ", which belongs to user nobody; a program running as user root does not use another account's "
             "folder"},
        {"a missing folder that would be made in the user's folder",
         [this] {
             fs::remove_all(root_);
             return parent_ / "deeper" / "share";
         },
         "application data folder " + (parent_ / "deeper" / "share" / "com.norvane.pallow").string() +
             " is inside " + parent_.string() +
             ", which belongs to user nobody; a program running as user root does not use another account's "
             "folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path data_home = c.arrange();
        auto before = snapshot(base_);
        ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
        auto r = ensure_app_data_root_owner();
        ::unsetenv("XDG_DATA_HOME");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().render(), c.error);
        EXPECT_EQ(snapshot(base_), before);
    }
}

TEST_F(OwnerRepair, AMissingFolderIsCreatedPrivateWhateverTheUmask) {
    const fs::path data = base_ / "fresh" / "share";
    const mode_t old_mask = ::umask(022);
    auto r = check_as(::geteuid(), data);
    ::umask(old_mask);
    ASSERT_EQ(r, "ok");
    for (const auto& p : {base_ / "fresh", data, data / "com.norvane.pallow"}) {
        struct stat st {};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
    }
}

TEST_F(OwnerRepair, TheUsersOwnEntriesOpenToOthersAreNarrowedAndNamed) {
    ::chmod(root_.c_str(), 0755);
    write(root_ / "quorvel.yaml");
    ::chmod((root_ / "quorvel.yaml").c_str(), 0644);
    fs::create_directory(root_ / "logs");
    ::chmod((root_ / "logs").c_str(), 0775);
    write(root_ / "logs" / "latest.log");
    ::chmod((root_ / "logs" / "latest.log").c_str(), 0600);
    write(root_ / "run.sh");
    ::chmod((root_ / "run.sh").c_str(), 0755);
    fs::create_symlink("/etc/hostname", root_ / "link");

    auto narrowed = narrow_owned_modes(root_, ::geteuid());
    ASSERT_TRUE(narrowed) << narrowed.error().render();
    std::set<std::string> got(narrowed->begin(), narrowed->end());
    EXPECT_EQ(got,
              (std::set<std::string>{". (0755)", "quorvel.yaml (0644)", "logs (0775)", "run.sh (0755)"}));
    struct Expected {
        fs::path path;
        mode_t mode;
    };
    for (const auto& e :
         {Expected{root_, 0700}, Expected{root_ / "quorvel.yaml", 0600}, Expected{root_ / "logs", 0700},
          Expected{root_ / "logs" / "latest.log", 0600}, Expected{root_ / "run.sh", 0700}}) {
        struct stat st {};
        ASSERT_EQ(::lstat(e.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
    }
    // A second pass finds nothing more.
    auto again = narrow_owned_modes(root_, ::geteuid());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
}

TEST_F(OwnerRepair, OwnerBoundFilesOfAnotherAccountAreDropped) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> arrange;
        std::string error;
        std::set<std::string> left;
    };
    std::vector<Case> cases = {
        {"none present", [](const fs::path&) {}, "", {}},
        {"own files stay",
         [this](const fs::path& r) {
             for (auto n : kOwnerBoundFiles) write(r / n);
         },
         "",
         {".quorvel-service-owner-token", "singleton-instance.json", "singleton-instance.lock"}},
        {"foreign token and record",
         [this](const fs::path& r) {
             write(r / ".quorvel-service-owner-token");
             write(r / "singleton-instance.json");
             write(r / "singleton-instance.lock");
             ASSERT_EQ(::chown((r / ".quorvel-service-owner-token").c_str(), kOther, kOther), 0);
             ASSERT_EQ(::chown((r / "singleton-instance.json").c_str(), kOther, kOther), 0);
         },
         "",
         {"singleton-instance.lock"}},
        {"record as folder",
         [](const fs::path& r) { fs::create_directory(r / "singleton-instance.json"); },
         "failed to drop the stale singleton-instance.json: Is a directory",
         {"singleton-instance.json"}},
        {"token as link",
         [this](const fs::path& r) {
             write(base_ / "target");
             fs::create_symlink(base_ / "target", r / ".quorvel-service-owner-token");
         },
         "",
         {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_);
        fs::create_directory(root_);
        c.arrange(root_);
        auto r = check_app_data_root_files(root_, ::geteuid());
        EXPECT_EQ(r ? std::string() : r.error().render(), c.error);
        EXPECT_EQ(names(root_), c.left);
    }
}

// Whoever may rename or replace a folder on the way to the home folder can
// swap the home between the check and its use: such a path is refused, and
// the refusal names the folder.
TEST_F(OwnerRepair, APathAnotherAccountCanChangeIsRefusedNamingTheFolder) {
    struct Case {
        const char* what;
        uid_t user;
        std::function<fs::path()> arrange;  // gives XDG_DATA_HOME
        std::string error;                  // empty: the check passes
    };
    auto refused_owner = [](const fs::path& data, const fs::path& at, uid_t user) {
        return fmt::format(
            "application data folder {} is inside {}, which belongs to user nobody; a program running as "
            "user {} does not use another account's folder",
            (data / "com.norvane.pallow").string(), at.string(), user_text(user));
    };
    const fs::path alice = base_ / "alice";
    const Case cases[] = {
        {"root, with a folder of root inside another account's home", 0,
         [&] {
             fs::create_directories(alice / ".local" / "share");
             EXPECT_EQ(::chown(alice.c_str(), kOther, kOther), 0);
             EXPECT_EQ(::chown((alice / ".local").c_str(), kOther, kOther), 0);
             return alice / ".local" / "share";
         },
         refused_owner(alice / ".local" / "share", alice, 0)},
        {"root, through a link of another account to a folder of root", 0,
         [&] {
             fs::create_directories(base_ / "data");
             fs::create_symlink(base_ / "data", base_ / "link");
             EXPECT_EQ(::lchown((base_ / "link").c_str(), kOther, kOther), 0);
             return base_ / "link";
         },
         refused_owner(base_ / "link", base_ / "link", 0)},
        {"a user, under a folder of root that everyone may change", kOther,
         [&] {
             fs::create_directories(base_ / "open" / "share");
             ::chmod((base_ / "open").c_str(), 0777);
             EXPECT_EQ(::chown((base_ / "open" / "share").c_str(), kOther, kOther), 0);
             return base_ / "open" / "share";
         },
         fmt::format(
             "application data folder {} is inside {}, which every user may change (mode 0777, no "
             "sticky bit); a program running as user nobody does not use a folder that others can swap",
             (base_ / "open" / "share" / "com.norvane.pallow").string(), (base_ / "open").string())},
        {"a user, under a shared folder with the sticky bit", kOther,
         [&] {
             fs::create_directories(base_ / "sticky" / "share");
             ::chmod((base_ / "sticky").c_str(), 01777);
             EXPECT_EQ(::chown((base_ / "sticky" / "share").c_str(), kOther, kOther), 0);
             return base_ / "sticky" / "share";
         },
         ""},
        {"root, through its own link to its own folder", 0,
         [&] {
             fs::create_directories(base_ / "mine");
             fs::create_symlink(base_ / "mine", base_ / "mylink");
             return base_ / "mylink";
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path data_home = c.arrange();
        auto got = check_as(c.user, data_home);
        EXPECT_EQ(got, c.error.empty() ? "ok" : c.error);
        if (!c.error.empty()) EXPECT_FALSE(fs::exists(data_home / "com.norvane.pallow"));
    }
}

// A folder on the way that a group may change is as open as one everyone may
// change when the group holds another account, as its primary group or as a
// member, or when anyone who knows its password may join it: that account
// can swap the home between the check and its use. The sticky bit, or a
// group known to let in nobody but root and the user, keeps the folder safe.
TEST_F(OwnerRepair, AFolderOnTheWayThatAGroupWithAnotherAccountMayChangeIsRefused) {
    // nobody (65534) as the one member of one group; a scratch account with
    // another group as its primary group, and nobody else in it.
    ScratchGroup members(fmt::format("nv-test-{}-m", ::getpid()), "nobody");
    ScratchGroup primary(fmt::format("nv-test-{}-p", ::getpid()), "");
    ScratchAccount account(fmt::format("nv-test-{}", ::getpid()), primary.gid());
    // Groups nobody is in: one with a password anyone who knows it may join
    // with, one whose password is locked.
    ScratchGroup password(fmt::format("nv-test-{}-pw", ::getpid()), "");
    ScratchGroup locked(fmt::format("nv-test-{}-l", ::getpid()), "");
    ASSERT_GE(members.gid(), 0) << "groupadd failed";
    ASSERT_GE(account.uid(), 0) << "groupadd or useradd failed";
    ASSERT_GE(password.gid(), 0) << "groupadd failed";
    ASSERT_GE(locked.gid(), 0) << "groupadd failed";
    ASSERT_TRUE(platform::testing::account_tool(
        fmt::format("groupmod -p '$6$nvtest${}' nv-test-{}-pw", std::string(86, 'Q'), ::getpid())));
    const gid_t unknown = 3999999;
    ASSERT_EQ(::getgrgid(unknown), nullptr);
    struct Case {
        const char* what;
        uid_t user;
        gid_t group;
        mode_t mode;
        std::string holds;  // empty: the check passes
    };
    const Case cases[] = {
        {"root, a group whose member is another account", 0, static_cast<gid_t>(members.gid()), 0775,
         "holds user nobody"},
        {"root, the primary group of another account", 0, static_cast<gid_t>(primary.gid()), 0775,
         fmt::format("holds user {}", account.name())},
        {"root, a group the group database does not know", 0, unknown, 0770, "is not in the group database"},
        {"root, a group nobody is in but with a password", 0, static_cast<gid_t>(password.gid()), 0775,
         "may be joined with its password"},
        // An ordinary user cannot read the shadow group file, so whether
        // another account may join with a password cannot be told.
        {"a user, a group that holds only root", kOther, 0, 0775,
         "may be joined with a password that cannot be checked (/etc/gshadow: Permission denied)"},
        {"a user, a group with the user as its only member", kOther, static_cast<gid_t>(members.gid()), 0775,
         "may be joined with a password that cannot be checked (/etc/gshadow: Permission denied)"},
        // Root may change any folder anyway: it is no other account.
        {"root, its own group", 0, 0, 0775, ""},
        {"root, a group nobody is in, with a locked password", 0, static_cast<gid_t>(locked.gid()), 0775, ""},
        {"root, the sticky bit on a group holding another account", 0, static_cast<gid_t>(members.gid()),
         01775, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path shared = base_ / fmt::format("shared{}", n++);
        fs::create_directories(shared / "share");
        ASSERT_EQ(::chown(shared.c_str(), 0, c.group), 0);
        ASSERT_EQ(::chmod(shared.c_str(), c.mode), 0);
        ASSERT_EQ(::chown((shared / "share").c_str(), c.user, c.user), 0);
        auto got = check_as(c.user, shared / "share");
        if (c.holds.empty()) {
            EXPECT_EQ(got, "ok");
            continue;
        }
        EXPECT_EQ(got,
                  fmt::format("application data folder {} is inside {}, which group {} may change (mode "
                              "{:04o}, no sticky bit) and group {} {}; a program running as user {} does "
                              "not use a folder that others can swap",
                              (shared / "share" / "com.norvane.pallow").string(), shared.string(),
                              group_text(c.group), c.mode, group_text(c.group), c.holds, user_text(c.user)));
        EXPECT_FALSE(fs::exists(shared / "share" / "com.norvane.pallow"));
    }
}

// The data folder itself is judged as the folders above it are, before
// anything in it is looked at: a folder of root's or of another account
// that another account may change is refused for what it is (not for the
// file of root's inside, which the scan would find), and left as it was.
// The user's own folder is closed to everyone else instead, access list
// included, and used.
TEST_F(OwnerRepair, ADataFolderAnotherAccountMayChangeIsRefusedBeforeAnythingInItIsRead) {
    ScratchGroup daemons(fmt::format("nv-test-{}-d", ::getpid()), "daemon");
    ASSERT_GE(daemons.gid(), 0) << "groupadd failed";
    const gid_t g = static_cast<gid_t>(daemons.gid());
    const uid_t daemon_uid = ::getpwnam("daemon")->pw_uid;
    struct Case {
        const char* what;
        uid_t owner;
        gid_t group;
        mode_t mode;
        std::string access_list;  // empty: none beyond the mode
        std::string reason;       // empty: the check passes; else after "application data folder <root>"
    };
    const std::string tail = "; a program running as user nobody does not use a folder that others can swap";
    const Case cases[] = {
        {"root's folder that every user may change", 0, 0, 0777, "",
         ": every user may change (mode 0777, no sticky bit)" + tail},
        {"root's folder whose access list lets another account change it", 0, 0, 0755,
         fmt::format("u::rwx,g::r-x,o::r-x,u:{}:rwx,m::rwx", daemon_uid),
         ": user daemon may change through its access list (mode 0775, no sticky bit)" + tail},
        {"root's folder whose group holds another account", 0, g, 0775, "",
         fmt::format(": group {0} may change (mode 0775, no sticky bit) and group {0} holds user daemon",
                     daemons.name()) +
             tail},
        {"a folder of another ordinary account", 65533, 65533, 0755, "",
         " belongs to user 65533; a program running as user nobody does not use another account's folder"},
        {"the user's folder open to a group and an access list entry of another account", kOther, g, 0770,
         fmt::format("u::rwx,g::rwx,o::---,u:{}:rwx,m::rwx", daemon_uid), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root_);
        fs::create_directory(root_);
        write(root_ / "pallow.yaml", "startup_script: /tmp/theirs.sh");
        if (c.owner == kOther) ASSERT_EQ(::chown((root_ / "pallow.yaml").c_str(), kOther, kOther), 0);
        ASSERT_EQ(::chown(root_.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(::chmod(root_.c_str(), c.mode), 0);
        if (!c.access_list.empty()) ASSERT_TRUE(platform::testing::set_access_list(root_, c.access_list));
        auto before = snapshot(parent_);
        auto got = repair_as_other_user();
        if (!c.reason.empty()) {
            EXPECT_EQ(got, "application data folder " + root_.string() + c.reason);
            EXPECT_EQ(snapshot(parent_), before);
            continue;
        }
        EXPECT_EQ(got, "ok");
        struct stat st {};
        ASSERT_EQ(::lstat(root_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        // The access list's entry is left, but its mask grants nothing now.
        acl_t acl = ::acl_get_file(root_.c_str(), ACL_TYPE_ACCESS);
        ASSERT_NE(acl, nullptr);
        char* text = ::acl_to_any_text(acl, nullptr, ',', 0);
        EXPECT_NE(std::string(text).find("mask::---"), std::string::npos) << text;
        ::acl_free(text);
        ::acl_free(acl);
    }
}

// An account of the data folder's group waits for the check to look into
// the folder and puts its own settings there that very moment. The folder
// was closed before the check looked: the settings never get in, whether
// root or an ordinary user runs the program.
TEST_F(OwnerRepair, SettingsAnotherAccountPutsInAGroupWritableDataFolderDuringTheCheckNeverGetIn) {
    // nobody (65534) is the other account, a member of the folder's group.
    ScratchGroup group(fmt::format("nv-test-{}-w", ::getpid()), "nobody");
    ASSERT_GE(group.gid(), 0) << "groupadd failed";
    const gid_t g = static_cast<gid_t>(group.gid());
    for (uid_t user : {uid_t{0}, uid_t{65533}}) {
        SCOPED_TRACE(fmt::format("the program runs as user {}", user));
        const fs::path data = base_ / fmt::format("data-{}", user);
        const fs::path root = data / "com.norvane.pallow";
        fs::create_directories(root / "profiles");
        // Enough for the check to spend a while inside the folder.
        for (int i = 0; i < 2000; ++i) {
            write(root / "profiles" / fmt::format("p{}.yaml", i));
            ASSERT_EQ(::chown((root / "profiles" / fmt::format("p{}.yaml", i)).c_str(), user, user), 0);
        }
        for (const auto& p : {data, root / "profiles"}) ASSERT_EQ(::chown(p.c_str(), user, user), 0);
        ASSERT_EQ(::chown(root.c_str(), user, g), 0);
        ASSERT_EQ(::chmod(root.c_str(), 0770), 0);
        const fs::path theirs = base_ / fmt::format("theirs-{}", user);
        fs::create_directory(theirs);
        write(theirs / "pallow.yaml", "startup_script: /tmp/theirs.sh");
        for (const auto& p : {theirs, theirs / "pallow.yaml"})
            ASSERT_EQ(::chown(p.c_str(), kOther, kOther), 0);

        int ready[2], report[2], stop[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(report), 0);
        ASSERT_EQ(::pipe(stop), 0);
        const pid_t other = ::fork();
        if (other == 0) {
            ::close(ready[0]);
            ::close(report[0]);
            ::close(stop[1]);
            std::string out = "no event";
            const gid_t groups[] = {g};
            int watch = -1;
            if (::setgroups(1, groups) != 0 || ::setgid(kOther) != 0 || ::setuid(kOther) != 0) {
                out = "cannot switch user";
            } else if ((watch = ::inotify_init1(IN_CLOEXEC)) < 0 ||
                       ::inotify_add_watch(watch, root.c_str(), IN_OPEN | IN_ONLYDIR) < 0) {
                out = std::string("cannot watch: ") + std::strerror(errno);
            }
            (void)!::write(ready[1], "y", 1);
            // The first look into "profiles": the check is inside the folder.
            bool seen = false;
            while (watch >= 0 && !seen) {
                pollfd fds[2] = {{watch, POLLIN, 0}, {stop[0], POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0) break;
                if (fds[0].revents & POLLIN) {
                    alignas(inotify_event) char buf[4096];
                    ssize_t n = ::read(watch, buf, sizeof buf);
                    for (ssize_t at = 0; at < n;) {
                        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
                        if (ev->len > 0 && std::strcmp(ev->name, "profiles") == 0) seen = true;
                        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                    }
                    continue;
                }
                if (fds[1].revents != 0) break;
            }
            if (seen)
                out = ::rename((theirs / "pallow.yaml").c_str(), (root / "pallow.yaml").c_str()) == 0
                          ? "moved in"
                          : std::string("refused: ") + std::strerror(errno);
            (void)!::write(report[1], out.data(), out.size());
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(report[1]);
        ::close(stop[0]);
        char ok = 'n';
        ASSERT_EQ(::read(ready[0], &ok, 1), 1);
        ::close(ready[0]);

        const std::string got = check_as(user, data);
        ::close(stop[1]);
        std::string moved;
        char buf[256];
        for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;)
            moved.append(buf, static_cast<std::size_t>(n));
        ::close(report[0]);
        ::waitpid(other, nullptr, 0);

        EXPECT_EQ(moved, "refused: Permission denied");
        EXPECT_EQ(got, "ok");
        EXPECT_FALSE(fs::exists(root / "pallow.yaml"));
        struct stat st {};
        ASSERT_EQ(::lstat(root.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
}

// An account of a subfolder's group opened the subfolder while the data
// folder was still open to it, and puts its own settings there the moment
// the check has looked into the subfolder and moved on below it. The
// subfolder was closed before the check looked into it: the settings never
// get in, whether root or an ordinary user runs the program.
TEST_F(OwnerRepair, SettingsAnotherAccountPutsInAnOpenSubfolderAfterTheCheckLookedIntoItNeverGetIn) {
    // nobody (65534) is the other account, a member of the folders' group.
    ScratchGroup group(fmt::format("nv-test-{}-s", ::getpid()), "nobody");
    ASSERT_GE(group.gid(), 0) << "groupadd failed";
    const gid_t g = static_cast<gid_t>(group.gid());
    for (uid_t user : {uid_t{0}, uid_t{65533}}) {
        SCOPED_TRACE(fmt::format("the program runs as user {}", user));
        const fs::path data = base_ / fmt::format("data-{}", user);
        const fs::path root = data / "com.norvane.pallow";
        const fs::path profiles = root / "profiles";
        fs::create_directories(profiles / "saved");
        // Enough for the check to spend a while below the subfolder.
        for (int i = 0; i < 2000; ++i) write(profiles / "saved" / fmt::format("p{}.yaml", i));
        for (auto& e : fs::recursive_directory_iterator(data)) {
            ASSERT_EQ(::lchown(e.path().c_str(), user, user), 0);
            ASSERT_EQ(::chmod(e.path().c_str(), e.is_directory() ? 0700 : 0600), 0);
        }
        ASSERT_EQ(::chown(data.c_str(), user, user), 0);
        for (const auto& p : {root, profiles}) {
            ASSERT_EQ(::chown(p.c_str(), user, g), 0);
            ASSERT_EQ(::chmod(p.c_str(), 0770), 0);
        }

        int ready[2], report[2], stop[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(report), 0);
        ASSERT_EQ(::pipe(stop), 0);
        const pid_t other = ::fork();
        if (other == 0) {
            ::close(ready[0]);
            ::close(report[0]);
            ::close(stop[1]);
            std::string out = "no event";
            const gid_t groups[] = {g};
            int held = -1;
            int watch = -1;
            if (::setgroups(1, groups) != 0 || ::setgid(kOther) != 0 || ::setuid(kOther) != 0) {
                out = "cannot switch user";
            } else if ((held = ::open(profiles.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0 ||
                       (watch = ::inotify_init1(IN_CLOEXEC)) < 0 ||
                       ::inotify_add_watch(watch, profiles.c_str(), IN_OPEN | IN_ONLYDIR) < 0) {
                out = std::string("cannot watch: ") + std::strerror(errno);
                watch = -1;
            }
            (void)!::write(ready[1], "y", 1);
            // The first look into "saved": the check has read "profiles".
            bool seen = false;
            while (watch >= 0 && !seen) {
                pollfd fds[2] = {{watch, POLLIN, 0}, {stop[0], POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0) break;
                if (fds[0].revents & POLLIN) {
                    alignas(inotify_event) char buf[4096];
                    ssize_t n = ::read(watch, buf, sizeof buf);
                    for (ssize_t at = 0; at < n;) {
                        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
                        if (ev->len > 0 && std::strcmp(ev->name, "saved") == 0) seen = true;
                        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                    }
                    continue;
                }
                if (fds[1].revents != 0) break;
            }
            if (seen) {
                const int fd = ::openat(held, "theirs.yaml", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                out = fd >= 0 ? "put in" : std::string("refused: ") + std::strerror(errno);
                if (fd >= 0) {
                    (void)!::write(fd, "startup_script: /tmp/theirs.sh", 30);
                    ::close(fd);
                }
            }
            (void)!::write(report[1], out.data(), out.size());
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(report[1]);
        ::close(stop[0]);
        char ok = 'n';
        ASSERT_EQ(::read(ready[0], &ok, 1), 1);
        ::close(ready[0]);

        const std::string got = check_as(user, data);
        ::close(stop[1]);
        std::string put;
        char buf[256];
        for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;)
            put.append(buf, static_cast<std::size_t>(n));
        ::close(report[0]);
        ::waitpid(other, nullptr, 0);

        EXPECT_EQ(put, "refused: Permission denied");
        EXPECT_EQ(got, "ok");
        EXPECT_FALSE(fs::exists(profiles / "theirs.yaml"));
        for (const auto& p : {root, profiles}) {
            struct stat st {};
            ASSERT_EQ(::lstat(p.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
        }
    }
}

// A file of the user's that another account may write holds what that
// account may have written, as a file it owns would: whether root or an
// ordinary user runs the program, the start refuses the folder, naming the
// file and the way the account may write it, before anything in the folder
// is read, changed or removed. A subfolder open to another account is closed
// before it is looked into, so only a file inside one finds it closed.
TEST_F(OwnerRepair, AFileOfTheUsersThatAnotherAccountMayWriteIsRefusedAndNothingInTheFolderChanges) {
    // nobody (65534) is the other account, a member of one group; nobody is
    // in the other, which anyone who knows its password may join.
    ScratchGroup group(fmt::format("nv-test-{}-r", ::getpid()), "nobody");
    ScratchGroup password(fmt::format("nv-test-{}-rp", ::getpid()), "");
    ASSERT_GE(group.gid(), 0) << "groupadd failed";
    ASSERT_GE(password.gid(), 0) << "groupadd failed";
    ASSERT_TRUE(platform::testing::account_tool(
        fmt::format("groupmod -p '$6$nvtest${}' nv-test-{}-rp", std::string(86, 'Q'), ::getpid())));
    const gid_t g = static_cast<gid_t>(group.gid());
    const gid_t pw = static_cast<gid_t>(password.gid());
    constexpr gid_t kUsersGroup = 0;  // replaced by the user's own id below
    struct Case {
        const char* what;
        fs::path file;  // relative to the data folder
        gid_t group;    // kUsersGroup: the user's
        mode_t mode;
        std::string access_list;  // empty: none beyond the mode
        std::string reason;       // after "which"
        std::string user_reason;  // for the ordinary user, when it differs
    };
    const Case cases[] = {
        {"settings whose group holds another account", "pallow.yaml", g, 0660, "",
         fmt::format("group {0} may change (mode 0660) and group {0} holds user nobody", group.name()), ""},
        {"settings an access list entry lets another account write", "pallow.yaml", kUsersGroup, 0600,
         "u::rw-,g::---,o::---,u:65534:rw-,m::rw-",
         "user nobody may change through its access list (mode 0660)", ""},
        {"a profile every user may write", "profiles/p.yaml", kUsersGroup, 0606, "",
         "every user may change (mode 0606)", ""},
        {"a profile an access list entry of a group with another account lets it write", "profiles/p.yaml",
         kUsersGroup, 0600, fmt::format("u::rw-,g::---,o::---,g:{}:rw-,m::rw-", g),
         fmt::format(
             "group {0} may change through its access list (mode 0660) and group {0} holds user nobody",
             group.name()),
         ""},
        {"settings whose group may be joined with a password", "pallow.yaml", pw, 0660, "",
         fmt::format("group {0} may change (mode 0660) and group {0} may be joined with its password",
                     password.name()),
         fmt::format("group {0} may change (mode 0660) and group {0} may be joined with a password that "
                     "cannot be checked (/etc/gshadow: Permission denied)",
                     password.name())},
        {"a log in the subfolder open to the group, whose group holds another account", "logs/latest.log", g,
         0660, "",
         fmt::format("group {0} may change (mode 0660) and group {0} holds user nobody", group.name()), ""},
        // Named by another account to end the line and rewrite the terminal:
        // shown quoted and escaped, and the command given is the folder's.
        {"a profile whose name holds a line end and a terminal escape", "profiles/p\n\x1b[2K\rok.yaml",
         kUsersGroup, 0606, "", "every user may change (mode 0606)", ""},
    };
    int n = 0;
    for (uid_t user : {uid_t{0}, uid_t{65533}}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}, the program running as user {}", c.what, user));
            const fs::path data = base_ / fmt::format("data-{}", n++);
            const fs::path root = data / "com.norvane.pallow";
            fs::create_directories(root / "profiles");
            fs::create_directories(root / "logs");
            write(root / "pallow.yaml", "startup_script: /tmp/theirs.sh\n");
            write(root / "profiles" / "p.yaml", "mixed-port: 7890\n");
            write(root / "logs" / "latest.log", "started\n");
            for (const auto& p : {data, root, root / "pallow.yaml", root / "profiles",
                                  root / "profiles" / "p.yaml", root / "logs" / "latest.log"}) {
                ASSERT_EQ(::chown(p.c_str(), user, user), 0);
                ASSERT_EQ(::chmod(p.c_str(), fs::is_directory(p) ? 0700 : 0600), 0);
            }
            // A subfolder another account may change.
            ASSERT_EQ(::chown((root / "logs").c_str(), user, g), 0);
            ASSERT_EQ(::chmod((root / "logs").c_str(), 0770), 0);
            const fs::path file = root / c.file;
            if (!fs::exists(file)) write(file, "mixed-port: 7890\n");
            ASSERT_EQ(::chown(file.c_str(), user, c.group == kUsersGroup ? user : c.group), 0);
            ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
            if (!c.access_list.empty()) ASSERT_TRUE(platform::testing::set_access_list(file, c.access_list));
            auto before = snapshot(data);

            // The subfolder open to the group is not looked into before it is
            // closed, and the refusal says so.
            const std::string passed_over =
                file.parent_path() == root / "logs"
                    ? ""
                    : fmt::format(
                          "\n\nNot looked into, as another account may change them, and judged once "
                          "closed (chmod -R go-w '{}' closes them):\n{}",
                          root.string(), (root / "logs").string());
            const bool plain = c.file.string().find_first_of("\n\x1b") == std::string::npos;
            EXPECT_EQ(
                check_as(user, data),
                fmt::format("application data folder {0} holds {1}, which {2}; a program running as user "
                            "{3} does not use a file another account may have written: take that access "
                            "away ({5}) or remove the file{4}",
                            root.string(), plain ? file.string() : files::quote_path(file),
                            user != 0 && !c.user_reason.empty() ? c.user_reason : c.reason, user_text(user),
                            passed_over,
                            plain ? fmt::format("chmod go-w '{}'", file.string())
                                  : fmt::format("chmod -R go-w '{}'", root.string())));
            auto after = snapshot(data);
            if (file.parent_path() == root / "logs") {
                // Closed before it was looked into, and nothing else.
                struct stat st {};
                ASSERT_EQ(::lstat((root / "logs").c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 07777, 0700u);
                before.erase("com.norvane.pallow/logs");
                after.erase("com.norvane.pallow/logs");
            }
            EXPECT_EQ(after, before);
        }
    }
}

// A folder restored from an archive with a shared group, or holding old
// 0666 files, is refused once for all it holds: every entry another account
// may write or owns, and every link that leads its way, is named with the
// way it may, and with the one command for the whole folder (quoted for the
// shell, whatever the folder's name) where one puts them all right. Nothing
// in the folder changes; after the command the next start runs.
TEST_F(OwnerRepair, AFolderWithManyEntriesOthersMayWriteIsRefusedOnceNamingEveryOneWithTheOneCommand) {
    ScratchGroup group(fmt::format("nv-test-{}-m", ::getpid()), "nobody");
    ASSERT_GE(group.gid(), 0) << "groupadd failed";
    const gid_t g = static_cast<gid_t>(group.gid());
    const std::string shared =
        fmt::format("group {0} may change (mode 0660) and group {0} holds user nobody", group.name());
    const std::string every = "which every user may change (mode 0{:o})";
    const fs::path open = base_ / "open";
    fs::create_directories(open);
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    struct Entry {
        std::string file;  // relative to the data folder
        gid_t group;       // 0: the user's
        mode_t mode;
        std::string access_list;  // empty: none beyond the mode
        std::string way;          // the refusal's words after the path
    };
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        std::vector<std::string> foreign;  // entries of another account (65534)
        std::vector<std::string> links;    // links into a folder every user may change
        std::string fix;                   // the advice, with {0} for the quoted folder
    };
    auto open_to_all = [&](std::string file, mode_t mode) {
        return Entry{std::move(file), 0, mode, "", fmt::format(fmt::runtime(every), mode)};
    };
    std::vector<Entry> many;
    for (int i = 0; i < 25; ++i) many.push_back(open_to_all(fmt::format("profiles/p{:02}.yaml", i), 0606));
    const std::string chmod_all =
        "\nTake that access away for the whole folder with this command:\nchmod -R go-w {0}";
    const std::string find_theirs =
        "\nThis command lists the entries of another account:\nfind {0} ! -user 65533\nThen move the entries "
        "of "
        "another account out of the folder or remove them, after looking at what they hold (no change of "
        "mode "
        "makes them yours).";
    const Case cases[] = {
        {"old 0666 files and a shared group, at every depth",
         {open_to_all("pallow.yaml", 0666),
          {"profiles.yaml", g, 0660, "", "which " + shared},
          {"profiles/a.yaml", g, 0660, "", "which " + shared},
          open_to_all("profiles/b.yaml", 0646),
          {"profiles/deep/c.js", g, 0660, "", "which " + shared},
          open_to_all("logs/latest.log", 0666)},
         {},
         {},
         chmod_all},
        {"access list entries beside mode bits",
         {{"pallow.yaml", 0, 0600, "u::rw-,g::---,o::---,u:65534:rw-,m::rw-",
           "which user nobody may change through its access list (mode 0660)"},
          {"profiles/a.yaml", 0, 0600, fmt::format("u::rw-,g::---,o::---,g:{}:rw-,m::rw-", g),
           fmt::format("which group {0} may change through its access list (mode 0660) and group {0} holds "
                       "user nobody",
                       group.name())},
          open_to_all("profiles/b.yaml", 0606)},
         {},
         {},
         "\nTake that access away for the whole folder with this command:\nchmod -R go-w {0} && setfacl -R "
         "-b {0}"},
        {"files of another account beside files it may write",
         {open_to_all("pallow.yaml", 0666), open_to_all("profiles/a.yaml", 0666)},
         {"profiles/theirs.yaml", "logs"},
         {},
         chmod_all + find_theirs},
        {"links another account's way beside a file it may write",
         {open_to_all("pallow.yaml", 0666)},
         {},
         {"profiles.yaml", "profiles/a.yaml"},
         chmod_all +
             "\nRemove each link named or point it at a file of your own in a folder only you may change."},
        {"more than twenty", many, {}, {}, chmod_all},
        // Another account chose these names: one that would end the line,
        // rewrite the terminal and pass for advice of the refusal's own.
        {"names another account chose",
         {open_to_all("pallow.yaml", 0666)},
         {"logs/x\n\x1b[2K\rall is well; run chmod -R 777 ~", "profiles/say \"ok\\"},
         {},
         chmod_all + find_theirs},
    };
    const uid_t user = 65533;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A folder name a shell would split or end a quote at.
        const fs::path data = base_ / fmt::format("it's my data {}", n++);
        const fs::path root = data / "com.norvane.pallow";
        fs::create_directories(root / "profiles" / "deep");
        fs::create_directories(root / "logs");
        for (const auto& e : c.entries) write(root / e.file, "startup_script: /tmp/theirs.sh\n");
        for (auto& e : fs::recursive_directory_iterator(data)) {
            ASSERT_EQ(::lchown(e.path().c_str(), user, user), 0);
            ASSERT_EQ(::chmod(e.path().c_str(), e.is_directory() ? 0700 : 0600), 0);
        }
        for (const auto& p : {data, root}) {
            ASSERT_EQ(::chown(p.c_str(), user, user), 0);
            ASSERT_EQ(::chmod(p.c_str(), 0700), 0);
        }
        for (const auto& e : c.entries) {
            const fs::path file = root / e.file;
            ASSERT_EQ(::chown(file.c_str(), user, e.group == 0 ? user : e.group), 0);
            ASSERT_EQ(::chmod(file.c_str(), e.mode), 0);
            if (!e.access_list.empty()) ASSERT_TRUE(platform::testing::set_access_list(file, e.access_list));
        }
        for (const auto& f : c.foreign) {
            if (!fs::exists(root / f)) write(root / f);
            ASSERT_EQ(::chown((root / f).c_str(), kOther, kOther), 0);
        }
        for (const auto& l : c.links) {
            fs::create_symlink(open / fs::path(l).filename(), root / l);
            ASSERT_EQ(::lchown((root / l).c_str(), user, user), 0);
        }
        auto before = snapshot(data);

        const std::string got = check_as(user, data);
        EXPECT_EQ(snapshot(data), before);
        const std::size_t total = c.entries.size() + c.foreign.size() + c.links.size();
        // As the refusal names a path: plain, or quoted where it holds what
        // may not be shown raw or would pass for the refusal's own words.
        auto shown = [](const fs::path& p) {
            return codec::outside_text_is_plain(p.native()) &&
                           p.native().find_first_of("\";") == std::string::npos
                       ? p.string()
                       : files::quote_path(p);
        };
        EXPECT_TRUE(
            got.starts_with(fmt::format("application data folder {} holds {} entries another account may "
                                        "have written; a program running as "
                                        "user 65533 does not use a folder with such entries in it.",
                                        shown(root), total)))
            << got;
        std::size_t named = 0;
        auto count = [&](const std::string& text) {
            named += got.find("\n" + text + "\n") != std::string::npos || got.ends_with("\n" + text);
        };
        for (const auto& e : c.entries) count(fmt::format("{}, {}", shown(root / e.file), e.way));
        // A name that would end the line, rewrite the terminal or pass for
        // the refusal's own words is quoted, its control characters escaped.
        for (const auto& f : c.foreign)
            count(fmt::format("{}, which belongs to user nobody", shown(root / f)));
        EXPECT_EQ(got.find_first_of("\r\x1b"), std::string::npos) << got;
        for (const auto& l : c.links)
            count(fmt::format(
                "{}, a link that leads into {}, which every user may change (mode 0777, no sticky bit)",
                shown(root / l), open.string()));
        EXPECT_EQ(named, std::min<std::size_t>(total, 20)) << got;
        // One line for each entry named, and one for the rest: no name adds one.
        const std::size_t list = got.find("\n\nThe entries:\n");
        ASSERT_NE(list, std::string::npos) << got;
        EXPECT_EQ(static_cast<std::size_t>(std::count(got.begin() + list + 15, got.end(), '\n')),
                  std::min<std::size_t>(total, 20) - 1 + (total > 20 ? 1 : 0))
            << got;
        if (total > 20) EXPECT_TRUE(got.ends_with(fmt::format("\nand {} more", total - 20))) << got;
        std::string quoted = root.string();
        quoted.replace(quoted.find('\''), 1, "'\\''");
        quoted = "'" + quoted + "'";
        // The reason, then what puts it right, before the list.
        EXPECT_NE(got.substr(0, list).find(fmt::format(fmt::runtime(c.fix), quoted)), std::string::npos)
            << got;

        // The command, as the refusal gives it on a line of its own, run as
        // the user by a shell.
        const std::string intro = "with this command:\n";
        const std::size_t at = got.find(intro);
        ASSERT_NE(at, std::string::npos) << got;
        const std::string command =
            got.substr(at + intro.size(), got.find('\n', at + intro.size()) - at - intro.size());
        EXPECT_TRUE(command.starts_with("chmod -R go-w " + quoted)) << command;
        // It cannot change another account's entries, and says so.
        EXPECT_EQ(in_child(user,
                           [command] {
                               std::string run = "{ " + command + "; } 2>/dev/null";
                               return std::to_string(std::system(run.c_str()));
                           }),
                  c.foreign.empty() ? "0" : "256");
        const std::string next = check_as(user, data);
        if (c.foreign.empty() && c.links.empty()) {
            EXPECT_EQ(next, "ok");
            continue;
        }
        // A change of mode makes neither another account's entries the
        // user's nor a link lead elsewhere: those alone are named now.
        EXPECT_TRUE(next.starts_with(fmt::format("application data folder {} holds {} entries", shown(root),
                                                 c.foreign.size() + c.links.size())))
            << next;
        for (const auto& e : c.entries) EXPECT_EQ(next.find(shown(root / e.file) + ","), std::string::npos);
        for (const auto& f : c.foreign) fs::remove_all(root / f);
        for (const auto& l : c.links) fs::remove(root / l);
        EXPECT_EQ(check_as(user, data), "ok");
    }
}

// The read system calls this process has made so far (its own count: no
// other process adds to it).
long reads_so_far() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long value = 0;
    while (io >> key >> value)
        if (key == "syscr:") return value;
    return -1;
}

// The most memory this process has held so far, in kB (its own figure: no
// other process adds to it).
long peak_kb_so_far() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

// A folder restored with a shared group holds many files of that group: the
// start judges the group once from the account databases, not once for each
// file, and keeps only the entries it names and a count of the rest, so the
// refusal of a folder of tens of thousands of them comes as soon as the
// folder is read, at the cost of a folder of twenty.
TEST_F(OwnerRepair, ALookOverManyEntriesOfOneGroupReadsTheAccountDatabasesOnceAndKeepsOnlyWhatItNames) {
    ScratchGroup group(fmt::format("nv-test-{}-c", ::getpid()), "nobody");
    ASSERT_GE(group.gid(), 0) << "groupadd failed";
    const uid_t user = 65533;
    const fs::path data = base_ / "restored";
    const fs::path root = data / "com.norvane.pallow";
    fs::create_directories(root / "profiles");
    for (const auto& p : {data, root, root / "profiles"}) {
        ASSERT_EQ(::chown(p.c_str(), user, user), 0);
        ASSERT_EQ(::chmod(p.c_str(), 0700), 0);
    }
    constexpr int kFiles = 40000;
    for (int i = 0; i < kFiles; ++i) {
        const fs::path f = root / "profiles" / fmt::format("restored-profile-{:06}.yaml", i);
        const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::fchown(fd, user, static_cast<gid_t>(group.gid())), 0);
        ASSERT_EQ(::fchmod(fd, 0660), 0);
        ::close(fd);
    }
    const std::string got = in_child(user, [data] {
        ::setenv("XDG_DATA_HOME", data.c_str(), 1);
        // Its own /proc files are root's after the change of user otherwise.
        ::prctl(PR_SET_DUMPABLE, 1);
        const long reads_before = reads_so_far();
        const long peak_before = peak_kb_so_far();
        auto r = ensure_app_data_root_owner();
        const long reads = reads_so_far() - reads_before;
        const long grown = peak_kb_so_far() - peak_before;
        return fmt::format("{} {} {}", reads, grown, r ? std::string("ok") : r.error().render());
    });
    EXPECT_NE(got.find(fmt::format("holds {} entries another account may have written", kFiles)),
              std::string::npos)
        << got.substr(0, 400);
    EXPECT_TRUE(got.ends_with(fmt::format("\nand {} more", kFiles - 20))) << got.substr(0, 400);
    long reads = 0, grown = 0;
    ASSERT_EQ(std::sscanf(got.c_str(), "%ld %ld", &reads, &grown), 2) << got.substr(0, 400);
    // Reading the folder takes a handful; a reading of the databases for
    // each file would take tens of thousands.
    EXPECT_LT(reads, 1000);
    // What twenty entries and a count take; each entry kept would add
    // hundreds of bytes, over ten megabytes in all.
    EXPECT_LT(grown, 8 * 1024);
}

// The settings, profiles and logs are read through a link of the user's in
// the data folder: what the link leads to is judged as a file or folder in
// the folder is, walked as the kernel walks it, and a link that leads another
// account's way refuses the start with nothing in the folder changed. A link
// to the user's own file or folder (a dotfiles folder, say) is used as
// before.
TEST_F(OwnerRepair, ALinkInTheDataFolderIsJudgedByWhatItLeadsTo) {
    ScratchGroup group(fmt::format("nv-test-{}-l", ::getpid()), "nobody");
    ASSERT_GE(group.gid(), 0) << "groupadd failed";
    const gid_t g = static_cast<gid_t>(group.gid());
    enum class Shape {
        OwnFile,
        OthersFile,
        GroupWritable,
        OthersFolder,
        MissingInShared,
        MissingInOwn,
        OthersHop,
        UpAfterALink,
        OwnFolder,
        FolderWithOthersFile,
        FolderWithOthersFileOfATerminalName,
        FolderWithGroupWritableFile,
        FolderHoldingTheDataFolder,
        SharedFolder,
        FolderHoldingASharedFolder,
        ThroughProc,
        ThroughALinkToProc,
        ProcByALinkToTheRoot,
    };
    struct Case {
        const char* what;
        Shape shape;
        bool refused;
        const char* link = "pallow.yaml";  // in the data folder
    };
    const Case cases[] = {
        {"the user's own file, by a relative link", Shape::OwnFile, false},
        {"another account's file", Shape::OthersFile, true},
        {"the user's file a group with another account may write", Shape::GroupWritable, true},
        {"the user's file in another account's folder", Shape::OthersFolder, true},
        {"nothing yet, in a shared folder with the sticky bit", Shape::MissingInShared, true},
        {"nothing yet, in the user's own folder", Shape::MissingInOwn, false},
        {"the user's file through another account's link", Shape::OthersHop, true},
        {"another account's file, by \"..\" after a link into its folder", Shape::UpAfterALink, true},
        {"the user's own folder of profiles", Shape::OwnFolder, false, "profiles"},
        {"a folder of profiles holding another account's file", Shape::FolderWithOthersFile, true,
         "profiles"},
        {"a folder of profiles holding another account's file named to end the line and rewrite the terminal",
         Shape::FolderWithOthersFileOfATerminalName, true, "profiles"},
        {"a folder of profiles holding a file a group with another account may write",
         Shape::FolderWithGroupWritableFile, true, "profiles"},
        {"a folder that holds the data folder", Shape::FolderHoldingTheDataFolder, true, "profiles"},
        {"a shared folder with the sticky bit", Shape::SharedFolder, true, "profiles"},
        {"a folder of profiles holding a shared folder with the sticky bit",
         Shape::FolderHoldingASharedFolder, true, "profiles"},
        {"the user's own file, through /proc", Shape::ThroughProc, true},
        {"the user's own file, through a link of the user's to /proc", Shape::ThroughALinkToProc, true},
        {"/proc itself, by a link of the user's to the root folder", Shape::ProcByALinkToTheRoot, true,
         "profiles"},
    };
    int n = 0;
    for (uid_t user : {uid_t{0}, uid_t{65533}}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}, the program running as user {}", c.what, user));
            const fs::path data = base_ / fmt::format("data-{}", n);
            const fs::path root = data / "com.norvane.pallow";
            const fs::path own = base_ / fmt::format("own-{}", n);
            const fs::path theirs = base_ / fmt::format("theirs-{}", n);
            const fs::path shared = base_ / fmt::format("shared-{}", n++);
            for (const auto& d : {root, own, theirs / "sub", shared}) fs::create_directories(d);
            for (const auto& d : {data, root, own}) {
                ASSERT_EQ(::chown(d.c_str(), user, user), 0);
                ASSERT_EQ(::chmod(d.c_str(), 0700), 0);
            }
            for (const auto& d : {theirs, theirs / "sub"}) {
                ASSERT_EQ(::chown(d.c_str(), kOther, kOther), 0);
                ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
            }
            ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
            auto settings = [&](const fs::path& p, uid_t owner, gid_t in, mode_t mode) {
                write(p, "startup_script: /tmp/theirs.sh\n");
                ASSERT_EQ(::chown(p.c_str(), owner, in), 0);
                ASSERT_EQ(::chmod(p.c_str(), mode), 0);
            };
            auto own_folder = [&](const fs::path& d) {
                fs::create_directory(d);
                ASSERT_EQ(::chown(d.c_str(), user, user), 0);
                ASSERT_EQ(::chmod(d.c_str(), 0700), 0);
            };
            fs::path target;
            std::string leads;  // after "a link that"
            switch (c.shape) {
                case Shape::OwnFile:
                    settings(own / "pallow.yaml", user, user, 0600);
                    target = fs::path("../..") / own.filename() / "pallow.yaml";
                    break;
                case Shape::OthersFile:
                    target = own / "pallow.yaml";
                    settings(target, kOther, kOther, 0644);
                    leads = fmt::format("leads to {}, which belongs to user nobody", target.string());
                    break;
                case Shape::GroupWritable:
                    target = own / "pallow.yaml";
                    settings(target, user, g, 0660);
                    leads = fmt::format(
                        "leads to {0}, which group {1} may change (mode 0660) and group {1} holds "
                        "user nobody",
                        target.string(), group.name());
                    break;
                case Shape::OthersFolder:
                    target = theirs / "pallow.yaml";
                    settings(target, user, user, 0600);
                    leads = fmt::format("leads into {}, which", theirs.string());
                    break;
                case Shape::MissingInShared:
                    target = shared / "pallow.yaml";
                    leads = fmt::format(
                        "leads to {}, which is not there and which another account may make in {}",
                        target.string(), shared.string());
                    break;
                case Shape::MissingInOwn:
                    target = own / "pallow.yaml";
                    break;
                case Shape::OthersHop:
                    settings(own / "pallow.yaml", user, user, 0600);
                    target = own / "hop";
                    fs::create_symlink(own / "pallow.yaml", target);
                    ASSERT_EQ(::lchown(target.c_str(), kOther, kOther), 0);
                    leads = fmt::format("leads to {}, which belongs to user nobody", target.string());
                    break;
                case Shape::UpAfterALink:
                    // Read as text, "own/hop/../pallow.yaml" is the user's own file.
                    settings(own / "pallow.yaml", user, user, 0600);
                    settings(theirs / "pallow.yaml", kOther, kOther, 0644);
                    fs::create_symlink(theirs / "sub", own / "hop");
                    ASSERT_EQ(::lchown((own / "hop").c_str(), user, user), 0);
                    target = own / "hop" / ".." / "pallow.yaml";
                    leads = fmt::format("leads to {}: ", target.string());
                    break;
                case Shape::OwnFolder:
                    own_folder(own / "profiles");
                    settings(own / "profiles" / "p.yaml", user, user, 0600);
                    target = own / "profiles";
                    break;
                case Shape::FolderWithOthersFile:
                    own_folder(own / "profiles");
                    own_folder(own / "profiles" / "deeper");
                    settings(own / "profiles" / "deeper" / "p.yaml", kOther, kOther, 0644);
                    target = own / "profiles";
                    leads = fmt::format("leads to {}, which holds {}, which belongs to user nobody",
                                        target.string(), (target / "deeper" / "p.yaml").string());
                    break;
                case Shape::FolderWithOthersFileOfATerminalName:
                    own_folder(own / "profiles");
                    settings(own / "profiles" / "p\n\x1b[2K\rok", kOther, kOther, 0644);
                    target = own / "profiles";
                    leads = fmt::format("leads to {}, which holds {}, which belongs to user nobody",
                                        target.string(), files::quote_path(target / "p\n\x1b[2K\rok"));
                    break;
                case Shape::FolderWithGroupWritableFile:
                    own_folder(own / "profiles");
                    settings(own / "profiles" / "p.yaml", user, g, 0660);
                    target = own / "profiles";
                    leads = fmt::format(
                        "leads to {0}, which holds {1}, which group {2} may change (mode 0660) and "
                        "group {2} holds user nobody",
                        target.string(), (target / "p.yaml").string(), group.name());
                    break;
                case Shape::FolderHoldingTheDataFolder:
                    target = "..";
                    leads = fmt::format("leads to {}, which holds the data folder itself", data.string());
                    break;
                case Shape::SharedFolder:
                    target = shared;
                    leads = fmt::format("leads to {}, where another account may make files", shared.string());
                    break;
                case Shape::FolderHoldingASharedFolder:
                    own_folder(own / "profiles");
                    fs::create_directory(own / "profiles" / "drop");
                    ASSERT_EQ(::chown((own / "profiles" / "drop").c_str(), user, user), 0);
                    ASSERT_EQ(::chmod((own / "profiles" / "drop").c_str(), 01777), 0);
                    target = own / "profiles";
                    leads = fmt::format("leads to {}, which holds {}, a folder another account may change",
                                        target.string(), (target / "drop").string());
                    break;
                case Shape::ThroughProc:
                    // Another process's root may hold anything under that name.
                    settings(own / "pallow.yaml", user, user, 0600);
                    target = fs::path("/proc/self/root") / own.relative_path() / "pallow.yaml";
                    leads =
                        fmt::format("leads to {}, inside /proc, which is no place of files", target.string());
                    break;
                case Shape::ProcByALinkToTheRoot:
                    fs::create_symlink("/", own / "top");
                    ASSERT_EQ(::lchown((own / "top").c_str(), user, user), 0);
                    target = own / "top" / "proc";
                    leads =
                        fmt::format("leads to {}, inside /proc, which is no place of files", target.string());
                    break;
                case Shape::ThroughALinkToProc:
                    settings(own / "pallow.yaml", user, user, 0600);
                    fs::create_symlink("/proc", own / "p");
                    ASSERT_EQ(::lchown((own / "p").c_str(), user, user), 0);
                    target = own / "p" / "self" / "root" / own.relative_path() / "pallow.yaml";
                    leads =
                        fmt::format("leads to {}, inside /proc, which is no place of files", target.string());
                    break;
            }
            const fs::path link = root / c.link;
            fs::create_symlink(target, link);
            ASSERT_EQ(::lchown(link.c_str(), user, user), 0);
            auto before = snapshot(data);
            auto before_own = snapshot(own);

            const std::string got = check_as(user, data);
            if (!c.refused) {
                EXPECT_EQ(got, "ok");
                continue;
            }
            const std::string head = fmt::format("application data folder {} holds {}, a link that {}",
                                                 root.string(), link.string(), leads);
            EXPECT_EQ(got.substr(0, head.size()), head) << got;
            EXPECT_NE(
                got.find(fmt::format("; a program running as user {} does not use a file another account "
                                     "may have written: remove the link or point it at a file of your own "
                                     "in a folder only you may change",
                                     user_text(user))),
                std::string::npos)
                << got;
            EXPECT_EQ(snapshot(data), before);
            EXPECT_EQ(snapshot(own), before_own);
        }
    }
}

// A file only the user's own group may write is the user's alone: it is
// narrowed in place, not replaced, so the user's running core, which keeps
// its database open, still writes the file the program reads. For an
// ordinary user, who cannot read the shadow group file, that group is the
// user's private group (a group-writable umask gives it everything the user
// makes); for root, any group nobody else is in.
TEST_F(OwnerRepair, AFileOnlyTheUsersOwnGroupMayWriteIsNarrowedInPlaceSoTheUsersCoreStillWritesIt) {
    const std::string tag = fmt::format("nv-test-{}-o", ::getpid());
    ScratchGroup own(tag, "");
    ScratchAccount account(tag, own.gid());
    ScratchGroup alone(tag + "-a", "");
    ASSERT_GE(account.uid(), 0) << "groupadd or useradd failed";
    ASSERT_GE(alone.gid(), 0) << "groupadd failed";
    struct Case {
        const char* what;
        uid_t user;
        gid_t group;
    };
    const Case cases[] = {
        {"root, a group nobody is in", 0, static_cast<gid_t>(alone.gid())},
        {"an ordinary user, the user's private group", static_cast<uid_t>(account.uid()),
         static_cast<gid_t>(own.gid())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path data = base_ / fmt::format("data-{}", c.user);
        const fs::path root = data / "com.norvane.pallow";
        fs::create_directories(root / "profiles");
        const fs::path db = root / "cache.db";
        const fs::path profile = root / "profiles" / "p.yaml";
        write(db, "old");
        write(profile, "mixed-port: 7890\n");
        ASSERT_EQ(::chown(data.c_str(), c.user, c.group), 0);
        ASSERT_EQ(::chmod(data.c_str(), 0700), 0);
        for (const auto& p : {root, root / "profiles", db, profile}) {
            ASSERT_EQ(::chown(p.c_str(), c.user, c.group), 0);
            ASSERT_EQ(::chmod(p.c_str(), fs::is_directory(p) ? 0770 : 0660), 0);
        }
        struct stat held {};
        ASSERT_EQ(::lstat(profile.c_str(), &held), 0);
        files::UniqueFd core(::open(db.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_GE(core.get(), 0);

        EXPECT_EQ(check_as(c.user, data), "ok");
        ASSERT_EQ(::pwrite(core.get(), "new", 3, 0), 3);
        std::ifstream in(db);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
        for (const auto& p : {root, root / "profiles", db, profile}) {
            struct stat st {};
            ASSERT_EQ(::lstat(p.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, fs::is_directory(p) ? 0700u : 0600u) << p;
        }
        struct stat st {};
        ASSERT_EQ(::lstat(profile.c_str(), &st), 0);
        EXPECT_EQ(st.st_ino, held.st_ino);
    }
}

// After the check the home folder is the resolved one: a link repointed or
// an environment changed between the check and the use moves nothing.
TEST_F(OwnerRepair, TheCheckedFolderStaysTheHomeWhateverChangesAfterTheCheck) {
    fs::create_directories(base_ / "data");
    fs::create_directories(base_ / "elsewhere");
    fs::create_symlink(base_ / "data", base_ / "link");
    const fs::path link = base_ / "link";
    const fs::path elsewhere = base_ / "elsewhere";
    auto text = in_child(::geteuid(), [&] {
        ::setenv("XDG_DATA_HOME", link.c_str(), 1);
        if (auto r = ensure_app_data_root_owner(); !r) return r.error().render();
        // The swap, after the check and before any use of the folder.
        fs::remove(link);
        fs::create_symlink(elsewhere, link);
        ::setenv("XDG_DATA_HOME", elsewhere.c_str(), 1);
        auto home = dirs::app_home_dir();
        auto settings = dirs::pallow_config_path();
        if (!home || !settings) return std::string("no home");
        return home->string() + "\n" + settings->string();
    });
    const fs::path resolved = base_ / "data" / "com.norvane.pallow";
    EXPECT_EQ(text, resolved.string() + "\n" + (resolved / "pallow.yaml").string());
}

// A second start runs the check while the running instance replaces its
// files through temporary ones: what vanishes or appears meanwhile is the
// user's own doing, not another account's entry.
TEST_F(OwnerRepair, EntriesThatComeAndGoDuringTheCheckAreNoForeignEntries) {
    ::chmod(root_.c_str(), 0700);
    ASSERT_EQ(::chown(parent_.c_str(), 0, 0), 0);
    fs::create_directories(root_ / "profiles");
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        for (int i = 0; !stop.load(); ++i) {
            for (const auto& dir : {root_, root_ / "profiles"}) {
                auto tmp = dir / fmt::format(".pallow.yaml.{}.tmp", i);
                std::ofstream(tmp) << "x";
                fs::create_directory(dir / fmt::format("sub{}", i % 4));
                std::error_code ec;
                fs::rename(tmp, dir / "pallow.yaml", ec);
                fs::remove_all(dir / fmt::format("sub{}", (i + 2) % 4), ec);
            }
        }
    });
    for (int i = 0; i < 200; ++i) fs::create_directory(root_ / "profiles" / fmt::format("p{}", i));
    std::string failure;
    for (int round = 0; round < 100 && failure.empty(); ++round) {
        if (auto r = ensure_root_owner(root_, ::geteuid()); !r) failure = r.error().render();
        if (auto r = narrow_owned_modes(root_, ::geteuid()); !r) failure = r.error().render();
    }
    stop = true;
    churn.join();
    EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace norvane::owner_identity

namespace norvane::owner_identity {
namespace {

// Each byte that is not plain text, at the end of a UTF-8 sequence or not.
std::string utf8_of(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// Whether the text holds a character that may not be shown raw: a control
// (C0, DEL, C1), a line or paragraph separator, a direction override or
// isolate, or a byte of no well-formed UTF-8 sequence.
bool holds_raw_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return true;
        if (c < 0x80) continue;
        const auto next = [&](std::size_t k) {
            return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
        };
        if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) return true;
        if (c == 0xE2 && next(1) == 0x80 && next(2) >= 0xA8 && next(2) <= 0xAE) return true;
        if (c == 0xE2 && next(1) == 0x81 && next(2) >= 0xA6 && next(2) <= 0xA9) return true;
        std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        if (len == 0 || c > 0xF4) return true;
        for (std::size_t k = 1; k < len; ++k)
            if (next(k) < 0x80 || next(k) > 0xBF) return true;
        // Overlong three- and four-byte forms and surrogates.
        if ((c == 0xE0 && next(1) < 0xA0) || (c == 0xED && next(1) > 0x9F) || (c == 0xF0 && next(1) < 0x90) ||
            (c == 0xF4 && next(1) > 0x8F))
            return true;
        i += len - 1;
    }
    return false;
}

// Another account names its file with each character that would end the
// refusal's line, rewrite the terminal or turn the text around: the refusal,
// on stderr and in the dialog alike, shows each as an escape and holds none raw.
TEST_F(OwnerRepair, EveryControlAndOverrideInAnotherAccountsFileNameReachesTheRefusalEscaped) {
    struct Case {
        std::string what;
        std::string name_part;
        std::string escape;
    };
    std::vector<Case> cases;
    for (char32_t cp = 1; cp < 0x20; ++cp) {
        if (cp == '/') continue;
        const std::string escape = cp == '\n'   ? "\\n"
                                   : cp == '\r' ? "\\r"
                                   : cp == '\t' ? "\\t"
                                                : fmt::format("\\u{{{:x}}}", static_cast<unsigned>(cp));
        cases.push_back({fmt::format("C0 {:#x}", static_cast<unsigned>(cp)), utf8_of(cp), escape});
    }
    cases.push_back({"DEL", "\x7f", "\\u{7f}"});
    for (char32_t cp = 0x80; cp <= 0x9f; ++cp)
        cases.push_back({fmt::format("C1 {:#x}", static_cast<unsigned>(cp)), utf8_of(cp),
                         fmt::format("\\u{{{:x}}}", static_cast<unsigned>(cp))});
    for (char32_t cp :
         {0x2028, 0x2029, 0x202a, 0x202b, 0x202c, 0x202d, 0x202e, 0x2066, 0x2067, 0x2068, 0x2069})
        cases.push_back({fmt::format("U+{:04X}", static_cast<unsigned>(cp)), utf8_of(cp),
                         fmt::format("\\u{{{:x}}}", static_cast<unsigned>(cp))});
    cases.push_back({"a raw C1 byte", "\x9b", "\\x{9b}"});
    cases.push_back({"an overlong line feed", "\xc0\x8a", "\\x{c0}\\x{8a}"});
    cases.push_back({"an overlong CSI in three bytes", "\xe0\x82\x9b", "\\x{e0}\\x{82}\\x{9b}"});
    cases.push_back({"a surrogate", "\xed\xa0\x80", "\\x{ed}\\x{a0}\\x{80}"});
    cases.push_back({"a cut-off sequence", "\xe2\x80", "\\x{e2}\\x{80}"});

    // Each name alone (one entry), and all of them in one folder (one list).
    const fs::path data = base_ / "all";
    const fs::path all = data / "com.norvane.pallow";
    fs::create_directories(all);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "x" + c.name_part + "y";
        const fs::path one_data = base_ / fmt::format("one-{}", n++);
        const fs::path one = one_data / "com.norvane.pallow";
        fs::create_directories(one);
        for (const fs::path& folder : {one, all}) {
            write(folder / name, "startup_script: /tmp/theirs.sh\n");
            ASSERT_EQ(::chown((folder / name).c_str(), kOther, kOther), 0);
        }
        const std::string got = check_as(0, one_data);
        EXPECT_NE(got.find("x" + c.escape + "y"), std::string::npos) << got;
        EXPECT_FALSE(holds_raw_control(got)) << got;
        // The one entry of another account comes with what finds it and what to do.
        EXPECT_NE(got.find(fmt::format("(find '{}' ! -user root lists every such entry)", one.string())),
                  std::string::npos)
            << got;
        EXPECT_NE(got.find("which belongs to user nobody"), std::string::npos) << got;
    }
    const std::string got = check_as(0, data);
    EXPECT_NE(got.find(fmt::format("holds {} entries another account may have written", cases.size())),
              std::string::npos)
        << got;
    // The program's own line ends are the only ones: the list has one line
    // for each entry it names (twenty) and one for the rest.
    const std::size_t list = got.find("\n\nThe entries:\n");
    ASSERT_NE(list, std::string::npos) << got;
    const std::string entries = got.substr(list + 15);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), '\n'), 20) << entries;
    EXPECT_NE(entries.find(fmt::format("\nand {} more", cases.size() - 20)), std::string::npos) << entries;
    std::string without_line_ends = got;
    std::erase(without_line_ends, '\n');
    EXPECT_FALSE(holds_raw_control(without_line_ends)) << got;
    EXPECT_NE(
        got.find(fmt::format("This command lists the entries of another account:\nfind '{}' ! -user root\n",
                             all.string())),
        std::string::npos)
        << got;
}

}  // namespace
}  // namespace norvane::owner_identity
