#pragma once
// The process-wide logger: owner of the application log ("latest.log",
// written through the trace pipeline) and the core-output log
// ("sidecar_latest.log", written here), their rotation limits, the level, and
// the fault hook that logs and flushes when a task or thread fails.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "libs/logging/log.hpp"
#include "libs/runtime/failure.hpp"
#include "libs/trace/pipeline.hpp"

namespace norvane::logging {

inline constexpr std::uint64_t kDefaultMaxSizeKib = 128;
inline constexpr std::size_t kDefaultMaxCount = 8;

enum class LogKind { Application, CoreOutput };

struct LoggerConfig {
    LevelFilter level = LevelFilter::Info;
    std::filesystem::path log_dir;          // the home folder's "logs"
    std::filesystem::path sidecar_log_dir;  // "sidecar" inside the logs folder
    std::uint64_t max_size_kib = kDefaultMaxSizeKib;
    std::size_t max_count = kDefaultMaxCount;
};

// The level of the settings' app_log_level: lower-cased, "silent" is off,
// the five level words name their level, anything else or unset is info.
LevelFilter settings_log_level(std::optional<std::string_view> app_log_level);

struct LoggerOptions {
    trace::PipelineOptions pipeline;
    // The program's logger becomes the facades' destination; tests keep theirs private.
    bool install_globally = true;
    // How long the fault hook holds a failing thread after the flush.
    std::chrono::milliseconds fault_pause{100};
};

class LoggerHandle {
public:
    explicit LoggerHandle(LoggerOptions options = {});
    ~LoggerHandle();
    LoggerHandle(const LoggerHandle&) = delete;
    LoggerHandle& operator=(const LoggerHandle&) = delete;

    // Starts the trace pipeline with the application log; called once.
    Status init_logger(const LoggerConfig& config);
    // Sets each folder when not yet set and stores the limits.
    void apply_logger_config(const LoggerConfig& config);
    trace::LogFileSpec build_log_file_spec(LogKind kind) const;
    // Installs the core-output writer, or reconfigures the installed one.
    Status build_file_logger(const trace::LogFileSpec& file_spec);
    // One line of the core's output; dropped while no core-output writer exists.
    void write_sidecar_log(Level level, std::string_view line);
    // Flushes the application log (bounded wait) and the core-output log.
    void flush_logger();
    Status reload_log_level(LevelFilter level);
    Status reconfigure_log_rotation(std::uint64_t max_size_kib, std::size_t max_count);
    // Logs a fault with its location ("Unknown panic payload" without a
    // text), flushes, and holds the thread for a moment when `pause` is set.
    void log_panic(std::optional<std::string_view> payload, std::string_view location, bool pause = true);

    // The pipeline handle once init_logger succeeded.
    const trace::TracePipelineHandle* pipeline_handle() const;
    // The pipeline object itself (for a logger that is not installed globally).
    std::shared_ptr<trace::TracePipeline> pipeline() const;
    std::uint64_t max_size_kib() const { return max_size_kib_.load(); }
    std::size_t max_count() const { return max_count_.load(); }

private:
    LoggerOptions options_;
    mutable std::mutex init_mutex_;
    std::unique_ptr<trace::TracePipelineHandle> handle_storage_;
    std::shared_ptr<trace::TracePipeline> pipeline_;
    std::atomic<const trace::TracePipelineHandle*> handle_{nullptr};
    mutable std::mutex folders_mutex_;
    std::optional<std::filesystem::path> log_dir_;
    std::optional<std::filesystem::path> sidecar_log_dir_;
    std::atomic<std::uint64_t> max_size_kib_{kDefaultMaxSizeKib};
    std::atomic<std::size_t> max_count_{kDefaultMaxCount};
    mutable std::shared_mutex sidecar_mutex_;
    std::unique_ptr<trace::LogFileWriter> sidecar_;
};

// The process's logger, created on first use.
LoggerHandle& process_logger();

// The program's calls, on the process's logger.
Status init_logger(const LoggerConfig& config);
void apply_logger_config(const LoggerConfig& config);
trace::LogFileSpec build_log_file_spec(LogKind kind);
Status build_file_logger(const trace::LogFileSpec& file_spec);
void write_sidecar_log(Level level, std::string_view line);
void flush_logger();
Status reload_log_level(LevelFilter level);
Status reconfigure_log_rotation(std::uint64_t max_size_kib, std::size_t max_count);

// Routes exceptions that escape tasks (the runtime's fault hook) and
// std::terminate through the process logger's log_panic.
void install_panic_hook();

}  // namespace norvane::logging
