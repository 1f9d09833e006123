#pragma once
// The core execution lock keeps a sidecar of this user apart from the
// service's core and from this user's sidecar of another data folder, and
// lets no other ordinary account decide whether this user's core runs.
// Three record locks (of the open file description) make it:
// - this user's own lock file in this user's private runtime folder, held
//   for writing: one sidecar per user at a time;
// - the service's lock file, made by its installation in a folder of root's
//   and written by root alone, and the legacy lock file in the shared
//   temporary folder: the service holds them for writing while it runs a
//   core, sidecars hold them for reading. An account that may only read a
//   file can take no more than a read lock, which keeps no sidecar out.
// A shared file another account could have made (in a folder where others
// can put entries) is passed over with a warning instead, and so is a legacy
// file wherever it is that belongs to another account or that others may
// write: it decides nothing, whether this user has a lock of its own or not.
// Closing the descriptors is the release, so a process that dies releases
// them too.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "libs/service-ipc/registration.hpp"
#include "libs/service-ipc/transport.hpp"

namespace norvane::service_ipc {

struct CoreLockPaths {
    // Made by the service's installation, owned by `primary_owner`.
    std::filesystem::path primary;
    // Made by whichever side comes first.
    std::filesystem::path legacy;
    // This user's own, in this user's private runtime folder; none when empty.
    std::filesystem::path user;
    uid_t primary_owner = 0;
};

// The environment variables that replace the paths this build was
// configured with (an absolute path each), so that a program under test
// keeps its core lock in its own folder. The service's own lock file must
// still belong to `primary_owner` wherever it is.
inline constexpr std::string_view kCoreLockFileSetting = "NORVANE_SERVICE_LOCK_FILE";
inline constexpr std::string_view kLegacyCoreLockFileSetting = "NORVANE_SERVICE_LEGACY_LOCK_FILE";
inline constexpr std::string_view kUserCoreLockFileSetting = "NORVANE_CORE_USER_LOCK_FILE";
// The name of this user's own lock file in the private runtime folder.
inline constexpr std::string_view kUserCoreLockFileName = "norvane-core-execution.lock";

// The paths this build was configured with, unless the settings above name
// others. The user's own file has no built-in place here (the caller knows
// the private runtime folder): empty unless its setting names one.
CoreLockPaths configured_core_lock_paths();

inline constexpr std::string_view kCoreLockBusy = "another Service or Sidecar owns core execution";

class CoreExecutionLock {
public:
    CoreExecutionLock() = default;
    CoreExecutionLock(int primary_fd, int legacy_fd, int user_fd = -1)
        : primary_fd_(primary_fd), legacy_fd_(legacy_fd), user_fd_(user_fd) {}
    CoreExecutionLock(CoreExecutionLock&& other) noexcept;
    CoreExecutionLock& operator=(CoreExecutionLock&& other) noexcept;
    CoreExecutionLock(const CoreExecutionLock&) = delete;
    CoreExecutionLock& operator=(const CoreExecutionLock&) = delete;
    ~CoreExecutionLock() { release(); }

    bool held() const { return primary_fd_ >= 0 || legacy_fd_ >= 0 || user_fd_ >= 0; }
    bool legacy_held() const { return legacy_fd_ >= 0; }
    bool user_held() const { return user_fd_ >= 0; }
    void release();

private:
    int primary_fd_ = -1;
    int legacy_fd_ = -1;
    int user_fd_ = -1;
};

struct CoreLockEnvironment {
    CoreLockPaths paths;
    // The service manager, asked when neither file a service shares can be
    // held: only a service it reports stopped (or none) lets the lock go on.
    const ServiceRegistry* registry = nullptr;
    // Fails while a core process runs.
    std::function<Status()> ensure_no_core_process;
};

// Takes the locks without waiting. When neither file a service shares can
// be held, a registered service that is not stopped fails it. Blocks briefly (file system,
// service manager, process list): from a task, call it through run_blocking.
Result<CoreExecutionLock> acquire_core_execution_lock(const CoreLockEnvironment& env);

// The sidecar's exit signal for the lock keeper: fired by the exit watcher
// when the sidecar has terminated; dropping the sender without firing leaves
// the keeper watching the process alone.
class SidecarReleaseSender {
public:
    SidecarReleaseSender() = default;
    explicit SidecarReleaseSender(std::shared_ptr<std::atomic<int>> state) : state_(std::move(state)) {}
    SidecarReleaseSender(SidecarReleaseSender&&) noexcept = default;
    SidecarReleaseSender& operator=(SidecarReleaseSender&&) noexcept;
    ~SidecarReleaseSender();
    void fire();

private:
    std::shared_ptr<std::atomic<int>> state_;
};

class SidecarReleaseReceiver {
public:
    enum class State : int { Pending = 0, Fired = 1, Dropped = 2 };
    explicit SidecarReleaseReceiver(std::shared_ptr<std::atomic<int>> state) : state_(std::move(state)) {}
    State state() const { return static_cast<State>(state_->load()); }

private:
    std::shared_ptr<std::atomic<int>> state_;
};

std::pair<SidecarReleaseSender, SidecarReleaseReceiver> sidecar_release_signal();

// The end of a lock keeper, awaitable by the next start.
class LockKeeperHandle {
public:
    // A handle of no keeper: already finished.
    LockKeeperHandle() : done_(std::make_shared<std::atomic<bool>>(true)) {}
    explicit LockKeeperHandle(std::shared_ptr<std::atomic<bool>> done) : done_(std::move(done)) {}
    bool finished() const { return done_->load(); }
    // True once the keeper has released the lock, false when `limit` passed first.
    runtime::Task<bool> wait_for(Millis limit) const;

private:
    std::shared_ptr<std::atomic<bool>> done_;
};

inline constexpr Millis kLockKeeperInterval{50};

// Opens a process descriptor for `pid`; fails with ESRCH when it is gone.
Result<int> open_pidfd(pid_t pid);

// Keeps `lock` while the process behind `pidfd` lives (the keeper owns and
// closes the descriptor): it looks at the process first, then every
// `interval`, and releases when it has exited or the release signal fired.
// Must be called from within the task runtime.
LockKeeperHandle poll_core_execution_lock_owner(CoreExecutionLock lock, int pidfd,
                                                SidecarReleaseReceiver release,
                                                Millis interval = kLockKeeperInterval);

inline constexpr Millis kHandoffQueryLimit{1000};

// Whether core execution may pass to a sidecar: a compatible, idle service
// and no core process; when the service does not answer, a stopped (or
// unregistered) service and no core process. A service that is not there
// (no socket, nothing listening, a server the service manager does not
// know) is found out at once; only one that is there and silent costs
// `limit`.
runtime::Task<Status> ensure_service_allows_sidecar_handoff(const ServiceEndpoint& endpoint,
                                                            const ServiceRegistry& registry,
                                                            std::function<Status()> ensure_no_core_process,
                                                            Millis limit = kHandoffQueryLimit);

}  // namespace norvane::service_ipc
