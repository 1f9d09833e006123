#pragma once
// The log writer thread: the one thread that writes the application log. It
// takes records, flush requests and reset requests from a bounded queue in
// order; emitting threads only offer records and never wait.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "libs/trace/level.hpp"
#include "libs/trace/log_file.hpp"
#include "libs/trace/short_text.hpp"

namespace norvane::trace {

inline constexpr std::size_t kWriterQueueCapacity = 1024;
inline constexpr std::string_view kWriterThreadName = "tracing-tessik-writer";

// How long requests wait. The defaults are the system's; tests shorten them.
struct WriterTimings {
    std::chrono::steady_clock::duration send_deadline = std::chrono::seconds(2);
    std::chrono::steady_clock::duration retry_pause = std::chrono::milliseconds(5);
    std::chrono::steady_clock::duration answer_wait = std::chrono::seconds(2);
};

// A one-place answer queue between one requester and the writer thread.
template <class T>
class AnswerSlot {
public:
    void send(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
        ready_.notify_all();
    }
    void sender_gone() {
        std::lock_guard lock(mutex_);
        sender_gone_ = true;
        ready_.notify_all();
    }
    // The answer, or nothing on time-out or when the sender went away without one.
    std::optional<T> wait_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        ready_.wait_until(lock, deadline, [&] { return value_.has_value() || sender_gone_; });
        return std::move(value_);
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<T> value_;
    bool sender_gone_ = false;
};

// The writer's end of an answer slot; dropping it unanswered tells the waiter.
template <class T>
class AnswerSender {
public:
    explicit AnswerSender(std::shared_ptr<AnswerSlot<T>> slot) : slot_(std::move(slot)) {}
    AnswerSender(AnswerSender&&) noexcept = default;
    AnswerSender& operator=(AnswerSender&&) noexcept = default;
    ~AnswerSender() {
        if (slot_) slot_->sender_gone();
    }
    void send(T value) {
        if (!slot_) return;
        slot_->send(std::move(value));
        slot_.reset();
    }

private:
    std::shared_ptr<AnswerSlot<T>> slot_;
};

struct QueuedLogRecord {
    Level level = Level::Info;
    std::string message;
    ShortText target;
};

struct FlushRequest {
    AnswerSender<std::monostate> answer;
};

struct ResetRequest {
    AnswerSender<Status> answer;
    LogFileSpec file_spec;
};

using LogWriterMessage = std::variant<QueuedLogRecord, FlushRequest, ResetRequest>;

enum class Offer { Sent, Full, Closed };

// Bounded first-in-first-out queue: many senders, one receiver.
class WriterQueue {
public:
    explicit WriterQueue(std::size_t capacity);

    // Moves the message in only when it returns Sent.
    Offer try_send(LogWriterMessage& message);
    // Waits for the next message; nothing once every sender is gone and the queue is empty.
    std::optional<LogWriterMessage> receive();
    // The receiver has ended: later offers see a closed queue; queued messages are dropped.
    void close_receiver();

    void add_sender();
    void remove_sender();

private:
    std::mutex mutex_;
    std::condition_variable readable_;
    std::vector<std::optional<LogWriterMessage>> ring_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::size_t senders_ = 0;
    bool receiver_closed_ = false;
    bool receiver_waiting_ = false;
};

// A sending end of the writer queue (the writer part of the pipeline handle).
class WriterPart {
public:
    WriterPart() = default;
    WriterPart(std::shared_ptr<WriterQueue> queue, WriterTimings timings);
    WriterPart(const WriterPart& other);
    WriterPart(WriterPart&& other) noexcept = default;
    WriterPart& operator=(const WriterPart& other);
    WriterPart& operator=(WriterPart&& other) noexcept;
    ~WriterPart();

    // Puts the message in without waiting.
    Offer offer(LogWriterMessage& message) const;
    const WriterTimings& timings() const { return timings_; }
    explicit operator bool() const { return queue_ != nullptr; }

private:
    void release();
    std::shared_ptr<WriterQueue> queue_;
    WriterTimings timings_;
};

// Creates the application log's file writer, the queue and the thread
// "tracing-tessik-writer"; returns a sending end or the failure text.
Result<WriterPart> start_log_writer(const LogFileSpec& file_spec, const LogFileWriterFactory& make_writer,
                                    WriterTimings timings = {}, std::size_t capacity = kWriterQueueCapacity);

// The writer thread's loop: handles messages in queue order until the queue closes.
void forward_log_records(WriterQueue& queue, LogFileWriter& writer);

// Offers the message until it is queued, retrying while the queue is full
// until the deadline; gives the message back when that does not succeed.
std::expected<void, LogWriterMessage> send_with_deadline(const WriterPart& part, LogWriterMessage message);

// True when the writer confirmed, in time, that everything queued before is flushed.
bool flush_trace_pipeline(const WriterPart& part);

// Resets the writer's file writer to a new file_spec after the records queued before.
Status reset_log_writer(const WriterPart& part, LogFileSpec file_spec);

}  // namespace norvane::trace
