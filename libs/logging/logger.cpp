/*
 * Keeps two log outputs: an application log that runs through a trace pipeline, and a core-output
 * log whose writer is held and called directly here. init_logger stores folders and limits, starts
 * the pipeline and publishes its handle; until then level reloads and rotation changes fail, and a
 * flush reaches just the core-output writer, if one exists. build_file_logger installs that writer
 * from a spec built out of the stored state. Free functions named like the methods forward to one
 * process-wide instance, which the fault and terminate hooks also use.
 */
#include "libs/logging/logger.hpp"

#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "libs/codec/outside_text.hpp"
#include "libs/runtime/runtime.hpp"
#include "libs/trace/chrome.hpp"

namespace norvane::logging {

namespace {

constexpr std::string_view kNoPipeline = "failed to get tracing pipeline, make sure it init";

}  // namespace

LevelFilter settings_log_level(std::optional<std::string_view> app_log_level) {
    if (!app_log_level) return LevelFilter::Info;
    std::string lower(*app_log_level);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Only "silent" turns logging off: "SILENT" folds to it, while "off" matches nothing here and
    // ends as Info.
    if (lower == "silent") return LevelFilter::Off;
    if (lower == "error") return LevelFilter::Error;
    if (lower == "warn") return LevelFilter::Warn;
    if (lower == "debug") return LevelFilter::Debug;
    if (lower == "trace") return LevelFilter::Trace;
    return LevelFilter::Info;
}

LoggerHandle::LoggerHandle(LoggerOptions options) : options_(std::move(options)) {}

// Shuts down just the core-output writer; the pipeline is shared, so a caller still holding
// pipeline() keeps it alive.
LoggerHandle::~LoggerHandle() {
    std::unique_lock lock(sidecar_mutex_);
    if (sidecar_) sidecar_->shutdown();
}

Status LoggerHandle::init_logger(const LoggerConfig& config) {
    LevelFilter level = config.level;
    // A level word in the environment beats the configured level; a value without one, such as
    // "app=debug", leaves config.level in force.
    if (auto value = trace::read_filter_variable(options_.pipeline.read_env)) {
        if (auto word = trace::level_from_filter_variable(*value)) level = *word;
    }
    // Must come before the spec is built, which reads the folders and limits stored here.
    apply_logger_config(config);
    trace::LogFileSpec file_spec = build_log_file_spec(LogKind::Application);

    auto pipeline = trace::TracePipeline::start(file_spec, level, options_.pipeline);
    if (!pipeline) return fail(pipeline.error());
    trace::TracePipelineHandle handle;
    if (options_.install_globally) {
        auto installed = trace::install_trace_pipeline(*pipeline);
        if (!installed) return fail(installed.error());
        handle = std::move(*installed);
    } else {
        handle = (*pipeline)->handle();
    }

    // Guards pipeline_ and the one-time publication, so two callers getting this far cannot both
    // set the handle.
    std::lock_guard lock(init_mutex_);
    // The handle is set once; one arriving later is dropped.
    if (handle_.load()) return {};
    pipeline_ = std::move(*pipeline);
    handle_storage_ = std::make_unique<trace::TracePipelineHandle>(std::move(handle));
    // The release store pairs with the acquire loads in the other methods, which read the handle
    // without a lock. The raw pointer stays valid because handle_storage_ is not replaced once
    // set.
    handle_.store(handle_storage_.get(), std::memory_order_release);
    if (options_.install_globally) replay_early_records();
    return {};
}

void LoggerHandle::apply_logger_config(const LoggerConfig& config) {
    {
        std::lock_guard lock(folders_mutex_);
        // The first folder wins, so a later call cannot move a log; the limits below are
        // overwritten each time.
        if (!log_dir_) log_dir_ = config.log_dir;
        if (!sidecar_log_dir_) sidecar_log_dir_ = config.sidecar_log_dir;
    }
    max_size_kib_.store(config.max_size_kib);
    max_count_.store(config.max_count);
}

trace::LogFileSpec LoggerHandle::build_log_file_spec(LogKind kind) const {
    trace::LogFileSpec file_spec;
    {
        std::lock_guard lock(folders_mutex_);
        const auto& folder = kind == LogKind::Application ? log_dir_ : sidecar_log_dir_;
        // A folder not yet configured gives an empty path rather than an error.
        file_spec.folder = folder.value_or(std::filesystem::path());
    }
    // The empty base name yields "latest.log", and "sidecar" yields "sidecar_latest.log".
    file_spec.base_name = kind == LogKind::Application ? "" : "sidecar";
    file_spec.suffix = "log";
    file_spec.current_name = "latest";
    file_spec.max_size_kib = max_size_kib_.load();
    file_spec.max_count = max_count_.load();
    // The file takes the most verbose threshold, so the application log's level is decided by the
    // pipeline's filter and reload_log_level need not touch the file.
    file_spec.threshold = LevelFilter::Trace;
    file_spec.layout = kind == LogKind::Application ? trace::LineLayout::Full : trace::LineLayout::Bare;
    return file_spec;
}

Status LoggerHandle::build_file_logger(const trace::LogFileSpec& file_spec) {
    {
        // Exclusive, so no line is written between the flush and the reset of an existing writer.
        // The flush result is ignored and the reset goes ahead regardless.
        std::unique_lock lock(sidecar_mutex_);
        if (sidecar_) {
            (void)sidecar_->flush();
            return sidecar_->reset(file_spec);
        }
    }
    // Created without the lock: opening the folder and file may take a while.
    auto make = options_.pipeline.make_file_writer ? options_.pipeline.make_file_writer
                                                   : trace::rotating_file_writer_factory();
    auto writer = make(file_spec);
    if (!writer) return fail(writer.error());
    std::unique_ptr<trace::LogFileWriter> replaced;
    {
        // Another caller may have installed a writer while this one was being opened. The newest
        // wins, and the older is shut down after the lock is released, so that writing threads do
        // not wait for it.
        std::unique_lock lock(sidecar_mutex_);
        replaced = std::move(sidecar_);
        sidecar_ = std::move(*writer);
    }
    if (replaced) replaced->shutdown();
    return {};
}

void LoggerHandle::write_sidecar_log(Level level, std::string_view line) {
    // The core repeats what subscriptions chose: whatever reaches this file
    // is kept to one line (the floor beneath the caller's escaping).
    std::string escaped;
    if (codec::needs_control_escapes(line)) {
        escaped = codec::escape_controls(line);
        // The view now points into escaped, which is declared outside the block so that it
        // outlives the write.
        line = escaped;
    }
    // Shared, so several threads may be inside write at once; the exclusive lock is for replacing
    // or resetting the writer.
    std::shared_lock lock(sidecar_mutex_);
    if (sidecar_) sidecar_->write(level, line);
}

void LoggerHandle::flush_logger() {
    if (const auto* handle = handle_.load(std::memory_order_acquire)) {
        (void)trace::flush_trace_pipeline(handle->writer);
        trace::finish_chrome_trace(handle->recorder);
    }
    std::shared_lock lock(sidecar_mutex_);
    if (sidecar_) (void)sidecar_->flush();
}

Status LoggerHandle::reload_log_level(LevelFilter level) {
    const auto* handle = handle_.load(std::memory_order_acquire);
    if (!handle) return fail(std::string(kNoPipeline));
    return trace::reload_trace_filter(*handle, level);
}

Status LoggerHandle::reconfigure_log_rotation(std::uint64_t max_size_kib, std::size_t max_count) {
    // Stored before the handle check, so limits given before init_logger survive the failure and
    // appear in later specs.
    max_size_kib_.store(max_size_kib);
    max_count_.store(max_count);
    const auto* handle = handle_.load(std::memory_order_acquire);
    if (!handle) return fail(std::string(kNoPipeline));
    // The application log goes first: if its reset fails, the core-output writer is left as it
    // was.
    if (auto ok = trace::reset_log_writer(handle->writer, build_log_file_spec(LogKind::Application)); !ok) {
        return fail(fmt::format("failed to reset log writer: {}", ok.error().render()));
    }
    // With no core-output writer yet, this creates one instead of resetting it.
    return build_file_logger(build_log_file_spec(LogKind::CoreOutput));
}

void LoggerHandle::log_panic(std::optional<std::string_view> payload, std::string_view location, bool pause) {
    std::string_view text = payload ? *payload : std::string_view("Unknown panic payload");
    // The record goes to the logging facade's destination, not to this handle's own pipeline,
    // whereas the flush below acts on this handle.
    if (enabled(Level::Error)) {
        log_tagged(Level::Error, LogType::System, __FILE__, __FILE__, __LINE__,
                   fmt::format("Panic occurred at {}: {}", location, text));
    }
    flush_logger();
    if (pause && options_.fault_pause.count() > 0) std::this_thread::sleep_for(options_.fault_pause);
}

const trace::TracePipelineHandle* LoggerHandle::pipeline_handle() const {
    return handle_.load(std::memory_order_acquire);
}

std::shared_ptr<trace::TracePipeline> LoggerHandle::pipeline() const {
    // init_logger moves the pointer in under the same mutex; copying a shared_ptr during that move
    // would be a data race.
    std::lock_guard lock(init_mutex_);
    return pipeline_;
}

LoggerHandle& process_logger() {
    // Never destroyed: the fault hook and late log calls may run during exit.
    static LoggerHandle* logger = new LoggerHandle();
    return *logger;
}

Status init_logger(const LoggerConfig& config) {
    return process_logger().init_logger(config);
}
void apply_logger_config(const LoggerConfig& config) {
    process_logger().apply_logger_config(config);
}
trace::LogFileSpec build_log_file_spec(LogKind kind) {
    return process_logger().build_log_file_spec(kind);
}
Status build_file_logger(const trace::LogFileSpec& file_spec) {
    return process_logger().build_file_logger(file_spec);
}
void write_sidecar_log(Level level, std::string_view line) {
    process_logger().write_sidecar_log(level, line);
}
void flush_logger() {
    process_logger().flush_logger();
}
Status reload_log_level(LevelFilter level) {
    return process_logger().reload_log_level(level);
}
Status reconfigure_log_rotation(std::uint64_t max_size_kib, std::size_t max_count) {
    return process_logger().reconfigure_log_rotation(max_size_kib, max_count);
}

namespace {

// Never on_terminate itself, since the handler calls it and would otherwise recurse without end.
std::terminate_handler g_previous_terminate = nullptr;
std::atomic<bool> g_terminating{false};

[[noreturn]] void on_terminate() {
    // A second fault while the first is being logged goes straight on.
    if (!g_terminating.exchange(true)) {
        std::optional<std::string> payload;
        if (auto error = std::current_exception()) {
            try {
                // Rethrowing is the way to learn the type of the current exception. Types not
                // listed leave payload empty, which is logged as "Unknown panic payload".
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                payload = e.what();
            } catch (const std::string& s) {
                payload = s;
            } catch (const char* s) {
                payload = std::string(s);
            } catch (...) {
            }
        }
        // log_panic receives a view into payload, which lives until the call returns. The default
        // pause applies, as this thread has nothing left to do.
        process_logger().log_panic(payload, "std::terminate");
    }
    if (g_previous_terminate) g_previous_terminate();
    // Reached when there was no earlier handler or it returned, since a terminate handler must not
    // return.
    std::abort();
}

}  // namespace

void install_panic_hook() {
    runtime::set_fault_hook([](std::string_view where, std::string_view what) {
        // The runtime names a fault that carries no text this way.
        std::optional<std::string_view> payload;
        if (what != "unknown fault") payload = what;
        // The failing task's thread goes on serving, so it is not held.
        process_logger().log_panic(payload, where, false);
    });
    std::terminate_handler previous = std::set_terminate(on_terminate);
    // On a repeated install the previous handler is on_terminate, and the one saved the first time
    // is kept.
    if (previous != on_terminate) g_previous_terminate = previous;
    // Buffered lines (the last ones of a run, such as the signal that ended
    // it) are written on every normal way out: returning from main or exit().
    static std::once_flag exit_flush;
    // The once_flag keeps repeated installs from registering the exit flush again.
    std::call_once(exit_flush, [] { std::atexit([] { process_logger().flush_logger(); }); });
}

}  // namespace norvane::logging
