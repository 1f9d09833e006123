#pragma once
// The last lines the core printed while it ran as a child process, oldest
// first, at most 100. The core manager fills and empties it; the recent-logs
// command reads it.

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace norvane::logging {

class LogRingBuffer {
public:
    static constexpr std::size_t kCapacity = 100;

    // Storage for all lines is taken here; pushing never grows it.
    explicit LogRingBuffer(std::size_t capacity = kCapacity);

    // Drops the oldest line when full, then appends.
    void push(std::string line);
    // Removes every line; the storage stays.
    void clear();
    // Copies of all lines, oldest first.
    std::vector<std::string> snapshot() const;
    std::size_t size() const;

private:
    mutable std::shared_mutex mutex_;
    std::vector<std::string> slots_;
    std::size_t head_ = 0;  // oldest line
    std::size_t count_ = 0;
};

// The process-wide buffer, created on first use.
std::shared_ptr<LogRingBuffer> log_ring_buffer();

void push_log_line(std::string line);
void clear_log_lines();
std::vector<std::string> snapshot_log_lines();

}  // namespace norvane::logging
