/*
 * Collects formatted log lines in a memory buffer, appends them to one current file and renames
 * that file once it reaches its size limit. The calling thread formats, counts and rotates, while
 * a background thread empties the buffer at intervals and deletes the oldest rotated files. Both
 * share the descriptor, size, buffer and flags under one mutex, which the methods ending in
 * `_locked` expect to be held already. A writer comes from `open`, accepts lines until `shutdown`,
 * and drops later ones.
 */
#include "libs/trace/log_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "libs/runtime/runtime.hpp"
#include "libs/trace/log_line.hpp"

namespace norvane::trace {

namespace fs = std::filesystem;

std::uint64_t LogFileSpec::max_size_bytes() const {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // A limit of 0 would rotate on every line and churn out one file per record.
    if (max_size_kib == 0) return 1024;
    // Comparing before multiplying keeps the product from wrapping: 128 gives 131072, while
    // anything above kMax / 1024 gives kMax.
    return max_size_kib > kMax / 1024 ? kMax : max_size_kib * 1024;
}

std::string LogFileSpec::file_name(std::string_view name_part) const {
    std::string name;
    name.reserve(base_name.size() + name_part.size() + suffix.size() + 2);
    if (!base_name.empty()) name.append(base_name).append("_");
    name.append(name_part).append(".").append(suffix);
    return name;
}

std::string rotation_stamp(std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    localtime_r(&t, &tm);
    // Zero-padded fields from year down to second make text order the same as time order, which
    // the sort in `remove_surplus_rotated_files` relies on. `tm_year` counts from 1900 and
    // `tm_mon` from 0, hence the additions.
    return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Strips the base name and suffix, then matches the remainder against a fixed stamp shape and an
// optional ".N". With an empty base name, "2025-01-02_03-04-05.12.log" yields that stamp and 12.
std::optional<RotatedName> parse_rotated_name(const LogFileSpec& file_spec, std::string_view name) {
    std::string prefix = file_spec.base_name.empty() ? std::string() : file_spec.base_name + "_";
    std::string ending = "." + file_spec.suffix;
    if (!name.starts_with(prefix) || !name.ends_with(ending)) return std::nullopt;
    name.remove_prefix(prefix.size());
    name.remove_suffix(ending.size());
    // "%Y-%m-%d_%H-%M-%S": digits everywhere except the separators.
    constexpr std::string_view kPattern = "dddd-dd-dd_dd-dd-dd";
    if (name.size() < kPattern.size()) return std::nullopt;
    for (std::size_t i = 0; i < kPattern.size(); ++i) {
        bool digit = name[i] >= '0' && name[i] <= '9';
        if (kPattern[i] == 'd' ? !digit : name[i] != kPattern[i]) return std::nullopt;
    }
    RotatedName result{std::string(name.substr(0, kPattern.size())), 0};
    std::string_view rest = name.substr(kPattern.size());
    if (rest.empty()) return result;
    // `rest` includes its dot, so 10 characters allow nine digits. The largest number, 999999999,
    // fits in a 32-bit unsigned; a lone "." is refused.
    if (rest.front() != '.' || rest.size() < 2 || rest.size() > 10) return std::nullopt;
    for (char c : rest.substr(1)) {
        if (c < '0' || c > '9') return std::nullopt;
        result.number = result.number * 10 + static_cast<unsigned>(c - '0');
    }
    return result;
}

std::string quoted_path(const fs::path& path) {
    std::string out = "\"";
    for (char c : path.string()) {
        // A quote inside the path is escaped too, so the closing quote stays unambiguous: a"b
        // comes out as "a\"b".
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

namespace {

Status ensure_folder(const fs::path& folder) {
    std::error_code ec;
    // Tested first to give a clear message when a file occupies the path. `exists` and
    // `is_directory` follow links, so a link to a folder is accepted.
    if (fs::exists(folder, ec) && !fs::is_directory(folder, ec)) {
        return fail(fmt::format("failed to create log folder {}: it exists and is not a folder",
                                quoted_path(folder)));
    }
    // A folder that exists already is no error here, so reopening in the same place works.
    fs::create_directories(folder, ec);
    if (ec) {
        return fail(Failure(fmt::format("failed to create log folder {}", quoted_path(folder)),
                            Failure::from_error_code(ec)));
    }
    return {};
}

Result<int> open_append(const fs::path& path) {
    auto fd = open_log_for_append(path);
    if (!fd) return fail(Failure(fmt::format("failed to open log file {}", quoted_path(path)), fd.error()));
    return fd;
}

std::uint64_t file_size(int fd) {
    struct stat st {};
    // An unknown size counts as 0, which can only make the next rotation come later.
    if (::fstat(fd, &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

// Writes all bytes; returns 0 or the error number.
int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            // A signal arrived before any byte was taken, so the same bytes are offered again.
            if (errno == EINTR) continue;
            return errno;
        }
        // `write` may accept only part of the data; the loop goes on with the rest.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace

Result<int> open_log_for_append(const fs::path& path) {
    // O_NONBLOCK: a FIFO planted in the file's place must not hang the open.
    constexpr int kFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int fd = ::open(path.c_str(), kFlags, 0600);
    // ELOOP is how O_NOFOLLOW reports a link in the last path component, but a loop among the
    // parent folders gives it too. `lstat` tells the two apart before anything is removed.
    if (fd < 0 && errno == ELOOP) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            if (::unlink(path.c_str()) != 0) return fail(Failure::from_errno(errno));
            // O_EXCL makes the open fail if something else has appeared at the path since the
            // unlink.
            fd = ::open(path.c_str(), kFlags | O_EXCL, 0600);
        } else {
            // `lstat` may have changed `errno`, and the check below reports from it.
            errno = ELOOP;
        }
    }
    if (fd < 0) return fail(Failure::from_errno(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved because `close` may overwrite `errno`.
        int err = errno;
        ::close(fd);
        return fail(Failure::from_errno(err));
    }
    // Checked on the open descriptor rather than the path, so the object examined is the very one
    // that will be written.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("not a regular file");
    }
    // Clears the group and other bits only: 0644 & 0700 gives 0600. A file owned by another user
    // keeps its mode.
    if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) ::fchmod(fd, st.st_mode & 0700);
    int flags = ::fcntl(fd, F_GETFL);
    // Non-blocking mode was needed for the open alone; without it, later writes wait instead of
    // failing with EAGAIN.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// The folder must exist before the file can be opened, and the thread starts only after both steps
// succeed, so a failure here leaves no thread to stop.
Result<std::unique_ptr<RotatingFileWriter>> RotatingFileWriter::open(const LogFileSpec& file_spec,
                                                                     Clock clock) {
    if (auto ok = ensure_folder(file_spec.folder); !ok) return fail(ok.error());
    auto fd = open_append(file_spec.current_path());
    if (!fd) return fail(fd.error());
    if (!clock) clock = [] { return std::chrono::system_clock::now(); };
    // The constructor is private, so `make_unique` could not call it. The size of an existing file
    // is passed on and counts towards the first rotation.
    return std::unique_ptr<RotatingFileWriter>(
        new RotatingFileWriter(file_spec, std::move(clock), *fd, file_size(*fd)));
}

RotatingFileWriter::RotatingFileWriter(LogFileSpec file_spec, Clock clock, int fd, std::uint64_t size)
    : file_spec_(std::move(file_spec)), clock_(std::move(clock)), fd_(fd), size_(size) {
    buffer_.reserve(file_spec_.buffer_bytes);
    // Rotated files left beyond the count by an earlier run go at the first clean-up.
    cleanup_pending_ = true;
    // Started last, because the loop at once reads the settings and flags set up above.
    background_ = std::thread([this] { background_loop(); });
}

RotatingFileWriter::~RotatingFileWriter() {
    shutdown();
}

void RotatingFileWriter::write(Level level, std::string_view message) {
    std::lock_guard lock(mutex_);
    if (stopped_ || !passes(file_spec_.threshold, level)) return;
    line_.clear();
    std::string stamp = cached_log_stamp(clock_());
    if (file_spec_.layout == LineLayout::Full) {
        format_full_log_line(line_, stamp, level, message);
    } else {
        format_bare_log_line(line_, stamp, message);
    }
    line_.append(file_spec_.line_ending);
    buffer_.append(line_);
    size_ += line_.size();
    // With `buffer_bytes` at 0 this holds after each line, so lines go straight to the file.
    if (buffer_.size() >= file_spec_.buffer_bytes) drain_locked();
    // Tested after the line is added, so a line is never split and a file may exceed the limit by
    // part of its last line. With 132-byte lines and a 1024-byte limit, the eighth line brings it
    // to 1056 and rotates.
    if (size_ >= file_spec_.max_size_bytes()) rotate_locked();
}

Status RotatingFileWriter::flush() {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return {};
    std::size_t pending = buffer_.size();
    drain_locked();
    // Draining an empty buffer leaves `failing_` as it was, so an earlier failure is not reported
    // again when nothing was pending.
    if (pending != 0 && failing_)
        return fail(fmt::format("failed to write log file {}", quoted_path(file_spec_.current_path())));
    return {};
}

void RotatingFileWriter::drain_locked() {
    if (buffer_.empty()) return;
    if (fd_ < 0) {
        // The current file could not be reopened after a rotation: try again.
        auto fd = open_append(file_spec_.current_path());
        if (!fd) {
            buffer_.clear();
            return;
        }
        fd_ = *fd;
    }
    if (int err = write_all(fd_, buffer_); err != 0) {
        // The lines are dropped: keeping them would let a full disk grow the buffer without end.
        report_failure_locked("write log file", err);
    } else {
        // A successful write ends the run of failures, so the next one is reported again.
        failing_ = false;
    }
    buffer_.clear();
}

// Reports only the first of a run of failures, straight to standard error, since the log file
// itself is what failed.
void RotatingFileWriter::report_failure_locked(std::string_view what, int err) {
    if (failing_) return;
    failing_ = true;
    std::string text = fmt::format("tracing-tessik: failed to {} {}: {}\n", what,
                                   quoted_path(file_spec_.current_path()), std::strerror(err));
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
}

void RotatingFileWriter::rotate_locked() {
    // Buffered lines belong to the old file and must reach it before it is renamed.
    drain_locked();
    fs::path current = file_spec_.current_path();
    std::string stamp = rotation_stamp(clock_());
    int err = 0;
    bool moved = false;
    // A rotated name that exists already gets ".1", ".2", ... so that no rotated file is replaced.
    // Numbers go on rising within one second even after clean-up freed a lower one: a reused
    // number would sort as the oldest file and be the next one deleted.
    unsigned first = stamp == last_stamp_ ? last_number_ + 1 : 0;
    for (unsigned n = first; n < first + 10000; ++n) {
        std::string part = n == 0 ? stamp : fmt::format("{}.{}", stamp, n);
        fs::path target = file_spec_.folder / file_spec_.file_name(part);
        // RENAME_NOREPLACE joins the existence check and the rename in one step, so no file can
        // slip in between and be overwritten.
        if (::renameat2(AT_FDCWD, current.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            moved = true;
            last_stamp_ = stamp;
            last_number_ = n;
            break;
        }
        err = errno;
        // Only a taken name can be cured by trying another number.
        if (err != EEXIST) break;
    }
    if (!moved && err == ENOENT) {
        // The current file was removed from outside: start a new one.
        moved = true;
    }
    if (!moved) {
        // Keep writing to the current file; try again after another full size.
        report_failure_locked("rotate log file", err);
        size_ = 0;
        return;
    }
    auto fd = open_append(current);
    if (!fd) {
        report_failure_locked("open log file", fd.error().code().value());
        // This descriptor still points to the file's old contents under the new name, so it is
        // given up. The next `drain_locked` with lines to write tries the open again.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = *fd;
    size_ = file_size(fd_);
    cleanup_pending_ = true;
    wake_.notify_one();
}

Status RotatingFileWriter::reset(const LogFileSpec& file_spec) {
    std::lock_guard lock(mutex_);
    if (stopped_) return fail("log file writer is shut down");
    // Lines accepted so far go to the old file before the path can change.
    drain_locked();
    // A lost descriptor is reopened here even when the path is unchanged.
    if (file_spec.current_path() != file_spec_.current_path() || fd_ < 0) {
        if (auto ok = ensure_folder(file_spec.folder); !ok) return ok;
        auto fd = open_append(file_spec.current_path());
        if (!fd) return fail(fd.error());
        // The old descriptor is closed only once the new one is in hand, so a failed open leaves
        // the writer working as before.
        if (fd_ >= 0) ::close(fd_);
        fd_ = *fd;
        size_ = file_size(fd_);
    }
    file_spec_ = file_spec;
    if (buffer_.capacity() < file_spec_.buffer_bytes) buffer_.reserve(file_spec_.buffer_bytes);
    // A lowered limit takes effect now rather than at the next line.
    if (size_ != 0 && size_ >= file_spec_.max_size_bytes()) rotate_locked();
    cleanup_pending_ = true;
    wake_.notify_one();
    return {};
}

// Works in two stages: `stop_` ends the background loop, `stopped_` refuses writes. Lines that
// arrive between the two are still buffered and reach the file in the final drain. A second call
// returns at once.
void RotatingFileWriter::shutdown() {
    {
        std::lock_guard lock(mutex_);
        if (stop_) return;
        stop_ = true;
    }
    // The mutex is free by now; the loop needs it to see `stop_` and end, so joining while holding
    // it would deadlock.
    wake_.notify_all();
    if (background_.joinable()) {
        // A thread cannot join itself, so a shutdown on the background thread detaches it instead.
        if (background_.get_id() == std::this_thread::get_id()) {
            background_.detach();
        } else {
            background_.join();
        }
    }
    std::lock_guard lock(mutex_);
    drain_locked();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    stopped_ = true;
    cleanup_pending_ = false;
    idle_.notify_all();
}

void RotatingFileWriter::wait_idle() {
    std::unique_lock lock(mutex_);
    // `cleanup_pending_` is cleared when a clean-up begins and `cleaning_` covers its run, so both
    // must be false.
    idle_.wait(lock, [&] { return stop_ || (!cleanup_pending_ && !cleaning_); });
}

LogFileSpec RotatingFileWriter::file_spec() const {
    std::lock_guard lock(mutex_);
    return file_spec_;
}

void RotatingFileWriter::background_loop() {
    runtime::set_current_thread_name("log-file-flush");
    std::unique_lock lock(mutex_);
    while (!stop_) {
        // Times out after the flush interval to drain, or wakes early for a clean-up or stop. The
        // predicate also catches a request signalled before the wait began.
        wake_.wait_for(lock, file_spec_.flush_interval, [&] { return stop_ || cleanup_pending_; });
        if (stop_) break;
        drain_locked();
        if (cleanup_pending_) {
            // Copied because `reset` may replace the settings while the mutex is released.
            LogFileSpec file_spec = file_spec_;
            // Cleared before unlocking, so a rotation during the clean-up sets it again and gets
            // its own pass.
            cleanup_pending_ = false;
            cleaning_ = true;
            // Listing and deleting files can be slow, and writers need not wait for it.
            lock.unlock();
            remove_surplus_rotated_files(file_spec);
            lock.lock();
            cleaning_ = false;
            idle_.notify_all();
        }
    }
}

void remove_surplus_rotated_files(const LogFileSpec& file_spec) {
    std::vector<std::pair<RotatedName, fs::path>> rotated;
    std::error_code ec;
    // The error-code overloads do not throw for a folder that cannot be read; the loop simply
    // ends.
    for (fs::directory_iterator it(file_spec.folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (auto parsed = parse_rotated_name(file_spec, name))
            rotated.emplace_back(std::move(*parsed), it->path());
    }
    // Also keeps the subtraction below from wrapping around.
    if (rotated.size() <= file_spec.max_count) return;
    // Orders by stamp, then by number as a value, so .10 comes after .9 and the oldest files stand
    // first.
    std::sort(rotated.begin(), rotated.end());
    std::size_t surplus = rotated.size() - file_spec.max_count;
    // A file that cannot be removed does not stop the removal of the others.
    for (std::size_t i = 0; i < surplus; ++i) fs::remove(rotated[i].second, ec);
}

LogFileWriterFactory rotating_file_writer_factory() {
    // Passes no clock, so these writers use the system clock, and hands the result on as the base
    // type.
    return [](const LogFileSpec& file_spec) -> Result<std::unique_ptr<LogFileWriter>> {
        auto writer = RotatingFileWriter::open(file_spec);
        if (!writer) return fail(writer.error());
        return std::unique_ptr<LogFileWriter>(std::move(*writer));
    };
}

}  // namespace norvane::trace
