#include "libs/service-ipc/core_lock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "libs/logging/log.hpp"
#include "libs/service-ipc/client.hpp"

#ifndef NORVANE_SERVICE_LOCK_FILE
#define NORVANE_SERVICE_LOCK_FILE "/run/quorvel-service/core-execution.lock"
#endif
#ifndef NORVANE_SERVICE_LEGACY_LOCK_FILE
#define NORVANE_SERVICE_LEGACY_LOCK_FILE "/tmp/quorvel-service.core-execution.lock"
#endif

namespace norvane::service_ipc {

using runtime::Task;

namespace {

constexpr std::string_view kNotRegular = "coordination entry is not a regular file";

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int release() { return std::exchange(fd, -1); }
};

enum class Take { Held, Busy };

// flock without waiting: held, busy, or the system's error.
Result<Take> try_flock(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return Take::Busy;
        return fail(Failure::from_errno(errno));
    }
    return Take::Held;
}

// The descriptor must be a regular file, and the path must still name that
// very file (not a link put there since).
Status check_regular(int fd, const std::filesystem::path& path) {
    struct stat by_fd {};
    if (::fstat(fd, &by_fd) != 0) return fail(Failure::from_errno(errno));
    struct stat by_path {};
    if (::lstat(path.c_str(), &by_path) != 0) return fail(Failure::from_errno(errno));
    if (!S_ISREG(by_fd.st_mode) || !S_ISREG(by_path.st_mode) || by_fd.st_dev != by_path.st_dev ||
        by_fd.st_ino != by_path.st_ino) {
        return fail(std::string(kNotRegular));
    }
    return {};
}

struct ForeignHolder {
    pid_t pid;
    uid_t uid;
};

// The uids (real, effective, saved, file system) of a live process: all of
// them, so that root's process running for the moment under another
// effective uid still counts as root's.
std::optional<std::vector<uid_t>> process_uids(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream fields(line.substr(4));
        std::vector<uid_t> uids;
        for (unsigned long long uid; fields >> uid;) uids.push_back(static_cast<uid_t>(uid));
        if (uids.empty()) return std::nullopt;
        return uids;
    }
    return std::nullopt;
}

// When every holder of the flock on this open file is a process of another
// account than root and ours, those holders; otherwise (one of them is root
// or ours, or none can be named: released since, a holder gone while a child
// keeps the file open, a process out of sight) nothing, and the file counts
// as busy. Every local user may open the lock files, so any of them could
// otherwise keep this user's core from starting.
std::optional<std::vector<ForeignHolder>> foreign_holders(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    const std::string file = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
    const uid_t self = ::geteuid();
    std::vector<ForeignHolder> holders;
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        // "<n>: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF"; a
        // waiter's line has "->" after the number.
        std::istringstream fields(line);
        std::string id, kind, mode, access, pid_text, where;
        fields >> id >> kind;
        if (kind == "->") continue;
        if (kind != "FLOCK" || !(fields >> mode >> access >> pid_text >> where) || where != file) continue;
        pid_t pid = 0;
        try {
            pid = static_cast<pid_t>(std::stol(pid_text));
        } catch (const std::exception&) {
            return std::nullopt;
        }
        if (pid <= 0) return std::nullopt;
        auto uids = process_uids(pid);
        if (!uids) return std::nullopt;
        for (uid_t uid : *uids)
            if (uid == 0 || uid == self) return std::nullopt;
        holders.push_back({pid, uids->front()});
    }
    if (holders.empty()) return std::nullopt;
    return holders;
}

std::string account_name(uid_t uid) {
    passwd entry {};
    passwd* found = nullptr;
    std::vector<char> buf(4096);
    if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr)
        return fmt::format("{} (uid {})", found->pw_name, uid);
    return fmt::format("uid {}", uid);
}

// Busy, unless only other accounts' processes hold the file: then the start
// goes on without it, and says so.
bool busy_for_us(int fd, const std::filesystem::path& path) {
    auto holders = foreign_holders(fd);
    if (!holders) return true;
    std::string names;
    for (const auto& h : *holders) {
        if (!names.empty()) names += ", ";
        names += fmt::format("process {} of user {}", h.pid, account_name(h.uid));
    }
    NV_LOG_WARN(Core, "core execution lock {} is held by {}, not by root or this user; going on without it",
                path.string(), names);
    return false;
}

struct PrimaryOutcome {
    Fd fd;  // -1: the service's lock file does not exist (no installation), or only other accounts hold it
    bool busy = false;
};

Result<PrimaryOutcome> take_primary(const CoreLockPaths& paths) {
    const auto name = paths.primary.string();
    // Non-blocking: a FIFO put at that place must not hang the open.
    int fd = ::open(paths.primary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return PrimaryOutcome{};
        if (errno == ELOOP)
            return fail(Failure(std::string(kNotRegular))
                            .context(fmt::format("could not open core execution mutex {}", name)));
        return fail(
            Failure::from_errno(errno).context(fmt::format("could not open core execution mutex {}", name)));
    }
    Fd owned(fd);
    if (auto s = check_regular(fd, paths.primary); !s)
        return fail(
            std::move(s.error()).context(fmt::format("could not open core execution mutex {}", name)));
    struct stat st {};
    ::fstat(fd, &st);
    // Anyone else's file at that place could be held forever by its maker.
    if (st.st_uid != paths.primary_owner) {
        return fail(
            Failure(fmt::format("the lock file belongs to user {}, not {}", st.st_uid, paths.primary_owner))
                .context(fmt::format("could not open core execution mutex {}", name)));
    }
    auto take = try_flock(fd);
    if (!take)
        return fail(
            fmt::format("could not reserve core execution mutex {}: {}", name, take.error().render()));
    if (*take == Take::Busy) return PrimaryOutcome{Fd(), busy_for_us(fd, paths.primary)};
    return PrimaryOutcome{std::move(owned), false};
}

struct LegacyOutcome {
    Fd fd;
    bool busy = false;
    bool unavailable = false;  // does not exist and cannot be created
};

Result<LegacyOutcome> take_legacy(const CoreLockPaths& paths) {
    const auto name = paths.legacy.string();
    auto open_failure = [&](int err) {
        return fail(Failure::from_errno(err).context(
            fmt::format("could not open or create legacy core execution lock {}", name)));
    };
    // Open what is there first: in a sticky shared folder the system refuses
    // O_CREAT on another user's file even when it exists.
    int fd = ::open(paths.legacy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(paths.legacy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_CREAT | O_EXCL,
                    0644);
        // Every user must be able to open it for reading to take the lock,
        // whatever the creator's umask left of the mode.
        if (fd >= 0) ::fchmod(fd, 0644);
        if (fd < 0 && errno == EEXIST)
            fd = ::open(paths.legacy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    }
    if (fd < 0) {
        int err = errno;
        if (err == ELOOP) return fail(std::string(kNotRegular));
        struct stat st {};
        if (err == EACCES && ::lstat(paths.legacy.c_str(), &st) != 0 && errno == ENOENT) {
            LegacyOutcome out;
            out.unavailable = true;
            return out;
        }
        return open_failure(err);
    }
    Fd owned(fd);
    if (auto s = check_regular(fd, paths.legacy); !s) return fail(std::move(s.error()));
    auto take = try_flock(fd);
    if (!take)
        return fail(std::move(take.error())
                        .context(fmt::format("could not reserve legacy core execution lock {}", name)));
    if (*take == Take::Busy) {
        LegacyOutcome out;
        out.busy = busy_for_us(fd, paths.legacy);
        return out;
    }
    LegacyOutcome out;
    out.fd = std::move(owned);
    return out;
}

Status check_no_registered_service(const ServiceRegistry* registry) {
    if (!registry) return fail("cannot rule out a registered service using the legacy core execution lock");
    for (auto name : {kServiceName, kDevServiceName}) {
        auto reg = registry->query(name);
        if (!reg)
            return fail(
                std::move(reg.error())
                    .context("cannot rule out a registered service using the legacy core execution lock"));
        if (*reg) {
            return fail(
                fmt::format("legacy core execution lock is unavailable while service {} is registered; start "
                            "or upgrade the service before Sidecar fallback",
                            name));
        }
    }
    return {};
}

bool process_exited(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, 0);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

Task<void> keep_lock(CoreExecutionLock lock, Fd pidfd, SidecarReleaseReceiver release, Millis interval,
                     std::shared_ptr<std::atomic<bool>> done) {
    while (true) {
        if (pidfd.fd < 0 || process_exited(pidfd.fd)) break;
        if (release.state() == SidecarReleaseReceiver::State::Fired) break;
        co_await runtime::sleep_for(interval);
        if (release.state() == SidecarReleaseReceiver::State::Fired) break;
    }
    lock.release();
    pidfd.reset();
    done->store(true);
}

}  // namespace

CoreLockPaths configured_core_lock_paths() {
    // Only absolute paths replace the defaults: a relative one would name a
    // different file in every working folder.
    auto setting = [](const char* name, const char* fallback) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') return std::filesystem::path(fallback);
        std::filesystem::path path(value);
        return path.is_absolute() ? path : std::filesystem::path(fallback);
    };
    return CoreLockPaths{setting(kCoreLockFileSetting.data(), NORVANE_SERVICE_LOCK_FILE),
                         setting(kLegacyCoreLockFileSetting.data(), NORVANE_SERVICE_LEGACY_LOCK_FILE), 0};
}

CoreExecutionLock::CoreExecutionLock(CoreExecutionLock&& other) noexcept
    : primary_fd_(std::exchange(other.primary_fd_, -1)), legacy_fd_(std::exchange(other.legacy_fd_, -1)) {}

CoreExecutionLock& CoreExecutionLock::operator=(CoreExecutionLock&& other) noexcept {
    if (this != &other) {
        release();
        primary_fd_ = std::exchange(other.primary_fd_, -1);
        legacy_fd_ = std::exchange(other.legacy_fd_, -1);
    }
    return *this;
}

void CoreExecutionLock::release() {
    // Closing the last descriptor of an open file ends its flock.
    if (legacy_fd_ >= 0) ::close(std::exchange(legacy_fd_, -1));
    if (primary_fd_ >= 0) ::close(std::exchange(primary_fd_, -1));
}

Result<CoreExecutionLock> acquire_core_execution_lock(const CoreLockEnvironment& env) {
    auto primary = take_primary(env.paths);
    if (!primary) return fail(std::move(primary.error()));
    if (primary->busy) return fail(std::string(kCoreLockBusy));
    auto legacy = take_legacy(env.paths);
    if (!legacy) return fail(std::move(legacy.error()));
    if (legacy->busy) return fail(std::string(kCoreLockBusy));
    bool have_primary = primary->fd.fd >= 0;
    if (legacy->unavailable && !have_primary) {
        // Neither lock can be held: nothing would keep a second core out.
        return fail(Failure::from_errno(EACCES).context(fmt::format(
            "could not open or create legacy core execution lock {}", env.paths.legacy.string())));
    }
    CoreExecutionLock lock(primary->fd.release(), legacy->fd.release());
    if (!lock.legacy_held()) {
        if (auto s = check_no_registered_service(env.registry); !s) return fail(std::move(s.error()));
    }
    if (env.ensure_no_core_process) {
        if (auto s = env.ensure_no_core_process(); !s) return fail(std::move(s.error()));
    }
    return lock;
}

SidecarReleaseSender& SidecarReleaseSender::operator=(SidecarReleaseSender&& other) noexcept {
    if (this != &other) {
        if (state_) {
            int pending = 0;
            state_->compare_exchange_strong(pending, 2);
        }
        state_ = std::move(other.state_);
    }
    return *this;
}

SidecarReleaseSender::~SidecarReleaseSender() {
    if (!state_) return;
    int pending = 0;
    state_->compare_exchange_strong(pending, static_cast<int>(SidecarReleaseReceiver::State::Dropped));
}

void SidecarReleaseSender::fire() {
    if (!state_) return;
    int pending = 0;
    state_->compare_exchange_strong(pending, static_cast<int>(SidecarReleaseReceiver::State::Fired));
}

std::pair<SidecarReleaseSender, SidecarReleaseReceiver> sidecar_release_signal() {
    auto state = std::make_shared<std::atomic<int>>(0);
    return {SidecarReleaseSender(state), SidecarReleaseReceiver(state)};
}

Task<bool> LockKeeperHandle::wait_for(Millis limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!finished()) {
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        co_await runtime::sleep_for(Millis(5));
    }
    co_return true;
}

Result<int> open_pidfd(pid_t pid) {
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0)
        return fail(Failure::from_errno(errno).context(fmt::format("could not watch process {}", pid)));
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
}

LockKeeperHandle poll_core_execution_lock_owner(CoreExecutionLock lock, int pidfd,
                                                SidecarReleaseReceiver release, Millis interval) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    runtime::spawn(keep_lock(std::move(lock), Fd(pidfd), std::move(release), interval, done),
                   "core lock keeper");
    return LockKeeperHandle(done);
}

Task<Status> ensure_service_allows_sidecar_handoff(const ServiceEndpoint& endpoint,
                                                   const ServiceRegistry& registry,
                                                   std::function<Status()> ensure_no_core_process) {
    auto status = co_await runtime::with_timeout(
        query_service_installation(endpoint, {}, false, kHandoffQueryLimit), kHandoffQueryLimit);
    bool answered = status && *status;
    if (answered) {
        const auto& install = **status;
        if (!protocol_compatible(install.protocol))
            co_return fail("service upgrade is required before Sidecar handoff");
        if (install.core_busy) co_return fail("the service has an active or recovering core session");
    }
    try {
        co_return co_await runtime::run_blocking([&]() -> Status {
            if (!answered) {
                if (auto s = ensure_service_stopped(registry); !s) return s;
            }
            return ensure_no_core_process ? ensure_no_core_process() : Status{};
        });
    } catch (const std::exception& e) {
        co_return fail(Failure(e.what()).context("core process inspection failed"));
    }
}

}  // namespace norvane::service_ipc
