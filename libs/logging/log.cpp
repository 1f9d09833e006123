#include "libs/logging/log.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "libs/logging/capture.hpp"
#include "libs/trace/dispatch.hpp"

namespace norvane::logging {

namespace {

std::mutex g_capture_mutex;
std::vector<RecordCapture*> g_captures;
std::atomic<int> g_capture_count{0};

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

void write_stderr(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

bool enabled(Level level) {
    return trace::log_level_enabled(level) || g_capture_count.load(std::memory_order_relaxed) != 0 ||
           goes_to_stderr_before_start(level);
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
        std::lock_guard lock(g_capture_mutex);
        for (auto* c : g_captures) c->add(record);
    }
    if (goes_to_stderr_before_start(record.level)) {
        write_stderr(fmt::format("{} {}\n", level_text(record.level), record.message));
        return;
    }
    trace::log_record(trace::LogRecord{record.level, record.target, record.module_path, record.file,
                                       record.line, record.message});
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

void RecordCapture::add(const Record& record) {
    std::lock_guard lock(mutex_);
    records_.push_back({record.level, std::string(record.target), record.message});
}

}  // namespace norvane::logging
