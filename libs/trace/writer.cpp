/*
 * Runs a log file writer on a detached thread, fed through a mutex-guarded ring of fixed size.
 * Sending ends are counted; the loop takes messages in order and ends when no sender is left and
 * the ring is empty, or when the writer throws. Flush and reset requests travel through the same
 * ring as records, so they are handled after the work queued before them. Their requesters wait on
 * a shared answer slot with a deadline.
 */
#include "libs/trace/writer.hpp"

#include <system_error>
#include <thread>

#include "libs/runtime/runtime.hpp"

namespace norvane::trace {

// At least one place, because ring positions are taken modulo the size.
WriterQueue::WriterQueue(std::size_t capacity) : ring_(capacity == 0 ? 1 : capacity) {}

Offer WriterQueue::try_send(LogWriterMessage& message) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (receiver_closed_) return Offer::Closed;
        if (count_ == ring_.size()) return Offer::Full;
        // The first free place follows the queued ones and wraps: with size 4, head 3 and count 2
        // it is 5 % 4 = 1.
        ring_[(head_ + count_) % ring_.size()].emplace(std::move(message));
        ++count_;
        // A receiver that is not waiting needs no signal: it checks the count under this mutex
        // before it sleeps.
        wake = receiver_waiting_;
    }
    if (wake) readable_.notify_one();
    return Offer::Sent;
}

std::optional<LogWriterMessage> WriterQueue::receive() {
    std::unique_lock lock(mutex_);
    receiver_waiting_ = true;
    readable_.wait(lock, [&] { return count_ != 0 || senders_ == 0; });
    receiver_waiting_ = false;
    // Messages left by departed senders are still handed out; only an empty ring ends the stream.
    if (count_ == 0) return std::nullopt;
    std::optional<LogWriterMessage> message = std::move(ring_[head_]);
    // A moved-from optional still holds a value, so the place is emptied explicitly.
    ring_[head_].reset();
    head_ = (head_ + 1) % ring_.size();
    --count_;
    return message;
}

void WriterQueue::close_receiver() {
    std::vector<std::optional<LogWriterMessage>> dropped;
    {
        std::lock_guard lock(mutex_);
        receiver_closed_ = true;
        dropped.swap(ring_);
        count_ = 0;
        head_ = 0;
        // Keeps the size above zero for the modulo; the closed flag turns offers away before they
        // reach the ring.
        ring_.resize(1);
    }
    // Dropped requests tell their waiters here, outside the lock.
}

void WriterQueue::add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
}

void WriterQueue::remove_sender() {
    bool closed;
    {
        std::lock_guard lock(mutex_);
        closed = --senders_ == 0;
    }
    // Wakes a receiver asleep on an empty ring so that it can see that no sender is left.
    if (closed) readable_.notify_all();
}

WriterPart::WriterPart(std::shared_ptr<WriterQueue> queue, WriterTimings timings)
    : queue_(std::move(queue)), timings_(timings) {
    if (queue_) queue_->add_sender();
}

WriterPart::WriterPart(const WriterPart& other) : queue_(other.queue_), timings_(other.timings_) {
    if (queue_) queue_->add_sender();
}

WriterPart& WriterPart::operator=(const WriterPart& other) {
    if (this != &other) {
        // The copy counts itself as a sender, and the move then gives up the old queue and takes
        // over that count.
        WriterPart copy(other);
        *this = std::move(copy);
    }
    return *this;
}

WriterPart& WriterPart::operator=(WriterPart&& other) noexcept {
    if (this != &other) {
        release();
        // Leaves the source without a queue, so its destructor does not lower the sender count
        // again.
        queue_ = std::move(other.queue_);
        timings_ = other.timings_;
    }
    return *this;
}

WriterPart::~WriterPart() {
    release();
}

void WriterPart::release() {
    if (queue_) queue_->remove_sender();
    queue_.reset();
}

Offer WriterPart::offer(LogWriterMessage& message) const {
    if (!queue_) return Offer::Closed;
    return queue_->try_send(message);
}

void forward_log_records(WriterQueue& queue, LogFileWriter& writer) {
    while (auto message = queue.receive()) {
        if (auto* record = std::get_if<QueuedLogRecord>(&*message)) {
            writer.write(record->level, record->message);
        } else if (auto* flush = std::get_if<FlushRequest>(&*message)) {
            (void)writer.flush();
            flush->answer.send(std::monostate{});
        } else if (auto* reset = std::get_if<ResetRequest>(&*message)) {
            Status result = writer.reset(reset->file_spec);
            if (!result) result = fail(result.error().render());
            reset->answer.send(std::move(result));
        }
    }
}

namespace {

void run_log_writer_thread(std::shared_ptr<WriterQueue> queue, std::unique_ptr<LogFileWriter> writer) {
    runtime::set_current_thread_name(std::string(kWriterThreadName));
    try {
        forward_log_records(*queue, *writer);
    } catch (...) {
        // The thread ends: later records are discarded as in a closed queue.
    }
    // Closing comes before the shutdown, so requesters still queued learn at once that no answer
    // will come instead of waiting out their time.
    queue->close_receiver();
    writer->shutdown();
}

}  // namespace

Result<WriterPart> start_log_writer(const LogFileSpec& file_spec, const LogFileWriterFactory& make_writer,
                                    WriterTimings timings, std::size_t capacity) {
    auto writer = make_writer(file_spec);
    if (!writer) return fail(writer.error().render());
    auto queue = std::make_shared<WriterQueue>(capacity);
    // Must exist before the thread starts: with no sender counted, the first receive on the empty
    // queue would end the loop.
    WriterPart part(queue, timings);
    try {
        std::thread(run_log_writer_thread, queue, std::move(*writer)).detach();
    } catch (const std::system_error& e) {
        return fail(e.code().message());
    }
    return part;
}

std::expected<void, LogWriterMessage> send_with_deadline(const WriterPart& part, LogWriterMessage message) {
    const auto& timings = part.timings();
    auto deadline = std::chrono::steady_clock::now() + timings.send_deadline;
    for (;;) {
        switch (part.offer(message)) {
            case Offer::Sent:
                return {};
            case Offer::Closed:
                return std::unexpected(std::move(message));
            case Offer::Full:
                break;
        }
        // Gives up when one more pause would reach the deadline: with 30 ms and pauses of 5 ms,
        // that is from 25 ms on.
        if (std::chrono::steady_clock::now() + timings.retry_pause >= deadline) {
            return std::unexpected(std::move(message));
        }
        std::this_thread::sleep_for(timings.retry_pause);
    }
}

bool flush_trace_pipeline(const WriterPart& part) {
    // Shared with the request, so an answer that comes after the requester gave up still finds a
    // live slot.
    auto slot = std::make_shared<AnswerSlot<std::monostate>>();
    if (!send_with_deadline(part, FlushRequest{AnswerSender<std::monostate>(slot)})) return false;
    // The wait for the answer starts after the send, so by default a call can take about 2 s + 2
    // s.
    return slot->wait_until(std::chrono::steady_clock::now() + part.timings().answer_wait).has_value();
}

Status reset_log_writer(const WriterPart& part, LogFileSpec file_spec) {
    auto slot = std::make_shared<AnswerSlot<Status>>();
    if (!send_with_deadline(part, ResetRequest{AnswerSender<Status>(slot), std::move(file_spec)})) {
        return fail("log writer channel unavailable for reset");
    }
    auto answer = slot->wait_until(std::chrono::steady_clock::now() + part.timings().answer_wait);
    if (!answer) return fail("timed out waiting for log writer reset");
    return std::move(*answer);
}

}  // namespace norvane::trace
