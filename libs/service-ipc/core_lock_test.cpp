#include "libs/service-ipc/core_lock.hpp"

#include <pwd.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "libs/logging/capture.hpp"
#include "libs/service-ipc/testing/fake_registry.hpp"
#include "libs/service-ipc/transport.hpp"

namespace norvane::service_ipc {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Opens `path` for writing and takes a write lock on the whole file, as the
// service does; the descriptor, or -1.
int write_lock(const std::filesystem::path& path, int flags = 0) {
    int fd = ::open(path.c_str(), O_RDWR | flags, 0644);
    if (fd < 0) return -1;
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &range) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Everything another account can do to a file it can only read: a read
// lock, and a flock of any kind.
bool hold_readable(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    struct flock range {};
    range.l_type = F_RDLCK;
    range.l_whence = SEEK_SET;
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fcntl(fd, F_OFD_SETLK, &range) == 0;
}

// A child process that takes the lock (or only the legacy file's flock, or
// whatever `take` holds) and holds it until its pipe is closed; the test
// kills what it started.
class LockHolder {
public:
    // `take` runs in the child and says whether it holds what it should;
    // what it opens stays open until the child ends.
    explicit LockHolder(const std::function<bool()>& take) {
        int ready[2], hold[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(hold), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            char ok = take() ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            char c;
            (void)!::read(hold[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        hold_ = hold[1];
        char ok = 'n';
        EXPECT_EQ(::read(ready[0], &ok, 1), 1);
        ::close(ready[0]);
        held_ = ok == 'y';
    }
    LockHolder(const CoreLockEnvironment& env, bool legacy_only)
        : LockHolder([&env, legacy_only] {
              // The service holds the legacy file for writing while it runs a core.
              if (legacy_only) return write_lock(env.paths.legacy, O_CREAT) >= 0;
              auto l = acquire_core_execution_lock(env);
              if (!l) return false;
              static CoreExecutionLock kept;
              kept = std::move(*l);
              return true;
          }) {}
    ~LockHolder() { stop(); }
    bool held() const { return held_; }
    pid_t pid() const { return pid_; }
    void kill_hard() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    void stop() {
        if (hold_ >= 0) ::close(hold_);
        hold_ = -1;
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int hold_ = -1;
    bool held_ = false;
};

class CoreLock : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/norvane-core-lock-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        env_.paths.primary = dir_ / "core-execution.lock";
        env_.paths.legacy = dir_ / "legacy.lock";
        env_.paths.user = dir_ / "user.lock";
        env_.paths.primary_owner = ::geteuid();
        std::ofstream(env_.paths.primary).put('\0');
        ::chmod(env_.paths.primary.c_str(), 0644);
        env_.registry = &registry_;
        env_.ensure_no_core_process = [this]() -> Status {
            if (core_running_)
                return fail("process pallow-mihomo (PID 42) is still running; refusing a second core");
            return {};
        };
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // True when nobody holds the file: a write lock can be taken right now.
    static bool free_to_lock(const std::filesystem::path& p) {
        int fd = write_lock(p);
        if (fd < 0) return false;
        ::close(fd);
        return true;
    }

    std::filesystem::path dir_;
    testing::FakeRegistry registry_;
    bool core_running_ = false;
    CoreLockEnvironment env_;
};

TEST_F(CoreLock, HeldOnceAcrossThisProcessAndReleasedWhenDropped) {
    // Another user must be able to open the legacy file, whatever our umask.
    mode_t old_mask = ::umask(077);
    auto lock = acquire_core_execution_lock(env_);
    ::umask(old_mask);
    ASSERT_TRUE(lock) << lock.error().render();
    EXPECT_TRUE(lock->legacy_held());
    auto second = acquire_core_execution_lock(env_);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().render(), kCoreLockBusy);
    struct stat st {};
    ASSERT_EQ(::stat(env_.paths.legacy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    lock->release();
    EXPECT_TRUE(free_to_lock(env_.paths.primary));
    EXPECT_TRUE(free_to_lock(env_.paths.legacy));
    EXPECT_TRUE(acquire_core_execution_lock(env_));
}

TEST_F(CoreLock, AnotherProcessHoldsItUntilItDies) {
    LockHolder other(env_, false);
    ASSERT_TRUE(other.held());
    auto busy = acquire_core_execution_lock(env_);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().render(), kCoreLockBusy);
    other.kill_hard();
    EXPECT_TRUE(acquire_core_execution_lock(env_));
}

TEST_F(CoreLock, LegacyFileHeldElsewhereLeavesNothingHeld) {
    LockHolder other(env_, true);
    ASSERT_TRUE(other.held());
    auto busy = acquire_core_execution_lock(env_);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().render(), kCoreLockBusy);
    EXPECT_TRUE(free_to_lock(env_.paths.primary));
}

TEST_F(CoreLock, LegacyEntryMustBeARegularFile) {
    std::ofstream(dir_ / "target") << "";
    for (int kind = 0; kind < 2; ++kind) {
        std::filesystem::remove_all(env_.paths.legacy);
        if (kind == 0) {
            std::filesystem::create_directory(env_.paths.legacy);
        } else {
            std::filesystem::create_symlink(dir_ / "target", env_.paths.legacy);
        }
        auto r = acquire_core_execution_lock(env_);
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error().render(), HasSubstr("coordination entry is not a regular file"));
        EXPECT_TRUE(free_to_lock(env_.paths.primary));
    }
}

TEST_F(CoreLock, ServicesLockFileMustBeItsOwnRegularFile) {
    std::filesystem::remove(env_.paths.primary);
    std::ofstream(dir_ / "target") << "";
    std::filesystem::create_symlink(dir_ / "target", env_.paths.primary);
    auto link = acquire_core_execution_lock(env_);
    ASSERT_FALSE(link);
    EXPECT_THAT(link.error().render(), HasSubstr("could not open core execution mutex"));

    std::filesystem::remove(env_.paths.primary);
    std::ofstream(env_.paths.primary) << "";
    env_.paths.primary_owner = ::geteuid() + 1;
    auto foreign = acquire_core_execution_lock(env_);
    ASSERT_FALSE(foreign);
    EXPECT_THAT(foreign.error().render(), HasSubstr("belongs to user"));
    // Its owner by the name the account database gives.
    if (const passwd* me = ::getpwuid(::geteuid()))
        EXPECT_THAT(foreign.error().render(),
                    HasSubstr(std::string("belongs to user ") + me->pw_name + ", not "));
}

TEST_F(CoreLock, WithoutTheServicesLockFileTheLegacyLockAloneDecides) {
    std::filesystem::remove(env_.paths.primary);
    auto lock = acquire_core_execution_lock(env_);
    ASSERT_TRUE(lock) << lock.error().render();
    EXPECT_TRUE(lock->legacy_held());
    EXPECT_FALSE(acquire_core_execution_lock(env_));
}

TEST_F(CoreLock, ARunningCoreProcessRefusesTheLockAndReleasesIt) {
    core_running_ = true;
    auto r = acquire_core_execution_lock(env_);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().render(), HasSubstr("refusing a second core"));
    EXPECT_TRUE(free_to_lock(env_.paths.primary));
    EXPECT_TRUE(free_to_lock(env_.paths.legacy));
}

// Runs `attempt` as the account `uid` (in a child when the test runs as
// root, whom file permissions do not bind) and returns its text.
std::string run_as(uid_t uid, const std::function<std::string()>& attempt) {
    if (::geteuid() != 0) return attempt();
    int p[2];
    if (::pipe(p) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(p[0]);
        std::string text = (::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0)
                               ? attempt()
                               : "cannot drop privileges";
        (void)!::write(p[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(p[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(p[0]);
    ::waitpid(pid, nullptr, 0);
    return text;
}

// The acquisition as an unprivileged user: its failure text, or "held".
std::string acquire_unprivileged(const CoreLockEnvironment& env, uid_t uid = 65534) {
    return run_as(uid, [&env] {
        auto r = acquire_core_execution_lock(env);
        return r ? std::string("held") : r.error().render();
    });
}

TEST_F(CoreLock, LegacyFileThatCannotBeCreatedNeedsNoRegisteredService) {
    // No service's lock file, and a legacy file nobody may create: only a
    // service that is not registered or stopped cannot be running a core.
    std::filesystem::remove(env_.paths.primary);
    env_.paths.user.clear();
    ::chmod(dir_.c_str(), 0755);
    auto locked = dir_ / "locked";
    std::filesystem::create_directory(locked);
    ::chmod(locked.c_str(), 0555);
    env_.paths.legacy = locked / "legacy.lock";
    if (::geteuid() == 0) {
        // This user's own lock, in a folder of that user's.
        auto own = dir_ / "own";
        std::filesystem::create_directory(own);
        ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
        ::chmod(own.c_str(), 0700);
        env_.paths.user = own / "user.lock";
    }
    registry_.services.emplace(std::string(kDevServiceName), ServiceRegistration{4, 321, "LocalSystem"});
    EXPECT_EQ(
        acquire_unprivileged(env_),
        "legacy core execution lock is unavailable while service quorvel_service_dev is registered; start or "
        "upgrade the service before Sidecar fallback");
    registry_.query_failure = "manager unreachable";
    EXPECT_EQ(
        acquire_unprivileged(env_),
        "cannot rule out a registered service using the legacy core execution lock: manager unreachable");
    registry_.query_failure.reset();
    registry_.services.clear();
    EXPECT_EQ(acquire_unprivileged(env_), "held");
    ::chmod(locked.c_str(), 0755);

    // A legacy file of root's that may not be opened, in a folder only root
    // writes, is a failure, not a missing file.
    if (::geteuid() != 0) return;
    env_.paths.legacy = dir_ / "private.lock";
    std::ofstream(env_.paths.legacy) << "";
    ::chmod(env_.paths.legacy.c_str(), 0600);
    EXPECT_THAT(acquire_unprivileged(env_),
                ::testing::StartsWith("could not open or create legacy core execution lock " +
                                      env_.paths.legacy.string() + ": Permission denied"));
}

// Another account has put its own file at the legacy place (passed over) and
// the service's lock file is gone with the stopped service: the service
// manager decides. A service it has just reported stopped runs no core and
// keeps nobody out; one in any other state, or one it cannot tell about,
// still does, whether the planted file is locked or not.
TEST_F(CoreLock, WithThePlantedLegacyFilePassedOverOnlyAStoppedServiceLetsTheSidecarRun) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a file as another account";
    std::filesystem::remove(env_.paths.primary);
    ::chmod(dir_.c_str(), 0755);
    auto shared = dir_ / "tmp";
    std::filesystem::create_directory(shared);
    ::chmod(shared.c_str(), 01777);
    env_.paths.legacy = shared / "quorvel-service.core-execution.lock";
    std::ofstream(env_.paths.legacy) << "";
    ASSERT_EQ(::chown(env_.paths.legacy.c_str(), 65534, 65534), 0);
    ::chmod(env_.paths.legacy.c_str(), 0644);

    const std::string refused_main =
        "legacy core execution lock is unavailable while service quorvel_service is registered; start or "
        "upgrade the service before Sidecar fallback";
    const std::string refused_dev =
        "legacy core execution lock is unavailable while service quorvel_service_dev is registered; start or "
        "upgrade the service before Sidecar fallback";
    const std::string cannot_tell =
        "cannot rule out a registered service using the legacy core execution lock";
    struct Case {
        const char* name;
        std::optional<std::uint32_t> main_state, dev_state;  // absent: not registered
        std::optional<std::string> query_failure;
        std::string outcome;  // "held", or the failure
    } cases[] = {
        {"no service registered", {}, {}, {}, "held"},
        {"service stopped", 1, {}, {}, "held"},
        {"both services stopped", 1, 1, {}, "held"},
        {"service running", 4, {}, {}, refused_main},
        {"service starting", 2, {}, {}, refused_main},
        {"service stopping", 3, {}, {}, refused_main},
        {"service paused", 7, {}, {}, refused_main},
        {"service stopped, development service running", 1, 4, {}, refused_dev},
        {"service in a state nobody knows", 9, {}, {}, cannot_tell + ": invalid service state 9"},
        {"service manager unreachable", {}, {}, "manager unreachable", cannot_tell + ": manager unreachable"},
    };
    for (bool planted_locked : {false, true}) {
        std::optional<LockHolder> planter;
        if (planted_locked) {
            planter.emplace([&] {
                return ::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0 &&
                       write_lock(env_.paths.legacy) >= 0;
            });
            ASSERT_TRUE(planter->held());
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}, planted file {}", c.name, planted_locked ? "locked" : "unlocked"));
            registry_.services.clear();
            if (c.main_state)
                registry_.services.emplace(std::string(kServiceName),
                                           ServiceRegistration{*c.main_state, 0, "LocalSystem"});
            if (c.dev_state)
                registry_.services.emplace(std::string(kDevServiceName),
                                           ServiceRegistration{*c.dev_state, 0, "LocalSystem"});
            registry_.query_failure = c.query_failure;
            auto r = acquire_core_execution_lock(env_);
            EXPECT_EQ(r ? std::string("held") : r.error().render(), c.outcome);
            if (r) {
                EXPECT_TRUE(r->user_held());
                EXPECT_FALSE(r->legacy_held());
            }
            // A refusal leaves nothing held, and a lock held is released at
            // the end of the case: the next one starts from scratch.
            r = fail("released");
            EXPECT_TRUE(free_to_lock(env_.paths.user));
        }
    }
}

// Two ordinary accounts share one machine: whatever the other one does to
// the lock files (hold them, make them first with any mode, put links there,
// leave a holder behind that forked and exited), this user's core starts.
// The service (root) holding its files for writing still keeps it out, and
// so does this user's own second program.
TEST_F(CoreLock, AnotherAccountNeverKeepsThisUsersCoreOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two accounts";
    constexpr uid_t kThisUser = 65533;
    constexpr uid_t kOther = 65534;
    // The service's folder is root's; the legacy file sits in a shared
    // sticky folder like /tmp; this user's own lock in this user's folder.
    ::chmod(dir_.c_str(), 0755);
    ::chmod(env_.paths.primary.c_str(), 0644);
    auto shared = dir_ / "tmp";
    std::filesystem::create_directory(shared);
    ::chmod(shared.c_str(), 01777);
    auto own = dir_ / "own";
    std::filesystem::create_directory(own);
    ASSERT_EQ(::chown(own.c_str(), kThisUser, kThisUser), 0);
    ::chmod(own.c_str(), 0700);
    env_.paths.legacy = shared / "quorvel-service.core-execution.lock";
    env_.paths.user = own / "user.lock";
    env_.paths.primary_owner = 0;
    env_.ensure_no_core_process = nullptr;

    enum class Setup { RootLegacy, OtherMakesLegacy, OtherLinksLegacy, None };
    enum class Holder {
        Nobody,
        OtherHoldsPrimary,
        OtherHoldsLegacy,
        OtherForkedAndExited,
        ServiceWrites,
        ThisUser
    };
    struct Case {
        const char* name;
        Setup setup;
        mode_t mode;  // of the legacy file the setup makes
        Holder holder;
        bool starts;
        bool warns;
    } cases[] = {
        {"other account holds the service's file", Setup::RootLegacy, 0644, Holder::OtherHoldsPrimary, true,
         false},
        {"other account holds root's legacy file", Setup::RootLegacy, 0644, Holder::OtherHoldsLegacy, true,
         false},
        {"other account makes the legacy file 0600", Setup::OtherMakesLegacy, 0600, Holder::Nobody, true,
         true},
        {"other account makes the legacy file 0666 and holds it", Setup::OtherMakesLegacy, 0666,
         Holder::OtherHoldsLegacy, true, true},
        {"other account's holder forked and exited", Setup::OtherMakesLegacy, 0644,
         Holder::OtherForkedAndExited, true, true},
        {"other account links the legacy file to the service's", Setup::OtherLinksLegacy, 0, Holder::Nobody,
         true, true},
        {"legacy file made by this user first", Setup::None, 0, Holder::Nobody, true, false},
        {"service runs a core", Setup::RootLegacy, 0644, Holder::ServiceWrites, false, false},
        {"this user's other program runs a core", Setup::None, 0, Holder::ThisUser, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(env_.paths.legacy);
        std::filesystem::remove(env_.paths.user);
        if (c.setup == Setup::RootLegacy) {
            std::ofstream(env_.paths.legacy) << "";
            ::chmod(env_.paths.legacy.c_str(), c.mode);
        } else if (c.setup == Setup::OtherMakesLegacy) {
            ASSERT_EQ(run_as(kOther,
                             [&] {
                                 ::umask(0);
                                 int fd =
                                     ::open(env_.paths.legacy.c_str(), O_RDONLY | O_CREAT | O_EXCL, c.mode);
                                 return std::string(fd >= 0 ? "made" : "failed");
                             }),
                      "made");
        } else if (c.setup == Setup::OtherLinksLegacy) {
            ASSERT_EQ(run_as(kOther,
                             [&] {
                                 return std::string(
                                     ::symlink(env_.paths.primary.c_str(), env_.paths.legacy.c_str()) == 0
                                         ? "linked"
                                         : "failed");
                             }),
                      "linked");
        }
        const auto held_path = c.holder == Holder::OtherHoldsPrimary ? env_.paths.primary : env_.paths.legacy;
        int grandchild_hold = -1;
        std::optional<LockHolder> holder;
        if (c.holder == Holder::OtherHoldsPrimary || c.holder == Holder::OtherHoldsLegacy) {
            holder.emplace([&] {
                // Whatever it may: a write lock where the file lets it, else
                // a read lock and a flock.
                return ::setresgid(kOther, kOther, kOther) == 0 && ::setresuid(kOther, kOther, kOther) == 0 &&
                       (write_lock(held_path) >= 0 || hold_readable(held_path));
            });
            ASSERT_TRUE(holder->held());
        } else if (c.holder == Holder::OtherForkedAndExited) {
            // The holder's child keeps the open file (and its locks) after the
            // holder itself has exited, until the test closes its pipe.
            int p[2];
            ASSERT_EQ(::pipe(p), 0);
            grandchild_hold = p[1];
            std::string text = run_as(kOther, [&] {
                int fd = ::open(env_.paths.legacy.c_str(), O_RDWR);
                struct flock range {};
                range.l_type = F_WRLCK;
                range.l_whence = SEEK_SET;
                if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fcntl(fd, F_OFD_SETLK, &range) != 0)
                    return std::string("not held");
                if (::fork() == 0) {
                    // Only the lock file and the test's pipe stay open.
                    for (int other = 3; other < 1024; ++other)
                        if (other != p[0] && other != fd) ::close(other);
                    char byte;
                    (void)!::read(p[0], &byte, 1);
                    ::_exit(0);
                }
                return std::string("held");
            });
            ::close(p[0]);
            ASSERT_EQ(text, "held");
            EXPECT_FALSE(free_to_lock(env_.paths.legacy));
        } else if (c.holder == Holder::ServiceWrites) {
            holder.emplace(
                [&] { return write_lock(env_.paths.primary) >= 0 && write_lock(env_.paths.legacy) >= 0; });
            ASSERT_TRUE(holder->held());
        } else if (c.holder == Holder::ThisUser) {
            holder.emplace([&] {
                if (::setresgid(kThisUser, kThisUser, kThisUser) != 0 ||
                    ::setresuid(kThisUser, kThisUser, kThisUser) != 0)
                    return false;
                auto l = acquire_core_execution_lock(env_);
                if (!l) return false;
                static CoreExecutionLock kept;
                kept = std::move(*l);
                return true;
            });
            ASSERT_TRUE(holder->held());
        }
        std::string text = run_as(kThisUser, [&] {
            logging::RecordCapture capture;
            auto r = acquire_core_execution_lock(env_);
            std::string out = r ? (r->user_held() ? "held" : "held without own lock") : r.error().render();
            for (const auto& record : capture.records())
                if (record.level == logging::Level::Warn) out += "\nwarn: " + record.message;
            return out;
        });
        auto first_line = text.substr(0, text.find('\n'));
        EXPECT_EQ(first_line, c.starts ? "held" : std::string(kCoreLockBusy)) << text;
        EXPECT_EQ(text.find("core execution lock " + env_.paths.legacy.string() + " ") != std::string::npos,
                  c.warns)
            << text;
        if (grandchild_hold >= 0) ::close(grandchild_hold);
    }
}

// This user may have no lock of its own (no usable home in the password
// database) and the service no lock file (not installed): the legacy file is
// then all there is. One that another account owns or may write, or a link
// at its place, decides nothing, even while that account holds it: this
// user's core starts with or without its own lock, one warning names the
// entry, and the entry is left as it was. This user's own file is still
// shared, and root's held by the service still keeps the core out.
TEST_F(CoreLock, ALegacyFileAnotherAccountOwnsDecidesNothingWithOrWithoutThisUsersLock) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two accounts";
    constexpr uid_t kThisUser = 65533;
    constexpr uid_t kOther = 65534;
    ::chmod(dir_.c_str(), 0755);
    std::filesystem::remove(env_.paths.primary);
    env_.paths.primary_owner = 0;
    env_.ensure_no_core_process = nullptr;
    // A shared sticky folder like /tmp, a folder of root's, this user's own.
    const auto shared = dir_ / "tmp";
    const auto roots = dir_ / "root";
    const auto own = dir_ / "own";
    for (const auto& d : {shared, roots, own}) std::filesystem::create_directory(d);
    ::chmod(shared.c_str(), 01777);
    ::chmod(roots.c_str(), 0755);
    ASSERT_EQ(::chown(own.c_str(), kThisUser, kThisUser), 0);
    ::chmod(own.c_str(), 0700);
    const auto target = shared / "other.lock";

    enum class Shape { File, LinkByOther, LinkByRoot, FifoByOther, FolderByOther };
    struct Case {
        const char* name;
        Shape shape;
        std::filesystem::path folder;
        uid_t owner;  // of the file, or of the link's target
        mode_t mode;
        std::optional<uid_t> holder;  // holds the file (or the link's target) for writing
        enum { Starts, StartsSharingIt, KeptOut } outcome;
    } cases[] = {
        {"other account's file 0644", Shape::File, shared, kOther, 0644, kOther, Case::Starts},
        {"other account's file 0600", Shape::File, shared, kOther, 0600, kOther, Case::Starts},
        {"other account's link to its own file", Shape::LinkByOther, shared, kOther, 0644, kOther,
         Case::Starts},
        {"root's link to the other account's file", Shape::LinkByRoot, shared, kOther, 0644, kOther,
         Case::Starts},
        {"other account's file in a folder of root's", Shape::File, roots, kOther, 0644, kOther,
         Case::Starts},
        {"other account's link in a folder of root's", Shape::LinkByOther, roots, kOther, 0644, kOther,
         Case::Starts},
        {"other account's FIFO in a folder of root's",
         Shape::FifoByOther,
         roots,
         kOther,
         0644,
         {},
         Case::Starts},
        {"other account's folder in a folder of root's",
         Shape::FolderByOther,
         roots,
         kOther,
         0755,
         {},
         Case::Starts},
        {"root's file others may write, in a folder of root's", Shape::File, roots, 0, 0666, kOther,
         Case::Starts},
        {"this user's own file", Shape::File, shared, kThisUser, 0644, {}, Case::StartsSharingIt},
        {"root's file held by the service", Shape::File, shared, 0, 0644, 0, Case::KeptOut},
    };
    for (const auto& c : cases) {
        for (bool own_lock : {false, true}) {
            SCOPED_TRACE(fmt::format("{}, {}", c.name, own_lock ? "with this user's lock" : "without it"));
            env_.paths.legacy = c.folder / "quorvel-service.core-execution.lock";
            env_.paths.user = own_lock ? own / "user.lock" : std::filesystem::path();
            std::filesystem::remove(env_.paths.legacy);
            std::filesystem::remove(target);
            const bool in_place =
                c.shape == Shape::File || c.shape == Shape::FifoByOther || c.shape == Shape::FolderByOther;
            const auto file = in_place ? env_.paths.legacy : target;
            if (c.shape == Shape::FifoByOther) {
                ASSERT_EQ(::mkfifo(file.c_str(), c.mode), 0);
            } else if (c.shape == Shape::FolderByOther) {
                std::filesystem::create_directory(file);
            } else {
                std::ofstream(file) << "";
            }
            ASSERT_EQ(::chown(file.c_str(), c.owner, c.owner), 0);
            ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
            if (!in_place) {
                std::filesystem::create_symlink(target, env_.paths.legacy);
                if (c.shape == Shape::LinkByOther)
                    ASSERT_EQ(::lchown(env_.paths.legacy.c_str(), kOther, kOther), 0);
            }
            std::optional<LockHolder> holder;
            if (c.holder) {
                const uid_t by = *c.holder;
                holder.emplace([&] {
                    return (by == 0 || (::setresgid(by, by, by) == 0 && ::setresuid(by, by, by) == 0)) &&
                           write_lock(file) >= 0;
                });
                ASSERT_TRUE(holder->held());
            }
            struct stat before {};
            ASSERT_EQ(::lstat(env_.paths.legacy.c_str(), &before), 0);

            std::string text = run_as(kThisUser, [&] {
                logging::RecordCapture capture;
                auto r = acquire_core_execution_lock(env_);
                std::string out = r ? fmt::format("held, legacy {}, own {}", r->legacy_held(), r->user_held())
                                    : r.error().render();
                for (const auto& record : capture.records())
                    if (record.level == logging::Level::Warn) out += "\nwarn: " + record.message;
                return out;
            });
            const auto first_line = text.substr(0, text.find('\n'));
            EXPECT_EQ(first_line, c.outcome == Case::KeptOut
                                      ? std::string(kCoreLockBusy)
                                      : fmt::format("held, legacy {}, own {}",
                                                    c.outcome == Case::StartsSharingIt, own_lock))
                << text;
            // One warning, which says what is passed over and that the core goes on.
            const std::string warning = "core execution lock " + env_.paths.legacy.string() + " ";
            std::size_t warnings = 0;
            for (auto at = text.find(warning); at != std::string::npos; at = text.find(warning, at + 1))
                ++warnings;
            EXPECT_EQ(warnings, c.outcome == Case::Starts ? 1u : 0u) << text;
            if (c.outcome == Case::Starts) EXPECT_THAT(text, HasSubstr("going on without it"));
            struct stat after {};
            ASSERT_EQ(::lstat(env_.paths.legacy.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_uid, before.st_uid);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_size, before.st_size);
        }
    }
}

// A child that lives until its pipe is closed.
struct Sleeper {
    pid_t pid = -1;
    int hold = -1;
    Sleeper() {
        int p[2];
        EXPECT_EQ(::pipe(p), 0);
        pid = ::fork();
        if (pid == 0) {
            ::close(p[1]);
            char c;
            (void)!::read(p[0], &c, 1);
            ::_exit(0);
        }
        ::close(p[0]);
        hold = p[1];
    }
    void end() {
        if (hold >= 0) ::close(hold);
        hold = -1;
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~Sleeper() { end(); }
};

TEST_F(CoreLock, KeeperHoldsWhileTheProcessLivesAndReleasesOnExitOrSignal) {
    auto& rt = runtime::global();
    enum class Ending { ProcessExits, SignalFires, SignalDroppedThenExit };
    for (auto ending : {Ending::ProcessExits, Ending::SignalFires, Ending::SignalDroppedThenExit}) {
        Sleeper child;
        auto lock = acquire_core_execution_lock(env_);
        ASSERT_TRUE(lock) << lock.error().render();
        auto pidfd = open_pidfd(child.pid);
        ASSERT_TRUE(pidfd) << pidfd.error().render();
        auto [sender, receiver] = sidecar_release_signal();
        auto handle = rt.block_on([&]() -> runtime::Task<LockKeeperHandle> {
            co_return poll_core_execution_lock_owner(std::move(*lock), *pidfd, std::move(receiver), 5ms);
        }());
        EXPECT_FALSE(rt.block_on(handle.wait_for(30ms)));
        EXPECT_FALSE(free_to_lock(env_.paths.primary));
        if (ending == Ending::SignalFires) {
            sender.fire();
        } else if (ending == Ending::SignalDroppedThenExit) {
            { auto dropped = std::move(sender); }
            EXPECT_FALSE(rt.block_on(handle.wait_for(30ms)));
            child.end();
        } else {
            child.end();
        }
        EXPECT_TRUE(rt.block_on(handle.wait_for(5000ms)));
        EXPECT_TRUE(free_to_lock(env_.paths.primary));
        EXPECT_TRUE(free_to_lock(env_.paths.legacy));
    }
}

TEST_F(CoreLock, KeeperOfAProcessAlreadyGoneReleasesAtOnce) {
    Sleeper child;
    auto pidfd = open_pidfd(child.pid);
    ASSERT_TRUE(pidfd);
    child.end();
    auto lock = acquire_core_execution_lock(env_);
    ASSERT_TRUE(lock);
    auto [sender, receiver] = sidecar_release_signal();
    auto& rt = runtime::global();
    auto handle = rt.block_on([&]() -> runtime::Task<LockKeeperHandle> {
        co_return poll_core_execution_lock_owner(std::move(*lock), *pidfd, std::move(receiver), 30s);
    }());
    // Released before the first poll (30 s away), with seconds to spare for a loaded machine.
    EXPECT_TRUE(rt.block_on(handle.wait_for(10s)));
}

// An environment variable put back as it was found.
struct SavedEnv {
    std::string name;
    std::optional<std::string> value;
    explicit SavedEnv(std::string_view n) : name(n) {
        if (const char* v = ::getenv(name.c_str())) value = v;
    }
    ~SavedEnv() {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
};

}  // namespace
// The settings replace the built-in paths only with absolute paths.
TEST(CoreLockSettings, AbsolutePathsReplaceTheBuiltInOnes) {
    SavedEnv primary(kCoreLockFileSetting), legacy(kLegacyCoreLockFileSetting);
    struct Case {
        const char* value;  // nullptr: unset
        bool replaces;
    } cases[] = {{nullptr, false}, {"", false}, {"relative/legacy.lock", false}, {"/x/legacy.lock", true}};
    ::unsetenv(std::string(kCoreLockFileSetting).c_str());
    ::unsetenv(std::string(kLegacyCoreLockFileSetting).c_str());
    const CoreLockPaths built_in = configured_core_lock_paths();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        for (auto name : {kCoreLockFileSetting, kLegacyCoreLockFileSetting}) {
            if (c.value)
                ::setenv(std::string(name).c_str(), c.value, 1);
            else
                ::unsetenv(std::string(name).c_str());
        }
        auto paths = configured_core_lock_paths();
        EXPECT_EQ(paths.primary, c.replaces ? std::filesystem::path(c.value) : built_in.primary);
        EXPECT_EQ(paths.legacy, c.replaces ? std::filesystem::path(c.value) : built_in.legacy);
        EXPECT_EQ(paths.primary_owner, 0u);
    }
}

// The service's socket is named as the lock files are: only an absolute
// path replaces the built-in one.
TEST(ServiceSocketSetting, AnAbsolutePathReplacesTheBuiltInOne) {
    SavedEnv socket(kServiceSocketSetting);
    ::unsetenv(kServiceSocketSetting);
    const std::string built_in = configured_service_socket_path();
    EXPECT_TRUE(built_in.starts_with("/")) << built_in;
    struct Case {
        const char* value;  // nullptr: unset
        bool replaces;
    } cases[] = {{nullptr, false}, {"", false}, {"relative/service.sock", false}, {"/x/service.sock", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            ::setenv(kServiceSocketSetting, c.value, 1);
        else
            ::unsetenv(kServiceSocketSetting);
        EXPECT_EQ(configured_service_socket_path(), c.replaces ? std::string(c.value) : built_in);
    }
}

}  // namespace norvane::service_ipc
