#pragma once
// Unresolved failures the front-end lists: the latest system-proxy failure
// per code, kept until a later success of the same kind of operation clears
// it, and why the core is not running. Every change is announced with
// "pallow://pending-failures-changed", also while the program exits.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "src/core/notify/failed_operation.hpp"

namespace norvane::notify {

// Latest unresolved failure for one stable code.
struct PendingFailure {
    // Stable code used as the table key.
    std::string code;
    // Full diagnostic context chain.
    std::string detail;
    // Operation associated with a pending failure.
    FailedOperation operation = FailedOperation::SystemProxyRestore;
    // Monotonic identity for repeated failures under the same code.
    std::uint64_t sequence = 0;

    friend bool operator==(const PendingFailure&, const PendingFailure&) = default;
};

// Why the Core is not running, kept until a Core starts again.
struct SidecarFailureSnapshot {
    std::uint64_t revision = 0;
    std::optional<std::string> detail;

    friend bool operator==(const SidecarFailureSnapshot&, const SidecarFailureSnapshot&) = default;
};

// {"code","detail","operation","sequence"} and {"revision","detail"}.
std::string pending_failure_json(const PendingFailure& failure);
std::string pending_failures_json(const std::vector<PendingFailure>& failures);
std::string sidecar_failure_json(const SidecarFailureSnapshot& snapshot);

class PendingFailureStore {
public:
    // Records the failure when a system-proxy failure kind is in its chain:
    // keyed by the kind's code, replacing an older entry of that code (a
    // restore failure keeps the enable or disable operation of the entry it
    // replaces), with the next sequence number (the first is 1). Returns
    // whether it recorded.
    bool record_system_proxy_failure(FailedOperation operation, const Failure& failure);

    // Copies of every entry, in no particular order.
    std::vector<PendingFailure> snapshot() const;

    // True when the failure is a system-proxy failure whose code has an entry.
    bool is_system_proxy_failure_pending(const Failure& failure) const;

    // Removes the guard's entries.
    void clear_guard_pending_failures();
    // After `succeeded` worked: enable or disable clear every entry but the
    // guard's, restore clears the restore entries, guard clears nothing.
    void clear_pending_failures_for(FailedOperation succeeded);

    // Keeps why neither the service nor the sidecar could start the core.
    // With a rejection text the failure is first wrapped in "Service core
    // rejected: <text>; Sidecar fallback failed". A system-proxy failure is
    // not kept and comes back as it was given. Returns the (wrapped) failure.
    Failure record_sidecar_failure(Failure failure, std::optional<std::string_view> rejection = std::nullopt);
    // A core has started: forgets the kept failure.
    void clear_sidecar_failure();
    SidecarFailureSnapshot sidecar_failure() const;

private:
    mutable std::mutex table_mutex_;
    std::unordered_map<std::string, PendingFailure> table_;
    std::uint64_t sequence_ = 0;

    mutable std::mutex sidecar_mutex_;
    SidecarFailureSnapshot sidecar_;
};

// The program's store.
PendingFailureStore& pending_failure_store();

}  // namespace norvane::notify
