#pragma once
// The tagged logging facade every subsystem logs through:
//   NV_LOG_ERROR(Config, "Failed to get IPC path");
//   NV_LOG_INFO(Core, "started core {} on {}", name, path);
// The message is formatted only when the level passes the global threshold.
// Records go to the process-wide trace pipeline once logging is started
// (libs/logging/logger.hpp); before that, they are kept in memory (bounded)
// and written when it starts, and warnings and errors are also written to
// standard error ("WARN <message>").

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "libs/trace/level.hpp"

namespace norvane::logging {

using Level = trace::Level;
using LevelFilter = trace::LevelFilter;

// The area of the system a record comes from; its text form is written in
// brackets before every message.
enum class LogType : std::uint8_t {
    Cmd,
    Core,
    Config,
    Setup,
    System,
    SysSignal,
    Service,
    Hotkey,
    Window,
    Tray,
    Timer,
    Frontend,
    Backup,
    File,
    Lightweight,
    Network,
    ProxMode,
    Validate,
    QuorvelRev,
};

// "[Cmd]", "[Core]", ...
std::string_view log_type_text(LogType type);
// "ERROR", "WARN", "INFO", "DEBUG", "TRACE"
std::string_view level_text(Level level);

struct Record {
    Level level;
    std::string_view target;       // "app" for the system's own records
    std::string_view module_path;  // where the record was written
    std::string_view file;
    std::uint32_t line;
    std::string message;  // tag text, a blank, the text
};

// True when a record at `level` passes the process-wide threshold.
bool enabled(Level level);

// Emits one record with target "app"; the message gets the tag in front.
void log_tagged(Level level, LogType type, std::string_view module_path, std::string_view file,
                std::uint32_t line, std::string_view text);

// Emits one record as given (target and message unchanged).
void emit(const Record& record);

// Hands the records kept before logging started to the now installed
// pipeline (its level filter applies) and stops keeping them.
void replay_early_records();

}  // namespace norvane::logging

#define NV_LOG_AT(lvl, tag, ...)                                                                      \
    do {                                                                                              \
        if (::norvane::logging::enabled(lvl)) {                                                       \
            ::norvane::logging::log_tagged(lvl, ::norvane::logging::LogType::tag, __FILE__, __FILE__, \
                                           __LINE__, ::fmt::format(__VA_ARGS__));                     \
        }                                                                                             \
    } while (0)

#define NV_LOG_ERROR(tag, ...) NV_LOG_AT(::norvane::logging::Level::Error, tag, __VA_ARGS__)
#define NV_LOG_WARN(tag, ...) NV_LOG_AT(::norvane::logging::Level::Warn, tag, __VA_ARGS__)
#define NV_LOG_INFO(tag, ...) NV_LOG_AT(::norvane::logging::Level::Info, tag, __VA_ARGS__)
#define NV_LOG_DEBUG(tag, ...) NV_LOG_AT(::norvane::logging::Level::Debug, tag, __VA_ARGS__)
#define NV_LOG_TRACE(tag, ...) NV_LOG_AT(::norvane::logging::Level::Trace, tag, __VA_ARGS__)
