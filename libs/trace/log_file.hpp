#pragma once
// The rotating log file writer: one current file ("latest.log"), rotated into
// files named by their time stamp, a write buffer emptied by a background
// flush, and a clean-up that keeps a bounded count of rotated files.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "libs/runtime/failure.hpp"
#include "libs/trace/level.hpp"

namespace norvane::trace {

enum class LineLayout : std::uint8_t {
    Full,  // stamp, level word, blank, message
    Bare,  // stamp and message
};

// The full settings of one rotating file writer.
struct LogFileSpec {
    std::filesystem::path folder;
    std::string base_name;  // "" for the application log, "sidecar" for the core output
    std::string suffix = "log";
    std::string current_name = "latest";  // name part of the file being written
    std::uint64_t max_size_kib = 128;     // rotate when the file reaches this many KiB (at least 1)
    std::size_t max_count = 8;            // rotated files that remain
    std::size_t buffer_bytes = 64 * 1024;
    std::chrono::milliseconds flush_interval{500};
    std::string line_ending = "\n";
    LevelFilter threshold = LevelFilter::Trace;
    LineLayout layout = LineLayout::Full;

    // max_size_kib x 1024, saturating; 0 counts as 1 KiB.
    std::uint64_t max_size_bytes() const;
    // Base name, "_" when the base name is not empty, the name part, ".", the suffix.
    std::string file_name(std::string_view name_part) const;
    std::filesystem::path current_path() const { return folder / file_name(current_name); }

    friend bool operator==(const LogFileSpec&, const LogFileSpec&) = default;
};

// Time stamp of a rotated file name: "%Y-%m-%d_%H-%M-%S" in local time.
std::string rotation_stamp(std::chrono::system_clock::time_point when);

// A rotated file name of `file_spec` split into its stamp and collision number
// (0 when the name has no addition); nothing for any other name.
struct RotatedName {
    std::string stamp;
    unsigned number = 0;
    friend auto operator<=>(const RotatedName&, const RotatedName&) = default;
};
std::optional<RotatedName> parse_rotated_name(const LogFileSpec& file_spec, std::string_view file_name);

// What the log writer thread and the logger need of a file writer.
class LogFileWriter {
public:
    virtual ~LogFileWriter() = default;
    // Formats one line in the writer's layout and buffers it.
    virtual void write(Level level, std::string_view message) = 0;
    virtual Status flush() = 0;
    // Applies new settings in place; on failure the old ones stay.
    virtual Status reset(const LogFileSpec& file_spec) = 0;
    // Flushes and stops the background work; later writes are dropped.
    virtual void shutdown() = 0;
};

using LogFileWriterFactory = std::function<Result<std::unique_ptr<LogFileWriter>>(const LogFileSpec&)>;

class RotatingFileWriter final : public LogFileWriter {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Creates the folder with its parents and opens the current file for
    // appending; a current file left by an earlier run is kept, never truncated.
    static Result<std::unique_ptr<RotatingFileWriter>> open(const LogFileSpec& file_spec, Clock clock = {});
    ~RotatingFileWriter() override;
    RotatingFileWriter(const RotatingFileWriter&) = delete;
    RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

    void write(Level level, std::string_view message) override;
    Status flush() override;
    Status reset(const LogFileSpec& file_spec) override;
    void shutdown() override;

    // Waits until the background clean-up asked for so far has run.
    void wait_idle();
    LogFileSpec file_spec() const;

private:
    RotatingFileWriter(LogFileSpec file_spec, Clock clock, int fd, std::uint64_t size);
    void background_loop();
    void drain_locked();
    void rotate_locked();
    void report_failure_locked(std::string_view what, int err);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    LogFileSpec file_spec_;
    Clock clock_;
    int fd_ = -1;
    std::uint64_t size_ = 0;  // bytes in the file plus bytes buffered
    std::string buffer_;
    std::string line_;
    bool failing_ = false;  // a failure was reported and nothing has succeeded since
    bool cleanup_pending_ = false;
    bool cleaning_ = false;
    bool stop_ = false;
    bool stopped_ = false;
    std::string last_stamp_;  // stamp and collision number of the last rotation
    unsigned last_number_ = 0;
    std::thread background_;
};

LogFileWriterFactory rotating_file_writer_factory();

// Deletes the oldest rotated files of `file_spec` beyond its count.
void remove_surplus_rotated_files(const LogFileSpec& file_spec);

// A path in double quotes with backslashes doubled, for messages.
std::string quoted_path(const std::filesystem::path& path);

// Opens a log file for appending, creating it owner-only (0600). A link in
// its place is never written through: it is removed and a new file made. A
// non-regular file fails; an existing file open to others is narrowed.
// Returns the descriptor or the system's error.
Result<int> open_log_for_append(const std::filesystem::path& path);

}  // namespace norvane::trace
