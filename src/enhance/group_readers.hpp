#pragma once
// What the proxy view needs from the runtime configuration besides the
// core's own report: the order of the group definitions, and the providers
// (and excluded proxy types) each group draws nodes from.

#include <map>
#include <string>
#include <vector>

#include "libs/values/value.hpp"

namespace norvane::enhance {

struct GroupProviderMembership {
    std::vector<std::string> providers;
    std::vector<std::string> exclude_types;
    friend bool operator==(const GroupProviderMembership&, const GroupProviderMembership&) = default;
};

// Group names in definition order, each once; "GLOBAL" and empty names left out.
std::vector<std::string> collect_runtime_group_names(const values::YamlMapping* config);

// Group name to its providers ("include-all" or "include-all-providers": all
// of them, sorted; else "use") and its "exclude-type" pieces. A name defined
// twice keeps its last definition.
std::map<std::string, GroupProviderMembership> collect_group_provider_members(
    const values::YamlMapping* config);

// The names of the machine's network interfaces, each once.
std::vector<std::string> list_network_interface_names();

}  // namespace norvane::enhance
