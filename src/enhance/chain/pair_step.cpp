/*
 * Applies one merge item and then one script item to a configuration, handing the result of the
 * first to the second. An item of another kind is skipped, so the configuration can come back
 * unchanged. Each step is bracketed by guard snapshots, whose differences become warning lines
 * under the item's uid.
 */
#include "libs/logging/log.hpp"
#include "src/enhance/chain/enhanced_config.hpp"
#include "src/enhance/merge.hpp"
#include "src/enhance/plain_keys.hpp"

namespace norvane::chain {

using enhance::ChainKind;
using values::YamlMapping;

// The reference parameters must outlive the returned task, because the coroutine uses them again
// after awaiting the script.
runtime::Task<YamlMapping> apply_chain_pair(YamlMapping config, enhance::ChainItem merge_item,
                                            enhance::ChainItem script_item, std::string profile_name,
                                            const enhance::GuardSnapshot& guard,
                                            std::vector<std::string>& present_keys, ChainLogs& chain_logs,
                                            enhance::DroppedKeys& dropped_keys, const ChainOptions& options) {
    if (merge_item.kind == ChainKind::Merge) {
        dropped_keys += enhance::normalize_keys(merge_item.merge);
        for (const auto& entry : merge_item.merge) {
            if (const std::string* key = enhance::key_text(entry.key)) {
                present_keys.push_back(enhance::to_ascii_lowercase_key(*key).as_string());
            }
        }
        auto before = enhance::capture_guard_snapshot(guard, config);
        config = enhance::merge_into_config(merge_item.merge, std::move(config));
        auto after = enhance::capture_guard_snapshot(guard, config);
        auto keys = enhance::collect_discarded_keys(guard, before, after);
        if (!keys.empty()) {
            auto& lines = chain_logs[merge_item.uid];
            for (const auto& key : keys) lines.push_back(enhance::discarded_key_warning(key));
        }
    }
    if (script_item.kind == ChainKind::Script) {
        // A fresh snapshot, so the script is compared with the merged configuration and not with
        // the one passed in.
        auto before = enhance::capture_guard_snapshot(guard, config);
        auto outcome = co_await script::run_enhance_script(std::move(config), std::move(script_item.script),
                                                           profile_name, options.script_limits);
        for (auto& key : outcome.changed_keys) present_keys.push_back(std::move(key));
        dropped_keys.merge_keys += outcome.dropped_merge_keys;
        // config was moved into the script run, so it must be refilled before the second snapshot
        // reads it.
        config = std::move(outcome.config);
        auto after = enhance::capture_guard_snapshot(guard, config);
        auto keys = enhance::collect_discarded_keys(guard, before, after);
        std::vector<enhance::ScriptLogLine> lines = std::move(outcome.logs);
        for (const auto& key : keys) lines.push_back(enhance::discarded_key_warning(key));
        // Stored even when empty, and replaces lines already held under this uid, whereas the
        // merge branch appends.
        chain_logs[script_item.uid] = std::move(lines);
    }
    co_return config;
}

}  // namespace norvane::chain
