#pragma once
// The holder of one configuration document: a committed value that readers
// share and never see change, and at most one pending edit (the draft).
//
// Three ways to change a document:
//  - edit_draft / commit / discard: build up the draft, then install or drop it;
//  - with_data_modify: run an asynchronous step on a private copy under the
//    document's edit lock and install the result only when nobody committed
//    meanwhile (compared by identity of the committed value);
//  - commit groups (commit_group.hpp): drafts of several documents committed
//    together or discarded together.
//
// A Draft is a cheap handle; copies share one document. The short slot lock
// is never held across a wait; the edit lock is.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "libs/draft/async_mutex.hpp"
#include "libs/draft/commit_group.hpp"
#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::draft {

inline constexpr std::string_view kOptimisticLockFailed =
    "Optimistic lock failed: Committed data has changed during async operation";

// The readable name of a type ("norvane::config::IProfiles").
std::string demangled_type_name(const std::type_info& type);

// Held while a task has the document's edit lock; keeps the document alive.
class DraftEditGuard {
public:
    DraftEditGuard() = default;
    DraftEditGuard(std::shared_ptr<const void> keep, AsyncMutex::Guard guard)
        : keep_(std::move(keep)), guard_(std::move(guard)) {}

private:
    std::shared_ptr<const void> keep_;  // destroyed after the guard below
    AsyncMutex::Guard guard_;
};

// use_count() reads the count relaxed, so seeing 1 does not yet order the
// last holder's reads (released with its decrement) before our writes. The
// acquire fence is that ordering; the short-lived copy's increment is an
// acquire-release step on the count itself, the same edge in a form the
// thread sanitizer, which does not model fences, can see.
template <class T>
void after_last_holder(const std::shared_ptr<T>& value) {
    std::atomic_thread_fence(std::memory_order_acquire);
    [[maybe_unused]] std::shared_ptr<T> touch = value;
}

template <class T>
class Draft final : public DraftCommitStep {
public:
    // A document holding the default value.
    Draft() requires std::is_default_constructible_v<T> : Draft(T{}) {}

    // `type_name` is what a busy commit group reports for this document.
    explicit Draft(T value, std::string type_name = demangled_type_name(typeid(T)))
        : inner_(std::make_shared<Inner>(std::make_shared<T>(std::move(value)), std::move(type_name))) {}

    // Snapshot of the committed value.
    std::shared_ptr<const T> committed() const {
        std::lock_guard lock(inner_->slots);
        return inner_->committed;
    }

    // Snapshot of the draft when there is one, else of the committed value.
    std::shared_ptr<const T> latest() const {
        std::lock_guard lock(inner_->slots);
        return inner_->draft ? inner_->draft : inner_->committed;
    }

    bool has_draft() const {
        std::lock_guard lock(inner_->slots);
        return inner_->draft != nullptr;
    }

    // Applies `change` (T& -> R) to the draft, creating the draft from the
    // committed value first. The value is copied only when someone else still
    // holds it. Runs under the slot lock: the change must not wait or use
    // this document again.
    template <class F>
    std::invoke_result_t<F, T&> edit_draft(F&& change) {
        std::lock_guard lock(inner_->slots);
        std::shared_ptr<T> value = inner_->draft ? std::move(inner_->draft) : inner_->committed;
        // use_count can only grow through a holder, and the slots are ours
        // here: 1 means nobody else can see this value.
        if (value.use_count() != 1) {
            value = std::make_shared<T>(std::as_const(*value));
        } else {
            after_last_holder(value);
        }
        struct Restore {
            Inner& inner;
            std::shared_ptr<T>& value;
            ~Restore() { inner.draft = std::move(value); }
        } restore{*inner_, value};
        return std::forward<F>(change)(*value);
    }

    // Installs the draft as the committed value; nothing without a draft.
    void commit() override {
        std::shared_ptr<T> old;  // released after the lock
        std::lock_guard lock(inner_->slots);
        if (inner_->draft) old = std::exchange(inner_->committed, std::move(inner_->draft));
    }

    // Drops the draft.
    void discard() override {
        std::shared_ptr<T> old;
        std::lock_guard lock(inner_->slots);
        old = std::move(inner_->draft);
    }

    bool try_begin_commit() override {
        bool expected = false;
        return inner_->commit_flag.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
    }
    void end_commit() override { inner_->commit_flag.store(false, std::memory_order_release); }
    std::string_view type_name() const override { return inner_->type_name; }

    // Waits until this task holds the document's edit lock.
    runtime::Task<DraftEditGuard> acquire_edit_lock() const {
        std::shared_ptr<Inner> inner = inner_;
        AsyncMutex::Guard guard = co_await inner->edit.lock();
        co_return DraftEditGuard(std::move(inner), std::move(guard));
    }

    // Runs `op` (T -> Task<Result<T>>) on a copy of the committed value while
    // holding the edit lock and installs its result when the committed value
    // is still the one copied; otherwise fails with kOptimisticLockFailed. A
    // failure of `op` is returned unchanged and installs nothing. A pending
    // draft is left as it is.
    template <class Op>
    runtime::Task<Status> with_data_modify(Op op) const {
        auto result =
            co_await modify<std::monostate>([&op](T copy) -> runtime::Task<Result<Pair<std::monostate>>> {
                Result<T> next = co_await op(std::move(copy));
                if (!next) co_return std::unexpected(std::move(next.error()));
                co_return Pair<std::monostate>{std::move(*next), {}};
            });
        if (!result) co_return std::unexpected(std::move(result.error()));
        co_return Status{};
    }

    // The same for a step that also yields a value (T -> Task<Result<pair<T, R>>>);
    // the value is returned when the new document was installed.
    template <class R, class Op>
    runtime::Task<Result<R>> with_data_modify_returning(Op op) const {
        co_return co_await modify<R>(std::move(op));
    }

private:
    template <class R>
    using Pair = std::pair<T, R>;

    struct Inner {
        Inner(std::shared_ptr<T> value, std::string name)
            : committed(std::move(value)), type_name(std::move(name)) {}
        AsyncMutex edit;  // the edit flag and its change notifier
        mutable std::mutex slots;
        std::shared_ptr<T> committed;
        std::shared_ptr<T> draft;
        std::atomic<bool> commit_flag{false};
        const std::string type_name;
    };

    template <class R, class Op>
    runtime::Task<Result<R>> modify(Op op) const {
        DraftEditGuard guard = co_await acquire_edit_lock();
        std::shared_ptr<T> base;
        {
            std::lock_guard lock(inner_->slots);
            base = inner_->committed;
        }
        // Committed values never change, so the copy needs no lock.
        Result<Pair<R>> next = co_await op(T(std::as_const(*base)));
        if (!next) co_return std::unexpected(std::move(next.error()));
        auto value = std::make_shared<T>(std::move(next->first));
        std::shared_ptr<T> old;
        bool installed = false;
        {
            std::lock_guard lock(inner_->slots);
            if (inner_->committed == base) {
                old = std::exchange(inner_->committed, std::move(value));
                installed = true;
            }
        }
        if (!installed) co_return fail(std::string(kOptimisticLockFailed));
        co_return std::move(next->second);
    }

    std::shared_ptr<Inner> inner_;
};

// The edit lock of one document, as the profile operations take it.
template <class T>
runtime::Task<DraftEditGuard> acquire_draft_edit_lock(const Draft<T>& draft) {
    co_return co_await draft.acquire_edit_lock();
}

}  // namespace norvane::draft
