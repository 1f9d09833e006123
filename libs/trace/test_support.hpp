/*
 * Gives the trace tests temporary folders, file reading, polling and a fake log file writer. The
 * fake and the test share one state object: the writer thread appends an entry for each completed
 * call, and the test reads a copy of the list. The same mutex and condition variable also work the
 * gate with which a test can hold a write and wait until it is held.
 */
#pragma once
// Helpers shared by the trace package's tests.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/test-isolation/held_folders.hpp"

namespace norvane::trace::testing {

// A fresh folder under the system's temporary folder, removed afterwards.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "norvane-trace-XXXXXX").string();
        // mkdtemp writes the final name over the X characters, so it needs a buffer of its own
        // that it may change.
        path_ = ::mkdtemp(pattern.data());
        isolation::hold_folder(path_.native());
    }
    ~TempFolder() {
        std::error_code ec;
        // The form with an error code reports a failed removal without throwing, which a
        // destructor must not do.
        std::filesystem::remove_all(path_, ec);
        isolation::release_folder(path_.native());
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    // A file that cannot be opened gives an empty string, not an error.
    text << in.rdbuf();
    return text.str();
}

// Polls a condition for work done by another thread; gives up after `limit`.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so it gets at least one try even with a limit
    // of zero.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace norvane::trace::testing

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "libs/runtime/runtime.hpp"
#include "libs/trace/log_file.hpp"

namespace norvane::trace::testing {

// A file writer that records what it is asked to do and can be stalled: while
// the gate is closed, a write waits inside the writer.
struct FakeWriterState {
    std::mutex mutex;
    std::condition_variable changed;
    bool gate_open = true;
    bool inside_write = false;
    bool throw_on_write = false;
    std::optional<std::string> reset_failure;
    int generation = 0;  // counts successful resets
    std::vector<std::string> events;
    std::string thread_name;

    void close_gate() {
        std::lock_guard lock(mutex);
        // Nobody waits for the gate to close, so only opening it has to notify.
        gate_open = false;
    }
    void open_gate() {
        std::lock_guard lock(mutex);
        gate_open = true;
        changed.notify_all();
    }
    bool wait_inside_write(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        std::unique_lock lock(mutex);
        // Returns false when the limit passes without a write having entered, so a test can fail
        // instead of hanging.
        return changed.wait_for(lock, limit, [&] { return inside_write; });
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return events;
    }
};

class FakeWriter final : public LogFileWriter {
public:
    explicit FakeWriter(std::shared_ptr<FakeWriterState> state) : state_(std::move(state)) {}
    void write(Level level, std::string_view message) override {
        std::unique_lock lock(state_->mutex);
        state_->thread_name = runtime::current_thread_name();
        state_->inside_write = true;
        state_->changed.notify_all();
        // Waiting releases the mutex, so the test can still open the gate or take a snapshot while
        // the write is stalled.
        state_->changed.wait(lock, [&] { return state_->gate_open; });
        state_->inside_write = false;
        // Thrown before the entry is added, so a failed write leaves no trace in the list.
        if (state_->throw_on_write) throw std::runtime_error("write failed");
        // The number is the count of successful resets so far: "g0 INFO text" before the first
        // one, "g1 INFO text" after it.
        state_->events.push_back("g" + std::to_string(state_->generation) + " " +
                                 std::string(level_upper(level)) + " " + std::string(message));
    }
    Status flush() override {
        std::lock_guard lock(state_->mutex);
        state_->events.push_back("flush");
        return {};
    }
    Status reset(const LogFileSpec&) override {
        std::lock_guard lock(state_->mutex);
        // A failed reset changes neither the generation nor the list.
        if (state_->reset_failure) return fail(*state_->reset_failure);
        ++state_->generation;
        state_->events.push_back("reset");
        return {};
    }
    void shutdown() override {
        std::lock_guard lock(state_->mutex);
        state_->events.push_back("shutdown");
    }

private:
    std::shared_ptr<FakeWriterState> state_;
};

inline LogFileWriterFactory fake_writer_factory(std::shared_ptr<FakeWriterState> state) {
    return [state](const LogFileSpec&) -> Result<std::unique_ptr<LogFileWriter>> {
        // Each writer made here shares the caller's state, so the test can look at it even after
        // the writer is gone.
        return std::unique_ptr<LogFileWriter>(std::make_unique<FakeWriter>(state));
    };
}

}  // namespace norvane::trace::testing
