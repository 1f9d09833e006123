/*
 * Keeps a process by two descriptors, a pidfd and one of its /proc folder, and parses the texts
 * that folder shows. The readings open their entries relative to the folder descriptor, while
 * waiting, ended() and signals go through the pidfd. The looks by id use the same parsers but open
 * a path made from the id, so only the held readings can be tied to one process.
 * hold_group_members joins both ways: looks by id pick candidates, then the same facts are read
 * again from each held process, with ended() asked last.
 */
#include "src/platform/held_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "src/platform/proc_stat.hpp"

namespace norvane::platform {

namespace {

// More than any command line or environment a core is started with.
constexpr std::size_t kEntryLimit = 1 << 20;

// Files under /proc report no useful size, so the text is gathered until read() gives 0. The limit
// is checked after each append: up to one buffer more than kEntryLimit may be in memory before the
// text is refused.
Result<std::string> read_all(int fd) {
    std::string text;
    char buffer[8192];
    while (true) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(Failure::from_errno(errno));
        if (got == 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > kEntryLimit) return fail("more than the process folder shows of any process");
    }
}

// The whole view has to be one number: "12a", "-1", an empty view and a number beyond 64 bits all
// give nothing.
std::optional<std::uint64_t> decimal(std::string_view digits) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return value;
}

// Fields count from 1 as in proc(5): the callers take 4 for the parent and 5 for the process
// group. The bound keeps the cast to pid_t from turning negative. Zero passes, since the kernel
// shows it as the parent of process 1.
std::optional<pid_t> id_in_stat(std::string_view stat, int n) {
    auto field = proc_stat_field(stat, n);
    if (!field) return std::nullopt;
    auto value = decimal(*field);
    if (!value || *value > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
    return static_cast<pid_t>(*value);
}

// The "Uid:" line of a status text: real, effective, saved, file system.
std::optional<ProcessAccounts> accounts_in_status(std::string_view status) {
    for (std::size_t at = 0; at < status.size();) {
        std::size_t end = status.find('\n', at);
        std::string_view line = status.substr(at, end == std::string_view::npos ? end : end - at);
        // Moved past the line before the line is looked at, so the `continue` below cannot meet
        // the same line again. A last line without a newline ends the loop.
        at = end == std::string_view::npos ? status.size() : end + 1;
        if (!line.starts_with("Uid:")) continue;
        line.remove_prefix(4);
        uid_t ids[4];
        // Each round strips the blanks and takes one number off the front: "\t1000\t0\t0\t0" gives
        // 1000 and leaves "\t0\t0\t0". With fewer than four numbers decimal() gets an empty view
        // and the whole line counts as unreadable.
        for (uid_t& id : ids) {
            while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
            std::size_t stop = line.find_first_of("\t ");
            auto value = decimal(line.substr(0, stop));
            if (!value || *value > UINT32_MAX) return std::nullopt;
            id = static_cast<uid_t>(*value);
            line.remove_prefix(stop == std::string_view::npos ? line.size() : stop);
        }
        return ProcessAccounts{ids[0], ids[1], ids[2], ids[3]};
    }
    return std::nullopt;
}

// Each NUL closes an entry: "a\0\0b\0" gives "a", "" and "b", so an empty argument keeps its place
// and the closing NUL adds no entry. A text without a closing NUL gives its rest as the last
// entry.
std::vector<std::string> split_nul(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\0', at);
        if (end == std::string::npos) end = text.size();
        out.emplace_back(text, at, end - at);
        at = end + 1;
    }
    return out;
}

// The id is resolved anew on each call, so two calls for one id may read two different processes.
// Every failure becomes nothing.
std::optional<std::string> read_proc_entry(pid_t pid, const char* name) {
    UniqueFd fd(::open(fmt::format("/proc/{}/{}", pid, name).c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    auto text = read_all(fd.get());
    if (!text) return std::nullopt;
    return std::move(*text);
}

}  // namespace

Result<FileIdentity> file_identity(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(Failure::from_errno(errno));
    return FileIdentity{st.st_dev, st.st_ino};
}

// If the process ends and its id passes on between the two opens, the folder is a stranger's, but
// the pidfd then shows the first process as ended. That is why ended() has to be asked after a
// reading, not before it.
Result<HeldProcess> HeldProcess::hold(pid_t pid) {
    // No single process has such an id, so it is answered like one that is not there, without
    // asking the system.
    if (pid <= 0) return fail(Failure::from_errno(ESRCH));
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (pidfd.get() < 0)
        return fail(Failure::from_errno(errno).context(fmt::format("cannot hold process {}", pid)));
    ::fcntl(pidfd.get(), F_SETFD, FD_CLOEXEC);
    // Opened after the pidfd: while the held process runs on, this folder is its own.
    UniqueFd folder(::open(fmt::format("/proc/{}", pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        return fail(Failure::from_errno(errno).context(fmt::format("cannot look at process {}", pid)));
    return HeldProcess(pid, std::move(pidfd), std::move(folder));
}

bool HeldProcess::ended() const {
    return wait_ended(std::chrono::milliseconds(0));
}

// A pidfd becomes readable when its process ends, reaped or not. The deadline is fixed once, so
// interrupted polls do not lengthen the wait.
bool HeldProcess::wait_ended(std::chrono::steady_clock::duration limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        pollfd fd{pidfd_.get(), POLLIN, 0};
        // Rounded up, because 0.4 ms left would otherwise become 0 and end the wait before the
        // deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // poll() takes an int of milliseconds, so a long wait goes in rounds of at most a minute:
        // 90 s is polled as 60 s and then 30 s.
        const int wait = left.count() > 0 ? static_cast<int>(std::min<long long>(left.count(), 60'000)) : 0;
        int rc = ::poll(&fd, 1, wait);
        if (rc < 0 && errno == EINTR) continue;
        // A pidfd that cannot be polled tells nothing more: the process counts as ended.
        if (rc != 0) return true;
        // Only a poll without waiting may answer no: after a timed-out one the loop goes round and
        // looks once more at the deadline.
        if (wait == 0) return false;
    }
}

Status HeldProcess::signal(int signal) const {
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), signal, nullptr, 0) != 0 && errno != ESRCH)
        return fail(Failure::from_errno(errno).context(fmt::format("failed to signal process {}", pid_)));
    return {};
}

// Once the process is reaped, opening an entry through this descriptor fails, even when a new
// process has the same id and a /proc folder of the same name.
Result<std::string> HeldProcess::read_entry(const char* name) const {
    UniqueFd fd(::openat(folder_.get(), name, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(Failure::from_errno(errno));
    return read_all(fd.get());
}

Result<ProcessAccounts> HeldProcess::accounts() const {
    auto status = read_entry("status");
    if (!status) return fail(std::move(status.error()));
    auto accounts = accounts_in_status(*status);
    if (!accounts) return fail(fmt::format("process {} shows no accounts", pid_));
    return *accounts;
}

Result<FileIdentity> HeldProcess::executable() const {
    struct stat st {};
    // Flags of 0 follow the "exe" link to the running file itself, so this works even after that
    // file was renamed or deleted.
    if (::fstatat(folder_.get(), "exe", &st, 0) != 0) return fail(Failure::from_errno(errno));
    return FileIdentity{st.st_dev, st.st_ino};
}

// A process that has ended but is not reaped shows an empty command line, which comes back as an
// empty list and not as a failure.
Result<std::vector<std::string>> HeldProcess::arguments() const {
    auto text = read_entry("cmdline");
    if (!text) return fail(std::move(text.error()));
    return split_nul(*text);
}

Result<std::optional<std::string>> HeldProcess::environment_value(std::string_view name) const {
    auto text = read_entry("environ");
    if (!text) return fail(std::move(text.error()));
    for (const std::string& entry : split_nul(*text)) {
        // The '=' right after the name keeps "NORVANE" from matching "NORVANE_HELD=x". The first
        // match wins, and "NAME=" gives an empty value, which is not the same as nothing.
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
            return std::optional<std::string>(entry.substr(name.size() + 1));
    }
    return std::optional<std::string>();
}

Result<pid_t> HeldProcess::process_group() const {
    auto stat = read_entry("stat");
    if (!stat) return fail(std::move(stat.error()));
    auto group = id_in_stat(*stat, 5);
    if (!group) return fail(fmt::format("process {} shows no process group", pid_));
    return *group;
}

Result<pid_t> HeldProcess::parent() const {
    auto stat = read_entry("stat");
    if (!stat) return fail(std::move(stat.error()));
    auto parent = id_in_stat(*stat, 4);
    if (!parent) return fail(fmt::format("process {} shows no parent", pid_));
    return *parent;
}

// All waits share one deadline: with a limit of 2 s, a first process that takes 1.5 s leaves 0.5 s
// for the next. Past the deadline the rest get a zero limit and are only looked at once.
void wait_all_ended(const std::vector<HeldProcess>& processes, std::chrono::steady_clock::duration limit) {
    const auto by = std::chrono::steady_clock::now() + limit;
    for (const auto& process : processes)
        (void)process.wait_ended(std::max<std::chrono::steady_clock::duration>(
            by - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
}

std::vector<pid_t> running_process_ids() {
    std::vector<pid_t> out;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return out;
    while (dirent* entry = ::readdir(dir)) {
        // Names such as "self" or "sys" are no numbers and drop out here.
        auto value = decimal(entry->d_name);
        if (value && *value > 0 && *value <= static_cast<std::uint64_t>(INT32_MAX))
            out.push_back(static_cast<pid_t>(*value));
    }
    ::closedir(dir);
    return out;
}

std::vector<HeldProcess> hold_group_members(pid_t group, uid_t uid) {
    std::vector<HeldProcess> members;
    for (pid_t pid : running_process_ids()) {
        // A look that gives nothing compares unequal to any value, so a process that has vanished
        // is passed over too.
        if (pid == group || process_group_of(pid) != group || real_account_of(pid) != uid) continue;
        auto held = HeldProcess::hold(pid);
        if (!held) continue;
        auto in_group = held->process_group();
        auto accounts = held->accounts();
        // The facts are read again because the id may have passed to another process between the
        // looks and hold(). ended() comes last: only a process still running after the readings
        // proves that they were its own.
        if (!in_group || *in_group != group || !accounts || !accounts->all(uid) || held->ended()) continue;
        members.push_back(std::move(*held));
    }
    return members;
}

std::optional<uid_t> real_account_of(pid_t pid) {
    auto status = read_proc_entry(pid, "status");
    if (!status) return std::nullopt;
    auto accounts = accounts_in_status(*status);
    if (!accounts) return std::nullopt;
    return accounts->real;
}

std::optional<pid_t> process_group_of(pid_t pid) {
    auto stat = read_proc_entry(pid, "stat");
    if (!stat) return std::nullopt;
    return id_in_stat(*stat, 5);
}

}  // namespace norvane::platform
