/*
 * Checks the document reads, atomic writes, link judgements and removals against real files in a
 * scratch folder made anew for each test. Tasks are driven to their end on the calling thread,
 * while content is put in place and read back with plain streams, so the functions under test do
 * not vouch for themselves. The link tests also compare the check made before a change with the
 * write itself, which must refuse with the same line. Where an ordinary account is needed, a
 * forked child gives up root and reports through its exit status, so the parent keeps its rights.
 * The umask and the notice sender belong to the whole process and are put back; protection of a
 * file cannot be, so that test uses fresh paths.
 */
#include "src/utils/files/files.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "libs/logging/capture.hpp"
#include "libs/values/yaml.hpp"
#include "src/platform/testing/scratch_accounts.hpp"
#include "src/utils/files/own_link.hpp"

namespace norvane::files {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty folder of its own and small helpers to fill it, read it and list it.
class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run side by side apart, and the test's name
        // keeps the tests of one process apart. A repeated run in the same process gets the same
        // path again.
        dir_ = fs::temp_directory_path() / ("norvane-files-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same process id may have left; an absent folder is
        // no error here.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        // A test may have narrowed the folder's mode, and without the owner's bits its entries
        // could not be removed. The error code overloads keep a failed clean-up from throwing out
        // of the teardown.
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }

    template <class T>
    T run(runtime::Task<T> task) {
        // Blocks until the task has finished, so a test can look at the disk on the next line.
        return runtime::global().block_on(std::move(task));
    }

    static void put(const fs::path& p, std::string_view content) {
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // content is there for the next call. An existing file is truncated, and an existing
        // file's mode stays.
        std::ofstream(p, std::ios::binary) << content;
    }
    static std::string get(const fs::path& p) {
        // A file that cannot be opened reads as an empty string rather than failing, so a
        // comparison with expected content catches it.
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Names in the folder, to see that no temporary file is left behind.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        // A directory iterator gives names in no set order; sorting lets tests compare the whole
        // list.
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path dir_;
};

// A document the user keeps elsewhere through a link of theirs (a dotfiles
// folder, a synced one) is written where the link leads, in that file's own
// folder, and the link stays. The link is judged as the start judges the
// data folder's links; one that leads another account's way, or anywhere a
// file cannot be written, is neither followed nor replaced, and the write
// fails naming it.
TEST_F(FilesTest, AWriteKeepingLinksWritesWhereTheUsersOwnLinkLeadsAndNeverWhereAnotherAccountsWay) {
    // One arrangement of link and target with the outcome expected of it. In the texts, {0} stands
    // for the case's folder, which is not known until the loop runs.
    struct Case {
        const char* what;
        // Makes what the link at `link` leads to under `dir`; returns the file it should write.
        std::function<fs::path(const fs::path& dir, const fs::path& link)> arrange;
        std::string refused;  // empty: written through; else what the failure says after "is a link that "
        std::string remedy = {};  // what the failure says to do, after "the link is kept; "
    };
    platform::testing::ScratchGroup group(fmt::format("nv-test-{}-k", ::getpid()), "nobody");
    // The group has to exist before the table is built, because one case captures its id by value.
    ASSERT_GE(group.gid(), 0) << "groupadd failed";
    const gid_t g = static_cast<gid_t>(group.gid());
    const Case cases[] = {
        {"a file of the user's in a folder of theirs",
         [](const fs::path& d, const fs::path& l) {
             fs::create_directories(d / "dotfiles");
             put(d / "dotfiles" / "pallow.yaml", "old\n");
             ::chmod((d / "dotfiles" / "pallow.yaml").c_str(), 0640);
             // An absolute link to a file with mode 0640. The loop later demands that same mode
             // and group from the file that replaced it.
             fs::create_symlink(d / "dotfiles" / "pallow.yaml", l);
             return d / "dotfiles" / "pallow.yaml";
         },
         ""},
        {"a relative link through a second link",
         [](const fs::path& d, const fs::path& l) {
             fs::create_directories(d / "sync" / "norvane");
             put(d / "sync" / "norvane" / "real.yaml", "old\n");
             fs::create_symlink("norvane/real.yaml", d / "sync" / "current.yaml");
             fs::create_symlink("../sync/current.yaml", l);
             return d / "sync" / "norvane" / "real.yaml";
         },
         ""},
        {"a file not made yet, in a folder of the user's",
         [](const fs::path& d, const fs::path& l) {
             fs::create_directories(d / "dotfiles");
             // The link dangles at first. With no earlier file there is no mode or group to
             // compare, so the loop checks the content and that a regular file was made.
             fs::create_symlink(d / "dotfiles" / "pallow.yaml", l);
             return d / "dotfiles" / "pallow.yaml";
         },
         ""},
        // What a new file in the folder is given beside its mode (the
        // folder's group, its access list's default) is not what the file
        // it replaces had: the written file is no more open than that one.
        {"a file of the user's in a folder whose new files take a shared group",
         [g](const fs::path& d, const fs::path& l) {
             fs::create_directories(d / "dotfiles");
             put(d / "dotfiles" / "pallow.yaml", "old\n");
             ::chmod((d / "dotfiles" / "pallow.yaml").c_str(), 0660);
             // The file was made before the folder got its group and the set-group-id bit, so it
             // keeps the group it had. A temporary file made in the folder from now on starts in
             // group g, and the write has to give it the old group back.
             EXPECT_EQ(::chown((d / "dotfiles").c_str(), ::geteuid(), g), 0);
             ::chmod((d / "dotfiles").c_str(), 02750);
             fs::create_symlink(d / "dotfiles" / "pallow.yaml", l);
             return d / "dotfiles" / "pallow.yaml";
         },
         ""},
        {"a file of the user's in a folder whose access list gives new files to another account",
         [](const fs::path& d, const fs::path& l) {
             fs::create_directories(d / "dotfiles");
             put(d / "dotfiles" / "pallow.yaml", "old\n");
             ::chmod((d / "dotfiles" / "pallow.yaml").c_str(), 0660);
             // A default access list acts on files made after it is set, so the old file carries
             // none of it while a new temporary file would start with the entry for user 65534. On
             // a file with such a list, the group bits of the mode show the list's mask.
             acl_t acl = ::acl_from_text("u::rwx,g::---,o::---,u:65534:rwx,m::rwx");
             EXPECT_EQ(::acl_set_file((d / "dotfiles").c_str(), ACL_TYPE_DEFAULT, acl), 0);
             ::acl_free(acl);
             fs::create_symlink(d / "dotfiles" / "pallow.yaml", l);
             return d / "dotfiles" / "pallow.yaml";
         },
         ""},
        {"a folder every user may change",
         [](const fs::path& d, const fs::path& l) {
             // The file itself is ordinary here; the folder alone causes the refusal, since
             // without the sticky bit any user could rename or remove what stands in it.
             fs::create_directories(d / "shared");
             ::chmod((d / "shared").c_str(), 0777);
             put(d / "shared" / "pallow.yaml", "old\n");
             fs::create_symlink(d / "shared" / "pallow.yaml", l);
             return d / "shared" / "pallow.yaml";
         },
         "leads into {0}/shared, which every user may change (mode 0777, no sticky bit)"},
        {"a file every user may write",
         [](const fs::path& d, const fs::path& l) {
             // The counterpart of the case before: an ordinary folder, but mode 0666 on the file.
             // The group-writable 0660 files above are written through, so it is the write bit for
             // everyone that decides.
             fs::create_directories(d / "dotfiles");
             put(d / "dotfiles" / "pallow.yaml", "old\n");
             ::chmod((d / "dotfiles" / "pallow.yaml").c_str(), 0666);
             fs::create_symlink(d / "dotfiles" / "pallow.yaml", l);
             return d / "dotfiles" / "pallow.yaml";
         },
         "leads to {0}/dotfiles/pallow.yaml, which every user may change (mode 0666)"},
        {"a file not made yet, in a shared folder with the sticky bit",
         [](const fs::path& d, const fs::path& l) {
             // The sticky bit stops others from replacing an existing file, but not from making
             // one under a free name. As the target is absent, another account could get there
             // first, so the link is refused.
             fs::create_directories(d / "drop");
             ::chmod((d / "drop").c_str(), 01777);
             fs::create_symlink(d / "drop" / "pallow.yaml", l);
             return d / "drop" / "pallow.yaml";
         },
         "leads to {0}/drop/pallow.yaml, which is not there and which another account may make in {0}/drop"},
        // What is no file of contents is no file to replace: a FIFO, or a
        // socket another program of the user's listens on.
        {"a FIFO of the user's",
         [](const fs::path& d, const fs::path& l) {
             fs::create_directories(d / "dotfiles");
             // An atomic write would rename a regular file over the pipe and cut off whoever uses
             // it. The loop compares the inode to see that the pipe is still the same one.
             EXPECT_EQ(::mkfifo((d / "dotfiles" / "pipe").c_str(), 0600), 0);
             fs::create_symlink(d / "dotfiles" / "pipe", l);
             return d / "dotfiles" / "pipe";
         },
         "leads to {0}/dotfiles/pipe, which is no regular file"},
        {"a socket of the user's",
         [](const fs::path& d, const fs::path& l) {
             fs::create_directories(d / "dotfiles");
             const fs::path at = d / "dotfiles" / "agent.sock";
             // Bound where its path fits an address, then moved.
             char short_dir[] = "/tmp/nv-sock-XXXXXX";
             // A Unix socket address holds a path of about a hundred bytes, and the scratch path
             // with this test's long name would not fit.
             EXPECT_NE(::mkdtemp(short_dir), nullptr);
             const fs::path bound = fs::path(short_dir) / "s";
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::snprintf(address.sun_path, sizeof address.sun_path, "%s", bound.c_str());
             const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
             EXPECT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
             ::close(s);
             // The socket's node outlives its closed descriptor and can be moved like a file, but
             // only within one file system, so the scratch folder has to share the one that holds
             // /tmp.
             fs::rename(bound, at);
             fs::remove(short_dir);
             fs::create_symlink(at, l);
             return at;
         },
         "leads to {0}/dotfiles/agent.sock, which is no regular file"},
        {"a folder",
         [](const fs::path& d, const fs::path& l) {
             fs::create_directories(d / "dotfiles");
             // The link leads to the folder itself. The path returned is a name inside it that
             // does not exist, so the loop's last check shows that nothing was made in there
             // either.
             fs::create_symlink(d / "dotfiles", l);
             return d / "dotfiles" / "pallow.yaml";
         },
         "leads to the folder {0}/dotfiles"},
        {"a folder that is not there",
         [](const fs::path& d, const fs::path& l) {
             // The folder is left out on purpose: the write must not create it, as it may be a
             // mount that is not there at the moment. This is the one case whose failure ends with
             // a remedy.
             fs::create_symlink(d / "gone" / "pallow.yaml", l);
             return d / "gone" / "pallow.yaml";
         },
         "leads to {0}/gone/pallow.yaml, whose folder {0}/gone is not there",
         "make {0}/gone (or mount what belongs there), or remove the link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path d = dir_ / "case";
        // The cases share one folder name, so each starts by clearing what the one before left.
        fs::remove_all(d);
        fs::create_directories(d / "data");
        const fs::path link = d / "data" / "pallow.yaml";
        const fs::path target = c.arrange(d, link);
        // Kept as text, so that a link made anew with another spelling of the same target would be
        // noticed too.
        const std::string link_text = fs::read_symlink(link).string();
        // The status of the name itself is asked for, without following it, so pipes, sockets and
        // dangling targets are told apart from absence.
        const bool existed = fs::exists(fs::symlink_status(target));
        struct stat before {};
        if (existed) ASSERT_EQ(::lstat(target.c_str(), &before), 0);

        // Asked before a change takes effect, the check says what the write will say, and writes nothing.
        auto checked = run(check_write_keeping_link(link));
        // Run before the write, while the disk is still as arranged: a check that created or
        // removed the target would show here.
        EXPECT_EQ(fs::exists(fs::symlink_status(target)), existed);
        auto written = run(write_file_atomic_keeping_link(link, "new\n", std::nullopt));
        // Both must decide alike, and where both refuse, their texts must match, since the check
        // stands in for a write that has not happened yet.
        EXPECT_EQ(checked.has_value(), written.has_value());
        if (!checked && !written) EXPECT_EQ(checked.error().render(), written.error().render());
        ASSERT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(fs::read_symlink(link).string(), link_text);
        if (c.refused.empty()) {
            ASSERT_TRUE(written) << written.error().render();
            EXPECT_EQ(get(target), "new\n");
            struct stat st {};
            ASSERT_EQ(::lstat(target.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            // The file's own permissions stay, as for a file written in place.
            if (existed) {
                // The rename puts a new inode in place, so the old mode and group are there only
                // if the write carried them over. All twelve bits are compared, set-id and sticky
                // bits included.
                EXPECT_EQ(st.st_mode & 07777, before.st_mode & 07777);
                EXPECT_EQ(st.st_gid, before.st_gid);
            }
            // And the next start judges the link the user's own as before.
            auto end = follow_link(link, ::geteuid());
            ASSERT_TRUE(end) << end.error().render();
            EXPECT_FALSE(end->refused) << *end->refused;
        } else {
            ASSERT_FALSE(written);
            EXPECT_EQ(
                written.error().render(),
                fmt::format(
                    "\"{}\" is a link that {}: the file is not written through it, and the link is kept{}",
                    link.string(), fmt::format(fmt::runtime(c.refused), d.string()),
                    c.remedy.empty() ? "" : "; " + fmt::format(fmt::runtime(c.remedy), d.string())));
            if (existed) {
                // What stood there is what stands there.
                struct stat after {};
                ASSERT_EQ(::lstat(target.c_str(), &after), 0);
                // The inode tells an untouched file from one replaced by another with the same
                // content and mode.
                EXPECT_EQ(after.st_ino, before.st_ino);
                EXPECT_EQ(after.st_mode, before.st_mode);
            }
            // Content is read from regular files alone; opening a pipe with no writer would block
            // the test.
            if (existed && fs::is_regular_file(fs::symlink_status(target))) {
                EXPECT_EQ(get(target), "old\n");
            } else if (!existed) {
                EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
            }
        }
        // No temporary file is left anywhere.
        for (const auto& e : fs::recursive_directory_iterator(d))
            EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    }
}

// A link of the user's into a place where this user may not make files (a
// folder of theirs made read-only, a place that takes no files): the write
// names the link, where it leads and what to do, and what is there stays.
TEST_F(FilesTest, AWriteKeepingLinksIntoAPlaceThisUserCannotWriteNamesTheLinkAndWhatToDo) {
    struct Case {
        const char* what;
        // Root passes over permission bits, so a read-only folder would not stop it; those cases
        // need an ordinary account.
        bool as_other_user;       // run by an ordinary account, for which permission bits count
        const char* old_content;  // nullptr: no file there yet
    };
    const Case cases[] = {
        {"a read-only folder of the user's, the file not there yet", true, nullptr},
        {"a read-only folder of the user's holding the file", true, "old\n"},
        {"a folder that takes no files, whoever writes", false, nullptr},
    };
    // Used as a bare number for both user and group; the system calls need no account of that name
    // to exist.
    const uid_t other = 65533;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path d = dir_ / "case";
        fs::remove_all(d);
        fs::create_directories(d / "data");
        const fs::path link = d / "data" / "pallow.yaml";
        fs::path folder = d / "dotfiles";
        // When the tests already run as an ordinary user, that user serves as the owner and
        // nothing is switched.
        const bool switch_user = c.as_other_user && ::geteuid() == 0;
        if (c.as_other_user) {
            fs::create_directories(folder);
            if (c.old_content) put(folder / "pallow.yaml", c.old_content);
        } else {
            // sysfs makes no file anyone asks for, root included.
            folder = "/sys/fs";
            if (!fs::is_directory(folder)) GTEST_SKIP() << "no /sys/fs";
        }
        const fs::path target = folder / "pallow.yaml";
        fs::create_symlink(target, link);
        if (switch_user) {
            ::chmod(dir_.c_str(), 0755);
            ::chmod(d.c_str(), 0755);
            // The link, its folder and the target become the other account's own, so that
            // ownership is not what the write objects to. lchown changes the link rather than what
            // it leads to; where the file was not made, its call fails and changes nothing.
            for (const fs::path& p : {d / "data", folder, folder / "pallow.yaml", link})
                ::lchown(p.c_str(), other, other);
        }
        // Read and search stay, so the target can be looked up, but no name can be made in the
        // folder. This has to come after the old file was put there.
        if (c.as_other_user) ::chmod(folder.c_str(), 0500);

        // The failure's text, from a child of the other account where one is needed.
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        // Giving up root cannot be taken back in a process, so it happens in a child; the parent
        // needs its rights to restore the mode and clean up.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(out[0]);
            // The groups go first: once the user id is changed, the process no longer has the
            // right to change them. Status 2 marks a switch that failed, apart from a refused
            // write.
            if (switch_user && (::setgroups(0, nullptr) != 0 || ::setgid(other) != 0 || ::setuid(other) != 0))
                ::_exit(2);
            // The check asked before a change: the same line as the write's,
            // where the folder's permissions are what refuses. A file system
            // that takes no file whatever they say is known to the write alone.
            auto checked = check_write_keeping_link_blocking(link);
            // The blocking form is called because fork copies just the calling thread, and a task
            // could wait on threads that do not exist in the child.
            auto written = write_file_atomic_keeping_link_blocking(link, "new\n", std::nullopt);
            const std::string text = written ? "" : written.error().render();
            (void)::write(out[1], text.data(), text.size());
            // Status 3 says that check and write disagreed, 1 that the write was refused as
            // expected, 0 that it went through.
            if (c.as_other_user && (checked || checked.error().render() != text)) ::_exit(3);
            ::_exit(written ? 0 : 1);
        }
        ::close(out[1]);
        std::string text;
        char buf[512];
        // The loop ends when no write end of the pipe is open, which is why the parent closed its
        // own first. Reading before waitpid also keeps a child with a long text from waiting on a
        // full pipe.
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<std::size_t>(n));
        ::close(out[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ::chmod(folder.c_str(), 0700);
        // Checked after the folder's mode is given back, because a failed assertion returns at
        // once and the clean-up needs a folder it can empty.
        ASSERT_EQ(WEXITSTATUS(status), 1)
            << (WEXITSTATUS(status) == 3 ? "the check did not refuse alike: " : "") << text;
        // {0} is the link, {1} the file it leads to and {2} that file's folder, named once as the
        // cause and once in the remedy.
        EXPECT_EQ(text,
                  fmt::format("\"{0}\" is a link that leads to {1}, in {2}, which this user cannot write "
                              "(Permission denied): the file is not written through it, and the link "
                              "is kept; make {2} writable (or mount it writable), or remove the link",
                              link.string(), target.string(), folder.string()));
        EXPECT_EQ(fs::read_symlink(link), target);
        if (c.old_content) {
            EXPECT_EQ(get(target), c.old_content);
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        }
        if (c.as_other_user)
            for (const auto& e : fs::directory_iterator(folder))
                EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    }
}

// Where the new file takes the folder's shared group and the group of the
// file it replaces is not the user's to give (root's, kept since a copy by
// root), the mode's group bits go rather than open the file to the folder's
// group.
TEST_F(FilesTest, AWriteKeepingLinksThatCannotGiveBackTheGroupTakesTheGroupsAccessAway) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    platform::testing::ScratchGroup group(fmt::format("nv-test-{}-q", ::getpid()), "nobody");
    ASSERT_GE(group.gid(), 0) << "groupadd failed";
    // Owns the link, the folders and the file, but belongs neither to the file's group nor to the
    // folder's.
    const uid_t user = 65533;
    const fs::path dotfiles = dir_ / "dotfiles";
    const fs::path data = dir_ / "data";
    fs::create_directories(dotfiles);
    fs::create_directories(data);
    ::chmod(dir_.c_str(), 0755);
    put(dotfiles / "pallow.yaml", "old\n");
    fs::create_symlink(dotfiles / "pallow.yaml", data / "pallow.yaml");
    ASSERT_EQ(::lchown((data / "pallow.yaml").c_str(), user, user), 0);
    ASSERT_EQ(::chown(data.c_str(), user, user), 0);
    // Group 0 is one this user cannot hand a file to: the owner of a file may give it to a group
    // of their own and to no other.
    ASSERT_EQ(::chown((dotfiles / "pallow.yaml").c_str(), user, 0), 0);
    ASSERT_EQ(::chmod((dotfiles / "pallow.yaml").c_str(), 0640), 0);
    ASSERT_EQ(::chown(dotfiles.c_str(), user, static_cast<gid_t>(group.gid())), 0);
    // The set-group-id bit makes a new file in the folder take the scratch group instead of the
    // writer's.
    ASSERT_EQ(::chmod(dotfiles.c_str(), 02750), 0);

    const pid_t pid = ::fork();
    if (pid == 0) {
        // Root's supplementary groups are dropped as well; if group 0 stayed among them, the child
        // could give the file back to it and the case would not arise.
        if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(2);
        auto written = write_file_atomic_keeping_link_blocking(data / "pallow.yaml", "new\n", std::nullopt);
        ::_exit(written ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // The write still succeeds: losing the group costs the file some of its access, not its save.
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(get(dotfiles / "pallow.yaml"), "new\n");
    struct stat st {};
    ASSERT_EQ(::lstat((dotfiles / "pallow.yaml").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user);
    EXPECT_EQ(st.st_gid, static_cast<gid_t>(group.gid()));
    // The old file was 0640 for group 0. The new one stays in the scratch group, where the 4 for
    // the group would let other people read it, so 0640 becomes 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Judged for the account that wrote it, as this process is still root.
    auto end = follow_link(data / "pallow.yaml", user);
    ASSERT_TRUE(end) << end.error().render();
    EXPECT_FALSE(end->refused) << *end->refused;
}

// A file kept from replacement, link or not, is refused by the check asked
// before a change as the write refuses it; a plain file or none passes.
TEST_F(FilesTest, TheCheckBeforeAChangeRefusesAFileKeptFromReplacementAsTheWriteDoes) {
    // Kept for the rest of the process: each run of the test protects files of its own.
    static int runs = 0;
    // When the test is repeated in one process, the scratch folder has the same path as before,
    // and the paths protected last time would be refused at the first check. The number gives
    // run-1, run-2 and so on.
    const fs::path d = dir_ / fmt::format("run-{}", ++runs);
    fs::create_directories(d / "dotfiles");
    const fs::path plain = d / "pallow.yaml";
    put(plain, "kept\n");
    // Asked before anything is protected, to show that the refusals below come from the protection
    // and not from the files.
    EXPECT_TRUE(check_write_keeping_link_blocking(plain));
    EXPECT_TRUE(check_write_keeping_link_blocking(d / "none.yaml"));
    put(d / "dotfiles" / "profiles.yaml", "kept\n");
    fs::create_symlink(d / "dotfiles" / "profiles.yaml", d / "profiles.yaml");
    for (const fs::path& path : {plain, d / "profiles.yaml"}) {
        SCOPED_TRACE(path.filename().string());
        // For the second path, protection is given by the link's name, and the write that would go
        // through the link must still find it.
        protect_unreadable_file(path);
        auto checked = check_write_keeping_link_blocking(path);
        auto written = write_file_atomic_keeping_link_blocking(path, "new\n", std::nullopt);
        ASSERT_FALSE(checked);
        ASSERT_FALSE(written);
        EXPECT_EQ(checked.error().render(), written.error().render());
        EXPECT_EQ(get(path), "kept\n");
    }
}

// A regular file, or no file, is written as the plain atomic write writes it.
TEST_F(FilesTest, AWriteKeepingLinksReplacesAFileThatIsNoLink) {
    const fs::path target = dir_ / "profiles.yaml";
    // The first write makes the file and the second replaces it, so both ways through the function
    // for a path that is no link are taken.
    ASSERT_TRUE(run(write_file_atomic_keeping_link(target, "first\n", fs::perms(0600))));
    ASSERT_TRUE(run(write_file_atomic_keeping_link(target, "second\n", fs::perms(0600))));
    EXPECT_EQ(get(target), "second\n");
    EXPECT_EQ(names(), std::vector<std::string>{"profiles.yaml"});
}

TEST_F(FilesTest, AtomicWriteReplacesContentAndKeepsPermissions) {
    fs::path target = dir_ / "pallow.yaml";
    ASSERT_TRUE(run(write_file_atomic(target, "first\n")));
    EXPECT_EQ(get(target), "first\n");
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    ASSERT_TRUE(run(write_file_atomic(target, "second\n")));
    EXPECT_EQ(get(target), "second\n");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // One name in the folder means the temporary file was renamed over the target and not copied.
    EXPECT_EQ(names(), std::vector<std::string>{"pallow.yaml"});
}

TEST_F(FilesTest, ANewFileIsTheOwnersAloneWhateverTheUmask) {
    // With this mask, a file created with the usual 0666 would come out as 0644, readable by
    // everyone, so 0600 shows that the write sets the mode itself.
    const mode_t old_mask = ::umask(022);
    fs::path target = dir_ / "quorvel.yaml";
    auto written = run(write_file_atomic(target, "secret: x\n"));
    ::umask(old_mask);
    // Asserted after the mask is put back: it belongs to the whole process, and an early return
    // would leave it to later tests.
    ASSERT_TRUE(written);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FilesTest, TemporaryNamesSitBesideTheTarget) {
    std::string pid = std::to_string(::getpid());
    // The temporary part takes the place of the extension, so pallow.yaml gives pallow.tmp-...,
    // while config, having none, has it appended.
    std::regex with_ext(dir_.string() + "/pallow\\.tmp-" + pid + "-[_\\-0-9a-zA-Z]{21}");
    std::regex without_ext(dir_.string() + "/config\\.tmp-" + pid + "-[_\\-0-9a-zA-Z]{21}");
    EXPECT_TRUE(std::regex_match(temporary_path_for(dir_ / "pallow.yaml").string(), with_ext));
    EXPECT_TRUE(std::regex_match(temporary_path_for(dir_ / "config").string(), without_ext));
    // Two calls for one target differ in their random part, so writers of the same file do not
    // share a temporary file.
    EXPECT_NE(temporary_path_for(dir_ / "a.yaml"), temporary_path_for(dir_ / "a.yaml"));
}

TEST_F(FilesTest, TheWriterOfATemporaryFileIsReadFromItsName) {
    // What the writes of this program name their temporary files after.
    EXPECT_EQ(temporary_file_writer(temporary_path_for(dir_ / "pallow.yaml").filename().string()),
              ::getpid());
    EXPECT_EQ(temporary_file_writer(temporary_path_for(dir_ / "config").filename().string()), ::getpid());
    // The slices below give both sides of the limit: substr(1) and substr(0, 21) are 21 characters
    // long and accepted, the whole is 22 and substr(2) is 20, both refused.
    const std::string drawn = "_-0123456789abcdefghiZ";  // 22 characters: one too many
    struct Case {
        std::string name;
        std::optional<pid_t> writer;
    };
    // The accepted names end in 21 drawn characters or 16 lowercase hexadecimal digits. Each
    // refused name breaks one rule: wrong length, uppercase or foreign digits, a process id that
    // is missing, zero, not a number or too large for pid_t, nothing in front of ".tmp-", or
    // another form of temporary name.
    const Case cases[] = {
        {"profiles.tmp-4242-" + drawn.substr(1), 4242},
        {"Rk3Jd9sLm2Qx.tmp-17-" + drawn.substr(0, 21), 17},
        {"singleton-instance.json.tmp-99-0123456789abcdef", 99},
        {"registry.txt.tmp-5-fedcba9876543210", 5},
        // Anything else is not one of ours.
        {"profiles.tmp-4242-" + drawn, std::nullopt},
        {"profiles.tmp-4242-" + drawn.substr(2), std::nullopt},
        {"profiles.tmp-4242-0123456789ABCDEF", std::nullopt},
        {"profiles.tmp-4242-0123456789abcde!", std::nullopt},
        {"profiles.tmp--" + drawn.substr(1), std::nullopt},
        {"profiles.tmp-0-" + drawn.substr(1), std::nullopt},
        {"profiles.tmp-12a-" + drawn.substr(1), std::nullopt},
        {"profiles.tmp-99999999999-" + drawn.substr(1), std::nullopt},
        {".tmp-4242-" + drawn.substr(1), std::nullopt},
        {"profiles.yaml", std::nullopt},
        {"profiles.tmp", std::nullopt},
        {"update_prefs.json.tmp", std::nullopt},
        {".core.4242.1.tmp", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(temporary_file_writer(c.name), c.writer) << c.name;
}

TEST_F(FilesTest, AtomicWriteFailuresLeaveNothingBehind) {
    fs::path missing = dir_ / "no-such-folder" / "x.yaml";
    auto s = run(write_file_atomic(missing, "x"));
    ASSERT_FALSE(s);
    // The text names the temporary file, whose random part the pattern leaves open, as well as the
    // target the caller asked for.
    std::regex created("failed to create temporary file \".*/no-such-folder/x\\.tmp-[^\"]+\" for \"" +
                       missing.string() + "\": No such file or directory");
    EXPECT_TRUE(std::regex_match(s.error().render(), created)) << s.error().render();

    // Here the temporary file can be made and written, and it is the rename over a folder that
    // fails, so the listing below shows that it was removed again.
    fs::path folder = dir_ / "folder.yaml";
    fs::create_directory(folder);
    s = run(write_file_atomic(folder, "x"));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().render(), "failed to replace file \"" + folder.string() + "\": Is a directory");
    EXPECT_EQ(names(), std::vector<std::string>{"folder.yaml"});
}

TEST_F(FilesTest, ReadYamlMappingResolvesMergeKeysAndKeepsOrder) {
    fs::path p = dir_ / "config.yaml";
    put(p, "z: 1\nbase: &b {x: 1}\nm:\n  <<: *b\n  y: 2\na: 3\n");
    auto m = run(read_yaml_mapping(p));
    ASSERT_TRUE(m) << m.error().render();
    // Merging must not reorder the outer keys z, base, m, a: the first and the last are checked,
    // and x is found in m although it stands only in the merged base.
    EXPECT_EQ(m->key_at(0), values::YamlValue("z"));
    EXPECT_EQ(m->key_at(3), values::YamlValue("a"));
    EXPECT_EQ(*m->find("m")->as_mapping().find("x"), values::YamlValue(1));
}

TEST_F(FilesTest, ReadYamlMappingFailures) {
    fs::path p = dir_ / "bad.yaml";
    struct Case {
        std::string content;  // empty name: file absent
        std::string error;
    };
    std::string q = "\"" + p.string() + "\"";
    // The cases follow the stages of a read: file absent, bytes that are not UTF-8, a document
    // that is a list or holds nothing but a comment and so is no mapping, and a merge key whose
    // value is a scalar.
    std::vector<Case> cases = {
        {"", "file not found " + q},
        {std::string("a: \xff\n"), "failed to read the file " + q + ": stream did not contain valid UTF-8"},
        {"- a\n- b\n", "failed to transform to yaml mapping " + q},
        {"# nothing\n", "failed to transform to yaml mapping " + q},
        {"a:\n  <<: 5\n", "failed to apply merge " + q +
                              ": expected a mapping or list of mappings for merging, but found scalar"},
    };
    for (const auto& c : cases) {
        // Takes away the file of the case before, so that a case with empty content really finds
        // none.
        fs::remove(p);
        if (!c.content.empty()) put(p, c.content);
        auto m = run(read_yaml_mapping(p));
        ASSERT_FALSE(m) << c.content;
        EXPECT_EQ(m.error().render(), c.error);
    }
}

TEST_F(FilesTest, FilesAboveTheSizeLimitAreNotRead) {
    fs::path p = dir_ / "big.yaml";
    put(p, "key: value\n");
    // The content is 11 bytes long: a limit of 11 reads it and a limit of 10 refuses it, so the
    // limit itself is still allowed.
    EXPECT_TRUE(run(read_yaml_mapping(p, 11)));
    auto mapping = run(read_yaml_mapping(p, 10));
    ASSERT_FALSE(mapping);
    // The two readers report the same cause with different words in front, and only this one puts
    // the path in quotes.
    EXPECT_EQ(mapping.error().render(),
              "failed to read the file \"" + p.string() + "\": the file is larger than 10 bytes");
    auto text = run(read_yaml_text(p, 10));
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().render(),
              "failed to read YAML file " + p.string() + ": the file is larger than 10 bytes");
}

TEST_F(FilesTest, YamlSyntaxErrorIsLoggedAndAnnounced) {
    fs::path p = dir_ / "broken.yaml";
    put(p, "a: [1, 2\n");
    std::vector<std::pair<std::string, std::string>> notices;
    set_yaml_syntax_error_notice([&](std::string_view status, std::string_view message) {
        notices.emplace_back(std::string(status), std::string(message));
    });
    logging::RecordCapture capture;
    auto m = run(read_yaml_mapping(p));
    // The sender holds a reference to the local list above. It is removed before the first
    // assertion, since a failed one returns and would leave the sender pointing at a list that is
    // gone.
    set_yaml_syntax_error_notice(nullptr);
    ASSERT_FALSE(m);
    std::string parser_message =
        "did not find expected ',' or ']' at line 2 column 1, while parsing a flow sequence at line 1 column "
        "4";
    EXPECT_EQ(m.error().render(), "YAML syntax error: " + parser_message);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].first, "config_validate::yaml_syntax_error");
    // The notice and the log line name the file, while the failure returned to the caller does
    // not.
    EXPECT_EQ(notices[0].second, "YAML syntax error in " + p.string() + ": " + parser_message);
    bool logged = false;
    for (const auto& r : capture.records()) {
        if (r.level == logging::Level::Error &&
            r.message == "[Config] YAML syntax error in " + p.string() + ": " + parser_message) {
            logged = true;
        }
    }
    EXPECT_TRUE(logged);
    EXPECT_EQ(get(p), "a: [1, 2\n");
}

TEST_F(FilesTest, TypedReadWrapsTheParserFailure) {
    fs::path p = dir_ / "doc.yaml";
    put(p, "k: v\n");
    // Takes any text as it is, so the read itself is what gets tested; parse_bad below refuses any
    // text to test the wrapping.
    auto parse_ok = [](std::string_view text) -> Result<std::string> { return std::string(text); };
    auto ok = run(read_yaml_file<std::string>(p, parse_ok));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "k: v\n");
    auto parse_bad = [](std::string_view) -> Result<int> {
        return fail("invalid type: map, expected a string");
    };
    auto bad = run(read_yaml_file<int>(p, parse_bad));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().render(),
              "failed to parse YAML file " + p.string() + ": invalid type: map, expected a string");
    auto missing = run(read_yaml_file<int>(dir_ / "none.yaml", parse_bad));
    // The parser would have failed too, so its text being absent shows that it is not called when
    // there is no file.
    EXPECT_EQ(missing.error().render(), "file not found \"" + (dir_ / "none.yaml").string() + "\"");
    // The first byte of a two-byte UTF-8 character with nothing after it: a truncated sequence is
    // refused, not passed on to the parser.
    put(p, "\xc3");
    auto not_text = run(read_yaml_file<std::string>(p, parse_ok));
    EXPECT_EQ(not_text.error().render(),
              "failed to read YAML file " + p.string() + ": stream did not contain valid UTF-8");
}

TEST_F(FilesTest, SaveWritesTheHeaderLineThenTheDocument) {
    values::YamlMapping m;
    m.insert("mixed-port", 7897);
    m.insert("mode", "rule");
    fs::path p = dir_ / "config.yaml";
    ASSERT_TRUE(run(save_mapping_yaml(p, m, std::string("# Generated by Norvane"))));
    EXPECT_EQ(get(p), "# Generated by Norvane\n\nmixed-port: 7897\nmode: rule\n");
    ASSERT_TRUE(run(save_mapping_yaml(p, m, std::nullopt)));
    // The header belongs to the one save and not to the file: saving without it replaces the whole
    // text, the old header included.
    EXPECT_EQ(get(p), "mixed-port: 7897\nmode: rule\n");

    // The document's text is produced before any file is touched, so a failure there comes back
    // without added context and the saved file stays as it was.
    auto failing = run(save_yaml_file(
        p, [] { return Result<std::string>(fail("Invalid encrypted data")); },
        std::string("# Norvane Config")));
    ASSERT_FALSE(failing);
    EXPECT_EQ(failing.error().render(), "Invalid encrypted data");
    EXPECT_EQ(get(p), "mixed-port: 7897\nmode: rule\n");
}

TEST_F(FilesTest, RemoveFileIfExists) {
    logging::RecordCapture capture;
    fs::path absent = dir_ / "absent.log";
    EXPECT_TRUE(run(remove_file_if_exists(absent)));
    // Removing nothing leaves no log line either, so the debug record below marks a real removal.
    EXPECT_TRUE(capture.records().empty());

    fs::path present = dir_ / "old.log";
    put(present, "x");
    EXPECT_TRUE(run(remove_file_if_exists(present)));
    EXPECT_FALSE(fs::exists(present));
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, logging::Level::Debug);
    EXPECT_EQ(records[0].message, "[File] Removed file: \"" + present.string() + "\"");

    fs::path folder = dir_ / "folder";
    fs::create_directory(folder);
    auto s = run(remove_file_if_exists(folder));
    ASSERT_FALSE(s);
    // The system's error code stays with the failure, so a caller can tell a folder from other
    // causes without reading the text.
    EXPECT_EQ(s.error().code(), std::errc::is_a_directory);
    EXPECT_TRUE(fs::exists(folder));
}

TEST_F(FilesTest, StagingFilesAreUniqueAndReportCollisions) {
    auto a = create_unique_staging_file(dir_, "core");
    auto b = create_unique_staging_file(dir_, "core");
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_NE(a->path, b->path);
    std::regex name("\\.core\\." + std::to_string(::getpid()) + "\\.[0-9]+\\.tmp");
    EXPECT_TRUE(std::regex_match(a->path.filename().string(), name)) << a->path;
    EXPECT_GE(a->file.get(), 0);

    // Occupy the next names so that the next call collides.
    for (int i = 0; i < 4; ++i) {
        // The counter stands between the last two dots. In ".core.4242.7.tmp" the search starts at
        // the character before ".tmp", finds the dot in front of 7, and stoull stops at the next
        // dot, giving 7.
        std::string next = a->path.filename().string();
        auto counter = std::stoull(next.substr(next.rfind('.', next.size() - 5) + 1));
        // If the first file got counter n, the second took n + 1, so the next call asks for n + 2.
        // The loop fills n + 2 to n + 5.
        put(dir_ / (".core." + std::to_string(::getpid()) + "." + std::to_string(counter + 2 + i) + ".tmp"),
            "");
    }
    auto c = create_unique_staging_file(dir_, "core");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, StagingFailure::Kind::Collision);
    EXPECT_EQ(c.error().failure.render(), "failed to create a unique staging file in " + dir_.string());

    // With the folder missing, another counter would not help, so the failure is not a collision
    // and a caller that retries on collisions will stop.
    auto other = create_unique_staging_file(dir_ / "missing", "core");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind, StagingFailure::Kind::Other);
}

}  // namespace
}  // namespace norvane::files
