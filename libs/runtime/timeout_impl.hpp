/*
 * Bounds the wait for a task in two ways. One races the task against a timer inside the caller's
 * coroutine and cancels the loser. The other starts the task on its own strand while the caller
 * sleeps on a timer in shared state, which either the task's end or the limit wakes. A task that
 * overruns there keeps running, and its late value is dropped.
 */
#pragma once
// Template parts of the time limits (with_timeout, run_within); included by
// runtime.hpp only.

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include <variant>

namespace norvane::runtime {

template <class T>
Task<std::expected<T, TimedOut>> with_timeout(Task<T> task, std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // The operator cancels the loser and waits for it to end, so a task that cannot be cancelled
    // holds the caller past the limit. Index 0 is the task, index 1 the timer.
    auto outcome = co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) co_return std::unexpected(TimedOut{});
    if constexpr (std::is_void_v<T>) {
        co_return std::expected<void, TimedOut>{};
    } else {
        co_return std::move(std::get<0>(outcome));
    }
}

namespace detail {
// Runs run_within's task to its end and hands the end to the caller's
// executor, where `wait` is touched only.
template <class T, class Slot>
Task<void> run_and_hand_back(Task<T> task, std::shared_ptr<AbandonableJob<Slot>> wait,
                             asio::any_io_executor back) {
    std::optional<Slot> value;
    std::exception_ptr error;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            value.emplace();
        } else {
            value.emplace(co_await std::move(task));
        }
    } catch (...) {
        error = std::current_exception();
    }
    // `done` must be set before the cancel, since the woken caller tells a finished task from an
    // outside cancellation by that flag alone.
    asio::post(back, [wait, error, value = std::move(value)]() mutable {
        if (wait->abandoned) {
            if (error) report_fault("task left past its time limit", error);
            return;
        }
        wait->value = std::move(value);
        wait->error = error;
        wait->done = true;
        wait->waiter.cancel();
    });
}
}  // namespace detail

template <class T>
Task<std::expected<T, TimedOut>> run_within(Task<T> task, std::chrono::steady_clock::duration limit) {
    using Slot = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    auto caller = co_await asio::this_coro::executor;
    auto wait = std::make_shared<detail::AbandonableJob<Slot>>(caller, limit);
    // Tracked work keeps the caller's loop running until the task's end has been posted back, even
    // after the caller has given up.
    auto back = asio::prefer(caller, asio::execution::outstanding_work.tracked);
    asio::co_spawn(asio::make_strand(caller), detail::run_and_hand_back(std::move(task), wait, back),
                   asio::detached);
    boost::system::error_code ec;
    co_await wait->waiter.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // The flag is tested before `ec`: a finished task also wakes the timer with operation_aborted,
    // and an end posted just as the limit expires still counts as finished.
    if (!wait->done) {
        wait->abandoned = true;
        // Cancelled from outside: the caller's own wait ends as any other would.
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        co_return std::unexpected(TimedOut{});
    }
    if (wait->error) std::rethrow_exception(wait->error);
    if constexpr (std::is_void_v<T>) {
        co_return std::expected<void, TimedOut>{};
    } else {
        co_return std::move(*wait->value);
    }
}

}  // namespace norvane::runtime
