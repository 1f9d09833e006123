#include "libs/draft/async_mutex.hpp"

#include <algorithm>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>

namespace norvane::draft {

namespace asio = boost::asio;

// One waiting task: a channel on the task's own executor that the releasing
// thread sends the wake-up through.
struct AsyncMutex::Waiter {
    explicit Waiter(asio::any_io_executor executor)
        : wake(std::move(executor), 1), serving(runtime::Runtime::current_serving()) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
    // The waiter's runtime: once it is ending, its tasks are destroyed, and a
    // wake-up would be sent into channels that are being taken down.
    std::shared_ptr<const std::atomic<bool>> serving;
};

AsyncMutex::~AsyncMutex() = default;

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        release();
        mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
}

void AsyncMutex::Guard::release() {
    if (auto* m = std::exchange(mutex_, nullptr)) m->unlock();
}

bool AsyncMutex::try_acquire() {
    bool expected = false;
    return locked_.compare_exchange_strong(expected, true, std::memory_order_acq_rel,
                                           std::memory_order_acquire);
}

void AsyncMutex::unlock() {
    locked_.store(false, std::memory_order_release);
    notify();
}

void AsyncMutex::notify() {
    std::shared_ptr<Waiter> first;
    {
        std::lock_guard lock(waiters_mutex_);
        if (waiters_.empty()) {
            permit_ = true;
            return;
        }
        first = std::move(waiters_.front());
        waiters_.pop_front();
    }
    if (first->serving && !first->serving->load(std::memory_order_acquire)) return;
    first->wake.try_send(boost::system::error_code{});
}

bool AsyncMutex::leave(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(waiters_mutex_);
    auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
    if (it == waiters_.end()) return false;
    waiters_.erase(it);
    return true;
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    if (!try_acquire()) return std::nullopt;
    return Guard(this);
}

runtime::Task<AsyncMutex::Guard> AsyncMutex::lock() {
    if (try_acquire()) co_return Guard(this);
    auto executor = co_await asio::this_coro::executor;
    // Let the holder, which may be queued on this very worker, run first.
    co_await asio::post(executor, asio::use_awaitable);
    for (;;) {
        // Queue up before trying, so that a release in between wakes us.
        auto waiter = std::make_shared<Waiter>(executor);
        bool queued = false;
        {
            std::lock_guard lock(waiters_mutex_);
            if (permit_) {
                permit_ = false;
            } else {
                waiters_.push_back(waiter);
                queued = true;
            }
        }
        if (try_acquire()) {
            // A wake-up meant for us goes on to the next waiter.
            if (queued && !leave(waiter)) notify();
            co_return Guard(this);
        }
        if (!queued) continue;
        try {
            co_await waiter->wake.async_receive(asio::use_awaitable);
        } catch (...) {
            if (!leave(waiter)) notify();
            throw;
        }
    }
}

}  // namespace norvane::draft
