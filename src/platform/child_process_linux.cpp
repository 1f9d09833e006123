#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "src/platform/child_process.hpp"
#include "src/platform/held_process.hpp"
#include "src/platform/unique_fd.hpp"

extern char** environ;

namespace norvane::platform {

namespace {
constexpr auto kGroupGoneWait = std::chrono::seconds(2);
}

struct ChildProcess::Shared {
    std::mutex mutex;
    bool exited = false;
    // When an asked end turns into a kill, while the child still runs.
    std::optional<std::chrono::steady_clock::time_point> kill_at;
    bool asked_to_end = false;
    // The child's pidfd while it is not reaped; -1 after.
    int pidfd = -1;
    // Wakes the watcher to take up a new deadline.
    UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

namespace {

struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read = fds[0];
        write = fds[1];
        return true;
    }
};

// Splits a stream into lines and hands each to the callback.
class LineSplitter {
public:
    LineSplitter(ChildStream stream, const ChildEvents& events) : stream_(stream), events_(events) {}
    void feed(std::string_view bytes) {
        buffer_.append(bytes);
        std::size_t start = 0;
        for (std::size_t nl; (nl = buffer_.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string_view line(buffer_.data() + start, nl - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (events_.on_line) events_.on_line(stream_, line);
        }
        buffer_.erase(0, start);
    }
    void finish() {
        if (!buffer_.empty() && events_.on_line) events_.on_line(stream_, buffer_);
        buffer_.clear();
    }

private:
    ChildStream stream_;
    const ChildEvents& events_;
    std::string buffer_;
};

// Reads what is there; false once the pipe is closed or failed.
bool read_some(int fd, LineSplitter& lines) {
    std::array<char, 8192> buf;
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
        lines.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        return true;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    return false;
}

// Sends `signal` to the child's process group (the child and what it
// started), and to the child itself through its pidfd when it has left that
// group (into the program's own, or another): a child out of its group is
// reached all the same. SIGKILL goes to both always. Called under the
// shared lock, before the reap: the child's id, and with it its group's,
// cannot have been given to another process. Returns the errno of a failed
// send, 0 when each reached its target or had nothing left to reach.
int signal_child(pid_t pid, int pidfd, int signal) {
    int failure = 0;
    if (::kill(-pid, signal) != 0 && errno != ESRCH) failure = errno;
    if (pidfd >= 0 && (signal == SIGKILL || ::getpgid(pid) != pid)) {
        if (::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) != 0 && errno != ESRCH)
            failure = errno;
    }
    return failure;
}

// Kills the group once the deadline of an asked end has passed; the time
// left until then otherwise (-1: no deadline).
int enforce_deadline(pid_t pid, ChildProcess::Shared& shared) {
    std::lock_guard lock(shared.mutex);
    if (!shared.kill_at) return -1;
    const auto now = std::chrono::steady_clock::now();
    if (now < *shared.kill_at) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*shared.kill_at - now).count();
        return static_cast<int>(std::min<long long>(left, 60'000));
    }
    shared.kill_at.reset();
    // Not reaped yet (the watcher reaps, after this): the group is still the child's.
    (void)signal_child(pid, shared.pidfd, SIGKILL);
    return -1;
}

void watch(pid_t pid, int pidfd, int out, int err, ChildEvents events,
           std::shared_ptr<ChildProcess::Shared> shared) {
    LineSplitter out_lines(ChildStream::Stdout, events);
    LineSplitter err_lines(ChildStream::Stderr, events);
    const int wake = shared->wake.get();
    bool running = true;
    while (running) {
        const int timeout = enforce_deadline(pid, *shared);
        std::array<pollfd, 4> fds{pollfd{out, POLLIN, 0}, pollfd{err, POLLIN, 0}, pollfd{pidfd, POLLIN, 0},
                                  pollfd{wake, POLLIN, 0}};
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[3].revents) {
            eventfd_t ignored;
            (void)::eventfd_read(wake, &ignored);
        }
        if (fds[0].revents && !read_some(out, out_lines)) {
            ::close(out);
            out = -1;
        }
        if (fds[1].revents && !read_some(err, err_lines)) {
            ::close(err);
            err = -1;
        }
        if (fds[2].revents) running = false;
    }
    // What the child wrote before it ended is still delivered; a descendant
    // holding the pipes open must not keep the watcher here.
    for (int* fd : {&out, &err}) {
        if (*fd < 0) continue;
        ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) | O_NONBLOCK);
        LineSplitter& lines = fd == &out ? out_lines : err_lines;
        std::array<char, 8192> buf;
        for (ssize_t n; (n = ::read(*fd, buf.data(), buf.size())) > 0;)
            lines.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        ::close(*fd);
        *fd = -1;
    }
    out_lines.finish();
    err_lines.finish();

    ChildExit exit;
    std::vector<HeldProcess> group;
    {
        // Reaped under the lock, so that a kill never reaches a recycled group id.
        std::lock_guard lock(shared->mutex);
        // The child ended (on its own or by a kill); what it started goes
        // with it. Until the reap below its group id cannot be recycled, so
        // what is held of the group now is the child's.
        group = hold_group_members(pid, ::getuid());
        ::kill(-pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        shared->exited = true;
        shared->kill_at.reset();
        shared->pidfd = -1;
        if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
    }
    ::close(pidfd);
    // A killed process runs on until the system has ended it: the child's
    // end is told once what it started is gone too (a helper that kept the
    // child's port would fail the start that follows), within a bound.
    wait_all_ended(group, kGroupGoneWait);
    if (events.on_exit) events.on_exit(exit);
}

}  // namespace

Result<std::shared_ptr<ChildProcess>> ChildProcess::spawn(const ChildCommand& command, ChildEvents events) {
    const std::string program = command.program.string();
    if (program.empty()) return fail("failed to start a program: no program given");

    std::vector<std::string> env_store;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        for (const auto& [key, value] : command.env) {
            if (entry.size() > key.size() && entry.starts_with(key) && entry[key.size()] == '=')
                replaced = true;
        }
        if (!replaced) env_store.emplace_back(entry);
    }
    for (const auto& [key, value] : command.env) env_store.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_store{program};
    arg_store.insert(arg_store.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& a : arg_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    auto shared = std::make_shared<Shared>();
    if (shared->wake.get() < 0)
        return fail(Failure::from_errno(errno).context("failed to start the child's watcher"));
    std::promise<Result<pid_t>> started;
    auto started_future = started.get_future();

    // The watcher thread forks the child itself: the parent-death signal
    // follows the thread that forked, and this thread lives as long as the child.
    auto body = [&, shared, events = std::move(events)](std::promise<Result<pid_t>> report) mutable {
        Pipe out, err, status;
        if (!out.open() || !err.open() || !status.open()) {
            report.set_value(fail(Failure::from_errno(errno).context("failed to create a pipe")));
            return;
        }
        const pid_t parent = ::getpid();
        pid_t pid = ::fork();
        if (pid < 0) {
            report.set_value(
                fail(Failure::from_errno(errno).context(fmt::format("failed to start \"{}\"", program))));
            return;
        }
        if (pid == 0) {
            // Only async-signal-safe calls from here to exec.
            ::setpgid(0, 0);
            // An orderly end's signal: a core killed outright could leave
            // its routes and firewall rules behind.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(127);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
            int devnull = ::open("/dev/null", O_RDONLY);
            if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
            ::dup2(out.write, STDOUT_FILENO);
            ::dup2(err.write, STDERR_FILENO);
            ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
            ::fcntl(status.write, F_SETFD, FD_CLOEXEC);
            ::execve(argv[0], argv.data(), envp.data());
            int e = errno;
            (void)!::write(status.write, &e, sizeof e);
            ::_exit(127);
        }
        // Set from both sides, so that a kill right after the start reaches the group.
        ::setpgid(pid, pid);
        ::close(out.write);
        out.write = -1;
        ::close(err.write);
        err.write = -1;
        ::close(status.write);
        status.write = -1;
        int exec_errno = 0;
        ssize_t n;
        while ((n = ::read(status.read, &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
        }
        if (n == sizeof exec_errno) {
            int st;
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
            report.set_value(fail(
                Failure::from_errno(exec_errno).context(fmt::format("failed to start \"{}\"", program))));
            return;
        }
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) {
            Failure why = Failure::from_errno(errno).context("failed to watch the started program");
            ::kill(-pid, SIGKILL);
            int st;
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
            report.set_value(fail(std::move(why)));
            return;
        }
        int out_fd = std::exchange(out.read, -1);
        int err_fd = std::exchange(err.read, -1);
        {
            std::lock_guard lock(shared->mutex);
            shared->pidfd = pidfd;
        }
        report.set_value(pid);
        watch(pid, pidfd, out_fd, err_fd, std::move(events), std::move(shared));
    };
    try {
        std::thread(std::move(body), std::move(started)).detach();
    } catch (const std::system_error& e) {
        return fail(Failure::from_error_code(e.code()).context("failed to start the child's watcher"));
    }
    Result<pid_t> pid = started_future.get();
    if (!pid) return fail(pid.error());
    return std::shared_ptr<ChildProcess>(new ChildProcess(*pid, std::move(shared)));
}

ChildProcess::~ChildProcess() {
    // A child nobody holds any more must not keep running; it still gets
    // the time of an asked end.
    constexpr auto kDroppedChildGrace = std::chrono::seconds(5);
    (void)terminate(kDroppedChildGrace);
}

Status ChildProcess::terminate(std::chrono::steady_clock::duration grace) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->exited) return {};
    const auto at = std::chrono::steady_clock::now() + grace;
    // Asked once: many programs take a second SIGTERM as the word to skip
    // their clean-up. A later, shorter deadline still counts.
    const bool asked = std::exchange(shared_->asked_to_end, true);
    if (!asked || (shared_->kill_at && at < *shared_->kill_at)) shared_->kill_at = at;
    (void)::eventfd_write(shared_->wake.get(), 1);
    if (asked) return {};
    if (int failure = signal_child(pid_, shared_->pidfd, SIGTERM)) {
        return fail(
            Failure::from_errno(failure).context(fmt::format("failed to signal process group {}", pid_)));
    }
    return {};
}

bool ChildProcess::exited() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->exited;
}

Status ChildProcess::kill() {
    std::lock_guard lock(shared_->mutex);
    if (shared_->exited) return {};
    if (int failure = signal_child(pid_, shared_->pidfd, SIGKILL)) {
        return fail(
            Failure::from_errno(failure).context(fmt::format("failed to kill process group {}", pid_)));
    }
    return {};
}

}  // namespace norvane::platform
