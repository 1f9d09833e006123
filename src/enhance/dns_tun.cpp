/*
 * Rewrites the "dns", "hosts" and "tun" parts of a configuration mapping that is passed in by
 * value and handed back. One path sets the TUN switch and, in fake-ip mode, the DNS keys that go
 * with it. The other lays a settings mapping over the DNS section and also returns what it took
 * from that mapping. The text readers turn YAML text into such a settings mapping, checking
 * encoding, syntax and shape in that order.
 */
#include "src/enhance/dns_tun.hpp"

#include "libs/codec/utf8.hpp"
#include "libs/logging/log.hpp"
#include "libs/values/yaml.hpp"
#include "src/enhance/guard.hpp"
#include "src/enhance/text.hpp"

namespace norvane::enhance {

using values::YamlKind;
using values::YamlMapping;
using values::YamlValue;

namespace {

constexpr std::string_view kFakeIp = "fake-ip";
constexpr std::string_view kFakeIpRange = "198.18.0.1/16";
constexpr std::string_view kFakeIpRange6 = "2001:2::0/64";

// A missing key and a value of another type both give an empty mapping, so callers can fill the
// result and write it back without a separate case. It is a copy: edits reach the configuration
// when the caller inserts it again.
YamlMapping mapping_copy(const YamlMapping& m, std::string_view key) {
    const YamlValue* v = m.find(key);
    if (v != nullptr && v->untagged().is_mapping()) return v->untagged().as_mapping();
    return YamlMapping();
}

// Debug records of this step carry the enhancement target.
void debug_record(std::string_view text) {
    // Checked first so that no message is built when debug logging is off.
    if (!logging::enabled(logging::Level::Debug)) return;
    std::string message(logging::log_type_text(logging::LogType::Core));
    message += ' ';
    message += text;
    logging::emit(logging::Record{logging::Level::Debug, "app_lib::enhance", __FILE__, __FILE__,
                                  static_cast<std::uint32_t>(__LINE__), std::move(message)});
}

// Decides which file keys are left out of the overlay. A false counts as empty, so "enable: false"
// in the file does not override "enable: true" in the profile, whereas a number, even 0, falls to
// the default and counts as set.
bool is_empty_value(const YamlValue& v) {
    switch (v.kind()) {
        case YamlKind::Null:
            return true;
        case YamlKind::Bool:
            return !v.as_bool();
        case YamlKind::String:
            return trim_unicode_space(v.as_string()).empty();
        case YamlKind::Sequence:
            return v.as_sequence().empty();
        case YamlKind::Mapping:
            return v.as_mapping().empty();
        default:
            return false;
    }
}

}  // namespace

YamlMapping adjust_dns_fake_ip_ipv6(YamlMapping m, bool tun_enabled) {
    YamlMapping tun = mapping_copy(m, "tun");
    if (tun_enabled) {
        YamlMapping dns = mapping_copy(m, "dns");
        const YamlValue* top_ipv6 = m.find("ipv6");
        // A missing or non-boolean top-level "ipv6" counts as false.
        bool ipv6 = top_ipv6 != nullptr && top_ipv6->untagged().get_bool().value_or(false);
        std::string mode(kFakeIp);
        // An absent or non-string mode leaves the fake-ip default in place; a string such as
        // "redir-host" skips the block below.
        if (const YamlValue* v = dns.find("enhanced-mode")) {
            if (const std::string* s = v->untagged().get_string()) mode = *s;
        }
        if (mode == kFakeIp) {
            dns.insert(YamlValue("enable"), YamlValue(true));
            dns.insert(YamlValue("ipv6"), YamlValue(ipv6));
            dns.insert_new(YamlValue("enhanced-mode"), YamlValue(kFakeIp));
            dns.insert_new(YamlValue("fake-ip-range"), YamlValue(kFakeIpRange));
            if (ipv6) dns.insert_new(YamlValue("fake-ip-range6"), YamlValue(kFakeIpRange6));
        }
        m.insert(YamlValue("dns"), YamlValue(std::move(dns)));
    }
    // Added to the copy of the old section, so keys such as "stack" survive; a "tun" that was no
    // mapping is replaced by this one key.
    tun.insert(YamlValue("enable"), YamlValue(tun_enabled));
    m.insert(YamlValue("tun"), YamlValue(std::move(tun)));
    return m;
}

std::pair<YamlMapping, YamlMapping> apply_dns_settings(YamlMapping m, YamlMapping file) {
    YamlMapping applied;
    // Hosts must be taken out before the DNS keys are chosen: in a file without "dns" everything
    // left over is treated as DNS keys, and hosts would end up among them.
    if (auto hosts = file.remove("hosts"); hosts && hosts->is_mapping() && !hosts->as_mapping().empty()) {
        applied.insert(YamlValue("hosts"), *hosts);
        m.insert(YamlValue("hosts"), std::move(*hosts));
        debug_record("apply hosts configuration");
    }
    YamlMapping keys;
    if (auto dns = file.remove("dns")) {
        // A "dns" of another type ends the work here, with any hosts already applied and the
        // profile's DNS section untouched.
        if (!dns->is_mapping()) return {std::move(m), std::move(applied)};
        keys = std::move(dns->as_mapping());
    } else {
        keys = std::move(file);
    }
    YamlMapping kept;
    kept.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!is_empty_value(keys.value_at(i))) kept.insert(keys.key_at(i), std::move(keys.value_at(i)));
    }
    // Recorded as a copy before the values are moved out below, and before the IPv6 range is
    // filled in, so that default is not reported as coming from the file.
    if (!kept.empty()) applied.insert(YamlValue("dns"), YamlValue(kept));

    YamlMapping dns = take_dns_mapping(m);
    for (std::size_t i = 0; i < kept.size(); ++i) dns.insert(kept.key_at(i), std::move(kept.value_at(i)));

    const YamlValue* ipv6 = dns.find("ipv6");
    const YamlValue* mode = dns.find("enhanced-mode");
    const YamlValue* range6 = dns.find("fake-ip-range6");
    // The flags are worked out before the insert below, so none of the three pointers into the
    // section is used once it changes.
    bool ipv6_on = ipv6 != nullptr && ipv6->untagged().get_bool() == std::optional<bool>(true);
    // An absent or non-string mode counts as fake-ip here too.
    bool fake_ip_mode = mode == nullptr || !mode->is_string() || mode->as_string() == kFakeIp;
    bool range6_missing =
        range6 == nullptr || !range6->is_string() || trim_unicode_space(range6->as_string()).empty();
    if (ipv6_on && fake_ip_mode && range6_missing) {
        dns.insert(YamlValue("fake-ip-range6"), YamlValue(kFakeIpRange6));
    }
    m.insert(YamlValue("dns"), YamlValue(std::move(dns)));
    debug_record("apply dns_config.yaml");
    return {std::move(m), std::move(applied)};
}

Result<std::optional<YamlMapping>> read_dns_settings_text(std::string_view text) {
    if (!codec::is_valid_utf8(text)) return fail("the DNS settings are not UTF-8 text");
    auto value = values::parse_yaml_value(text);
    if (!value) return fail(std::move(value.error()).context("the DNS settings are not readable YAML"));
    // An empty document is a success holding nothing, which callers can tell apart from a failure.
    if (value->is_null()) return std::optional<YamlMapping>();
    if (!value->is_mapping()) return fail("the DNS settings are not a mapping");
    return std::optional<YamlMapping>(std::move(value->as_mapping()));
}

std::optional<YamlMapping> parse_dns_settings_text(std::string_view text) {
    auto read = read_dns_settings_text(text);
    // Drops the reason for the failure, so unreadable text and an empty document look the same to
    // the caller.
    if (!read) return std::nullopt;
    return std::move(*read);
}

}  // namespace norvane::enhance
