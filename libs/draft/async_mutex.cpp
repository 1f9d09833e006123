#include "libs/draft/async_mutex.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>

namespace norvane::draft {

namespace asio = boost::asio;

// A channel of capacity one is the wake-one notifier: a send with a waiting
// receiver wakes that receiver, a send without one is kept as the permit, and
// a send while the permit is already kept changes nothing.
struct AsyncMutex::Notifier {
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel{
        asio::any_io_executor(asio::system_executor()), 1};

    void notify() { channel.try_send(boost::system::error_code{}); }
};

AsyncMutex::AsyncMutex() : notifier_(std::make_unique<Notifier>()) {}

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
    notifier_->notify();
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    if (!try_acquire()) return std::nullopt;
    return Guard(this);
}

runtime::Task<AsyncMutex::Guard> AsyncMutex::lock() {
    if (try_acquire()) co_return Guard(this);
    // Let the holder, which may be queued on this very worker, run first.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    for (;;) {
        if (try_acquire()) co_return Guard(this);
        try {
            co_await notifier_->channel.async_receive(asio::use_awaitable);
        } catch (...) {
            // A cancelled waiter may have consumed a wake-up meant for the
            // next one; handing a permit on costs at most one extra attempt.
            notifier_->notify();
            throw;
        }
    }
}

}  // namespace norvane::draft
