#pragma once
// The generated runtime document: what the last generation of the runtime
// configuration produced. One value per generation; a stored value is never
// changed in place. The configuration store starts with the empty document.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/values/value.hpp"

namespace norvane::config {

inline constexpr std::string_view kRuntimeTypeName = "app_lib::config::runtime::IRuntime";

// What a generation decided about the current profile's DNS override.
struct DnsOverrideRecord {
    std::string profile_uid;
    std::optional<std::string> policy_fingerprint;  // absent when the profile has no DNS policy keys
    std::optional<std::string> confirmation;
    bool effective = false;  // the override was applied
    bool requested = false;  // the profile's choice asks for it
    friend bool operator==(const DnsOverrideRecord&, const DnsOverrideRecord&) = default;
};

struct IRuntime {
    std::optional<values::YamlMapping> config;  // absent until something is generated
    std::optional<DnsOverrideRecord> dns_override;
    std::set<std::string> chain_keys;
    // User-script log lines by chain item: (level, text).
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> script_logs;
};

}  // namespace norvane::config
