#pragma once
// Running the checks: one check bounded by its time-out, all thirteen with at
// most four at a time, or one chosen by its display name.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/media-unlock/checks.hpp"
#include "libs/media-unlock/types.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::media_unlock {

inline constexpr std::size_t kMaxRunningChecks = 4;
inline constexpr std::chrono::seconds kCheckTimeout{15};

using CheckFunction = std::function<runtime::Task<UnlockItem>(const CheckEnv& env, UnlockCheckKind kind)>;

// The check of one service.
runtime::Task<UnlockItem> check_unlock_service(const CheckEnv& env, UnlockCheckKind kind);

struct RunnerOptions {
    // Counted from the start of each check, not from the start of the run.
    std::chrono::steady_clock::duration check_timeout = kCheckTimeout;
    // The check to run for a kind (tests put their own here).
    CheckFunction check = check_unlock_service;
};

// The check's item, or "Failed" with no region when it does not finish in
// time; the abandoned check's requests are dropped with it.
runtime::Task<UnlockItem> run_unlock_check(std::shared_ptr<const CheckEnv> env, UnlockCheckKind kind,
                                           RunnerOptions options = {});

// Runs every kind, at most kMaxRunningChecks at once, starting them in kind
// order; calls `on_item` (never concurrently) with each item as it finishes
// and returns them in that order. A check that ends abnormally is logged and
// reported as "Failed", so every kind gives one item.
runtime::Task<std::vector<UnlockItem>> check_all_unlock_items(std::shared_ptr<const CheckEnv> env,
                                                              std::function<void(const UnlockItem&)> on_item,
                                                              RunnerOptions options = {});

// "未知的流媒体检测项目: {name}" when the name is no display name (exact match).
runtime::Task<std::expected<UnlockItem, std::string>> check_unlock_item_by_name(
    std::shared_ptr<const CheckEnv> env, std::string name, RunnerOptions options = {});

}  // namespace norvane::media_unlock
