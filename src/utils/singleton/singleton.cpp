#include "src/utils/singleton/singleton.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "libs/logging/log.hpp"
#include "src/platform/folders.hpp"
#include "src/utils/dirs/dirs.hpp"

namespace norvane::singleton {

namespace fs = std::filesystem;

namespace {

// The open lock file of the first instance. Never closed while the process
// lives: closing it would release the lock; the system releases it when the
// process ends, however it ends.
std::mutex g_slot_mutex;
int g_lock_fd = -1;

constexpr const char* kNotOrdinary = "current-user lock is not an ordinary, single-link file";

Result<int> open_current_user_lock_file(const fs::path& lock_path) {
    fs::path parent = lock_path.parent_path();
    if (parent.empty()) return fail("singleton lock has no parent");
    if (auto s = platform::create_private_dirs(parent); !s) return fail(s.error());

    // No link is followed and the descriptor does not leak into programs we start.
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        int err = errno;
        if (err == ELOOP || err == EISDIR) return fail(kNotOrdinary);
        return fail(Failure::from_errno(err).context("failed to open current-user lock file"));
    }
    auto refuse = [fd](Failure f) {
        ::close(fd);
        return fail(std::move(f));
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return refuse(Failure::from_errno(errno).context("failed to inspect current-user lock file"));
    }
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return refuse(Failure(kNotOrdinary));
    if (st.st_uid != ::geteuid()) return refuse(Failure("current-user lock belongs to a different user"));
    // An existing lock file of ours whose mode was widened is made private again.
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
        return refuse(Failure::from_errno(errno).context("failed to restrict current-user lock file"));
    }
    return fd;
}

Result<SingletonOutcome> acquire_blocking() {
    auto home = dirs::app_home_dir();
    if (!home) return fail(home.error().context("failed to resolve singleton instance record path"));
    const fs::path lock_path = *home / "singleton-instance.lock";

    std::lock_guard lock(g_slot_mutex);
    // Checked first: this process's own lock would otherwise look like
    // another instance's.
    if (g_lock_fd >= 0) return fail("singleton lock is already initialized");

    auto fd = open_current_user_lock_file(lock_path);
    if (!fd) return fail(fd.error().context("failed to initialize singleton lock"));

    while (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        if (err == EINTR) continue;
        ::close(*fd);
        if (err == EWOULDBLOCK) return SingletonOutcome::Secondary;
        return fail(Failure::from_errno(err)
                        .context("failed to lock singleton file")
                        .context("failed to acquire singleton lock"));
    }
    g_lock_fd = *fd;
    return SingletonOutcome::Primary;
}

}  // namespace

runtime::Task<Result<SingletonOutcome>> acquire_singleton_instance() {
    NV_LOG_DEBUG(Setup, "开始检查单例实例...");
    // A named task and result rather than `co_return co_await`: GCC 12 may
    // destroy temporaries of that expression twice.
    auto step = runtime::run_blocking([] { return acquire_blocking(); });
    Result<SingletonOutcome> outcome = co_await std::move(step);
    co_return outcome;
}

}  // namespace norvane::singleton
