/*
 * Reads group names and provider memberships out of a configuration mapping, and interface names
 * from the platform layer. Both group readers walk "proxy-groups" through a helper that takes a
 * position by reference, returns one result per call and signals the end with an empty result.
 * They differ in what they accept: the name list skips "GLOBAL", empty and repeated names, while
 * the membership map keeps the first two and lets a later definition replace an earlier one.
 */
#include "src/enhance/group_readers.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "src/platform/network_interfaces.hpp"

namespace norvane::enhance {

using values::YamlMapping;
using values::YamlSequence;
using values::YamlValue;

namespace {

// A null configuration, a missing key and a value that is no sequence all give nullptr, so callers
// need one check.
const YamlSequence* groups_of(const YamlMapping* config) {
    if (config == nullptr) return nullptr;
    const YamlValue* groups = config->find("proxy-groups");
    return groups != nullptr ? groups->untagged().get_sequence() : nullptr;
}

const YamlValue* untagged_at(const YamlMapping& m, std::string_view key) {
    const YamlValue* v = m.find(key);
    return v != nullptr ? &v->untagged() : nullptr;
}

// Needs a real boolean: the string 'true' does not count.
bool is_true(const YamlMapping& m, std::string_view key) {
    const YamlValue* v = untagged_at(m, key);
    return v != nullptr && v->get_bool() == std::optional<bool>(true);
}

// The name of a group element: a mapping (tags looked through) whose "name"
// is a string (tags looked through).
const std::string* group_name(const YamlValue& element, const YamlMapping*& group) {
    // Set even when the name turns out to be missing or no string, so callers test the returned
    // name before they use the group.
    group = element.untagged().get_mapping();
    if (group == nullptr) return nullptr;
    const YamlValue* name = untagged_at(*group, "name");
    return name != nullptr ? name->get_string() : nullptr;
}

// The next unseen group name (not empty, not "GLOBAL"), or nothing at the end.
const std::string* collect_group_names(const YamlSequence& groups, std::size_t& at,
                                       std::unordered_set<std::string>& seen) {
    while (at < groups.size()) {
        const YamlMapping* group = nullptr;
        // The position moves on before the element is judged, so skipped elements cannot stall the
        // loop and the next call resumes after the returned one.
        const std::string* name = group_name(groups[at++], group);
        if (name == nullptr || name->empty() || *name == "GLOBAL") continue;
        // The pointer leads into the configuration, not into the set, so it is valid as long as
        // the sequence is left unchanged.
        if (seen.insert(*name).second) return name;
    }
    return nullptr;
}

struct MembershipKeys {
    std::string name;
    std::vector<std::string> providers;
    std::vector<std::string> exclude_types;
};

std::optional<MembershipKeys> read_group_membership_keys(const YamlSequence& groups, std::size_t& at,
                                                         const std::vector<std::string>& all_providers) {
    while (at < groups.size()) {
        const YamlMapping* group = nullptr;
        const std::string* name = group_name(groups[at++], group);
        // Just nameless elements are skipped; an empty name and "GLOBAL" pass.
        if (name == nullptr) continue;
        MembershipKeys keys{*name, {}, {}};
        // Either flag wins over "use", whose entries are then not read at all.
        if (is_true(*group, "include-all") || is_true(*group, "include-all-providers")) {
            keys.providers = all_providers;
        } else if (const YamlValue* use = untagged_at(*group, "use"); use != nullptr && use->is_sequence()) {
            for (const auto& p : use->as_sequence()) {
                // Entries that are no strings are skipped and repeats are kept: [p1, 7, p1] gives
                // p1 twice.
                if (const std::string* s = p.untagged().get_string()) keys.providers.push_back(*s);
            }
        }
        if (const YamlValue* ex = untagged_at(*group, "exclude-type"); ex != nullptr && ex->is_string()) {
            std::string_view text = ex->as_string();
            // Without this check the split below would turn an empty text into one empty piece.
            if (!text.empty()) {
                std::size_t start = 0;
                // Empty pieces are kept. For "a||b" the bars are at 1 and 2: start 0 gives "a",
                // start 2 gives "", and start 3 finds no bar, takes the rest "b" and ends the
                // loop.
                for (;;) {
                    std::size_t bar = text.find('|', start);
                    keys.exclude_types.emplace_back(
                        text.substr(start, bar == std::string_view::npos ? bar : bar - start));
                    if (bar == std::string_view::npos) break;
                    start = bar + 1;
                }
            }
        }
        return keys;
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> collect_runtime_group_names(const YamlMapping* config) {
    std::vector<std::string> names;
    const YamlSequence* groups = groups_of(config);
    if (groups == nullptr) return names;
    std::unordered_set<std::string> seen;
    std::size_t at = 0;
    while (const std::string* name = collect_group_names(*groups, at, seen)) names.push_back(*name);
    return names;
}

std::map<std::string, GroupProviderMembership> collect_group_provider_members(const YamlMapping* config) {
    std::map<std::string, GroupProviderMembership> result;
    // Has to come before the provider lookup, which dereferences the configuration.
    if (config == nullptr) return result;
    std::vector<std::string> providers;
    if (const YamlValue* defined = untagged_at(*config, "proxy-providers");
        defined != nullptr && defined->is_mapping()) {
        for (const auto& entry : defined->as_mapping()) {
            if (const std::string* s = entry.key.untagged().get_string()) providers.push_back(*s);
        }
        // Makes the list given to include-all groups independent of the order in which providers
        // are defined.
        std::sort(providers.begin(), providers.end());
    }
    const YamlSequence* groups = groups_of(config);
    if (groups == nullptr) return result;
    std::size_t at = 0;
    while (auto keys = read_group_membership_keys(*groups, at, providers)) {
        // Assignment rather than insertion, so the last group of a name replaces earlier ones
        // whole; their providers are not merged.
        result[keys->name] =
            GroupProviderMembership{std::move(keys->providers), std::move(keys->exclude_types)};
    }
    return result;
}

std::vector<std::string> list_network_interface_names() {
    // The same reader and the same kind of name as the interface details.
    std::vector<std::string> names;
    auto adapters = platform::list_network_adapters();
    // A failed adapter listing gives an empty list, which callers cannot tell from a machine
    // without adapters.
    if (!adapters) return names;
    std::set<std::string> seen;
    for (const auto& adapter : *adapters) {
        // The set filters repeats while the vector keeps the order in which the adapters were
        // reported.
        if (seen.insert(adapter.name).second) names.push_back(adapter.name);
    }
    return names;
}

}  // namespace norvane::enhance
