/*
 * Holds one process-wide subscriber for events and spans and one sink for plain records. Each has
 * an owning pointer behind a shared mutex, for installing and for handing out shared ownership,
 * plus an atomic raw pointer and an atomic level that emitters read without locking. An emitter
 * checks the level first, then loads the pointer. Spans share ownership of their subscriber, and
 * the last copy reports the close.
 */
#include "libs/trace/dispatch.hpp"

#include <mutex>

namespace norvane::trace {

namespace {

// Set once and kept for the rest of the process, so readers need no lock.
// The owners are never destroyed: other threads may still log while the process exits.
std::mutex g_install_mutex;
std::shared_ptr<Subscriber>& subscriber_owner() {
    static auto* owner = new std::shared_ptr<Subscriber>();
    return *owner;
}
std::atomic<Subscriber*> g_subscriber{nullptr};
std::atomic<std::uint8_t> g_max_event_level{static_cast<std::uint8_t>(LevelFilter::Off)};

std::shared_ptr<LogSink>& logger_owner() {
    static auto* owner = new std::shared_ptr<LogSink>();
    return *owner;
}
std::atomic<LogSink*> g_logger{nullptr};
std::atomic<std::uint8_t> g_max_log_level{static_cast<std::uint8_t>(LevelFilter::Off)};

// Starts at 1 because Span::id() returns 0 for an inert span.
std::atomic<SpanId> g_next_span{1};

}  // namespace

Status set_global_subscriber(std::shared_ptr<Subscriber> subscriber) {
    std::lock_guard lock(g_install_mutex);
    if (subscriber_owner()) return fail("a global default trace dispatcher has already been set");
    subscriber_owner() = std::move(subscriber);
    g_subscriber.store(subscriber_owner().get(), std::memory_order_release);
    // Stored after the pointer: until then the level is Off and dispatch_event drops events at its
    // first check.
    g_max_event_level.store(static_cast<std::uint8_t>(subscriber_owner()->max_level_hint()));
    return {};
}

std::shared_ptr<Subscriber> global_subscriber() {
    std::lock_guard lock(g_install_mutex);
    return subscriber_owner();
}

LevelFilter max_event_level() {
    return static_cast<LevelFilter>(g_max_event_level.load(std::memory_order_relaxed));
}

void rebuild_interest() {
    if (auto* s = g_subscriber.load(std::memory_order_acquire)) {
        g_max_event_level.store(static_cast<std::uint8_t>(s->max_level_hint()));
    }
}

void dispatch_event(const Metadata& metadata, std::span<const Field> fields) {
    if (!passes(max_event_level(), metadata.level)) return;
    auto* s = g_subscriber.load(std::memory_order_acquire);
    // The level is read relaxed, so it may become visible before the pointer does; hence the null
    // check.
    if (s) s->event(Event{metadata, fields});
}

struct Span::Inner {
    std::shared_ptr<Subscriber> subscriber;
    SpanId id;
    Inner(std::shared_ptr<Subscriber> s, SpanId i) : subscriber(std::move(s)), id(i) {}
    Inner(const Inner&) = delete;
    Inner& operator=(const Inner&) = delete;
    ~Inner() {
        if (subscriber) subscriber->span_close(id);
    }
};

Span Span::open_on(std::shared_ptr<Subscriber> subscriber, const Metadata& metadata) {
    Span span;
    // The empty span has no Inner, so no close is reported for it.
    if (!subscriber || !subscriber->enabled(metadata)) return span;
    SpanId id = g_next_span.fetch_add(1, std::memory_order_relaxed);
    // Reported before Inner exists, since Inner's destructor is what sends the matching
    // span_close.
    subscriber->span_open(id, metadata);
    span.inner_ = std::make_shared<Inner>(std::move(subscriber), id);
    return span;
}

Span Span::open(const Metadata& metadata) {
    // Turns away levels that are too verbose before global_subscriber() takes the mutex.
    if (!passes(max_event_level(), metadata.level)) return {};
    return open_on(global_subscriber(), metadata);
}

SpanId Span::id() const {
    return inner_ ? inner_->id : 0;
}

Status set_logger(std::shared_ptr<LogSink> sink) {
    std::lock_guard lock(g_install_mutex);
    if (logger_owner())
        return fail("attempted to set a logger after the logging system was already initialized");
    logger_owner() = std::move(sink);
    // Leaves the threshold alone: it starts at Off, so records are dropped until set_max_log_level
    // raises it.
    g_logger.store(logger_owner().get(), std::memory_order_release);
    return {};
}

std::shared_ptr<LogSink> global_logger() {
    std::lock_guard lock(g_install_mutex);
    return logger_owner();
}

bool logger_installed() {
    return g_logger.load(std::memory_order_acquire) != nullptr;
}

void set_max_log_level(LevelFilter level) {
    g_max_log_level.store(static_cast<std::uint8_t>(level));
}

LevelFilter max_log_level() {
    return static_cast<LevelFilter>(g_max_log_level.load(std::memory_order_relaxed));
}

void log_record(const LogRecord& record) {
    if (!log_level_enabled(record.level)) return;
    auto* sink = g_logger.load(std::memory_order_acquire);
    if (sink) sink->log(record);
}

}  // namespace norvane::trace
