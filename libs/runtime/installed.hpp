#pragma once
// A value the program installs at start (hooks, sources) and any thread
// reads: each read takes a copy, so a later install never changes what a
// running step already holds.

#include <mutex>
#include <utility>

namespace norvane::runtime {

template <class T>
class Installed {
public:
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace norvane::runtime
