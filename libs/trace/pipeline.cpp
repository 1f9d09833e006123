/*
 * Turns each record or event that passes the level and target filter into a console line, a queued
 * message for the writer thread and, when a recorder is set, a trace event. Records of the log
 * facade are first rewritten as events, so both facades end in the same stages. Starting a
 * pipeline reads the filter variable, builds the filter and starts the writer; installing it
 * afterwards makes it the process-wide destination. A reload swaps a new filter into the cell that
 * the pipeline shares with its handles, under the cell's lock.
 */
#include "libs/trace/pipeline.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "libs/codec/outside_text.hpp"
#include "libs/trace/field_collector.hpp"
#include "libs/trace/text_util.hpp"

namespace norvane::trace {

namespace {

// Writes the whole text to a descriptor; failures are dropped (a console
// that went away must not disturb logging).
void write_fd(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            // A signal that arrives before a byte is written only interrupts the call, so it is
            // tried again; another error gives up the rest of the text.
            if (errno == EINTR) continue;
            return;
        }
        // A write may take only part of the text, so the loop goes on with what is left.
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// "%H:%M:%S" is formatted once per second per thread; the milliseconds every time.
std::string_view console_clock(std::chrono::system_clock::time_point now) {
    thread_local long long cached_second = -1;
    thread_local std::string prefix;
    thread_local std::string text;
    using namespace std::chrono;
    auto since_epoch = now.time_since_epoch();
    // Rounding down, not towards zero, keeps the millisecond part within 0 to 999 even for times
    // before the epoch.
    auto secs = floor<seconds>(since_epoch);
    if (secs.count() != cached_second) {
        std::string full = console_clock_text(now);
        // The first eight characters are the "HH:MM:SS" part; the fraction is cut off because it
        // is added anew below.
        prefix = full.substr(0, 8);
        cached_second = secs.count();
    }
    auto millis = duration_cast<milliseconds>(since_epoch - secs).count();
    text = prefix;
    fmt::format_to(std::back_inserter(text), ".{:03}", millis);
    // The view points into this thread's buffer, so it holds only until the same thread calls
    // again.
    return text;
}

}  // namespace

std::optional<std::string> read_process_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> read_filter_variable(
    const std::function<std::optional<std::string>(const char*)>& read_env) {
    auto value = read_env ? read_env(kLogFilterVariable) : read_process_env(kLogFilterVariable);
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

std::optional<LevelFilter> level_from_filter_variable(std::string_view value) {
    std::string_view trimmed = trim_unicode_whitespace(value);
    // A comma or an equals sign marks a directive list such as "app=debug", which names no single
    // level. " DEBUG " is trimmed first and still counts as one word.
    if (trimmed.find_first_of(",=") != std::string_view::npos) return std::nullopt;
    return parse_level_word(trimmed);
}

TracePipeline::TracePipeline(PipelineOptions options, std::shared_ptr<FilterCell> cell,
                             std::shared_ptr<const std::vector<TargetDirective>> directives,
                             WriterPart writer, LevelFilter chosen_level)
    : options_(std::move(options)),
      cell_(std::move(cell)),
      directives_(std::move(directives)),
      writer_(std::move(writer)),
      chosen_level_(chosen_level) {}

Result<std::shared_ptr<TracePipeline>> TracePipeline::start(const LogFileSpec& file_spec, LevelFilter level,
                                                            PipelineOptions options) {
    // The default sinks must be in place before the filter is built, because building it already
    // reports through the error sink.
    if (!options.console) options.console = [](std::string_view text) { write_fd(STDOUT_FILENO, text); };
    if (!options.errors) options.errors = [](std::string_view text) { write_fd(STDERR_FILENO, text); };
    if (!options.make_file_writer) options.make_file_writer = rotating_file_writer_factory();

    auto variable = read_filter_variable(options.read_env);
    auto directives = std::make_shared<const std::vector<TargetDirective>>(
        variable ? parse_env_directives(*variable) : std::vector<TargetDirective>{});
    LevelFilter chosen = level;
    if (variable) {
        // A lone level word replaces the caller's level for the start only; a reload brings its
        // own level.
        if (auto word = level_from_filter_variable(*variable)) chosen = *word;
    }

    auto cell = std::make_shared<FilterCell>();
    cell->filter = build_trace_filter(chosen, *directives, options.errors);

    auto writer =
        start_log_writer(file_spec, options.make_file_writer, options.timings, options.queue_capacity);
    if (!writer) return fail(writer.error());

    // The options are moved only here, after the filter and the writer have taken what they need
    // from them.
    return std::make_shared<TracePipeline>(std::move(options), std::move(cell), std::move(directives),
                                           std::move(*writer), chosen);
}

TracePipelineHandle TracePipeline::handle() const {
    // The handle holds the filter cell weakly, so keeping a handle does not keep the filter of a
    // destroyed pipeline alive.
    return TracePipelineHandle{writer_, cell_, directives_, options_.recorder, options_.errors};
}

bool TracePipeline::passes_filter(std::string_view target, Level level) const {
    // Logging threads share this lock and can filter at the same time; only the swap in
    // reload_trace_filter takes it exclusively.
    std::shared_lock lock(cell_->mutex);
    return cell_->filter.enabled(target, level);
}

bool TracePipeline::enabled(const Metadata& metadata) {
    return passes_filter(metadata.target, metadata.level);
}

bool TracePipeline::enabled(Level level, std::string_view target) {
    return passes_filter(target, level);
}

LevelFilter TracePipeline::max_level_hint() {
    std::shared_lock lock(cell_->mutex);
    return cell_->filter.max_level();
}

void TracePipeline::event(const Event& event) {
    if (passes_filter(event.metadata.target, event.metadata.level)) run_stages(event);
}

void TracePipeline::span_open(SpanId id, const Metadata& metadata) {
    if (options_.recorder) options_.recorder->on_chrome_span_open(id, metadata.name, metadata.target);
}

void TracePipeline::span_close(SpanId id) {
    if (options_.recorder) options_.recorder->on_chrome_span_close(id);
}

void TracePipeline::log(const LogRecord& record) {
    // The filter must see the record's own target here. The bridge metadata below carries the
    // target "log", which is why this method calls run_stages directly and does not go through
    // event.
    if (!passes_filter(record.target, record.level)) return;
    // The bridge: the record's facts travel as "log." fields; the event's own
    // metadata describes the bridge.
    std::array<Field, 5> fields;
    std::size_t n = 0;
    fields[n++] = Field::debug("message", record.message);
    fields[n++] = Field::text("log.target", record.target);
    if (!record.module_path.empty()) fields[n++] = Field::text("log.module_path", record.module_path);
    if (!record.file.empty()) fields[n++] = Field::text("log.file", record.file);
    if (record.line != 0) fields[n++] = Field::unsigned_value("log.line", record.line);
    Metadata metadata{record.level, "log event", "log", std::nullopt, std::nullopt, std::nullopt};
    run_stages(Event{metadata, std::span<const Field>(fields.data(), n)});
}

void TracePipeline::run_stages(const Event& event) {
    // The message text is the same with or without the location fields kept,
    // so one collector serves the console and the writer.
    FieldCollector collector;
    collector.capture_locations = true;
    collector.fill(event);
    // The floor beneath the marking of outside text: a control character that
    // a call site left unmarked still cannot forge a line of the console or
    // the log file, nor move the terminal.
    if (collector.message) codec::escape_controls_in_place(*collector.message);

    thread_local std::string line;
    // Clearing keeps the buffer's capacity, so a thread seldom allocates for its later lines.
    line.clear();
    format_console_line(line, event.metadata, collector, console_clock(std::chrono::system_clock::now()),
                        current_thread_label());
    line.push_back('\n');
    options_.console(line);

    // The message text is moved out of the collector here, so the console line has to be formatted
    // before this point. The recorder below reads the event itself and is not affected.
    LogWriterMessage message{QueuedLogRecord{
        event.metadata.level, collector.message ? std::move(*collector.message) : std::string(),
        ShortText(event_target(collector, event.metadata))}};
    // A record the queue does not take is counted and given up. Relaxed order is enough, since the
    // counter guards no other data.
    if (writer_.offer(message) != Offer::Sent) dropped_.fetch_add(1, std::memory_order_relaxed);

    if (options_.recorder) options_.recorder->on_chrome_event(event);
}

Result<TracePipelineHandle> install_trace_pipeline(const std::shared_ptr<TracePipeline>& pipeline) {
    // With the signal ignored, a write to a closed pipe returns an error instead, and write_fd
    // drops it.
    std::signal(SIGPIPE, SIG_IGN);
    // The subscriber is set first, so a second pipeline in the same process fails here before it
    // touches the logger.
    if (auto ok = set_global_subscriber(pipeline); !ok) {
        return fail("global tracing subscriber already set: " + ok.error().render());
    }
    if (auto ok = set_logger(pipeline); !ok) {
        return fail("global log logger already set: " + ok.error().render());
    }
    // Opens the record facade fully, so the pipeline's own filter decides; a later reload narrows
    // this to the filter's highest level.
    set_max_log_level(LevelFilter::Trace);
    TracePipelineHandle handle = pipeline->handle();
    // Set last, so that reloads move the process-wide thresholds only once both facades lead to
    // this pipeline.
    if (auto cell = handle.filter.lock()) cell->installed.store(true);
    return handle;
}

Result<TracePipelineHandle> init_trace_pipeline(const LogFileSpec& file_spec, LevelFilter level,
                                                PipelineOptions options) {
    auto pipeline = TracePipeline::start(file_spec, level, std::move(options));
    if (!pipeline) return fail(pipeline.error());
    return install_trace_pipeline(*pipeline);
}

Status reload_trace_filter(const TracePipelineHandle& handle, LevelFilter level) {
    static const std::vector<TargetDirective> kNone;
    const auto& directives = handle.directives ? *handle.directives : kNone;
    // Built before the lock is taken, so logging threads wait only for the move below and not for
    // the parsing or the reports.
    DirectiveFilter filter = build_trace_filter(level, directives, handle.errors);
    auto cell = handle.filter.lock();
    if (!cell) return fail("failed to reload tracing filter: subscriber no longer exists");
    {
        std::unique_lock lock(cell->mutex);
        cell->filter = std::move(filter);
    }
    // The exclusive lock has ended with the block above. It must not be held here, because
    // max_level_hint locks the same mutex. The interest is rebuilt first, so that the level read
    // on the next line belongs to the new filter.
    if (cell->installed.load()) {
        rebuild_interest();
        set_max_log_level(max_event_level());
    }
    return {};
}

}  // namespace norvane::trace
