/*
 * Reads provider and rule replies from JSON into records and writes the records back as JSON text.
 * A reply function opens a JsonReader on the body, reads down to the records and concludes a good
 * read with finish_reply. Record readers start from default values and give read_members a key
 * table and a callback, which picks the field by the key's position in that table. One JsonReader
 * is passed along throughout, so a callback must consume exactly its own value, and errors travel
 * upward as Result values.
 */
#include "libs/controller/model/providers.hpp"

#include "libs/controller/model/json_fields.hpp"
#include "libs/controller/model/json_writer.hpp"

namespace norvane::controller {
namespace {

// The positions are the case numbers in deserialize_proxy_provider_json, so a key inserted in the
// middle shifts the cases after it.
constexpr std::array<std::string_view, 8> kProxyProviderKeys{
    "name", "type", "vehicleType", "proxies", "testUrl", "expectedStatus", "updatedAt", "subscriptionInfo"};
// This order must match the fields array in read_subscription_info, for the object form and the
// array form alike.
constexpr std::array<std::string_view, 4> kSubscriptionKeys{"Upload", "Download", "Total", "Expire"};
// The positions are the case numbers in read_rule.
constexpr std::array<std::string_view, 5> kRuleKeys{"type", "index", "payload", "proxy", "size"};
// The positions are the case numbers in read_rule_provider.
constexpr std::array<std::string_view, 7> kRuleProviderKeys{
    "behavior", "format", "name", "ruleCount", "type", "updatedAt", "vehicleType"};

// Fails just when the value cannot be read as a string, so null is refused, while an unlisted
// spelling succeeds as Other with its text kept.
template <class Enum>
Result<Enum> read_open_enum(JsonReader& r) {
    auto text = r.read_string();
    if (!text) return std::unexpected(text.error());
    return Enum::from_text(*text);
}

// Leaves out untouched on failure, and returns a Status so that a read_members callback can pass
// it on directly.
template <class Enum>
Status read_enum_into(JsonReader& r, Enum& out) {
    auto v = read_open_enum<Enum>(r);
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
}

// Accepts an object with named counts or an array with the counts in order. Counts not given stay
// 0: [1,2,3] gives upload 1, download 2, total 3 and expire 0.
Result<SubScriptionInfo> read_subscription_info(JsonReader& r) {
    SubScriptionInfo info;
    // One table serves both forms: the array fills it from the front, and the object indexes it by
    // key position, so "Total" at index 2 writes info.total.
    std::int64_t* fields[] = {&info.upload, &info.download, &info.total, &info.expire};
    if (r.peek() == JsonNext::Array) {
        if (auto s = r.begin_array("struct SubScriptionInfo"); !s) return std::unexpected(s.error());
        for (std::int64_t* f : fields) {
            auto more = r.next_element();
            if (!more) return std::unexpected(more.error());
            if (!*more) return info;
            if (auto s = read_i64(r, *f); !s) return std::unexpected(s.error());
        }
        // Four values have been taken, so the array must end here; a fifth element fails.
        if (auto s = r.end_positional(); !s) return std::unexpected(s.error());
        return info;
    }
    if (auto s = r.begin_object("struct SubScriptionInfo"); !s) return std::unexpected(s.error());
    // With a null pointer in place of an OtherFields, unlisted keys are not kept: a lowercase
    // "upload" is dropped and info.upload stays 0.
    auto status =
        read_members(r, kSubscriptionKeys, nullptr, [&](std::size_t i) { return read_i64(r, *fields[i]); });
    if (!status) return std::unexpected(status.error());
    return info;
}

// Takes the object form alone. Keys outside kRuleKeys go to rule.other_fields, and a missing key
// leaves its default, so {} gives type Domain and size 0.
Result<Rule> read_rule(JsonReader& r) {
    Rule rule;
    if (auto s = r.begin_object("struct Rule"); !s) return std::unexpected(s.error());
    auto status = read_members(r, kRuleKeys, &rule.other_fields, [&](std::size_t i) -> Status {
        switch (i) {
            case 0:
                return read_enum_into(r, rule.type);
            case 1:
                return read_i32(r, rule.index);
            case 2:
                return read_into(r, rule.payload);
            case 3:
                return read_into(r, rule.proxy);
            case 4:
                return read_i32(r, rule.size);
        }
        // Cases 0 to 4 cover kRuleKeys; a key added there without a case would end here with its
        // value unread.
        return {};
    });
    if (!status) return std::unexpected(status.error());
    return rule;
}

// Works as read_rule does, but the count is unsigned, so -1 and 4294967296 are refused.
Result<RuleProvider> read_rule_provider(JsonReader& r) {
    RuleProvider p;
    if (auto s = r.begin_object("struct RuleProvider"); !s) return std::unexpected(s.error());
    auto status = read_members(r, kRuleProviderKeys, &p.other_fields, [&](std::size_t i) -> Status {
        switch (i) {
            case 0:
                return read_enum_into(r, p.behavior);
            case 1:
                return read_enum_into(r, p.format);
            case 2:
                return read_into(r, p.name);
            case 3:
                return read_u32(r, p.rule_count);
            case 4:
                return read_enum_into(r, p.type);
            case 5:
                return read_into(r, p.updated_at);
            case 6:
                return read_enum_into(r, p.vehicle_type);
        }
        return {};
    });
    if (!status) return std::unexpected(status.error());
    return p;
}

// Zeros are written too, so the object has its four keys whatever the reply contained.
void write_subscription_info(std::string& out, const SubScriptionInfo& info) {
    JsonObjectWriter w(out);
    w.signed_int("Upload", info.upload);
    w.signed_int("Download", info.download);
    w.signed_int("Total", info.total);
    w.signed_int("Expire", info.expire);
    w.close();
}

}  // namespace

Result<ProviderType> deserialize_provider_type(JsonReader& r) {
    return read_open_enum<ProviderType>(r);
}
Result<VehicleType> deserialize_vehicle_type(JsonReader& r) {
    return read_open_enum<VehicleType>(r);
}

Result<ProxyProvider> deserialize_proxy_provider_json(JsonReader& r) {
    ProxyProvider p;
    if (auto s = r.begin_object("struct ProxyProvider"); !s) return std::unexpected(s.error());
    auto status = read_members(r, kProxyProviderKeys, &p.other_fields, [&](std::size_t i) -> Status {
        switch (i) {
            case 0:
                return read_into(r, p.name);
            case 1:
                return read_enum_into(r, p.type);
            case 2:
                return read_enum_into(r, p.vehicle_type);
            // The list is built apart and moved in once complete; one bad proxy fails the whole
            // provider with its own error.
            case 3: {
                auto list = deserialize_proxy_list_json(r);
                if (!list) return std::unexpected(list.error());
                p.proxies = std::move(*list);
                return {};
            }
            case 4:
                return read_into(r, p.test_url);
            case 5:
                return read_into(r, p.expected_status);
            case 6:
                return read_into(r, p.updated_at);
            case 7: {
                // Null is tested first because read_subscription_info handles just an array or an
                // object. When take_null yields false, the value is still there to be read.
                auto null = r.take_null();
                if (!null) return std::unexpected(null.error());
                if (*null) {
                    p.subscription_info.reset();
                    return {};
                }
                auto info = read_subscription_info(r);
                if (!info) return std::unexpected(info.error());
                p.subscription_info = *info;
                return {};
            }
        }
        return {};
    });
    if (!status) return std::unexpected(status.error());
    return p;
}

Result<std::map<std::string, ProxyProvider, std::less<>>> deserialize_proxy_providers_json(JsonReader& r) {
    std::map<std::string, ProxyProvider, std::less<>> out;
    auto status = read_map_entries(
        r, [](JsonReader& reader) { return deserialize_proxy_provider_json(reader); },
        [&](std::string key, ProxyProvider value) {
            // A name that occurs twice keeps the later provider whole, with nothing merged from
            // the earlier one; a field repeated inside one provider is an error instead.
            out.insert_or_assign(std::move(key), std::move(value));
        });
    if (!status) return std::unexpected(status.error());
    return out;
}

Result<ProxyProviders> deserialize_proxy_providers_reply(std::string_view body, std::string_view url) {
    JsonReader r(body);
    ProxyProviders out;
    // The reply may also be an array holding the member by position. An absent member leaves
    // out.providers empty, while a null member fails.
    auto status = read_single_member_reply(r, "providers", "struct ProxyProviders", [&]() -> Status {
        auto map = deserialize_proxy_providers_json(r);
        if (!map) return std::unexpected(map.error());
        out.providers = std::move(*map);
        return {};
    });
    // The status goes along with the value, so a failed read and text left after the body are both
    // settled in finish_reply.
    return finish_reply(r, std::move(status), std::move(out), url);
}

Result<ProxyProvider> deserialize_proxy_provider_reply(std::string_view body, std::string_view url) {
    JsonReader r(body);
    auto p = deserialize_proxy_provider_json(r);
    // After a failure there is no provider to pass on, so the error gets its URL here, and
    // finish_reply is reached with a good status.
    if (!p) return std::unexpected(decoding_failure(url, std::move(p.error())));
    return finish_reply(r, Status{}, std::move(*p), url);
}

// Writes the named keys in a fixed order, defaults included, so the keys present do not depend on
// what the reply contained.
void serialize_proxy_provider_json(std::string& out, const ProxyProvider& p) {
    JsonObjectWriter w(out);
    w.string("name", p.name);
    w.string("type", p.type.text());
    w.string("vehicleType", p.vehicle_type.text());
    // The key goes out first, and the array is then appended by hand to the string that key()
    // returns.
    std::string& list = w.key("proxies");
    list += '[';
    for (std::size_t i = 0; i < p.proxies.size(); ++i) {
        if (i) list += ',';
        // Proxies are written under the web view's keys, such as dialerProxy where the reader
        // expects dialer-proxy, so this text does not read back as it stands.
        serialize_proxy_json(list, p.proxies[i]);
    }
    list += ']';
    w.string("testUrl", p.test_url);
    w.string("expectedStatus", p.expected_status);
    // An absent time is written as null, not left out.
    if (p.updated_at) {
        w.string("updatedAt", *p.updated_at);
    } else {
        w.null("updatedAt");
    }
    if (p.subscription_info) {
        write_subscription_info(w.key("subscriptionInfo"), *p.subscription_info);
    } else {
        w.null("subscriptionInfo");
    }
    // Kept keys follow the named ones and must go in before close() ends the object.
    w.other_fields(p.other_fields);
    w.close();
}

void serialize_proxy_providers_json(std::string& out, const ProxyProviders& providers) {
    out += "{\"providers\":{";
    bool first = true;
    // The map iterates by name, so providers are written in ascending name order and not in the
    // order of the reply.
    for (const auto& [name, p] : providers.providers) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, name);
        out += ':';
        serialize_proxy_provider_json(out, p);
    }
    out += "}}";
}

// Unlike the provider maps, the rules keep the order of the reply.
Result<std::vector<Rule>> deserialize_rules_json(JsonReader& r) {
    if (auto s = r.begin_array("a sequence"); !s) return std::unexpected(s.error());
    std::vector<Rule> out;
    while (true) {
        auto more = r.next_element();
        if (!more) return std::unexpected(more.error());
        // The end of the array is the one successful exit; a bad rule fails the whole list.
        if (!*more) return out;
        auto rule = read_rule(r);
        if (!rule) return std::unexpected(rule.error());
        out.push_back(std::move(*rule));
    }
}

Result<Rules> deserialize_rules_reply(std::string_view body, std::string_view url) {
    JsonReader r(body);
    Rules out;
    auto status = read_single_member_reply(r, "rules", "struct Rules", [&]() -> Status {
        auto list = deserialize_rules_json(r);
        if (!list) return std::unexpected(list.error());
        out.rules = std::move(*list);
        return {};
    });
    return finish_reply(r, std::move(status), std::move(out), url);
}

void serialize_rules_json(std::string& out, const Rules& rules) {
    out += "{\"rules\":[";
    for (std::size_t i = 0; i < rules.rules.size(); ++i) {
        if (i) out += ',';
        const Rule& rule = rules.rules[i];
        // The writer serves one rule and shares out with the loop, so close() must run before the
        // next comma is appended.
        JsonObjectWriter w(out);
        w.string("type", rule.type.text());
        w.signed_int("index", rule.index);
        w.string("payload", rule.payload);
        w.string("proxy", rule.proxy);
        w.signed_int("size", rule.size);
        w.other_fields(rule.other_fields);
        w.close();
    }
    out += "]}";
}

Result<std::map<std::string, RuleProvider, std::less<>>> deserialize_rule_providers_json(JsonReader& r) {
    std::map<std::string, RuleProvider, std::less<>> out;
    // A repeated name keeps the later provider, as with proxy providers.
    auto status = read_map_entries(
        r, [](JsonReader& reader) { return read_rule_provider(reader); },
        [&](std::string key, RuleProvider value) { out.insert_or_assign(std::move(key), std::move(value)); });
    if (!status) return std::unexpected(status.error());
    return out;
}

Result<RuleProviders> deserialize_rule_providers_reply(std::string_view body, std::string_view url) {
    JsonReader r(body);
    RuleProviders out;
    // The proxy provider reply uses the same member name, so the caller's choice of function
    // decides how the entries are read.
    auto status = read_single_member_reply(r, "providers", "struct RuleProviders", [&]() -> Status {
        auto map = deserialize_rule_providers_json(r);
        if (!map) return std::unexpected(map.error());
        out.providers = std::move(*map);
        return {};
    });
    return finish_reply(r, std::move(status), std::move(out), url);
}

void serialize_rule_providers_json(std::string& out, const RuleProviders& providers) {
    out += "{\"providers\":{";
    bool first = true;
    for (const auto& [name, p] : providers.providers) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, name);
        out += ':';
        JsonObjectWriter w(out);
        w.string("behavior", p.behavior.text());
        w.string("format", p.format.text());
        w.string("name", p.name);
        w.unsigned_int("ruleCount", p.rule_count);
        w.string("type", p.type.text());
        // This time is a plain string, so a provider read without one is written with an empty
        // text where a proxy provider has null.
        w.string("updatedAt", p.updated_at);
        w.string("vehicleType", p.vehicle_type.text());
        w.other_fields(p.other_fields);
        w.close();
    }
    out += "}}";
}

}  // namespace norvane::controller
