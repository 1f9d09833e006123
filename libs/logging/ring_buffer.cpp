/*
 * Keeps a bounded history of text lines in a fixed vector used as a circle. Line i, counted from
 * the oldest, sits at (head_ + i) % slots_.size(), and count_ says how many are live. Pushing and
 * clearing take the mutex exclusively, while reads share it. The free functions at the end forward
 * to one process-wide buffer.
 */
#include "libs/logging/ring_buffer.hpp"

#include <mutex>

namespace norvane::logging {

// Zero becomes one slot because push takes a remainder by slots_.size().
LogRingBuffer::LogRingBuffer(std::size_t capacity) : slots_(capacity == 0 ? 1 : capacity) {}

void LogRingBuffer::push(std::string line) {
    std::unique_lock lock(mutex_);
    if (count_ == slots_.size()) {
        // Overwrite the oldest line in place.
        slots_[head_] = std::move(line);
        // The slot after the one just overwritten now holds the oldest line; with 100 slots, 99
        // wraps to 0.
        head_ = (head_ + 1) % slots_.size();
        return;
    }
    slots_[(head_ + count_) % slots_.size()] = std::move(line);
    ++count_;
}

void LogRingBuffer::clear() {
    std::unique_lock lock(mutex_);
    for (std::size_t i = 0; i < count_; ++i) slots_[(head_ + i) % slots_.size()].clear();
    head_ = 0;
    count_ = 0;
}

std::vector<std::string> LogRingBuffer::snapshot() const {
    std::shared_lock lock(mutex_);
    std::vector<std::string> lines;
    lines.reserve(count_);
    for (std::size_t i = 0; i < count_; ++i) lines.push_back(slots_[(head_ + i) % slots_.size()]);
    return lines;
}

std::size_t LogRingBuffer::size() const {
    std::shared_lock lock(mutex_);
    return count_;
}

std::shared_ptr<LogRingBuffer> log_ring_buffer() {
    // Never destroyed: the core's output reader may still push while the process exits.
    static const auto* buffer = new std::shared_ptr<LogRingBuffer>(std::make_shared<LogRingBuffer>());
    return *buffer;
}

void push_log_line(std::string line) {
    log_ring_buffer()->push(std::move(line));
}

void clear_log_lines() {
    log_ring_buffer()->clear();
}

std::vector<std::string> snapshot_log_lines() {
    return log_ring_buffer()->snapshot();
}

}  // namespace norvane::logging
