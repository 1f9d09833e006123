/*
 * Rebuilds lists of the profile by taking them out of the mapping, filtering the old items and
 * putting a new sequence back. apply_seq_chain_items passes one configuration through up to three
 * such edits, each done by apply_seq_edit. An edit of "proxies" also collects the added names and
 * passes them with the deleted ones to edit_groups, which adjusts the member lists. Items are
 * moved from the old lists to the new ones, so checks on an item come before its move.
 */
#include "src/enhance/seq_edit.hpp"

#include <unordered_set>

#include "src/enhance/text.hpp"

namespace norvane::enhance {

using values::YamlMapping;
using values::YamlSequence;
using values::YamlValue;

namespace {

using NameSet = std::unordered_set<std::string_view>;

// The identifier delete texts are matched against: a mapping's plain "name"
// string, or a string item itself.
const std::string* identifier(const YamlValue& item) {
    // The pointer refers into the item and is good only until the item is moved. A tagged or
    // numeric name gives null, so such an item cannot be deleted by name.
    if (item.is_string()) return &item.as_string();
    if (const YamlMapping* m = item.get_mapping()) {
        if (const YamlValue* name = m->find("name")) return name->get_string();
    }
    return nullptr;
}

// Looks through a tag on the type and ignores ASCII case, so "Selector" counts; a missing, empty
// or non-string type does not.
bool is_selector_group(const YamlMapping& group) {
    const YamlValue* type = group.find("type");
    if (type == nullptr) return false;
    const std::string* text = type->untagged().get_string();
    if (text == nullptr || text->empty()) return false;
    std::string lower = ascii_lower(*text);
    return lower == "select" || lower == "selector";
}

// Matches exact text, case included; members that are not strings stay, and order is kept.
YamlSequence edited_members(YamlSequence members, const NameSet& deleted) {
    YamlSequence kept;
    kept.reserve(members.size());
    for (auto& m : members) {
        if (m.is_string() && deleted.contains(m.as_string())) continue;
        kept.push_back(std::move(m));
    }
    return kept;
}

// The new names first, then the remaining members without repeats of a new
// name or of an earlier member.
YamlSequence with_new_names(const std::vector<std::string>& names, YamlSequence members) {
    YamlSequence out;
    out.reserve(names.size() + members.size());
    // Owns its strings, so it stays valid when the members it was filled from are moved away.
    std::unordered_set<std::string> seen;
    for (const auto& n : names) {
        out.emplace_back(n);
        seen.insert(n);
    }
    for (auto& m : members) {
        // insert() reports false for a name already seen. Names [a, b] with members [x, a, x] give
        // [a, b, x].
        if (m.is_string() && !seen.insert(m.as_string()).second) continue;
        out.push_back(std::move(m));
    }
    return out;
}

// A missing list is not created, and a value that is no sequence is put back unchanged.
void edit_groups(YamlMapping& config, const NameSet& deleted, const std::vector<std::string>& new_names) {
    auto groups = config.remove("proxy-groups");
    if (!groups) return;
    if (!groups->is_sequence()) {
        config.insert(YamlValue("proxy-groups"), std::move(*groups));
        return;
    }
    bool received = false;
    YamlSequence out;
    out.reserve(groups->as_sequence().size());
    for (auto& group : groups->as_sequence()) {
        if (!group.is_mapping()) {
            out.push_back(std::move(group));
            continue;
        }
        YamlMapping& g = group.as_mapping();
        std::optional<YamlSequence> members;
        if (auto present = g.remove("proxies")) {
            if (present->is_sequence()) {
                members = edited_members(std::move(present->as_sequence()), deleted);
            } else {
                g.insert(YamlValue("proxies"), std::move(*present));
            }
        }
        // Runs after the deletions and only for the first selector group. If the group had no
        // list, or "proxies" was no sequence, members is empty here and the group ends up with
        // just the new names.
        if (!received && !new_names.empty() && is_selector_group(g)) {
            members = with_new_names(new_names, members ? std::move(*members) : YamlSequence());
            received = true;
        }
        // Replaces a non-sequence value put back above if this group received names. A group
        // without a list that received none gets no empty one.
        if (members) g.insert(YamlValue("proxies"), YamlValue(std::move(*members)));
        out.push_back(std::move(group));
    }
    config.insert(YamlValue("proxy-groups"), YamlValue(std::move(out)));
}

}  // namespace

std::vector<std::string> collect_item_names(const std::vector<YamlValue>& items) {
    std::vector<std::string> names;
    for (const auto& item : items) {
        if (item.is_string()) {
            names.push_back(item.as_string());
        } else if (const YamlMapping* m = item.get_mapping()) {
            if (const YamlValue* name = m->find("name")) {
                if (const std::string* text = name->untagged().get_string()) names.push_back(*text);
            }
        }
    }
    return names;
}

YamlMapping apply_seq_edit(YamlMapping config, const config::SeqMap& edit, std::string_view key) {
    const bool proxies = key == "proxies";
    std::vector<std::string> new_names;
    if (proxies) {
        std::unordered_set<std::string> seen;
        // Prepended names come before appended ones, each once: prepend a, a and append b give [a,
        // b].
        for (const auto* list : {&edit.prepend, &edit.append}) {
            for (auto& name : collect_item_names(*list)) {
                if (seen.insert(name).second) new_names.push_back(std::move(name));
            }
        }
    }
    // Holds views into edit.delete_, so the set must not outlive the edit.
    NameSet deleted(edit.delete_.begin(), edit.delete_.end());

    // Added items bypass the delete check below, so one edit can replace an old item by a new one
    // of the same name.
    YamlSequence list(edit.prepend.begin(), edit.prepend.end());
    // The old value is removed whatever its kind; anything but a sequence is discarded.
    if (auto old = config.remove(key); old && old->is_sequence()) {
        YamlSequence& items = old->as_sequence();
        list.reserve(list.size() + items.size() + edit.append.size());
        for (auto& item : items) {
            const std::string* id = identifier(item);
            if (id != nullptr && deleted.contains(*id)) continue;
            list.push_back(std::move(item));
        }
    }
    list.insert(list.end(), edit.append.begin(), edit.append.end());
    config.insert(YamlValue(key), YamlValue(std::move(list)));

    if (proxies) edit_groups(config, deleted, new_names);
    return config;
}

// The order matters: a proxies edit adjusts the groups already in the configuration, while groups
// added by the last step neither receive new names nor lose deleted ones.
YamlMapping apply_seq_chain_items(YamlMapping config, ChainItem rules, ChainItem proxies, ChainItem groups) {
    if (rules.kind == ChainKind::Rules) config = apply_seq_edit(std::move(config), rules.seq, "rules");
    if (proxies.kind == ChainKind::Proxies)
        config = apply_seq_edit(std::move(config), proxies.seq, "proxies");
    if (groups.kind == ChainKind::Groups)
        config = apply_seq_edit(std::move(config), groups.seq, "proxy-groups");
    return config;
}

}  // namespace norvane::enhance
