#pragma once
// The two process-wide facades the pipeline sits behind:
//  - the event-and-span facade: packages emit structured events and open
//    spans; one global subscriber receives them;
//  - the leveled record facade: plain records (level, target, module path,
//    file, line, text) go to one global destination under a global threshold.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "libs/runtime/failure.hpp"
#include "libs/trace/event.hpp"
#include "libs/trace/level.hpp"

namespace norvane::trace {

using SpanId = std::uint64_t;

class Subscriber {
public:
    virtual ~Subscriber() = default;
    virtual bool enabled(const Metadata& metadata) = 0;
    // Filters the event itself; callers need not ask `enabled` first.
    virtual void event(const Event& event) = 0;
    virtual void span_open(SpanId id, const Metadata& metadata) = 0;
    virtual void span_close(SpanId id) = 0;
    // The most verbose level this subscriber can let through.
    virtual LevelFilter max_level_hint() = 0;
};

// Installs the process-wide subscriber; fails with "a global default trace
// dispatcher has already been set" when one is installed.
Status set_global_subscriber(std::shared_ptr<Subscriber> subscriber);
std::shared_ptr<Subscriber> global_subscriber();
// The facade's global maximum level (off while no subscriber is installed).
LevelFilter max_event_level();
// Asks the subscriber again for its maximum level.
void rebuild_interest();

// Emits one event to the global subscriber when it is interested.
void dispatch_event(const Metadata& metadata, std::span<const Field> fields);

// A span: opened on creation, closed when the last copy is gone.
class Span {
public:
    Span() = default;
    // Opens a span on the global subscriber (a disabled span is inert).
    static Span open(const Metadata& metadata);
    // Opens a span on the given subscriber.
    static Span open_on(std::shared_ptr<Subscriber> subscriber, const Metadata& metadata);

    SpanId id() const;
    explicit operator bool() const { return inner_ != nullptr; }

private:
    struct Inner;
    std::shared_ptr<Inner> inner_;
};

// One plain record of the leveled facade.
struct LogRecord {
    Level level = Level::Info;
    std::string_view target;
    std::string_view module_path;
    std::string_view file;
    std::uint32_t line = 0;
    std::string_view message;
};

class LogSink {
public:
    virtual ~LogSink() = default;
    virtual bool enabled(Level level, std::string_view target) = 0;
    // Filters the record itself; callers need not ask `enabled` first.
    virtual void log(const LogRecord& record) = 0;
    virtual void flush() {}
};

// Installs the destination of the leveled facade; fails with "attempted to set
// a logger after the logging system was already initialized" the second time.
Status set_logger(std::shared_ptr<LogSink> sink);
std::shared_ptr<LogSink> global_logger();
// True once a destination is installed.
bool logger_installed();
void set_max_log_level(LevelFilter level);
LevelFilter max_log_level();
// True when a record at `level` passes the global threshold.
inline bool log_level_enabled(Level level) {
    return passes(max_log_level(), level);
}
// Hands the record to the destination when it passes the threshold.
void log_record(const LogRecord& record);

}  // namespace norvane::trace
