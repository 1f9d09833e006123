#pragma once
// Template part of with_timeout; included by runtime.hpp only.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <variant>

namespace norvane::runtime {

template <class T>
Task<std::expected<T, TimedOut>> with_timeout(Task<T> task, std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto outcome = co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) co_return std::unexpected(TimedOut{});
    if constexpr (std::is_void_v<T>) {
        co_return std::expected<void, TimedOut>{};
    } else {
        co_return std::move(std::get<0>(outcome));
    }
}

}  // namespace norvane::runtime
