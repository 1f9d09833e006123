#pragma once
// The trace pipeline: the single destination of every record and event. It
// filters by level and target, writes a console line at once and hands the
// record to the log writer thread, which alone writes the application log.
//
// A TracePipeline is an ordinary object (tests build as many as they like);
// install_trace_pipeline makes one the process-wide destination of both facades.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "libs/trace/chrome.hpp"
#include "libs/trace/directive.hpp"
#include "libs/trace/dispatch.hpp"
#include "libs/trace/log_file.hpp"
#include "libs/trace/writer.hpp"

namespace norvane::trace {

struct PipelineOptions {
    // Reads an environment variable; unset gives nothing. Default: the process environment.
    std::function<std::optional<std::string>(const char* name)> read_env;
    // Standard output for console lines and standard error for reports.
    LineSink console;
    LineSink errors;
    WriterTimings timings;
    // Default: the rotating file writer.
    LogFileWriterFactory make_file_writer;
    // The trace-event recorder slot; the program leaves it empty.
    std::shared_ptr<ChromeTraceState> recorder;
    std::size_t queue_capacity = kWriterQueueCapacity;
};

// The live filter behind its reader-writer lock.
struct FilterCell {
    std::shared_mutex mutex;
    DirectiveFilter filter;
    // Set once the pipeline is the process-wide destination: reloads then
    // move the facades' thresholds too.
    std::atomic<bool> installed{false};
};

struct TracePipelineHandle {
    WriterPart writer;
    std::weak_ptr<FilterCell> filter;
    std::shared_ptr<const std::vector<TargetDirective>> directives;
    std::shared_ptr<ChromeTraceState> recorder;
    LineSink errors;
};

class TracePipeline final : public Subscriber, public LogSink {
public:
    // Reads the log-filter variable, builds the filter and starts the writer thread.
    static Result<std::shared_ptr<TracePipeline>> start(const LogFileSpec& file_spec, LevelFilter level,
                                                        PipelineOptions options = {});

    TracePipelineHandle handle() const;
    // The level in force after the variable's single level word, if any.
    LevelFilter chosen_level() const { return chosen_level_; }
    // Records discarded because the writer queue was full or closed.
    std::uint64_t dropped_records() const { return dropped_.load(std::memory_order_relaxed); }
    bool passes_filter(std::string_view target, Level level) const;

    // Event-and-span facade.
    bool enabled(const Metadata& metadata) override;
    void event(const Event& event) override;
    void span_open(SpanId id, const Metadata& metadata) override;
    void span_close(SpanId id) override;
    LevelFilter max_level_hint() override;

    // Bridge from the leveled record facade.
    bool enabled(Level level, std::string_view target) override;
    void log(const LogRecord& record) override;

    TracePipeline(PipelineOptions options, std::shared_ptr<FilterCell> cell,
                  std::shared_ptr<const std::vector<TargetDirective>> directives, WriterPart writer,
                  LevelFilter chosen_level);

private:
    void run_stages(const Event& event);

    PipelineOptions options_;
    std::shared_ptr<FilterCell> cell_;
    std::shared_ptr<const std::vector<TargetDirective>> directives_;
    WriterPart writer_;
    LevelFilter chosen_level_;
    std::atomic<std::uint64_t> dropped_{0};
};

// The level a variable's value names when it is one level word alone.
std::optional<LevelFilter> level_from_filter_variable(std::string_view value);
// The variable's value when it is set and valid UTF-8.
std::optional<std::string> read_filter_variable(
    const std::function<std::optional<std::string>(const char*)>& read_env);
std::optional<std::string> read_process_env(const char* name);

// Makes the pipeline the destination of both facades (and ignores SIGPIPE,
// so a closed standard output cannot end the process).
Result<TracePipelineHandle> install_trace_pipeline(const std::shared_ptr<TracePipeline>& pipeline);

// start + install: the program's one call.
Result<TracePipelineHandle> init_trace_pipeline(const LogFileSpec& file_spec, LevelFilter level,
                                                PipelineOptions options = {});

// Rebuilds the filter with a new level and the saved directives and swaps it in.
Status reload_trace_filter(const TracePipelineHandle& handle, LevelFilter level);

}  // namespace norvane::trace
