#pragma once
// Test aid: a processor kept busy while a process killed on it is still to
// end, as on a loaded machine, where the system may take its time to end a
// killed process and a test that looks at once finds it still running. The
// processes given are moved onto one processor of this test's, and threads
// of the test keep that processor busy for the aid's life.

#include <pthread.h>
#include <sched.h>
#include <sys/types.h>

#include <atomic>
#include <initializer_list>
#include <thread>
#include <vector>

namespace norvane::platform::testing {

class BusyProcessor {
public:
    // Each id must be of a process the test holds (a pidfd, or its own
    // unreaped child), so that none is another process's by now.
    explicit BusyProcessor(std::initializer_list<pid_t> processes) {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
        int cpu = 0;
        while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed)) ++cpu;
        if (cpu == CPU_SETSIZE) return;
        CPU_ZERO(&one_);
        CPU_SET(cpu, &one_);
        for (pid_t pid : processes) moved_ &= ::sched_setaffinity(pid, sizeof one_, &one_) == 0;
        for (int i = 0; i < kLoops; ++i)
            loops_.emplace_back([this] {
                ::pthread_setaffinity_np(::pthread_self(), sizeof one_, &one_);
                while (busy_.load(std::memory_order_relaxed)) {
                }
            });
    }
    ~BusyProcessor() {
        busy_ = false;
        loops_.clear();
    }
    BusyProcessor(const BusyProcessor&) = delete;
    BusyProcessor& operator=(const BusyProcessor&) = delete;

    // Every process given was moved onto the busy processor.
    bool moved() const { return moved_ && !loops_.empty(); }

private:
    static constexpr int kLoops = 3;
    cpu_set_t one_{};
    bool moved_ = true;
    std::atomic<bool> busy_{true};
    std::vector<std::jthread> loops_;
};

}  // namespace norvane::platform::testing
