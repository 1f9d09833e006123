// Records per second through the whole trace pipeline (filter, console line,
// writer queue, writer thread and rotating file) while the writer drains, and
// the same while the writer is stalled. Emitting must not slow down when the
// writer stalls: the stalled run is measured against the draining run.

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "libs/logging/log.hpp"
#include "libs/trace/pipeline.hpp"

namespace {

using namespace norvane;
using Clock = std::chrono::steady_clock;

constexpr int kRecords = 200000;

// Wraps the real file writer; while stalled, the first write waits.
class StallableWriter final : public trace::LogFileWriter {
public:
    StallableWriter(std::unique_ptr<trace::LogFileWriter> inner, std::shared_ptr<bool> stalled,
                    std::shared_ptr<std::mutex> mutex, std::shared_ptr<std::condition_variable> released)
        : inner_(std::move(inner)),
          stalled_(std::move(stalled)),
          mutex_(std::move(mutex)),
          released_(std::move(released)) {}
    void write(trace::Level level, std::string_view message) override {
        {
            // The lock covers only the wait and is gone before the inner write, so file I/O never
            // holds the mutex that run needs to clear the flag. Nothing sets the flag back to
            // true, so once it is cleared later writes pass without blocking.
            std::unique_lock lock(*mutex_);
            released_->wait(lock, [&] { return !*stalled_; });
        }
        inner_->write(level, message);
    }
    norvane::Status flush() override { return inner_->flush(); }
    norvane::Status reset(const trace::LogFileSpec& file_spec) override { return inner_->reset(file_spec); }
    void shutdown() override { inner_->shutdown(); }

private:
    std::unique_ptr<trace::LogFileWriter> inner_;
    // Shared with run, which clears it while the pipeline owns this writer; read and changed under
    // mutex_ once the pipeline is running.
    std::shared_ptr<bool> stalled_;
    std::shared_ptr<std::mutex> mutex_;
    std::shared_ptr<std::condition_variable> released_;
};

// seconds covers the emitting loop alone, while dropped is read after the flush.
struct RunResult {
    double seconds;
    std::uint64_t dropped;
};

// Each call builds its own pipeline, flag and log folder, so one run's backlog cannot reach the
// next.
RunResult run(const std::filesystem::path& folder, bool stall) {
    auto stalled = std::make_shared<bool>(stall);
    auto mutex = std::make_shared<std::mutex>();
    auto released = std::make_shared<std::condition_variable>();
    trace::PipelineOptions options;
    // Every lookup reports an unset variable, so the caller's environment cannot change what is
    // measured.
    options.read_env = [](const char*) { return std::optional<std::string>(); };
    options.console = [](std::string_view) {};  // the line is still formatted
    options.errors = [](std::string_view) {};
    options.make_file_writer =
        [=](const trace::LogFileSpec& file_spec) -> norvane::Result<std::unique_ptr<trace::LogFileWriter>> {
        auto inner = trace::RotatingFileWriter::open(file_spec);
        if (!inner) return norvane::fail(inner.error());
        return std::unique_ptr<trace::LogFileWriter>(
            std::make_unique<StallableWriter>(std::move(*inner), stalled, mutex, released));
    };
    trace::LogFileSpec file_spec;
    file_spec.folder = folder;
    // The message text alone is at least 33 bytes, so 200,000 written records pass 6 MB, well
    // beyond 1024 KiB.
    file_spec.max_size_kib = 1024;
    file_spec.max_count = 2;
    auto pipeline = trace::TracePipeline::start(file_spec, trace::LevelFilter::Info, options);
    if (!pipeline) {
        std::fprintf(stderr, "pipeline failed: %s\n", pipeline.error().render().c_str());
        std::exit(1);
    }
    auto started = Clock::now();
    for (int i = 0; i < kRecords; ++i) {
        std::string message = fmt::format("{} proxy group {} switched to node {}",
                                          logging::log_type_text(logging::LogType::Core), i % 17, i);
        (*pipeline)->log(trace::LogRecord{trace::Level::Info, "app", "bench/logging_bench/logging_bench.cpp",
                                          "bench/logging_bench/logging_bench.cpp", 90, message});
    }
    // The clock stops before the writer is released, so a stalled run times emission with no write
    // getting through.
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    {
        // Changing the flag under the mutex keeps the writer from missing the notification between
        // its check and its sleep.
        std::lock_guard lock(*mutex);
        *stalled = false;
    }
    released->notify_all();
    // This has to follow the release: with the flag still set, a queued record could not get past
    // write.
    trace::flush_trace_pipeline((*pipeline)->handle().writer);
    return {seconds, (*pipeline)->dropped_records()};
}

}  // namespace

int main() {
    std::string pattern = (std::filesystem::temp_directory_path() / "norvane-logging-bench-XXXXXX").string();
    // mkdtemp replaces the X characters inside pattern itself, so folder is built only afterwards.
    if (!::mkdtemp(pattern.data())) return 1;
    std::filesystem::path folder = pattern;

    // The result is discarded; first-use costs land here and not in the draining run that serves
    // as the base of the ratio.
    run(folder / "warm-up", false);
    RunResult draining = run(folder / "draining", false);
    RunResult stalled = run(folder / "stalled", true);

    // Counts records emitted, dropped ones included: 0.5 seconds gives 400,000 records/s.
    auto rate = [](const RunResult& r) { return kRecords / r.seconds; };
    std::printf("bench logging_pipeline draining_rate %.0f records/s\n", rate(draining));
    std::printf("bench logging_pipeline draining_dropped %llu records\n",
                static_cast<unsigned long long>(draining.dropped));
    std::printf("bench logging_pipeline stalled_rate %.0f records/s\n", rate(stalled));
    std::printf("bench logging_pipeline stalled_dropped %llu records\n",
                static_cast<unsigned long long>(stalled.dropped));
    // Time per record with the writer stalled over time per record while it drains.
    std::printf("ratio logging_pipeline_stalled_vs_draining %.3f target 1.5\n",
                stalled.seconds / draining.seconds);

    std::error_code ec;
    // The error_code overload reports failure without throwing, so a leftover folder does not fail
    // the bench.
    std::filesystem::remove_all(folder, ec);
    return 0;
}
