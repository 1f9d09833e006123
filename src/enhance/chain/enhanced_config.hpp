#pragma once
// The enhancement chain: from a profiles document, the base core
// configuration and the settings to the configuration the core runs with,
// together with the top-level keys the profile and its items supplied, the
// per-item log lines, and the decision about the DNS settings file.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/records/profiles.hpp"
#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "libs/values/value.hpp"
#include "src/config/settings/ipallow.hpp"
#include "src/enhance/chain_item.hpp"
#include "src/enhance/guard.hpp"
#include "src/enhance/log_line.hpp"
#include "src/enhance/plain_keys.hpp"
#include "src/enhance/script/runner.hpp"

namespace norvane::chain {

// Log lines by chain item uid.
using ChainLogs = std::map<std::string, std::vector<enhance::ScriptLogLine>>;

struct ProfileDnsDecision {
    std::optional<std::string> fingerprint;   // of the profile's own DNS policy; absent: it sets none
    std::optional<std::string> confirmation;  // what the user confirmed for this profile
    std::string profile_uid;
    bool apply = false;    // the DNS settings file is applied in this build
    bool enabled = false;  // DNS settings are on for this profile
    friend bool operator==(const ProfileDnsDecision&, const ProfileDnsDecision&) = default;
};

struct EnhancedConfig {
    values::YamlMapping config;
    std::set<std::string> present_keys;
    ChainLogs chain_logs;
    ProfileDnsDecision dns_decision;
};

// The profile's entry of `profile_dns_settings`, else (enable_dns_settings, none).
std::pair<bool, std::optional<std::string>> lookup_profile_dns_settings(const config::IPallow& settings,
                                                                        std::string_view profile_uid);

ProfileDnsDecision decide_profile_dns(std::string profile_uid, std::optional<std::string> fingerprint,
                                      bool enabled, std::optional<std::string> confirmation);

struct ChainOptions {
    script::ScriptRunLimits script_limits;
};

// One Merge item and then one Script item applied to the working
// configuration; the items' effect on guarded keys is written to the logs.
// Items of another kind than their slot are dropped. What each item gives is
// normalised first (enhance::normalize_keys); the keys it drops so are added
// to `dropped_keys`.
runtime::Task<values::YamlMapping> apply_chain_pair(values::YamlMapping config, enhance::ChainItem merge_item,
                                                    enhance::ChainItem script_item, std::string profile_name,
                                                    const enhance::GuardSnapshot& guard,
                                                    std::vector<std::string>& present_keys,
                                                    ChainLogs& chain_logs, enhance::DroppedKeys& dropped_keys,
                                                    const ChainOptions& options = {});

// The chain with the base configuration and settings given.
runtime::Task<Result<EnhancedConfig>> build_enhanced_config(const config::IProfiles& profiles,
                                                            const values::YamlMapping& base,
                                                            const config::IPallow& settings,
                                                            ChainOptions options = {});

// The chain with the latest base configuration and settings of the store.
runtime::Task<Result<EnhancedConfig>> build_enhanced_config(const config::IProfiles& profiles);

}  // namespace norvane::chain
