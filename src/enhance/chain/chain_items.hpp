#pragma once
// The chain of the current profile: its own Merge, Script, Rules, Proxies and
// Groups items, the global Merge and Script items (uids "Merge" and
// "Script"), the profile's configuration and its name. A missing or broken
// item never stops a build: its slot takes the default.

#include <optional>
#include <string>

#include "libs/records/profiles.hpp"
#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "libs/values/value.hpp"
#include "src/enhance/chain_item.hpp"

namespace norvane::chain {

inline constexpr std::string_view kGlobalMergeUid = "Merge";
inline constexpr std::string_view kGlobalScriptUid = "Script";

struct ProfileChain {
    enhance::ChainItem merge;
    enhance::ChainItem script;
    enhance::ChainItem rules;
    enhance::ChainItem proxies;
    enhance::ChainItem groups;
    enhance::ChainItem global_merge;
    enhance::ChainItem global_script;
    values::YamlMapping config;  // the current profile's own configuration
    std::string profile_name;    // empty when it has none
};

// Loads a chain item from its file in the profiles folder; nothing when the
// item has no type or file, is not a chain item, or its file is missing or
// unreadable. A file field that is not a bare file name is refused with a
// warning, so an item can never point the loader outside the profiles folder.
runtime::Task<std::optional<enhance::ChainItem>> load_chain_item(config::PrfItem item);

// The chain of the document's current profile (which the caller checked is
// set). Fails with "failed to read current profile \"<uid>\"" or "failed to
// get current profile \"<uid>\"" and the cause.
runtime::Task<Result<ProfileChain>> load_profile_chain(const config::IProfiles& profiles);

// Every slot at its default, an empty configuration, no name.
ProfileChain default_profile_chain();

// The default of each slot.
enhance::ChainItem default_merge_item(std::string uid);
enhance::ChainItem default_script_item(std::string uid);

}  // namespace norvane::chain
