#include "src/enhance/dns_fingerprint.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "libs/codec/sha256.hpp"
#include "libs/values/json.hpp"
#include "src/enhance/json_text.hpp"
#include "src/enhance/text.hpp"

namespace norvane::enhance {

using values::YamlValue;

namespace {

constexpr std::array<std::string_view, 3> kPolicyKeys = {
    "proxy-server-nameserver", "proxy-server-nameserver-policy", "nameserver-policy"};

bool counts(const YamlValue& v) {
    if (const auto* m = v.get_mapping()) return !m->empty();
    if (const auto* s = v.get_sequence()) return !s->empty();
    if (const auto* t = v.get_string()) return !trim_unicode_space(*t).empty();
    return false;
}

}  // namespace

Result<std::optional<std::string>> profile_dns_fingerprint(std::string_view profile_uid,
                                                           const values::YamlMapping& profile) {
    const YamlValue* dns_value = profile.find("dns");
    if (dns_value == nullptr || !dns_value->untagged().is_mapping()) return std::optional<std::string>();
    const values::YamlMapping& dns = dns_value->untagged().as_mapping();
    values::YamlMapping selected;
    for (auto key : kPolicyKeys) {
        const YamlValue* v = dns.find(key);
        if (v != nullptr && counts(*v)) selected.insert(YamlValue(key), *v);
    }
    if (selected.empty()) return std::optional<std::string>();
    auto json = yaml_to_json_value(YamlValue(std::move(selected)));
    if (!json) return fail(std::move(json.error()));
    std::string text;
    values::write_json_value(text, *json);
    return std::optional<std::string>(codec::sha256_hex(std::string(profile_uid) + '\0' + std::string(text)));
}

}  // namespace norvane::enhance
