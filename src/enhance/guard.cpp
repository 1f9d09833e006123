/*
 * Records the configuration values that the application owns, works out which of them an edit step
 * changed, and writes them back afterwards. The guard built from the prepared configuration
 * decides which TUN, DNS and hosts values are tracked, and later captures take their keys from it
 * so that values can be compared key by key. A step is judged from the guard plus one capture
 * before it and one after it. Applying the guard consumes it, so it comes last. The last reported
 * list and its pending text live in one process-wide object behind a mutex.
 */
#include "src/enhance/guard.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "libs/codec/outside_text.hpp"
#include "libs/logging/log.hpp"
#include "src/enhance/base_only_keys.hpp"
#include "src/utils/notify/notice_sink.hpp"

namespace norvane::enhance {

using values::YamlMapping;
using values::YamlValue;

namespace {

// The base configuration's own keys, then the base-only keys, which open a
// controller, a web UI or the listeners beyond what the user's own base
// configuration does, or set the system clock: a profile never supplies them
// (keep_base_only_keys), and neither may an item.
const std::vector<std::string_view>& guarded_keys() {
    // Built on the first call and shared from then on. The order here is the order in which
    // snapshots, reports and merged lists name these keys.
    static const std::vector<std::string_view> keys = [] {
        std::vector<std::string_view> all = {"external-controller",
                                             "external-controller-pipe",
                                             "external-controller-cors",
                                             "secret",
                                             "mixed-port",
                                             "socks-port",
                                             "port",
                                             "mode",
                                             "allow-lan",
                                             "log-level",
                                             "ipv6",
                                             "unified-delay"};
        // The views own no text, so the strings behind base_only_keys() must live as long as this
        // list.
        for (const std::string& key : base_only_keys()) all.push_back(key);
        return all;
    }();
    return keys;
}

// The order sets how "tun." keys are listed in reports. "enable" is not here because
// collect_tun_keys_present puts it first by itself.
constexpr std::array<std::string_view, 9> kTunKeys = {
    "stack",    "device",       "auto-route", "route-exclude-address", "auto-detect-interface", "dns-hijack",
    "dns-mode", "strict-route", "mtu"};

// Null when the key is missing or its value is not a mapping; a tagged mapping counts as not being
// one.
const YamlMapping* plain_mapping_at(const YamlMapping& m, std::string_view key) {
    const YamlValue* v = m.find(key);
    return v != nullptr ? v->get_mapping() : nullptr;
}

const YamlMapping* mapping_through_tags(const YamlMapping& m, std::string_view key) {
    const YamlValue* v = m.find(key);
    return v != nullptr ? v->untagged().get_mapping() : nullptr;
}

// Two absent values are equal, while an absent value differs from a present one, even a null one.
// Adding or removing a key therefore counts as a change.
bool same(const YamlValue* a, const YamlValue* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return *a == *b;
}

// Discarded when the step changed it and the new value is not the guarded one.
bool discarded(const YamlValue* guarded, const YamlValue* before, const YamlValue* after) {
    // With "rule" guarded, a step from "rule" to "global" is discarded, but one from "global" to
    // "rule" is not, since it ends on the guarded value. A removed key has a null `after`, which
    // differs from a guarded value and is discarded too.
    return !same(before, after) && !same(after, guarded);
}

// A key that is not text adds nothing, so the result is then the bare prefix.
std::string prefixed(std::string_view prefix, const YamlValue& key) {
    std::string out(prefix);
    if (const std::string* text = key.untagged().get_string()) out += *text;
    return out;
}

}  // namespace

std::vector<YamlValue> collect_tun_keys_present(const YamlMapping& base) {
    // Listed even when the base has no "tun", so the on/off state is tracked whenever the
    // configuration holds it.
    std::vector<YamlValue> keys{YamlValue("enable")};
    if (const YamlMapping* tun = plain_mapping_at(base, "tun")) {
        for (auto key : kTunKeys) {
            if (tun->contains(key)) keys.emplace_back(key);
        }
    }
    return keys;
}

YamlMapping snapshot_guarded_keys(const YamlMapping& m) {
    YamlMapping out;
    for (auto key : guarded_keys()) {
        // An absent key gets no entry, and that absence carries meaning: apply_guard_snapshot
        // removes such a key from the final mapping.
        if (const YamlValue* v = m.find(key)) out.insert(YamlValue(key), *v);
    }
    return out;
}

YamlMapping snapshot_tun_keys(const YamlMapping& m, std::span<const YamlValue> keys) {
    YamlMapping out;
    if (const YamlMapping* tun = plain_mapping_at(m, "tun")) {
        // Walks `keys` rather than the mapping, so the result follows the caller's order whatever
        // order "tun" was written in.
        for (const auto& key : keys) {
            if (const YamlValue* v = tun->find(key)) out.insert(key, *v);
        }
    }
    return out;
}

YamlMapping take_dns_mapping(YamlMapping& m) {
    YamlValue* dns = m.find_mut("dns");
    // A missing "dns", or one that is a list or a scalar, is left exactly as it was.
    if (dns == nullptr || !dns->untagged().is_mapping()) return YamlMapping();
    // The contents move out first; replacing the whole node then also drops a tag, so `dns: !t {a:
    // 1}` becomes `dns: {}`. The key itself stays, which keeps its place for a later insert.
    YamlMapping taken = std::move(dns->untagged().as_mapping());
    *dns = YamlValue(YamlMapping());
    return taken;
}

GuardSnapshot build_guard_snapshot(const YamlMapping& config, std::span<const YamlValue> tun_keys,
                                   YamlMapping dns_guard) {
    GuardSnapshot g;
    g.top_level = snapshot_guarded_keys(config);
    g.tun_values = snapshot_tun_keys(config, tun_keys);
    // `dns_guard` is this function's own value and can be taken apart. When it is empty, no DNS
    // keys and no hosts are recorded, which switches off their comparison and their restoring.
    g.dns_values = take_dns_mapping(dns_guard);
    g.hosts_value = dns_guard.remove("hosts");
    return g;
}

GuardSnapshot capture_guard_snapshot(const GuardSnapshot& guard, const YamlMapping& m) {
    GuardSnapshot s;
    s.top_level = snapshot_guarded_keys(m);
    std::vector<YamlValue> tun_keys;
    tun_keys.reserve(guard.tun_values.size());
    // Tracks the keys that the guard holds a value for, not the list it was built from. A key the
    // base listed but the prepared "tun" lacked is thus not compared.
    for (const auto& entry : guard.tun_values) tun_keys.push_back(entry.key);
    s.tun_values = snapshot_tun_keys(m, tun_keys);
    if (const YamlMapping* dns = mapping_through_tags(m, "dns")) {
        // Keys that a step adds to "dns" on its own are not captured, so they can't be reported.
        for (const auto& entry : guard.dns_values) {
            if (const YamlValue* v = dns->find(entry.key)) s.dns_values.insert(entry.key, *v);
        }
    }
    // Without guarded hosts the step may change them freely, so there is nothing to capture.
    if (guard.hosts_value) {
        if (const YamlValue* hosts = m.find("hosts")) s.hosts_value = *hosts;
    }
    return s;
}

std::vector<std::string> collect_discarded_keys(const GuardSnapshot& guard, const GuardSnapshot& before,
                                                const GuardSnapshot& after) {
    std::vector<std::string> keys;
    for (auto key : guarded_keys()) {
        // A lookup may give null in any of the three snapshots; `discarded` reads that as absent.
        if (discarded(guard.top_level.find(key), before.top_level.find(key), after.top_level.find(key))) {
            keys.emplace_back(key);
        }
    }
    for (const auto& entry : guard.tun_values) {
        if (discarded(&entry.value, before.tun_values.find(entry.key), after.tun_values.find(entry.key))) {
            keys.push_back(prefixed("tun.", entry.key));
        }
    }
    for (const auto& entry : guard.dns_values) {
        if (discarded(&entry.value, before.dns_values.find(entry.key), after.dns_values.find(entry.key))) {
            keys.push_back(prefixed("dns.", entry.key));
        }
    }
    if (guard.hosts_value) {
        // An unset optional becomes a null pointer, so missing hosts go through the same
        // comparison as a missing key.
        const YamlValue* b = before.hosts_value ? &*before.hosts_value : nullptr;
        const YamlValue* a = after.hosts_value ? &*after.hosts_value : nullptr;
        if (discarded(&*guard.hosts_value, b, a)) keys.emplace_back("hosts");
    }
    return keys;
}

std::vector<std::string> merge_discarded_keys(const std::vector<std::string>& first,
                                              std::vector<std::string> second) {
    auto listed = [](const std::vector<std::string>& keys, std::string_view key) {
        return std::find(keys.begin(), keys.end(), key) != keys.end();
    };
    // TUN, DNS and hosts entries of `first` are not carried over. With `first` {mode, tun.stack}
    // and `second` {mixed-port, dns.ipv6} the result is {mixed-port, mode, dns.ipv6}.
    std::vector<std::string> out;
    for (auto key : guarded_keys()) {
        if (listed(first, key) || listed(second, key)) out.emplace_back(key);
    }
    for (auto& key : second) {
        // Skips the guarded keys placed by the loop above and repeats within `second`. Strings are
        // moved only here, after that loop has finished searching `second`.
        if (!listed(out, key)) out.push_back(std::move(key));
    }
    return out;
}

ScriptLogLine discarded_key_warning(std::string_view key) {
    std::string text = "`";
    // The key can be text from a profile, so it is escaped before it enters the log line.
    text += codec::escape_outside_text(key);
    text += "` is managed by Settings; the value written here was discarded";
    return ScriptLogLine{"warn", std::move(text)};
}

YamlMapping apply_guard_snapshot(GuardSnapshot guard, YamlMapping m) {
    // Removes what the guard recorded as absent, such as a "secret" that an item added. Without
    // this pass the inserts below could only correct values, not undo additions.
    for (auto key : guarded_keys()) {
        if (!guard.top_level.contains(key)) m.remove(key);
    }
    for (std::size_t i = 0; i < guard.top_level.size(); ++i) {
        // A key that is still there keeps its place and gets the guarded value; one that an item
        // removed comes back at the end.
        m.insert(guard.top_level.key_at(i), std::move(guard.top_level.value_at(i)));
    }
    if (!guard.tun_values.empty()) {
        YamlMapping tun;
        // Starts from a copy of the current "tun" so that untracked keys set by an item survive.
        // If an item left something other than a mapping, the guarded keys form a new one.
        if (const YamlMapping* present = mapping_through_tags(m, "tun")) tun = *present;
        for (std::size_t i = 0; i < guard.tun_values.size(); ++i) {
            tun.insert(guard.tun_values.key_at(i), std::move(guard.tun_values.value_at(i)));
        }
        m.insert(YamlValue("tun"), YamlValue(std::move(tun)));
    }
    if (!guard.dns_values.empty()) {
        // The empty mapping left under "dns" holds its position, so the insert below puts the
        // merged result back in the same place. A "dns" that is not a mapping is replaced.
        YamlMapping dns = take_dns_mapping(m);
        for (std::size_t i = 0; i < guard.dns_values.size(); ++i) {
            dns.insert(guard.dns_values.key_at(i), std::move(guard.dns_values.value_at(i)));
        }
        m.insert(YamlValue("dns"), YamlValue(std::move(dns)));
    }
    // No merging here: entries that an item added to the hosts are lost.
    if (guard.hosts_value) m.insert(YamlValue("hosts"), std::move(*guard.hosts_value));
    return m;
}

bool DiscardedKeysNotice::report(std::vector<std::string> keys) {
    std::lock_guard lock(mutex_);
    // Compares with the last list of any kind, the empty one included, so only a change gets
    // further.
    if (keys == last_) return false;
    bool send = !keys.empty();
    if (send) {
        std::string joined;
        for (const auto& k : keys) {
            if (!joined.empty()) joined += ", ";
            // Names of what a profile held: its text, shown escaped.
            joined += codec::escape_outside_text(k);
        }
        // Only a non-empty list sets the text. An empty one leaves an earlier text waiting to be
        // fetched.
        pending_ = std::move(joined);
    }
    // Remembered for empty lists too, so {mode}, {} and {mode} again sends twice.
    last_ = std::move(keys);
    return send;
}

std::optional<std::string> DiscardedKeysNotice::take_pending() {
    std::lock_guard lock(mutex_);
    // Reads and clears under one lock, so a text is handed out once even when two callers ask
    // together.
    return std::exchange(pending_, std::nullopt);
}

DiscardedKeysNotice& discarded_keys_notice() {
    static DiscardedKeysNotice notice;
    return notice;
}

void report_discarded_keys(std::vector<std::string> keys) {
    // Copied first because `report` takes over the list, while the log line still needs the names.
    std::vector<std::string> named = keys;
    if (discarded_keys_notice().report(std::move(keys))) {
        // The notice tells the page; the log keeps which keys, once for each new list.
        NV_LOG_WARN(Config, "keys of the profile and its items were discarded: {}",
                    fmt::join(codec::outside_each(named), ", "));
        notify::post_notice(notify::NoticeStatus::EnhanceDiscardedKeys, "");
    }
}

}  // namespace norvane::enhance
