#pragma once
// Clean-ups of the finished runtime configuration: the global client
// fingerprint handed to the proxies that take one, group members and
// providers that name nothing, and tunnels whose proxy names nothing.

#include <string>
#include <string_view>
#include <unordered_set>

#include "libs/values/value.hpp"

namespace norvane::enhance {

values::YamlMapping apply_global_client_fingerprint(values::YamlMapping config);

values::YamlMapping check_group_member_references(values::YamlMapping config);

void prune_dangling_tunnels(values::YamlMapping& config);

// Adds the plain non-empty "name" string of every plain mapping item of the
// plain sequence under `list_key`.
void collect_list_names(const values::YamlMapping& config, std::string_view list_key,
                        std::unordered_set<std::string>& names);

}  // namespace norvane::enhance
