/*
 * Declares the records for both kinds of provider and for rules, with functions that read them
 * from JSON and write them as JSON. Reply functions take a whole body plus the URL used in
 * failures, and those taking a JsonReader read one value inside a larger text. Enumerated fields
 * are OpenEnum types and the provider and rule records have other_fields, so spellings and keys
 * not listed here still pass from reply to output. Serializers append to the given string without
 * clearing it.
 */
#pragma once
// Proxy providers and rule providers of the core, and the rule list: read
// from the controller's replies and written for the web view.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/controller/model/json_reader.hpp"
#include "libs/controller/model/open_enum.hpp"
#include "libs/controller/model/other_fields.hpp"
#include "libs/controller/model/proxy.hpp"

namespace norvane::controller {

// Enumerator values index the name array, so both keep one order, and Other comes last at the
// array's length, here 2. The first enumerator is also the default, which a record gets when the
// key is absent.
enum class ProviderKind : std::uint8_t { Proxy, Rule, Other };
inline constexpr std::array<std::string_view, 2> kProviderTypeNames{"Proxy", "Rule"};
using ProviderType = OpenEnum<ProviderKind, kProviderTypeNames>;

// Letter case counts: "HTTP" gives HTTP, while "http" gives Other and is written back as "http".
enum class VehicleKind : std::uint8_t { File, HTTP, Compatible, Inline, Other };
inline constexpr std::array<std::string_view, 4> kVehicleTypeNames{"File", "HTTP", "Compatible", "Inline"};
using VehicleType = OpenEnum<VehicleKind, kVehicleTypeNames>;

// A subscription provider's usage, as the core reports it.
struct SubScriptionInfo {
    // The counts are signed, so -1 is accepted from a reply, and a value above 9223372036854775807
    // is refused.
    std::int64_t upload = 0;
    std::int64_t download = 0;
    std::int64_t total = 0;
    std::int64_t expire = 0;
    friend bool operator==(const SubScriptionInfo&, const SubScriptionInfo&) = default;
};

// The member defaults are what a reply without the key yields. Equality also covers the kept keys
// and the text of unlisted enumeration values.
struct ProxyProvider {
    std::string name;
    ProviderType type;
    VehicleType vehicle_type;
    std::vector<Proxy> proxies;
    std::string test_url;
    std::string expected_status;
    // Empty for an absent key and for null; both are written back as null.
    std::optional<std::string> updated_at;
    // Null and absent count alike here too, while {} or [] gives a present record of zeros.
    std::optional<SubScriptionInfo> subscription_info;
    OtherFields other_fields;
    friend bool operator==(const ProxyProvider&, const ProxyProvider&) = default;
};

// GET "/providers/proxies".
struct ProxyProviders {
    // Keyed by the name in the reply, which is not compared with the name inside the provider.
    // With less<>, a lookup by string_view needs no temporary string.
    std::map<std::string, ProxyProvider, std::less<>> providers;
    friend bool operator==(const ProxyProviders&, const ProxyProviders&) = default;
};

Result<ProviderType> deserialize_provider_type(JsonReader& reader);
Result<VehicleType> deserialize_vehicle_type(JsonReader& reader);
// Reads one provider at the reader's position and leaves what follows it to the caller.
Result<ProxyProvider> deserialize_proxy_provider_json(JsonReader& reader);
Result<std::map<std::string, ProxyProvider, std::less<>>> deserialize_proxy_providers_json(
    JsonReader& reader);
// Text after the body's value is an error; a missing "providers" member gives an empty map.
Result<ProxyProviders> deserialize_proxy_providers_reply(std::string_view body, std::string_view url);
// One provider as the whole body (GET "/providers/proxies/{name}").
Result<ProxyProvider> deserialize_proxy_provider_reply(std::string_view body, std::string_view url);

void serialize_proxy_provider_json(std::string& out, const ProxyProvider& provider);
void serialize_proxy_providers_json(std::string& out, const ProxyProviders& providers);

// Values run from Domain at 0 to NOT at 34, in step with kRuleTypeNames, and Other is 35. A new
// type goes in before Other and at the same place in the array, whose length must grow with it.
enum class RuleKind : std::uint8_t {
    Domain,
    DomainSuffix,
    DomainKeyword,
    DomainRegex,
    DomainWildcard,
    GeoSite,
    GeoIP,
    SrcGeoIP,
    IPASN,
    SrcIPASN,
    IPCIDR,
    SrcIPCIDR,
    IPSuffix,
    SrcIPSuffix,
    SrcPort,
    DstPort,
    InPort,
    DSCP,
    InUser,
    InName,
    InType,
    ProcessName,
    ProcessPath,
    ProcessNameRegex,
    ProcessPathRegex,
    ProcessNameWildcard,
    ProcessPathWildcard,
    Match,
    RuleSet,
    Network,
    Uid,
    SubRules,
    AND,
    OR,
    NOT,
    Other
};
// OpenEnum::from_text searches this list from the front and casts the index it finds: "Match" is
// at 27, which is RuleKind::Match. A name left out in the middle would shift the types after it
// and still compile.
inline constexpr std::array<std::string_view, 35> kRuleTypeNames{"Domain",
                                                                 "DomainSuffix",
                                                                 "DomainKeyword",
                                                                 "DomainRegex",
                                                                 "DomainWildcard",
                                                                 "GeoSite",
                                                                 "GeoIP",
                                                                 "SrcGeoIP",
                                                                 "IPASN",
                                                                 "SrcIPASN",
                                                                 "IPCIDR",
                                                                 "SrcIPCIDR",
                                                                 "IPSuffix",
                                                                 "SrcIPSuffix",
                                                                 "SrcPort",
                                                                 "DstPort",
                                                                 "InPort",
                                                                 "DSCP",
                                                                 "InUser",
                                                                 "InName",
                                                                 "InType",
                                                                 "ProcessName",
                                                                 "ProcessPath",
                                                                 "ProcessNameRegex",
                                                                 "ProcessPathRegex",
                                                                 "ProcessNameWildcard",
                                                                 "ProcessPathWildcard",
                                                                 "Match",
                                                                 "RuleSet",
                                                                 "Network",
                                                                 "Uid",
                                                                 "SubRules",
                                                                 "AND",
                                                                 "OR",
                                                                 "NOT"};
using RuleType = OpenEnum<RuleKind, kRuleTypeNames>;

struct Rule {
    RuleType type;
    std::int32_t index = 0;
    std::string payload;
    std::string proxy;
    // Signed, because replies carry -1 here; 2147483648 does not fit and fails the read.
    std::int32_t size = 0;
    OtherFields other_fields;
    friend bool operator==(const Rule&, const Rule&) = default;
};

// GET "/rules".
struct Rules {
    // Kept in the order of the reply, on writing too, and equality depends on that order.
    std::vector<Rule> rules;
    friend bool operator==(const Rules&, const Rules&) = default;
};

// Takes the bare array, where deserialize_rules_reply takes the object around it.
Result<std::vector<Rule>> deserialize_rules_json(JsonReader& reader);
Result<Rules> deserialize_rules_reply(std::string_view body, std::string_view url);
void serialize_rules_json(std::string& out, const Rules& rules);

// A reply with "ipcidr" is kept as Other and does not compare equal to IPCIDR.
enum class RuleBehaviorKind : std::uint8_t { Domain, IPCIDR, Classical, Other };
inline constexpr std::array<std::string_view, 3> kRuleBehaviorNames{"Domain", "IPCIDR", "Classical"};
using RuleBehavior = OpenEnum<RuleBehaviorKind, kRuleBehaviorNames>;

// The spellings are the long ones, so "mrs" gives Other and not MrsRule.
enum class RuleFormatKind : std::uint8_t { YamlRule, TextRule, MrsRule, Other };
inline constexpr std::array<std::string_view, 3> kRuleFormatNames{"YamlRule", "TextRule", "MrsRule"};
using RuleFormat = OpenEnum<RuleFormatKind, kRuleFormatNames>;

// Shares the type and vehicle enumerations with ProxyProvider, so a missing type reads as Proxy
// here as well.
struct RuleProvider {
    RuleBehavior behavior;
    RuleFormat format;
    std::string name;
    // Holds 0 to 4294967295; a count outside that range fails the read instead of wrapping.
    std::uint32_t rule_count = 0;
    ProviderType type;
    // Unlike ProxyProvider::updated_at, this refuses null, and an absent key leaves an empty
    // string.
    std::string updated_at;
    VehicleType vehicle_type;
    // Takes in, for example, the "payload" member of an inline provider, which has no field of its
    // own here.
    OtherFields other_fields;
    friend bool operator==(const RuleProvider&, const RuleProvider&) = default;
};

// GET "/providers/rules".
struct RuleProviders {
    std::map<std::string, RuleProvider, std::less<>> providers;
    friend bool operator==(const RuleProviders&, const RuleProviders&) = default;
};

Result<std::map<std::string, RuleProvider, std::less<>>> deserialize_rule_providers_json(JsonReader& reader);
Result<RuleProviders> deserialize_rule_providers_reply(std::string_view body, std::string_view url);
void serialize_rule_providers_json(std::string& out, const RuleProviders& providers);

}  // namespace norvane::controller
