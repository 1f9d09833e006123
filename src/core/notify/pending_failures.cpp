/*
 * Keeps unresolved failures in two independent parts, a table of system-proxy failures by code and
 * a single slot for the core's start failure, each under its own mutex. Both recording methods
 * look for a system-proxy kind in the failure's chain: the table takes a failure that has one, the
 * slot a failure that has none. Changes are made under the lock and announced after its release.
 * The event carries no failure data, so a receiver has to read the current state from the store,
 * and the JSON functions turn such copies into text.
 */
#include "src/core/notify/pending_failures.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "libs/shell/handle/app_handle.hpp"
#include "libs/sysproxy/failure_kind.hpp"
#include "src/core/notify/frontend_event.hpp"

namespace norvane::notify {

namespace {

// ordered_json keeps insertion order, so the order of these assignments is the order of the fields
// in the text.
nlohmann::ordered_json pending_failure_object(const PendingFailure& failure) {
    nlohmann::ordered_json out;
    out["code"] = failure.code;
    out["detail"] = failure.detail;
    out["operation"] = failed_operation_text(failure.operation);
    out["sequence"] = failure.sequence;
    return out;
}

// Indent -1 gives compact text on one line. With the replace handler, invalid UTF-8 in a detail
// becomes U+FFFD instead of making dump throw.
std::string dump(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Straight to the main thread: unlike other events this one is delivered
// while the program exits too. Without a handle there is no one to tell.
void announce_changed() {
    if (auto app = handle::app_handle_if_set()) dispatch_frontend_event(app, PendingFailuresChanged{});
}

bool is_enable_or_disable(FailedOperation operation) {
    return operation == FailedOperation::SystemProxyEnable ||
           operation == FailedOperation::SystemProxyDisable;
}

}  // namespace

std::string pending_failure_json(const PendingFailure& failure) {
    return dump(pending_failure_object(failure));
}

std::string pending_failures_json(const std::vector<PendingFailure>& failures) {
    // Made an array explicitly, so that an empty list is written as [] and not as null.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const PendingFailure& failure : failures) out.push_back(pending_failure_object(failure));
    return dump(out);
}

std::string sidecar_failure_json(const SidecarFailureSnapshot& snapshot) {
    nlohmann::ordered_json out;
    out["revision"] = snapshot.revision;
    out["detail"] = snapshot.detail ? nlohmann::ordered_json(*snapshot.detail) : nullptr;
    return dump(out);
}

bool PendingFailureStore::record_system_proxy_failure(FailedOperation operation, const Failure& failure) {
    auto kind = sysproxy::find_system_proxy_failure_kind(failure);
    if (!kind) return false;
    std::string code(sysproxy::system_proxy_failure_code(*kind));
    {
        std::lock_guard lock(table_mutex_);
        // The number is taken under the table lock, so two threads cannot get the same one. The
        // entry copies the code because the original is still needed as the key below.
        PendingFailure entry{code, failure.render(), operation, ++sequence_};
        auto it = table_.find(code);
        if (it != table_.end()) {
            // Disable failing as 1 and then restore failing as 2 under the same code leaves a
            // disable entry with sequence 2. A later restore success therefore does not clear it,
            // while an enable or disable success does.
            if (operation == FailedOperation::SystemProxyRestore &&
                is_enable_or_disable(it->second.operation))
                entry.operation = it->second.operation;
            it->second = std::move(entry);
        } else {
            table_.emplace(std::move(code), std::move(entry));
        }
    }
    // Outside the block above, so the dispatch does not run with table_mutex_ held.
    announce_changed();
    return true;
}

std::vector<PendingFailure> PendingFailureStore::snapshot() const {
    std::lock_guard lock(table_mutex_);
    std::vector<PendingFailure> out;
    out.reserve(table_.size());
    for (const auto& [code, entry] : table_) out.push_back(entry);
    return out;
}

bool PendingFailureStore::is_system_proxy_failure_pending(const Failure& failure) const {
    auto kind = sysproxy::find_system_proxy_failure_kind(failure);
    if (!kind) return false;
    std::lock_guard lock(table_mutex_);
    return table_.contains(std::string(sysproxy::system_proxy_failure_code(*kind)));
}

void PendingFailureStore::clear_guard_pending_failures() {
    std::size_t removed = 0;
    {
        std::lock_guard lock(table_mutex_);
        removed = std::erase_if(table_, [](const auto& item) {
            return item.second.operation == FailedOperation::SystemProxyGuard;
        });
    }
    if (removed > 0) announce_changed();
}

void PendingFailureStore::clear_pending_failures_for(FailedOperation succeeded) {
    std::size_t removed = 0;
    {
        std::lock_guard lock(table_mutex_);
        switch (succeeded) {
            case FailedOperation::SystemProxyEnable:
            case FailedOperation::SystemProxyDisable:
                // Restore entries go as well.
                removed = std::erase_if(table_, [](const auto& item) {
                    return item.second.operation != FailedOperation::SystemProxyGuard;
                });
                break;
            case FailedOperation::SystemProxyRestore:
                removed = std::erase_if(table_, [](const auto& item) {
                    return item.second.operation == FailedOperation::SystemProxyRestore;
                });
                break;
            case FailedOperation::SystemProxyGuard:
                break;
        }
    }
    if (removed > 0) announce_changed();
}

Failure PendingFailureStore::record_sidecar_failure(Failure failure,
                                                    std::optional<std::string_view> rejection) {
    // Checked before the wrapping below, so that a system-proxy failure goes back without the
    // added context.
    if (sysproxy::find_system_proxy_failure_kind(failure)) return failure;
    if (rejection)
        failure = std::move(failure).context(
            fmt::format("Service core rejected: {}; Sidecar fallback failed", *rejection));
    {
        std::lock_guard lock(sidecar_mutex_);
        // Goes up even when the new detail equals the old one, so a repeated failure can be told
        // from the first.
        ++sidecar_.revision;
        sidecar_.detail = failure.render();
    }
    announce_changed();
    return failure;
}

void PendingFailureStore::clear_sidecar_failure() {
    bool removed = false;
    {
        std::lock_guard lock(sidecar_mutex_);
        // Clearing an empty slot leaves the revision alone and sends no event.
        if (sidecar_.detail) {
            sidecar_.detail.reset();
            ++sidecar_.revision;
            removed = true;
        }
    }
    if (removed) announce_changed();
}

SidecarFailureSnapshot PendingFailureStore::sidecar_failure() const {
    std::lock_guard lock(sidecar_mutex_);
    return sidecar_;
}

// A function-local static is built on the first call, and that is thread-safe.
PendingFailureStore& pending_failure_store() {
    static PendingFailureStore store;
    return store;
}

}  // namespace norvane::notify
