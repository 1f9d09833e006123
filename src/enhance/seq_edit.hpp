#pragma once
// Sequence edits of the profile's "rules", "proxies" and "proxy-groups": items
// put in front and behind, existing items taken out by name; a proxies edit
// also keeps the groups' member lists in step.

#include <string>
#include <string_view>
#include <vector>

#include "libs/records/seq_map.hpp"
#include "libs/values/value.hpp"
#include "src/enhance/chain_item.hpp"

namespace norvane::enhance {

// Applies the Rules, Proxies and Groups items in this order; an item of
// another kind in a slot has no effect.
values::YamlMapping apply_seq_chain_items(values::YamlMapping config, ChainItem rules, ChainItem proxies,
                                          ChainItem groups);

// Applies one edit to the list under `key`; the key ends up last, holding a
// sequence. For "proxies", deleted names also leave the groups' member lists
// and added names go to the head of the first selector group.
values::YamlMapping apply_seq_edit(values::YamlMapping config, const config::SeqMap& edit,
                                   std::string_view key);

// The names of added items: a mapping's "name" string (tags looked through)
// or a string item itself; other items have none.
std::vector<std::string> collect_item_names(const std::vector<values::YamlValue>& items);

}  // namespace norvane::enhance
