#include "libs/logging/log.hpp"

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "libs/logging/capture.hpp"

namespace norvane::logging {

namespace {

std::atomic<int> g_threshold{static_cast<int>(Level::Info)};
std::mutex g_capture_mutex;
std::vector<RecordCapture*> g_captures;

constexpr std::array<std::string_view, 19> kTags = {
    "[Cmd]",     "[Core]",   "[Config]", "[Setup]",   "[System]",      "[SysSignal]", "[Service]",
    "[Hotkey]",  "[Window]", "[Tray]",   "[Timer]",   "[Frontend]",    "[Backup]",    "[File]",
    "[Lightweight]", "[Network]", "[ProxMode]", "[Validate]", "[QuorvelRev]"};

}  // namespace

std::string_view log_type_text(LogType type) { return kTags.at(static_cast<std::size_t>(type)); }

std::string_view level_text(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "INFO";
}

bool enabled(Level level) {
    if (static_cast<int>(level) <= g_threshold.load(std::memory_order_relaxed)) return true;
    std::lock_guard lock(g_capture_mutex);
    return !g_captures.empty();
}

void log_tagged(Level level, LogType type, std::string_view module_path, std::string_view file,
                std::uint32_t line, std::string_view text) {
    std::string message;
    message.reserve(text.size() + 16);
    message += log_type_text(type);
    message += ' ';
    message += text;
    emit(Record{level, "app", module_path, file, line, std::move(message)});
}

void emit(const Record& record) {
    {
        std::lock_guard lock(g_capture_mutex);
        for (auto* c : g_captures) c->add(record);
    }
    if (static_cast<int>(record.level) <= g_threshold.load(std::memory_order_relaxed)) {
        std::fprintf(stderr, "%.*s %.*s\n", static_cast<int>(level_text(record.level).size()),
                     level_text(record.level).data(), static_cast<int>(record.message.size()),
                     record.message.data());
    }
}

RecordCapture::RecordCapture() {
    std::lock_guard lock(g_capture_mutex);
    g_captures.push_back(this);
}

RecordCapture::~RecordCapture() {
    std::lock_guard lock(g_capture_mutex);
    std::erase(g_captures, this);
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
