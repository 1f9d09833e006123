/*
 * Lets one coroutine wait for a cancel that may come from another thread. Copies of a token share
 * one state; each wait parks on a timer that does not expire by itself, and cancel sets the flag
 * and wakes the parked timers.
 */
#include "src/core/updater/cancel_token.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>

namespace norvane::updater {

namespace asio = boost::asio;

struct CancelToken::State {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    // Weak pointers, so a finished wait frees its timer and cancel skips the expired entry.
    std::vector<std::weak_ptr<asio::steady_timer>> waiters;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
    std::vector<std::weak_ptr<asio::steady_timer>> waiters;
    {
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
        waiters.swap(state_->waiters);
    }
    for (auto& weak : waiters) {
        if (auto timer = weak.lock()) {
            // A timer is only touched on its own executor.
            asio::post(timer->get_executor(), [timer] { timer->cancel(); });
        }
    }
}

bool CancelToken::cancelled() const {
    return state_->cancelled.load();
}

runtime::Task<void> CancelToken::wait() const {
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    {
        // Testing the flag and adding the timer under one lock closes a gap: cancel either finds
        // this timer in the list or has already set the flag seen here.
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled) co_return;
        state_->waiters.push_back(timer);
    }
    while (!state_->cancelled) {
        auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
        // A wait cancelled from outside (the race was decided elsewhere) ends here too.
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return;
    }
}

}  // namespace norvane::updater
