/*
 * Spawns a program with its two output streams on pipes, reads them until they close, then reaps
 * the child, all against one deadline. run_bounded_process drives the steps: drain_until fills the
 * result from the pipes and wait_child collects the exit status. When the deadline passes in
 * either step, the process group is killed, leftover output is drained briefly and the child is
 * reaped without a limit. The order matters: the parent must drop its write ends before reading,
 * and must not reap the child before killing its group.
 */
#include "src/core/validate/check_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace norvane::validate {

namespace {

using Clock = std::chrono::steady_clock;

// After the kill, output still in the pipes is read for at most this long;
// a descendant that left the process group could otherwise keep them open.
constexpr auto kDrainAfterKill = std::chrono::milliseconds(500);

// Owns one descriptor and closes it once; -1 means none. drain_until relies on that value, since a
// finished stream is marked by its Fd going back to -1.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void adopt(int fd) {
        reset();
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Ties the destroy calls to scope, so the early returns after a failed setup step or spawn release
// both objects too.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

Failure start_failure(const platform::ProcessCommand& command, int err) {
    return Failure::from_errno(err).context(fmt::format("failed to start \"{}\"", command.program));
}

// Milliseconds for poll, rounded down, so less than one millisecond left already counts as 0. The
// cap keeps the value within int: with five minutes left the caller waits at most one, then asks
// again.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 60'000 ? 60'000 : static_cast<int>(left);
}

// Reads both pipes until they close or `deadline` passes; false on the latter.
Result<bool> drain_until(Fd& out, Fd& err, BoundedRun& run, Clock::time_point deadline) {
    std::array<char, 8192> buf;
    while (out.get() >= 0 || err.get() >= 0) {
        // poll skips an entry with a negative descriptor and sets its revents to 0, so a closed
        // stream can keep its slot. Both must be watched at once: a child blocked on a full stderr
        // pipe might never close stdout.
        std::array<pollfd, 2> fds{pollfd{out.get(), POLLIN, 0}, pollfd{err.get(), POLLIN, 0}};
        int wait = remaining_ms(deadline);
        if (wait == 0) return false;
        int rc = ::poll(fds.data(), fds.size(), wait);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return fail(Failure::from_errno(errno).context("failed to read the program's output"));
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            Fd& fd = i == 0 ? out : err;
            std::string& text = i == 0 ? run.stdout_text : run.stderr_text;
            // Data may still be waiting when the other end hangs up, so the stream is closed only
            // on a read of 0 bytes or a lasting error; EINTR and EAGAIN leave it for the next
            // round.
            ssize_t n = ::read(fd.get(), buf.data(), buf.size());
            if (n > 0) {
                text.append(buf.data(), static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                fd.reset();
            }
        }
    }
    return true;
}

// Waits for the child; with `deadline`, gives up when it passes (false).
Result<std::optional<int>> wait_child(pid_t pid, std::optional<Clock::time_point> deadline) {
    while (true) {
        int status = 0;
        // Without a deadline this blocks and returns the pid or an error, so *deadline below is
        // read only when one was given.
        pid_t rc = ::waitpid(pid, &status, deadline ? WNOHANG : 0);
        if (rc == pid) return std::optional<int>(status);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return fail(Failure::from_errno(errno).context("failed to wait for the program"));
        }
        if (Clock::now() >= *deadline) return std::optional<int>();
        ::usleep(2000);
    }
}

}  // namespace

Result<BoundedRun> run_bounded_process(const platform::ProcessCommand& command, Clock::duration limit) {
    if (command.program.empty()) return fail("failed to start a program: no program given");
    const Clock::time_point deadline = Clock::now() + limit;

    Fd out_read, out_write, err_read, err_write;
    int fds[2];
    // Close-on-exec keeps these ends out of programs that other threads may start meanwhile, where
    // an open copy would hold off end of file. The dup2 copies lack the flag and survive the exec.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return fail(Failure::from_errno(errno).context("failed to create a pipe"));
    out_read.adopt(fds[0]);
    out_write.adopt(fds[1]);
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return fail(Failure::from_errno(errno).context("failed to create a pipe"));
    err_read.adopt(fds[0]);
    err_write.adopt(fds[1]);

    SpawnSetup setup;
    ::posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), STDERR_FILENO);
    if (!command.working_dir.empty()) {
        if (int rc = ::posix_spawn_file_actions_addchdir_np(&setup.actions, command.working_dir.c_str()))
            return fail(start_failure(command, rc));
    }
    // File actions run in the order added, so this comes after the dup2 actions: closing first
    // would take the write ends away before they were copied.
    if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3))
        return fail(start_failure(command, rc));
    // A process group of its own, so that the kill reaches whatever it starts;
    // default signal handling and nothing blocked, whatever this process set.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&setup.attr, &none);
    ::posix_spawnattr_setsigdefault(&setup.attr, &all);
    ::posix_spawnattr_setpgroup(&setup.attr, 0);
    ::posix_spawnattr_setflags(&setup.attr,
                               POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv;
    argv.reserve(command.args.size() + 2);
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    // A name with a slash is used as given; nothing goes through a shell.
    if (int rc =
            ::posix_spawnp(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.data(), environ))
        return fail(start_failure(command, rc));
    // End of file comes only when no write end is open anywhere, so the parent's own copies must
    // go before reading.
    out_write.reset();
    err_write.reset();

    BoundedRun run;
    auto drained = drain_until(out_read, err_read, run, deadline);
    if (!drained) {
        ::kill(-pid, SIGKILL);
        (void)wait_child(pid, std::nullopt);
        return fail(std::move(drained.error()));
    }
    std::optional<int> status;
    // Closed pipes do not prove an exit: a program may close its output and keep running, so the
    // wait is held to the same deadline.
    if (*drained) {
        auto waited = wait_child(pid, deadline);
        if (!waited) return fail(std::move(waited.error()));
        status = *waited;
    }
    if (!status) {
        // Out of time: the whole group goes (the leader is not reaped yet, so
        // its group id cannot have been reused).
        run.timed_out = true;
        ::kill(-pid, SIGKILL);
        (void)drain_until(out_read, err_read, run, Clock::now() + kDrainAfterKill);
        auto waited = wait_child(pid, std::nullopt);
        if (!waited) return fail(std::move(waited.error()));
        status = *waited;
    }
    // A program that exits by itself just before the kill lands still counts as timed out and gets
    // no code.
    if (WIFEXITED(*status) && !run.timed_out) run.exit_code = WEXITSTATUS(*status);
    return run;
}

}  // namespace norvane::validate
