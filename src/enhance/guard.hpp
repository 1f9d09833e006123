#pragma once
// The values the application owns in the runtime configuration (listener
// ports, controller, mode, LAN access, log level, IPv6, managed TUN keys, the
// DNS settings file's keys and hosts): recorded before the user's Merge and
// Script items run, compared around each item, reported once, and written
// back at the end.

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/values/value.hpp"
#include "src/enhance/log_line.hpp"

namespace norvane::enhance {

struct GuardSnapshot {
    values::YamlMapping top_level;   // guarded top-level keys present, in their fixed order
    values::YamlMapping tun_values;  // guarded TUN keys that "tun" holds
    values::YamlMapping dns_values;  // the DNS keys from the DNS settings file
    std::optional<values::YamlValue> hosts_value;
};

// "enable", then each managed TUN key the base configuration's "tun" holds.
std::vector<values::YamlValue> collect_tun_keys_present(const values::YamlMapping& base);

values::YamlMapping snapshot_guarded_keys(const values::YamlMapping& m);
values::YamlMapping snapshot_tun_keys(const values::YamlMapping& m, std::span<const values::YamlValue> keys);

// Moves the "dns" mapping (tags looked through) out of `m`, leaving an empty
// mapping under "dns"; an empty mapping when there is none.
values::YamlMapping take_dns_mapping(values::YamlMapping& m);

// `dns_guard` is what the DNS settings step applied ("hosts" and "dns"), or
// an empty mapping when that step did not run.
GuardSnapshot build_guard_snapshot(const values::YamlMapping& config,
                                   std::span<const values::YamlValue> tun_keys,
                                   values::YamlMapping dns_guard);
GuardSnapshot capture_guard_snapshot(const GuardSnapshot& guard, const values::YamlMapping& m);

// The keys a step changed to something other than the guarded value:
// "mixed-port", "tun.stack", "dns.ipv6", "hosts".
std::vector<std::string> collect_discarded_keys(const GuardSnapshot& guard, const GuardSnapshot& before,
                                                const GuardSnapshot& after);

// One list of two: the guarded top-level keys that either holds, in the
// guard's order, then the other keys of `second` (TUN, DNS, hosts) in theirs.
std::vector<std::string> merge_discarded_keys(const std::vector<std::string>& first,
                                              std::vector<std::string> second);

// ("warn", "`key` is managed by Settings; the value written here was discarded")
ScriptLogLine discarded_key_warning(std::string_view key);

// Writes the guarded values back: absent guarded top-level keys are removed,
// TUN and DNS keys get their values, the hosts are replaced whole.
values::YamlMapping apply_guard_snapshot(GuardSnapshot guard, values::YamlMapping m);

// The last report of discarded keys, shared with the command that fetches it.
class DiscardedKeysNotice {
public:
    // An unchanged list is reported once; a new non-empty list becomes the
    // pending text. True when the notice is to be sent.
    bool report(std::vector<std::string> keys);
    // The pending text, leaving none.
    std::optional<std::string> take_pending();

private:
    std::mutex mutex_;
    std::optional<std::string> pending_;
    std::vector<std::string> last_;
};

DiscardedKeysNotice& discarded_keys_notice();

// Reports to the process-wide notice and, for a new non-empty list, sends
// the "enhance::discarded_keys" notice (after the lock is released).
void report_discarded_keys(std::vector<std::string> keys);

}  // namespace norvane::enhance
