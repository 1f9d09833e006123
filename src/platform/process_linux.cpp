#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "src/platform/proc_stat.hpp"
#include "src/platform/process.hpp"
#include "src/platform/unique_fd.hpp"

extern char** environ;

namespace norvane::platform {

namespace {

class FileActions {
public:
    FileActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    // The child starts with default signal handling and nothing blocked,
    // whatever this process has ignored or masked; `extra` adds flags.
    explicit SpawnAttributes(short extra = 0) {
        ::posix_spawnattr_init(&attr_);
        sigset_t none;
        sigemptyset(&none);
        sigset_t all;
        sigfillset(&all);
        ::posix_spawnattr_setsigmask(&attr_, &none);
        ::posix_spawnattr_setsigdefault(&attr_, &all);
        ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra);
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

Failure start_failure(const ProcessCommand& command, int err) {
    return Failure::from_errno(err).context(fmt::format("failed to start \"{}\"", command.program));
}

// Arguments are handed to the program as they are; nothing is parsed.
std::vector<char*> make_argv(const ProcessCommand& command) {
    std::vector<char*> argv;
    argv.reserve(command.args.size() + 2);
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Actions shared by both ways of starting: working folder, and no descriptor
// of ours leaking into the child beyond its three standard streams.
int add_common_actions(FileActions& actions, const ProcessCommand& command) {
    if (!command.working_dir.empty()) {
        if (int rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), command.working_dir.c_str())) {
            return rc;
        }
    }
    return ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
}

Status make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return fail(Failure::from_errno(errno).context("failed to create a pipe"));
    read_end = Fd(fds[0]);
    write_end = Fd(fds[1]);
    return {};
}

Result<int> wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(Failure::from_errno(errno).context("failed to wait for the program"));
    }
    return status;
}

using Clock = std::chrono::steady_clock;

// After the kill, output still in the pipes is read for at most this long;
// a descendant that left the process group could otherwise keep them open.
constexpr auto kDrainAfterKill = std::chrono::milliseconds(500);

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 60'000 ? 60'000 : static_cast<int>(left);
}

// Drops the oldest output so that at most `limit` bytes remain, cut at a line
// start when the kept part holds one: the last lines tell why a program failed.
void keep_last_lines(std::string& text, std::size_t limit) {
    if (text.size() <= limit) return;
    text.erase(0, text.size() - limit);
    auto newline = text.find('\n');
    if (newline != std::string::npos && newline + 1 < text.size()) text.erase(0, newline + 1);
}

// Reads both pipes until they close or `deadline` (if any) passes; false on
// the latter. Both at once: reading one at a time could stall a child that
// fills the other. Each stream keeps at most `limit` bytes (its last lines)
// when one is given.
Result<bool> drain(Fd& out, Fd& err, std::string& out_text, std::string& err_text,
                   std::optional<Clock::time_point> deadline,
                   std::optional<std::size_t> limit = std::nullopt) {
    std::array<char, 8192> buf;
    while (out.get() >= 0 || err.get() >= 0) {
        std::array<pollfd, 2> fds{pollfd{out.get(), POLLIN, 0}, pollfd{err.get(), POLLIN, 0}};
        int wait = deadline ? remaining_ms(*deadline) : -1;
        if (wait == 0) return false;
        if (::poll(fds.data(), fds.size(), wait) < 0) {
            if (errno == EINTR) continue;
            return fail(Failure::from_errno(errno).context("failed to read the program's output"));
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            Fd& fd = i == 0 ? out : err;
            std::string& text = i == 0 ? out_text : err_text;
            ssize_t n = ::read(fd.get(), buf.data(), buf.size());
            if (n > 0) {
                text.append(buf.data(), static_cast<std::size_t>(n));
                // Trimmed in batches, so a chatty program costs no quadratic copying.
                if (limit && text.size() > 2 * *limit + buf.size()) keep_last_lines(text, *limit);
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                fd.reset();
            }
        }
    }
    if (limit) {
        keep_last_lines(out_text, *limit);
        keep_last_lines(err_text, *limit);
    }
    return true;
}

// A started program: its standard output and error when they come through
// pipes.
struct PipedChild {
    pid_t pid = -1;
    Fd out;
    Fd err;
    // A program in a group of its own: its wait status, from the leader.
    Fd status;
};

// Where the program may be: the name itself when it has a slash, else each
// folder of PATH in order.
std::vector<std::string> program_candidates(const std::string& program) {
    if (program.find('/') != std::string::npos) return {program};
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
    std::vector<std::string> out;
    while (true) {
        auto colon = folders.find(':');
        std::string_view folder = folders.substr(0, colon);
        out.push_back(fmt::format("{}/{}", folder.empty() ? "." : folder, program));
        if (colon == std::string_view::npos) break;
        folders.remove_prefix(colon + 1);
    }
    return out;
}

// The signal the leader of a program's own group gets when the thread that
// started it ends (the program's end, a kill of the program included), and
// that the caller sends it when the program is out of time.
constexpr int kGroupEndSignal = SIGTERM;
// The caller's word that it has all it waited for: what is left of the
// group is no longer the run's.
constexpr int kReleaseSignal = SIGUSR1;

// When a run in a group of its own is over for its caller.
enum class RunEnd : std::uint8_t {
    // Once its output has been read to the end and the program has ended.
    Output,
    // Once the program's own process has ended; it has no output to read.
    OwnProcess,
};

// What the leader runs, up to lead_own_group: only calls that are safe after
// a fork of a process with other threads (no allocation, no locks), as it
// never runs a new program.

// Ends the program and what is still in the leader's group, the leader
// among it. The program is the leader's child, not reaped yet, and the
// group is the running leader's own: neither id can be another process's.
[[noreturn]] void end_group(pid_t program) {
    if (program > 0) ::kill(program, SIGKILL);
    ::kill(0, SIGKILL);
    ::_exit(1);
}

// Closes every descriptor from 3 on but those in `keep` (-1 for none).
void keep_only(std::array<int, 2> keep_fds) {
    std::sort(keep_fds.begin(), keep_fds.end());
    unsigned from = 3;
    for (int keep : keep_fds) {
        if (keep < 0 || static_cast<unsigned>(keep) < from) continue;
        if (static_cast<unsigned>(keep) > from)
            ::syscall(SYS_close_range, from, static_cast<unsigned>(keep) - 1, 0u);
        from = static_cast<unsigned>(keep) + 1;
    }
    ::syscall(SYS_close_range, from, ~0u, 0u);
}

// The leader of a program's own process group: a copy of this process that
// does not run the program itself but starts it and waits for it. A
// parent-death signal on the program could end only the program, never what
// the program started; the leader's ends the group while the run is not
// over. It hands the program's wait status to the caller through
// `status_fd`. With RunEnd::OwnProcess it then leaves at once: what the
// program started is no longer the run's and runs on. With RunEnd::Output
// it stays until the caller has read the output to its end (the release
// signal), since whatever still holds the output is the run's. The end
// signal (the caller's end, or the caller out of time) and the status
// finding no reader end the group while the run is not over. `signal_fd`
// reads those signals and the program's end, all blocked; the end and the
// release count only from `caller`, the process that started the leader.
[[noreturn]] void lead_own_group(pid_t caller, pid_t program, int status_fd, int signal_fd, RunEnd end) {
    // No descriptor of this process (locks, sockets, the program's pipes) is
    // kept open by the leader.
    keep_only({status_fd, signal_fd});
    bool running = true;
    // Reaps the program once it has ended and reports how.
    auto reap = [&] {
        if (!running) return;
        int status = 0;
        pid_t reaped;
        do {
            reaped = ::waitpid(program, &status, WNOHANG);
        } while (reaped < 0 && errno == EINTR);
        if (reaped != program) return;
        running = false;
        ssize_t written;
        do {
            written = ::write(status_fd, &status, sizeof status);
        } while (written < 0 && errno == EINTR);
        // The program's own process has ended, so the run is over, whoever
        // reads the status.
        if (end == RunEnd::OwnProcess) ::_exit(0);
        if (written != static_cast<ssize_t>(sizeof status)) end_group(0);
    };
    while (true) {
        // The status pipe is only watched for its reader going.
        std::array<pollfd, 2> fds{pollfd{signal_fd, POLLIN, 0}, pollfd{status_fd, 0, 0}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            reap();
            end_group(running ? program : 0);
        }
        if (fds[1].revents != 0) {
            reap();
            end_group(running ? program : 0);
        }
        if (fds[0].revents == 0) continue;
        signalfd_siginfo info{};
        ssize_t n = ::read(signal_fd, &info, sizeof info);
        if (n < 0 && errno == EINTR) continue;
        if (n == static_cast<ssize_t>(sizeof info) && info.ssi_signo == SIGCHLD) {
            reap();
            continue;
        }
        // The caller's signals, and the one its end sends, come from the
        // caller's process. The program's own "kill 0" (a script's trap that
        // ends its helpers) reaches the leader too, and is the program's.
        if (n == static_cast<ssize_t>(sizeof info) && static_cast<pid_t>(info.ssi_pid) != caller) continue;
        if (n == static_cast<ssize_t>(sizeof info) && info.ssi_signo == kReleaseSignal) {
            if (!running) ::_exit(0);
            continue;
        }
        // An end that comes after the program's own end finds the run over
        // when that is all the run waits for.
        reap();
        end_group(running ? program : 0);
    }
}

// Starts the command with standard input on /dev/null. Without `own_group`
// both outputs go to pipes and the child is killed when the thread that
// started it ends (the program's end included), so it never outlives the
// program: the callers wait for it on that same thread. With `own_group` it
// runs in a process group of its own under a leader of ours
// (lead_own_group), whose end ends the group while the run is not over;
// the pid returned is the leader's, which reports the program's status
// through `status`. With RunEnd::OwnProcess the program's outputs go to
// /dev/null, so nothing it starts holds anything of this program's.
Result<PipedChild> start_piped(const ProcessCommand& command, std::optional<RunEnd> own_group) {
    if (command.program.empty()) return fail("failed to start a program: no program given");

    PipedChild child;
    Fd out_write, err_write;
    const bool piped = own_group != RunEnd::OwnProcess;
    if (piped) {
        if (auto s = make_pipe(child.out, out_write); !s) return fail(s.error());
        if (auto s = make_pipe(child.err, err_write); !s) return fail(s.error());
    }
    // The child reports why it could not run the program through this pipe;
    // a successful exec closes it.
    Fd report_read, report_write;
    if (auto s = make_pipe(report_read, report_write); !s) return fail(s.error());
    Fd status_write;
    if (own_group) {
        if (auto s = make_pipe(child.status, status_write); !s) return fail(s.error());
    }

    auto argv = make_argv(command);
    const auto candidates = program_candidates(command.program);
    const pid_t parent = ::getpid();
    const char* dir = command.working_dir.empty() ? nullptr : command.working_dir.c_str();
    // Only calls that are safe between fork and exec below.
    const pid_t pid = ::fork();
    if (pid < 0) return fail(start_failure(command, errno));
    if (pid == 0) {
        auto report = [&](int err) {
            (void)!::write(report_write.get(), &err, sizeof err);
            ::_exit(127);
        };
        // Default handling and nothing blocked, whatever this process has
        // ignored or masked.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        // The leader reads its signals and the end of its child from a
        // descriptor: blocked before the parent-death signal is set, so that
        // none is lost.
        sigset_t leader_reads;
        sigemptyset(&leader_reads);
        sigaddset(&leader_reads, kGroupEndSignal);
        sigaddset(&leader_reads, kReleaseSignal);
        sigaddset(&leader_reads, SIGCHLD);
        if (own_group) ::setpgid(0, 0);
        ::sigprocmask(SIG_SETMASK, own_group ? &leader_reads : &none, nullptr);
        ::prctl(PR_SET_PDEATHSIG, own_group ? kGroupEndSignal : SIGKILL);
        // Nothing started yet: nothing else to end.
        if (::getppid() != parent) ::_exit(127);
        if (own_group) {
            const int signal_fd = ::signalfd(-1, &leader_reads, SFD_CLOEXEC);
            if (signal_fd < 0) report(errno);
            // No fork handlers of the libraries in this copy: only the
            // calling thread came along, and a lock another thread held
            // would never be let go.
            const pid_t program = ::_Fork();
            if (program < 0) report(errno);
            if (program > 0) {
                // A status that finds no reader fails with EPIPE instead of
                // ending the leader before it has ended what it must.
                struct sigaction ignore {};
                ignore.sa_handler = SIG_IGN;
                ::sigaction(SIGPIPE, &ignore, nullptr);
                lead_own_group(parent, program, status_write.get(), signal_fd, *own_group);
            }
            // The program itself: nothing blocked.
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
        }
        int null_in = ::open("/dev/null", O_RDONLY);
        if (null_in < 0) report(errno);
        if (::dup2(null_in, STDIN_FILENO) < 0) report(errno);
        if (piped) {
            if (::dup2(out_write.get(), STDOUT_FILENO) < 0 || ::dup2(err_write.get(), STDERR_FILENO) < 0)
                report(errno);
        } else {
            int null_out = ::open("/dev/null", O_WRONLY);
            if (null_out < 0 || ::dup2(null_out, STDOUT_FILENO) < 0 || ::dup2(null_out, STDERR_FILENO) < 0)
                report(errno);
        }
        if (dir != nullptr && ::chdir(dir) != 0) report(errno);
        // No descriptor of ours beyond the three standard streams reaches the program.
        ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
        int err = ENOENT;
        for (const auto& candidate : candidates) {
            ::execve(candidate.c_str(), argv.data(), environ);
            // A folder of PATH without the program, or one we may not enter: try the next.
            if (errno != ENOENT && errno != ENOTDIR && errno != EACCES) {
                err = errno;
                break;
            }
            if (errno == EACCES) err = EACCES;
        }
        report(err);
    }
    if (own_group) {
        // Set from both sides, so that a kill right after the start reaches the group.
        ::setpgid(pid, pid);
    }
    report_write.reset();
    status_write.reset();
    out_write.reset();
    err_write.reset();
    child.pid = pid;
    int err = 0;
    ssize_t n;
    do {
        n = ::read(report_read.get(), &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof err)) {
        // A leader waits for its caller's word once the program has ended.
        if (own_group) ::kill(pid, kGroupEndSignal);
        (void)wait_for(pid);
        return fail(start_failure(command, err));
    }
    return child;
}

// Tells the leader of a run's group (not reaped, so its id is its own) that
// the run is out of time or given up. A script may have stopped its group
// (kill -STOP 0) or its leader: a stopped leader would never act on it.
void end_leader(pid_t leader) {
    ::kill(leader, kGroupEndSignal);
    ::kill(leader, SIGCONT);
}

// Waits for the leader of a run's group to end and reaps it. A leader that
// did not leave by itself (exit 0, once the run was over) has ended its
// group, or was killed before it could: what is left of the group is ended
// before the leader is reaped, while its id still names the run's group.
Result<int> reap_leader(pid_t leader) {
    siginfo_t info{};
    while (::waitid(P_PID, leader, &info, WEXITED | WNOWAIT) < 0) {
        if (errno != EINTR) return fail(Failure::from_errno(errno).context("failed to wait for the program"));
    }
    if (info.si_code != CLD_EXITED || info.si_status != 0) ::kill(-leader, SIGKILL);
    return wait_for(leader);
}

// Whether the leader of a run's group (not reaped) ends before `deadline`.
Result<bool> leader_ends_by(pid_t leader, Clock::time_point deadline) {
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, leader, 0)));
    if (pidfd.get() < 0) return fail(Failure::from_errno(errno).context("failed to wait for the program"));
    while (true) {
        pollfd fd{pidfd.get(), POLLIN, 0};
        const int wait = remaining_ms(deadline);
        const int rc = ::poll(&fd, 1, wait);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return fail(Failure::from_errno(errno).context("failed to wait for the program"));
        if (rc > 0) return true;
        if (wait == 0) return false;
    }
}

// The program's wait status as its group's leader reports it, or nothing
// when `deadline` passes first. A leader that ended without a report (its
// group was killed, or the leader alone) is reaped here, its group ended
// with it: its own status stands for the program's.
struct ReportedStatus {
    int status = 0;
    bool leader_reaped = false;
};
Result<std::optional<ReportedStatus>> read_status(Fd& status_read, pid_t leader, Clock::time_point deadline) {
    int status = 0;
    while (true) {
        pollfd fd{status_read.get(), POLLIN, 0};
        int wait = remaining_ms(deadline);
        if (wait == 0) return std::optional<ReportedStatus>();
        int rc = ::poll(&fd, 1, wait);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return fail(Failure::from_errno(errno).context("failed to wait for the program"));
        if (rc == 0) continue;
        ssize_t n = ::read(status_read.get(), &status, sizeof status);
        if (n < 0 && errno == EINTR) continue;
        if (n == static_cast<ssize_t>(sizeof status)) return std::optional(ReportedStatus{status, false});
        auto waited = reap_leader(leader);
        if (!waited) return fail(std::move(waited.error()));
        return std::optional(ReportedStatus{*waited, true});
    }
}

// The runs in a group of their own run on a thread each: the group's leader
// gets its end signal when the thread that started it ends, so the thread
// stays until the leader has ended.
template <class Ran, class Body>
Ran run_on_own_thread(const ProcessCommand& command, Body body) {
    std::promise<Ran> promise;
    auto ran = promise.get_future();
    try {
        std::thread([command, body = std::move(body), promise = std::move(promise)]() mutable {
            body(command, promise);
        }).detach();
    } catch (const std::system_error& e) {
        return fail(fmt::format("failed to start \"{}\": {}", command.program, e.what()));
    }
    return ran.get();
}

// A bounded run with output, on its own thread. The result is handed over as
// soon as the program has ended and its output is read, or the limit has
// passed.
void run_for_output(const ProcessCommand& command, Clock::time_point deadline,
                    std::optional<std::size_t> output_limit, std::promise<Result<BoundedRun>>& promise) {
    auto child = start_piped(command, RunEnd::Output);
    if (!child) {
        promise.set_value(fail(std::move(child.error())));
        return;
    }
    const pid_t pid = child->pid;
    // The leader is not reaped before the waits below, so its id is still its own.
    auto give_up = [&](Failure failure) {
        end_leader(pid);
        (void)reap_leader(pid);
        promise.set_value(fail(std::move(failure)));
    };

    BoundedRun run;
    auto drained = drain(child->out, child->err, run.stdout_text, run.stderr_text, deadline, output_limit);
    if (!drained) return give_up(std::move(drained.error()));
    std::optional<ReportedStatus> reported;
    if (*drained) {
        auto status = read_status(child->status, pid, deadline);
        if (!status) return give_up(std::move(status.error()));
        reported = *status;
    }
    if (!reported) {
        run.timed_out = true;
        end_leader(pid);
        (void)drain(child->out, child->err, run.stdout_text, run.stderr_text, Clock::now() + kDrainAfterKill,
                    output_limit);
        auto waited = reap_leader(pid);
        if (!waited) {
            promise.set_value(fail(std::move(waited.error())));
        } else {
            promise.set_value(std::move(run));
        }
        return;
    }
    if (WIFEXITED(reported->status)) run.exit_code = WEXITSTATUS(reported->status);
    promise.set_value(std::move(run));
    // The output has reached its end, so nothing holds it any more: what the
    // program started and left running had its output elsewhere and is left
    // to its own.
    if (!reported->leader_reaped) {
        ::kill(pid, kReleaseSignal);
        (void)wait_for(pid);
    }
}

// A bounded run of a program's own process, on its own thread.
void run_for_own_end(const ProcessCommand& command, Clock::time_point deadline,
                     std::promise<Result<OwnProcessRun>>& promise) {
    auto child = start_piped(command, RunEnd::OwnProcess);
    if (!child) {
        promise.set_value(fail(std::move(child.error())));
        return;
    }
    const pid_t pid = child->pid;
    auto reported = read_status(child->status, pid, deadline);
    if (!reported) {
        end_leader(pid);
        (void)reap_leader(pid);
        promise.set_value(fail(std::move(reported.error())));
        return;
    }
    std::optional<ReportedStatus> status = *reported;
    // The leader leaves by itself once it has reported the program's end. It
    // is waited for only up to the limit: a script may have stopped it, or
    // written a status of its own into the leader's pipe while it runs on.
    if (status && !status->leader_reaped) {
        auto ends = leader_ends_by(pid, deadline);
        if (!ends) {
            end_leader(pid);
            (void)reap_leader(pid);
            promise.set_value(fail(std::move(ends.error())));
            return;
        }
        if (*ends) {
            auto waited = wait_for(pid);
            if (!waited) {
                promise.set_value(fail(std::move(waited.error())));
                return;
            }
            status->leader_reaped = true;
        }
    }
    OwnProcessRun run;
    if (!status || !status->leader_reaped) {
        // Out of time.
        end_leader(pid);
        auto waited = reap_leader(pid);
        if (!waited) {
            promise.set_value(fail(std::move(waited.error())));
            return;
        }
        // A leader that left by itself had reported the program's end before
        // the end signal reached it: the program ended within its limit.
        int late = 0;
        const bool left = WIFEXITED(*waited) && WEXITSTATUS(*waited) == 0;
        if (left && !status &&
            ::read(child->status.get(), &late, sizeof late) == static_cast<ssize_t>(sizeof late))
            status = ReportedStatus{late, true};
        if (!left || !status) {
            run.timed_out = true;
            promise.set_value(run);
            return;
        }
    }
    if (WIFEXITED(status->status)) run.exit_code = WEXITSTATUS(status->status);
    promise.set_value(run);
}

}  // namespace

Result<ProcessOutput> run_process(const ProcessCommand& command) {
    auto child = start_piped(command, std::nullopt);
    if (!child) return fail(std::move(child.error()));

    ProcessOutput output;
    auto drained = drain(child->out, child->err, output.stdout_text, output.stderr_text, std::nullopt);
    child->out.reset();
    child->err.reset();
    auto status = wait_for(child->pid);
    if (!drained) return fail(drained.error());
    if (!status) return fail(status.error());
    if (WIFEXITED(*status)) {
        output.exit_code = WEXITSTATUS(*status);
    } else if (WIFSIGNALED(*status)) {
        output.term_signal = WTERMSIG(*status);
    }
    return output;
}

Result<BoundedRun> run_bounded_process(const ProcessCommand& command, Clock::duration limit,
                                       std::optional<std::size_t> output_limit) {
    if (command.program.empty()) return fail("failed to start a program: no program given");
    const Clock::time_point deadline = Clock::now() + limit;
    return run_on_own_thread<Result<BoundedRun>>(
        command, [deadline, output_limit](const ProcessCommand& c, std::promise<Result<BoundedRun>>& p) {
            run_for_output(c, deadline, output_limit, p);
        });
}

Result<OwnProcessRun> run_bounded_own_process(const ProcessCommand& command, Clock::duration limit) {
    if (command.program.empty()) return fail("failed to start a program: no program given");
    const Clock::time_point deadline = Clock::now() + limit;
    return run_on_own_thread<Result<OwnProcessRun>>(
        command, [deadline](const ProcessCommand& c, std::promise<Result<OwnProcessRun>>& p) {
            run_for_own_end(c, deadline, p);
        });
}

Result<pid_t> spawn_detached(const ProcessCommand& command) {
    if (command.program.empty()) return fail("failed to start a program: no program given");

    FileActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (int rc = add_common_actions(actions, command)) return fail(start_failure(command, rc));
    SpawnAttributes attrs(POSIX_SPAWN_SETSID);

    auto argv = make_argv(command);
    pid_t pid = -1;
    if (int rc =
            ::posix_spawnp(&pid, command.program.c_str(), actions.get(), attrs.get(), argv.data(), environ)) {
        return fail(start_failure(command, rc));
    }
    // Nobody waits for a detached child, so a small thread reaps it to keep
    // it from lingering as a zombie.
    try {
        std::thread([pid] { (void)wait_for(pid); }).detach();
    } catch (const std::system_error&) {
        // The child runs all the same; without a reaper it stays a zombie
        // until this process ends.
    }
    return pid;
}

bool process_exists(pid_t pid) {
    if (pid <= 0) return false;
    // Signal 0 only asks; a refusal means the process is there, owned by another account.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

namespace {

// The first line of a small file of the system, without its line feed.
std::optional<std::string> read_system_line(const char* path) {
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    std::string text;
    char buffer[1024];
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > 4096) return std::nullopt;
    }
    if (auto end = text.find('\n'); end != std::string::npos) text.resize(end);
    return text;
}

std::optional<std::string> current_boot_id() {
    auto id = read_system_line("/proc/sys/kernel/random/boot_id");
    if (!id || id->empty() || id->find(' ') != std::string::npos) return std::nullopt;
    return id;
}

// A run of decimal digits that fits 64 bits; nothing else.
std::optional<std::uint64_t> parse_decimal(std::string_view digits) {
    if (digits.empty() || digits.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// Field 22 of /proc/<pid>/stat.
std::optional<std::uint64_t> process_start_ticks(pid_t pid) {
    auto line = read_system_line(fmt::format("/proc/{}/stat", pid).c_str());
    if (!line) return std::nullopt;
    auto value = proc_stat_field(*line, 22);
    if (!value) return std::nullopt;
    return parse_decimal(*value);
}

}  // namespace

Result<ProcessStamp> this_process_stamp() {
    pid_t pid = ::getpid();
    auto ticks = process_start_ticks(pid);
    auto boot = current_boot_id();
    if (!ticks || !boot) return fail("the system does not tell when this process started");
    return ProcessStamp{pid, *ticks, std::move(*boot)};
}

std::string render_process_stamp(const ProcessStamp& stamp) {
    return fmt::format("{} {} {}", stamp.pid, stamp.start_ticks, stamp.boot_id);
}

std::optional<ProcessStamp> parse_process_stamp(std::string_view text) {
    std::size_t first = text.find(' ');
    if (first == std::string_view::npos) return std::nullopt;
    std::size_t second = text.find(' ', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    auto pid = parse_decimal(text.substr(0, first));
    auto ticks = parse_decimal(text.substr(first + 1, second - first - 1));
    std::string_view boot = text.substr(second + 1);
    if (!pid || *pid == 0 || *pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max()) || !ticks ||
        boot.empty() || boot.find_first_of(" \n") != std::string_view::npos)
        return std::nullopt;
    return ProcessStamp{static_cast<pid_t>(*pid), *ticks, std::string(boot)};
}

bool process_stamp_ended(const ProcessStamp& stamp) {
    if (auto boot = current_boot_id(); boot && *boot != stamp.boot_id) return true;
    if (!process_exists(stamp.pid)) return true;
    auto line = read_system_line(fmt::format("/proc/{}/stat", stamp.pid).c_str());
    if (!line) return false;
    auto ticks = proc_stat_field(*line, 22);
    auto value = ticks ? parse_decimal(*ticks) : std::nullopt;
    if (!value) return false;
    if (*value != stamp.start_ticks) return true;
    // One that has ended keeps its id until its parent collects it: a
    // zombie (or one being collected) runs nothing any more.
    auto state = proc_stat_field(*line, 3);
    return state && (*state == "Z" || *state == "X");
}

}  // namespace norvane::platform
