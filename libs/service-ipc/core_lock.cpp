#include "libs/service-ipc/core_lock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "libs/logging/log.hpp"
#include "libs/service-ipc/client.hpp"
#include "libs/sysinfo/account_names.hpp"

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

// A lock on the whole file, of the open file description (so a second open
// in this process conflicts too, and closing the description releases it).
// Taking a write lock needs a descriptor open for writing: an account that
// may only read the file can take no more than a read lock.
Result<Take> try_lock(int fd, short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 0;
    while (::fcntl(fd, F_OFD_SETLK, &range) != 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EACCES) return Take::Busy;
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

// Whether an account other than root and this user can put an entry at
// `path`: its folder is open to writing by group or others, or belongs to
// someone else.
bool others_can_plant(const std::filesystem::path& path) {
    struct stat folder {};
    auto parent = path.parent_path();
    if (::stat(parent.empty() ? "." : parent.c_str(), &folder) != 0) return true;
    return (folder.st_mode & 022) != 0 || (folder.st_uid != 0 && folder.st_uid != ::geteuid());
}

// A lock file only its owner can write, and that owner is one whose say
// counts: root's (the service's), or this user's. Anyone else's file, or
// one other accounts may write (and so write-lock), would let that account
// keep this user's core out.
bool trusted_file(const struct stat& st, uid_t owner) {
    return st.st_uid == owner && (st.st_mode & 022) == 0;
}

void warn_ignored(const std::filesystem::path& path, const struct stat* st) {
    if (st == nullptr || !S_ISREG(st->st_mode)) {
        NV_LOG_WARN(Core, "core execution lock {} is not a regular file; going on without it", path.string());
        return;
    }
    NV_LOG_WARN(Core,
                "core execution lock {} belongs to user {} with mode {:o}, not to root or this user alone; "
                "going on without it",
                path.string(), sysinfo::user_name_or_id(st->st_uid), st->st_mode & 07777);
}

enum class Found { Opened, Absent, Ignored };

struct Opened {
    Found found = Found::Absent;
    Fd fd;
};

// Opens the shared lock file at `path` for reading when `owner_ok` accepts
// its owner. In a folder where other accounts can put entries, an entry that
// is not such a file is passed over with a warning: its maker must not
// decide whether a core runs. Elsewhere it is a failure, except that with
// `refused_decides_nothing` a regular file `owner_ok` refuses is passed over
// wherever it is: whoever owns or may write it could hold it forever.
Result<Opened> open_shared(const std::filesystem::path& path,
                           const std::function<bool(const struct stat&)>& owner_ok,
                           const std::function<Failure(Failure)>& wrap, bool refused_decides_nothing) {
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) != 0) {
        if (errno == ENOENT) return Opened{};
        return fail(wrap(Failure::from_errno(errno)));
    }
    const bool exposed = others_can_plant(path);
    // Whatever another account put there (a file, a link, a FIFO, a folder)
    // is that account's say, which counts for nothing where refusal does.
    const bool another_accounts = entry.st_uid != 0 && entry.st_uid != ::geteuid();
    if (!S_ISREG(entry.st_mode) || !owner_ok(entry)) {
        if (exposed || (refused_decides_nothing && (S_ISREG(entry.st_mode) || another_accounts))) {
            warn_ignored(path, &entry);
            return Opened{Found::Ignored, Fd()};
        }
        if (!S_ISREG(entry.st_mode)) return fail(wrap(Failure(std::string(kNotRegular))));
    }
    // Non-blocking: a FIFO put at that place must not hang the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        int err = errno;
        if (err == ENOENT) return Opened{};
        if (err == ELOOP) {
            if (exposed) {
                warn_ignored(path, nullptr);
                return Opened{Found::Ignored, Fd()};
            }
            return fail(wrap(Failure(std::string(kNotRegular))));
        }
        return fail(wrap(Failure::from_errno(err)));
    }
    Fd owned(fd);
    if (auto s = check_regular(fd, path); !s) {
        if (exposed) {
            warn_ignored(path, nullptr);
            return Opened{Found::Ignored, Fd()};
        }
        return fail(wrap(std::move(s.error())));
    }
    struct stat opened {};
    ::fstat(fd, &opened);
    if (!owner_ok(opened) && (exposed || refused_decides_nothing)) {
        warn_ignored(path, &opened);
        return Opened{Found::Ignored, Fd()};
    }
    return Opened{Found::Opened, std::move(owned)};
}

struct PrimaryOutcome {
    Fd fd;  // -1: the service's lock file does not exist (no installation), or was passed over
    bool busy = false;
};

Result<PrimaryOutcome> take_primary(const CoreLockPaths& paths) {
    const auto name = paths.primary.string();
    auto wrap = [&](Failure f) {
        return std::move(f).context(fmt::format("could not open core execution mutex {}", name));
    };
    auto opened = open_shared(
        paths.primary, [&](const struct stat& st) { return trusted_file(st, paths.primary_owner); }, wrap,
        false);
    if (!opened) return fail(std::move(opened.error()));
    if (opened->found != Found::Opened) return PrimaryOutcome{};
    struct stat st {};
    ::fstat(opened->fd.fd, &st);
    // Anyone else's file at that place could be write-locked forever by its maker.
    if (!trusted_file(st, paths.primary_owner)) {
        return fail(wrap(st.st_uid != paths.primary_owner
                             ? Failure(fmt::format("the lock file belongs to user {}, not {}",
                                                   sysinfo::user_name_or_id(st.st_uid),
                                                   sysinfo::user_name_or_id(paths.primary_owner)))
                             : Failure(fmt::format("the lock file may be written by other users (mode {:o})",
                                                   st.st_mode & 07777))));
    }
    // The service holds it for writing while it runs a core; sidecars share it.
    auto take = try_lock(opened->fd.fd, F_RDLCK);
    if (!take)
        return fail(
            fmt::format("could not reserve core execution mutex {}: {}", name, take.error().render()));
    if (*take == Take::Busy) return PrimaryOutcome{Fd(), true};
    return PrimaryOutcome{std::move(opened->fd), false};
}

struct LegacyOutcome {
    Fd fd;
    bool busy = false;
    bool passed_over = false;  // not root's or this user's alone: it decides nothing
};

Result<LegacyOutcome> take_legacy(const CoreLockPaths& paths) {
    const auto name = paths.legacy.string();
    auto wrap = [&](Failure f) {
        return std::move(f).context(
            fmt::format("could not open or create legacy core execution lock {}", name));
    };
    const uid_t self = ::geteuid();
    auto owner_ok = [&](const struct stat& st) { return trusted_file(st, 0) || trusted_file(st, self); };
    Fd fd;
    for (int attempt = 0; attempt < 2 && fd.fd < 0; ++attempt) {
        auto opened = open_shared(
            paths.legacy, owner_ok,
            [&](Failure f) {
                // A link or folder there is its own failure, without the open's context.
                return f.render() == kNotRegular ? std::move(f) : wrap(std::move(f));
            },
            true);
        if (!opened) return fail(std::move(opened.error()));
        if (opened->found == Found::Ignored) {
            LegacyOutcome out;
            out.passed_over = true;
            return out;
        }
        if (opened->found == Found::Opened) {
            fd = std::move(opened->fd);
            break;
        }
        // Absent: made by whichever side comes first, readable by all so
        // that every account's sidecar can share it.
        int made = ::open(paths.legacy.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_CREAT | O_EXCL, 0644);
        if (made >= 0) {
            ::fchmod(made, 0644);
            fd = Fd(made);
            break;
        }
        int err = errno;
        if (err == EEXIST) continue;  // someone made it meanwhile: look at it again
        struct stat st {};
        // Cannot be made here: no legacy lock, which only a lock held
        // elsewhere makes up for.
        if (err == EACCES && ::lstat(paths.legacy.c_str(), &st) != 0 && errno == ENOENT)
            return LegacyOutcome{};
        return fail(wrap(Failure::from_errno(err)));
    }
    if (fd.fd < 0) return fail(wrap(Failure::from_errno(EEXIST)));
    auto take = try_lock(fd.fd, F_RDLCK);
    if (!take)
        return fail(std::move(take.error())
                        .context(fmt::format("could not reserve legacy core execution lock {}", name)));
    if (*take == Take::Busy) {
        LegacyOutcome out;
        out.busy = true;
        return out;
    }
    LegacyOutcome out;
    out.fd = std::move(fd);
    return out;
}

// This user's own lock, in this user's private folder: it keeps the cores of
// this user's data folders apart, and only this user (or root) can reach it.
Result<Fd> take_user(const std::filesystem::path& path, bool& busy) {
    busy = false;
    if (path.empty()) return Fd();
    auto wrap = [&](Failure f) {
        return std::move(f).context(
            fmt::format("could not open this user's core execution lock {}", path.string()));
    };
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        if (errno == ELOOP) return fail(wrap(Failure(std::string(kNotRegular))));
        return fail(wrap(Failure::from_errno(errno)));
    }
    Fd owned(fd);
    if (auto s = check_regular(fd, path); !s) return fail(wrap(std::move(s.error())));
    struct stat st {};
    ::fstat(fd, &st);
    if (st.st_uid != ::geteuid() || others_can_plant(path))
        return fail(wrap(Failure("the lock file or its folder is open to other users")));
    auto take = try_lock(fd, F_WRLCK);
    if (!take) return fail(wrap(std::move(take.error())));
    if (*take == Take::Busy) {
        busy = true;
        return Fd();
    }
    return owned;
}

// Neither lock a service shares is held, so only the service manager can
// say that no service is running a core with them: a service that is not
// registered, or that it reports stopped right now, runs none. A file another
// account put at the legacy place must not keep this user's core out while
// the service is stopped; a service in any other state, or one whose state
// cannot be read, still does.
Status check_no_service_may_hold_legacy(const ServiceRegistry* registry) {
    constexpr std::string_view kCannotRuleOut =
        "cannot rule out a registered service using the legacy core execution lock";
    if (!registry) return fail(std::string(kCannotRuleOut));
    for (auto name : {kServiceName, kDevServiceName}) {
        auto reg = registry->query(name);
        if (!reg) return fail(std::move(reg.error()).context(std::string(kCannotRuleOut)));
        if (!*reg) continue;
        const std::uint32_t state = (*reg)->state;
        if (!service_state_name(state))
            return fail(
                Failure(fmt::format("invalid service state {}", state)).context(std::string(kCannotRuleOut)));
        if (state == static_cast<std::uint32_t>(ServiceState::Stopped)) continue;
        return fail(
            fmt::format("legacy core execution lock is unavailable while service {} is registered; start "
                        "or upgrade the service before Sidecar fallback",
                        name));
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
                         setting(kLegacyCoreLockFileSetting.data(), NORVANE_SERVICE_LEGACY_LOCK_FILE),
                         setting(kUserCoreLockFileSetting.data(), ""), 0};
}

CoreExecutionLock::CoreExecutionLock(CoreExecutionLock&& other) noexcept
    : primary_fd_(std::exchange(other.primary_fd_, -1)),
      legacy_fd_(std::exchange(other.legacy_fd_, -1)),
      user_fd_(std::exchange(other.user_fd_, -1)) {}

CoreExecutionLock& CoreExecutionLock::operator=(CoreExecutionLock&& other) noexcept {
    if (this != &other) {
        release();
        primary_fd_ = std::exchange(other.primary_fd_, -1);
        legacy_fd_ = std::exchange(other.legacy_fd_, -1);
        user_fd_ = std::exchange(other.user_fd_, -1);
    }
    return *this;
}

void CoreExecutionLock::release() {
    // Closing the last descriptor of an open file description ends its lock.
    if (legacy_fd_ >= 0) ::close(std::exchange(legacy_fd_, -1));
    if (primary_fd_ >= 0) ::close(std::exchange(primary_fd_, -1));
    if (user_fd_ >= 0) ::close(std::exchange(user_fd_, -1));
}

Result<CoreExecutionLock> acquire_core_execution_lock(const CoreLockEnvironment& env) {
    bool user_busy = false;
    auto user = take_user(env.paths.user, user_busy);
    if (!user) return fail(std::move(user.error()));
    if (user_busy) return fail(std::string(kCoreLockBusy));
    auto primary = take_primary(env.paths);
    if (!primary) return fail(std::move(primary.error()));
    if (primary->busy) return fail(std::string(kCoreLockBusy));
    auto legacy = take_legacy(env.paths);
    if (!legacy) return fail(std::move(legacy.error()));
    if (legacy->busy) return fail(std::string(kCoreLockBusy));
    const bool have_shared = primary->fd.fd >= 0 || legacy->fd.fd >= 0;
    if (!have_shared && user->fd < 0 && !legacy->passed_over) {
        // The legacy file cannot be made and no other lock can be held:
        // nothing would keep a second core out. A file another account put
        // there instead decides nothing, not even by being there: the
        // service manager and the process list below decide alone.
        return fail(Failure::from_errno(EACCES).context(fmt::format(
            "could not open or create legacy core execution lock {}", env.paths.legacy.string())));
    }
    CoreExecutionLock lock(primary->fd.release(), legacy->fd.release(), user->release());
    // Neither lock a service shares is held: only a service that is not
    // there, or is stopped, cannot be running a core now.
    if (!have_shared) {
        if (auto s = check_no_service_may_hold_legacy(env.registry); !s) return fail(std::move(s.error()));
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
                                                   std::function<Status()> ensure_no_core_process,
                                                   Millis limit) {
    // An absent service is one that does not answer; trying its socket
    // again would only hold up every sidecar start.
    ServiceEndpoint asked = endpoint;
    asked.absent_is_final = true;
    auto status = co_await runtime::with_timeout(query_service_installation(asked, {}, false, limit), limit);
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
