/*
 * Takes records from the logging macros and passes them to up to three places: live captures,
 * memory and standard error before logging starts, and the trace pipeline. log_tagged puts the tag
 * before the text and calls emit, which makes that choice. Kept records wait until
 * replay_early_records writes them to the pipeline and ends the keeping, so it has to be called
 * once the logger is installed. Captures and early records each have their own mutex, with an
 * atomic beside it that spares the lock when there is nothing to do.
 */
#include "libs/logging/log.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "libs/codec/outside_text.hpp"
#include "libs/logging/capture.hpp"
#include "libs/trace/dispatch.hpp"

namespace norvane::logging {

namespace {

std::mutex g_capture_mutex;
std::vector<RecordCapture*> g_captures;
// Follows the size of g_captures, so that enabled and emit can tell without the lock that no
// capture is alive.
std::atomic<int> g_capture_count{0};

// Indexed by the numeric value of LogType, so the order must match the enum. A new enum value
// needs its tag at the same place; a value past the end makes at() throw std::out_of_range.
constexpr std::array<std::string_view, 19> kTags = {
    "[Cmd]",         "[Core]",    "[Config]",   "[Setup]",    "[System]",    "[SysSignal]", "[Service]",
    "[Hotkey]",      "[Window]",  "[Tray]",     "[Timer]",    "[Frontend]",  "[Backup]",    "[File]",
    "[Lightweight]", "[Network]", "[ProxMode]", "[Validate]", "[QuorvelRev]"};

}  // namespace

std::string_view log_type_text(LogType type) {
    return kTags.at(static_cast<std::size_t>(type));
}

std::string_view level_text(Level level) {
    return trace::level_upper(level);
}

namespace {

// Until logging is started, warnings and errors still reach standard error,
// so that a start that fails before that is not silent.
bool goes_to_stderr_before_start(Level level) {
    return static_cast<int>(level) <= static_cast<int>(Level::Warn) && !trace::logger_installed();
}

// Records logged before the log file starts (settings that failed to load, a
// repaired file) are kept and written once it starts, so the file tells the
// whole story of the run. Bounded: a start that never logs to a file must not
// grow without end.
constexpr std::size_t kEarlyRecordLimit = 1024;

// Owns its strings, because the target, module path and file of a Record are views that need not
// outlive the emit call.
struct EarlyRecord {
    Level level;
    std::string target;
    std::string module_path;
    std::string file;
    std::uint32_t line;
    std::string message;
};

std::mutex g_early_mutex;
std::atomic<bool> g_keeping_early{true};
std::vector<EarlyRecord> g_early;
std::size_t g_early_dropped = 0;

// True when the record was kept for the log file.
bool keep_early(const Record& record) {
    if (!g_keeping_early.load(std::memory_order_acquire)) return false;
    std::lock_guard lock(g_early_mutex);
    // Checked again under the lock: replay_early_records may have cleared the flag since the first
    // check, and a record added after its swap would stay in g_early unwritten.
    if (!g_keeping_early.load(std::memory_order_relaxed)) return false;
    // With 1024 records stored, the next one is only counted. It still returns true, so emit
    // treats it as dealt with.
    if (g_early.size() >= kEarlyRecordLimit) {
        ++g_early_dropped;
        return true;
    }
    g_early.push_back(EarlyRecord{record.level, std::string(record.target), std::string(record.module_path),
                                  std::string(record.file), record.line, record.message});
    return true;
}

void write_stderr(std::string_view text) {
    while (!text.empty()) {
        // write may take only part of the text, so the loop goes on with the rest. An interrupted
        // call is repeated; on other errors the rest is given up.
        ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

// The macros ask this before they format. While early records are kept or a capture is alive,
// every level passes, whatever the threshold says.
bool enabled(Level level) {
    return trace::log_level_enabled(level) || g_capture_count.load(std::memory_order_relaxed) != 0 ||
           goes_to_stderr_before_start(level) || g_keeping_early.load(std::memory_order_relaxed);
}

void log_tagged(Level level, LogType type, std::string_view module_path, std::string_view file,
                std::uint32_t line, std::string_view text) {
    std::string message;
    std::string_view tag = log_type_text(type);
    message.reserve(tag.size() + 1 + text.size());
    message += tag;
    message += ' ';
    message += text;
    emit(Record{level, "app", module_path, file, line, std::move(message)});
}

void emit(const Record& record) {
    if (g_capture_count.load(std::memory_order_relaxed) != 0) {
        // Held while the captures are called. The RecordCapture destructor takes the same mutex,
        // so a capture cannot go away in the middle of add.
        std::lock_guard lock(g_capture_mutex);
        for (auto* c : g_captures) c->add(record);
    }
    if (!trace::logger_installed()) {
        bool kept = keep_early(record);
        if (goes_to_stderr_before_start(record.level))
            write_stderr(
                fmt::format("{} {}\n", level_text(record.level), codec::escape_controls(record.message)));
        // A kept record reaches the pipeline through replay_early_records; going on here would
        // hand it over a second time.
        if (kept) return;
    }
    trace::log_record(trace::LogRecord{record.level, record.target, record.module_path, record.file,
                                       record.line, record.message});
}

void replay_early_records() {
    std::vector<EarlyRecord> early;
    std::size_t dropped = 0;
    {
        // The flag is cleared and the records are taken under one lock, so a concurrent keep_early
        // either gets its record into this batch or sees the flag cleared. The writing happens
        // after the lock is released.
        std::lock_guard lock(g_early_mutex);
        g_keeping_early.store(false, std::memory_order_release);
        early.swap(g_early);
        dropped = g_early_dropped;
    }
    for (const auto& r : early) {
        trace::log_record(trace::LogRecord{r.level, r.target, r.module_path, r.file, r.line, r.message});
    }
    if (dropped != 0) {
        std::string text = fmt::format("[{}] {} records before the log file started were not kept",
                                       log_type_text(LogType::System), dropped);
        trace::log_record(trace::LogRecord{Level::Warn, "app", __FILE__, __FILE__, __LINE__, text});
    }
}

RecordCapture::RecordCapture() {
    std::lock_guard lock(g_capture_mutex);
    g_captures.push_back(this);
    g_capture_count.fetch_add(1);
}

RecordCapture::~RecordCapture() {
    std::lock_guard lock(g_capture_mutex);
    std::erase(g_captures, this);
    g_capture_count.fetch_sub(1);
}

std::vector<CapturedRecord> RecordCapture::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<std::string> RecordCapture::messages(Level level) const {
    std::vector<std::string> out;
    // records() returns a copy, so the filtering runs without holding mutex_ and other threads can
    // go on adding.
    for (const auto& r : records()) {
        if (r.level == level) out.push_back(r.message);
    }
    return out;
}

void RecordCapture::add(const Record& record) {
    std::lock_guard lock(mutex_);
    records_.push_back({record.level, std::string(record.target), record.message});
}

}  // namespace norvane::logging
