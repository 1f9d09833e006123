#pragma once
// The failed-operation scope: which system-proxy operation the current task
// is carrying out, so that the system-proxy writer can attribute a failure it
// records and choose what a success clears. The value is task-local: it
// follows the scoped task across threads and every await, and other tasks
// never see it.

#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include <optional>
#include <type_traits>
#include <utility>

#include "libs/runtime/runtime.hpp"
#include "src/core/notify/failed_operation.hpp"

namespace norvane::notify {

// Set inside a scope (nothing when the scope holds no operation).
std::optional<FailedOperation> current_failed_operation();
// The innermost scope's operation, else SystemProxyRestore.
FailedOperation scope_operation();

namespace scope_detail {

// Puts `operation` in place for the current step of a task and the
// previous value back after it.
class Guard {
public:
    explicit Guard(std::optional<FailedOperation> operation);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    std::optional<FailedOperation> saved_;
};

// Sets the value without restoring it later (see run_in_notification_scope).
void set_current(std::optional<FailedOperation> operation);

// An executor that runs every step of the tasks on it inside a Guard, and
// otherwise behaves as the executor it wraps.
template <class Inner>
class ScopedExecutor {
public:
    ScopedExecutor(Inner inner, std::optional<FailedOperation> operation) noexcept
        : inner_(std::move(inner)), operation_(operation) {}

    template <class Property>
    requires boost::asio::can_query<const Inner&, Property>::value decltype(auto) query(
        const Property& p) const noexcept(boost::asio::is_nothrow_query<const Inner&, Property>::value) {
        return boost::asio::query(inner_, p);
    }

    template <class Property>
    requires boost::asio::can_require<const Inner&, Property>::value auto require(const Property& p) const {
        using Next = std::decay_t<decltype(boost::asio::require(inner_, p))>;
        return ScopedExecutor<Next>(boost::asio::require(inner_, p), operation_);
    }

    template <class Property>
    requires boost::asio::can_prefer<const Inner&, Property>::value auto prefer(const Property& p) const {
        using Next = std::decay_t<decltype(boost::asio::prefer(inner_, p))>;
        return ScopedExecutor<Next>(boost::asio::prefer(inner_, p), operation_);
    }

    template <class F>
    void execute(F&& f) const {
        inner_.execute([operation = operation_, f = std::forward<F>(f)]() mutable {
            Guard guard(operation);
            std::move(f)();
        });
    }

    friend bool operator==(const ScopedExecutor& a, const ScopedExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.operation_ == b.operation_;
    }
    friend bool operator!=(const ScopedExecutor& a, const ScopedExecutor& b) noexcept { return !(a == b); }

private:
    template <class>
    friend class ScopedExecutor;

    Inner inner_;
    std::optional<FailedOperation> operation_;
};

}  // namespace scope_detail

// Runs `task` with the scope set to `operation` for as long as it runs, and
// answers its result.
template <class T>
runtime::Task<T> run_in_notification_scope(std::optional<FailedOperation> operation, runtime::Task<T> task) {
    namespace asio = boost::asio;
    const std::optional<FailedOperation> outer = current_failed_operation();
    asio::any_io_executor scoped(
        scope_detail::ScopedExecutor<asio::any_io_executor>(co_await asio::this_coro::executor, operation));
    // The scoped task's last step may resume this one inline, still inside
    // its own step: the outer value is put back before going on.
    if constexpr (std::is_void_v<T>) {
        co_await asio::co_spawn(std::move(scoped), std::move(task), asio::use_awaitable);
        scope_detail::set_current(outer);
    } else {
        T result = co_await asio::co_spawn(std::move(scoped), std::move(task), asio::use_awaitable);
        scope_detail::set_current(outer);
        co_return result;
    }
}

}  // namespace norvane::notify
