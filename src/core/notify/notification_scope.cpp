/*
 * Keeps the current operation in one thread-local slot, which guards fill before a task's step and
 * restore after it.
 */
#include "src/core/notify/notification_scope.hpp"

namespace norvane::notify {

namespace {
thread_local std::optional<FailedOperation> t_operation;
}  // namespace

namespace scope_detail {

// saved_ is copied before the slot is overwritten, so nested guards unwind in order.
Guard::Guard(std::optional<FailedOperation> operation) : saved_(t_operation) {
    t_operation = operation;
}

Guard::~Guard() {
    t_operation = saved_;
}

void set_current(std::optional<FailedOperation> operation) {
    t_operation = operation;
}

}  // namespace scope_detail

std::optional<FailedOperation> current_failed_operation() {
    return t_operation;
}

FailedOperation scope_operation() {
    return t_operation.value_or(FailedOperation::SystemProxyRestore);
}

}  // namespace norvane::notify
