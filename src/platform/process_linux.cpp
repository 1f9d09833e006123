#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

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

// A started program whose standard output and error come through pipes.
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
// that the caller sends it when it is done with the program or out of time.
constexpr int kGroupEndSignal = SIGTERM;

// The program's output as the pipes it was given: a process with a
// descriptor on either still holds it. Both ends of a pipe are one inode;
// the read ends stay with this process, outside the group.
struct OutputPipes {
    dev_t dev[2] = {};
    ino_t ino[2] = {};
    // The leader's copies of the read ends: polled, never read, they tell
    // whether anything still holds the output once what it could see is
    // gone.
    int read[2] = {-1, -1};
};

// What the leader runs, up to lead_own_group: only calls that are safe after
// a fork of a process with other threads (no allocation, no locks), as it
// never runs a new program.

// "/proc/<pid><rest>" into `buf`.
void proc_path(char (&buf)[64], pid_t pid, const char* rest) {
    char digits[16];
    int n = 0;
    for (unsigned v = static_cast<unsigned>(pid); n == 0 || v != 0; v /= 10)
        digits[n++] = static_cast<char>('0' + v % 10);
    std::size_t at = 0;
    for (const char* p = "/proc/"; *p != '\0'; ++p) buf[at++] = *p;
    while (n > 0) buf[at++] = digits[--n];
    for (const char* p = rest; *p != '\0' && at + 1 < sizeof buf; ++p) buf[at++] = *p;
    buf[at] = '\0';
}

// Calls `each` with the name of every entry of the open folder `dir`.
template <class Each>
void for_each_entry(int dir, Each&& each) {
    alignas(8) char buf[4096];
    while (true) {
        long got = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (got <= 0) return;
        for (long at = 0; at < got;) {
            // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
            unsigned short reclen;
            std::memcpy(&reclen, buf + at + 16, sizeof reclen);
            each(buf + at + 19);
            at += reclen;
        }
    }
}

enum class Holds { No, Yes, Unknown };

// Whether `pid` has a descriptor on the program's output. Where its
// descriptors cannot be looked at (it changed its account, or made itself
// unreadable, as ssh-agent does) it is unknown.
Holds holds_output(pid_t pid, const OutputPipes& output) {
    char path[64];
    proc_path(path, pid, "/fd");
    int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return errno == ENOENT ? Holds::No : Holds::Unknown;
    bool holds = false;
    for_each_entry(dir, [&](const char* name) {
        struct stat st;
        if (holds || name[0] == '.' || ::fstatat(dir, name, &st, 0) != 0) return;
        for (int i = 0; i < 2; ++i)
            holds = holds || (st.st_dev == output.dev[i] && st.st_ino == output.ino[i]);
    });
    ::close(dir);
    return holds ? Holds::Yes : Holds::No;
}

long monotonic_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000 + now.tv_nsec / 1'000'000;
}

// Whether anything still holds the program's output after up to `wait_ms`:
// a pipe's read end hangs up once no write end is left. What cannot be told
// counts as not held, so that nothing unseen is ended for it.
bool output_still_held(const OutputPipes& output, long wait_ms = 0) {
    const long until = monotonic_ms() + wait_ms;
    for (int fd : output.read) {
        if (fd < 0) continue;
        int rc;
        pollfd p{fd, 0, 0};
        do {
            p.revents = 0;
            rc = ::poll(&p, 1, static_cast<int>(std::max(0L, until - monotonic_ms())));
        } while (rc < 0 && errno == EINTR);
        if (rc == 0) return true;
        if (rc < 0 || (p.revents & POLLHUP) == 0) return false;
    }
    return false;
}

// The parent of `pid` by its /proc stat line; 0 when it cannot be read.
pid_t parent_of(pid_t pid) {
    char path[64];
    proc_path(path, pid, "/stat");
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[1024];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof buf - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    // "pid (name) state ppid ...": the name may hold ")" itself.
    const char* close = nullptr;
    for (const char* p = buf; *p != '\0'; ++p)
        if (*p == ')') close = p;
    if (close == nullptr || close[1] != ' ' || close[2] == '\0' || close[3] != ' ') return 0;
    pid_t parent = 0;
    for (const char* p = close + 4; *p >= '0' && *p <= '9'; ++p) parent = parent * 10 + (*p - '0');
    return parent;
}

// Whether `pid` descends from `ancestor`: a process the program started that
// left the group (a new session, say) is still the program's while it holds
// its output. As the group's subreaper the leader is the parent of whatever
// such a process leaves behind.
bool descends_from(pid_t pid, pid_t ancestor) {
    // A chain of parents ends at the first process; the bound only guards
    // against ids taken again while the chain is read.
    for (int hops = 0; hops < (1 << 16) && pid > 1; ++hops) {
        pid = parent_of(pid);
        if (pid == ancestor) return true;
    }
    return false;
}

// A digit run naming a process; 0 for any other name.
pid_t parse_pid(const char* name) {
    pid_t pid = 0;
    for (const char* p = name; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || pid > 100'000'000) return 0;
        pid = pid * 10 + (*p - '0');
    }
    return pid;
}

// How often the leader looks at its group again after a kill, and how long
// it waits each time for what it killed to go. A killed process starts
// nothing more, so the next look finds at most what it started before the
// kill; only one stuck in the kernel could keep the looks going.
constexpr int kEndLooks = 10;
constexpr int kWaitedPerLook = 64;
// Looks that each end one holder whose descriptors cannot be seen.
constexpr int kUnseenLooks = 64;
constexpr long kEndWaitMs = 1000;

// The end of the program's part of the group: the program itself (not
// reaped yet, so its id is still its own) and every member of the group, or
// process descending from the leader, that still holds the program's output.
// What no longer holds it is a program the user started to run on its own,
// and is left alone. Those whose descriptors cannot be seen are ended one at
// a time, and only while the output is still held once every one that could
// be seen is gone: one of them holds it.
void end_what_holds_the_output(pid_t program, const OutputPipes& output) {
    if (program > 0) ::kill(program, SIGKILL);
    const pid_t group = ::getpid();
    bool unseen_too = false;
    // The unseen ones ended so far. Each earns one look more; one stuck in
    // the kernel is ended again at each look but earns no more.
    pid_t unseen[kUnseenLooks];
    int unseen_ended = 0;
    for (int look = 0; look < kEndLooks + unseen_ended; ++look) {
        bool unseen_taken = false;
        int killed[kWaitedPerLook];
        int waited = 0;
        bool found = false;
        int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (proc < 0) return;
        for_each_entry(proc, [&](const char* name) {
            const pid_t pid = parse_pid(name);
            auto ours = [&] { return ::getpgid(pid) == group || descends_from(pid, group); };
            if (pid <= 0 || pid == group || !ours()) return;
            int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
            if (pidfd < 0) return;
            // Looked at while the pidfd is held and still running after the
            // look: what was looked at is the process the pidfd names.
            pollfd ended{pidfd, POLLIN, 0};
            auto holds = [&] {
                const Holds h = holds_output(pid, output);
                if (h == Holds::Yes) return true;
                if (h != Holds::Unknown || !unseen_too) return false;
                for (int i = 0; i < unseen_ended; ++i)
                    if (unseen[i] == pid) return true;
                if (unseen_taken || unseen_ended >= kUnseenLooks || !output_still_held(output)) return false;
                unseen_taken = true;
                unseen[unseen_ended++] = pid;
                return true;
            };
            // Only a running one: one already ended (not reaped, as the
            // leader reaps nothing while it ends the group) holds nothing.
            if (ours() && ::poll(&ended, 1, 0) == 0 && holds() &&
                ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) {
                found = true;
                if (waited < kWaitedPerLook) {
                    killed[waited++] = pidfd;
                    return;
                }
            }
            ::close(pidfd);
        });
        ::close(proc);
        if (!found) {
            // What was killed lets go of the output as it goes: a moment
            // for that before anything unseen is judged to hold it.
            if (!output_still_held(output, kEndWaitMs)) return;
            // Held still, with nothing of the run left that could hold it:
            // it is held from outside.
            if (unseen_too) return;
            unseen_too = true;
            continue;
        }
        const long until = monotonic_ms() + kEndWaitMs;
        for (int i = 0; i < waited; ++i) {
            pollfd ended{killed[i], POLLIN, 0};
            long left = until - monotonic_ms();
            while (left > 0 && ::poll(&ended, 1, static_cast<int>(left)) < 0 && errno == EINTR)
                left = until - monotonic_ms();
            ::close(killed[i]);
        }
    }
}

[[noreturn]] void end_and_leave(pid_t program, const OutputPipes& output) {
    end_what_holds_the_output(program, output);
    ::_exit(0);
}

// Closes every descriptor from 3 on but those in `keep` (-1 for none).
void keep_only(std::array<int, 4> keep_fds) {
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
// the program started; the leader's ends the program's part of the group.
// It hands the program's wait status to the caller through `status_fd`,
// then stays while anything the program started still runs: as the group's
// child subreaper it gets what the program leaves behind. Its end comes with
// the end signal (the caller's end, or the caller done with the program or
// out of time), when the status finds no reader, or when nothing of the group
// is left; whatever happens to the pipe, what still holds the program's
// output goes with it. `signal_fd` reads the end signal and the ends of its
// children, both blocked.
[[noreturn]] void lead_own_group(pid_t program, int status_fd, int signal_fd, const OutputPipes& output) {
    // No descriptor of this process (locks, sockets, the program's pipes) is
    // kept open by the leader, but the read ends it only polls.
    keep_only({status_fd, signal_fd, output.read[0], output.read[1]});
    bool running = true;
    while (true) {
        // The status pipe is only watched for its reader going.
        std::array<pollfd, 2> fds{pollfd{signal_fd, POLLIN, 0}, pollfd{status_fd, 0, 0}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            end_and_leave(running ? program : 0, output);
        }
        if (fds[1].revents != 0) end_and_leave(running ? program : 0, output);
        if (fds[0].revents == 0) continue;
        signalfd_siginfo info{};
        ssize_t n = ::read(signal_fd, &info, sizeof info);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof info) || info.ssi_signo != SIGCHLD)
            end_and_leave(running ? program : 0, output);
        while (true) {
            int status = 0;
            const pid_t reaped = ::waitpid(-1, &status, WNOHANG);
            if (reaped < 0 && errno == EINTR) continue;
            if (reaped == 0) break;
            // Nothing of the group is left.
            if (reaped < 0) end_and_leave(running ? program : 0, output);
            if (reaped != program) continue;
            running = false;
            ssize_t written;
            do {
                written = ::write(status_fd, &status, sizeof status);
            } while (written < 0 && errno == EINTR);
            if (written != static_cast<ssize_t>(sizeof status)) end_and_leave(0, output);
        }
    }
}

// Starts the command with standard input on /dev/null and both outputs on
// pipes. The child is killed when the thread that started it ends (the
// program's end included), so it never outlives the program: the callers
// wait for it on that same thread. With `own_group` it runs in a process
// group of its own under a leader of ours (lead_own_group), so that the end
// of the program, or its end signal, reaches what the program started and
// left holding its output too; the pid returned is the leader's, which
// reports the program's status through `status`.
Result<PipedChild> start_piped(const ProcessCommand& command, bool own_group) {
    if (command.program.empty()) return fail("failed to start a program: no program given");

    PipedChild child;
    Fd out_write, err_write;
    if (auto s = make_pipe(child.out, out_write); !s) return fail(s.error());
    if (auto s = make_pipe(child.err, err_write); !s) return fail(s.error());
    // The child reports why it could not run the program through this pipe;
    // a successful exec closes it.
    Fd report_read, report_write;
    if (auto s = make_pipe(report_read, report_write); !s) return fail(s.error());
    Fd status_write;
    OutputPipes output;
    if (own_group) {
        if (auto s = make_pipe(child.status, status_write); !s) return fail(s.error());
        for (int i = 0; i < 2; ++i) {
            struct stat st;
            if (::fstat((i == 0 ? out_write : err_write).get(), &st) != 0)
                return fail(Failure::from_errno(errno).context("failed to create a pipe"));
            output.dev[i] = st.st_dev;
            output.ino[i] = st.st_ino;
        }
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
        // The leader reads its end signal and the ends of its children from a
        // descriptor: blocked before the parent-death signal is set, so that
        // none is lost.
        sigset_t leader_reads;
        sigemptyset(&leader_reads);
        sigaddset(&leader_reads, kGroupEndSignal);
        sigaddset(&leader_reads, SIGCHLD);
        if (own_group) ::setpgid(0, 0);
        ::sigprocmask(SIG_SETMASK, own_group ? &leader_reads : &none, nullptr);
        ::prctl(PR_SET_PDEATHSIG, own_group ? kGroupEndSignal : SIGKILL);
        // Nothing started yet: nothing else to end.
        if (::getppid() != parent) ::_exit(127);
        if (own_group) {
            // What the program leaves behind when it ends comes to the leader.
            if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) report(errno);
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
                output.read[0] = child.out.get();
                output.read[1] = child.err.get();
                lead_own_group(program, status_write.get(), signal_fd, output);
            }
            // The program itself: nothing blocked.
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
        }
        int null_in = ::open("/dev/null", O_RDONLY);
        if (null_in < 0) report(errno);
        if (::dup2(null_in, STDIN_FILENO) < 0 || ::dup2(out_write.get(), STDOUT_FILENO) < 0 ||
            ::dup2(err_write.get(), STDERR_FILENO) < 0)
            report(errno);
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
        (void)wait_for(pid);
        return fail(start_failure(command, err));
    }
    return child;
}

// The program's wait status as its group's leader reports it, or nothing
// when `deadline` passes first. A leader that ended without a report (its
// group was killed) is reaped here: its own status stands for the program's.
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
        auto waited = wait_for(leader);
        if (!waited) return fail(std::move(waited.error()));
        return std::optional(ReportedStatus{*waited, true});
    }
}

// The whole bounded run, on a thread of its own: the group's leader gets its
// end signal when the thread that started it ends, so this thread stays
// until the leader has ended. The result is handed over as soon as the
// program has ended and its output is read, or the limit has passed.
void run_in_own_group(ProcessCommand command, Clock::time_point deadline,
                      std::optional<std::size_t> output_limit, std::promise<Result<BoundedRun>> promise) {
    auto child = start_piped(command, true);
    if (!child) {
        promise.set_value(fail(std::move(child.error())));
        return;
    }
    const pid_t pid = child->pid;
    // The leader ends what still holds the program's output, then itself. It
    // is not reaped before the wait below, so its id is still its own.
    auto end_group = [pid] { ::kill(pid, kGroupEndSignal); };
    auto give_up = [&](Failure failure) {
        end_group();
        (void)wait_for(pid);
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
        end_group();
        (void)drain(child->out, child->err, run.stdout_text, run.stderr_text, Clock::now() + kDrainAfterKill,
                    output_limit);
        auto waited = wait_for(pid);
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
    // program started and left running had its output elsewhere and is the
    // user's to run on. The leader leaves it to its own.
    if (!reported->leader_reaped) {
        end_group();
        (void)wait_for(pid);
    }
}

}  // namespace

Result<ProcessOutput> run_process(const ProcessCommand& command) {
    auto child = start_piped(command, false);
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
    std::promise<Result<BoundedRun>> promise;
    auto ran = promise.get_future();
    try {
        std::thread(run_in_own_group, command, deadline, output_limit, std::move(promise)).detach();
    } catch (const std::system_error& e) {
        return fail(fmt::format("failed to start \"{}\": {}", command.program, e.what()));
    }
    return ran.get();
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

// Field 22 of /proc/<pid>/stat, counted after the command name's ")".
std::optional<std::uint64_t> process_start_ticks(pid_t pid) {
    auto line = read_system_line(fmt::format("/proc/{}/stat", pid).c_str());
    if (!line) return std::nullopt;
    auto close = line->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*line).substr(close + 1);
    // After ")" come fields 3, 4, ...: the start time is the 20th of them.
    for (int field = 3; field <= 22; ++field) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        std::size_t end = rest.find(' ');
        std::string_view value = rest.substr(0, end);
        if (value.empty()) return std::nullopt;
        if (field == 22) return parse_decimal(value);
        if (end == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(end);
    }
    return std::nullopt;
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
    auto ticks = process_start_ticks(stamp.pid);
    return ticks && *ticks != stamp.start_ticks;
}

}  // namespace norvane::platform
