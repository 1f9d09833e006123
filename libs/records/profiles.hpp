#pragma once
// The profiles document ("profiles.yaml"): every profile item the user has,
// in the user's order, and the uid of the current one.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/records/profile_records.hpp"
#include "libs/runtime/failure.hpp"
#include "libs/values/yaml_node.hpp"

namespace norvane::config {

// One profile item: a subscription, a local profile or a chain item.
//
// `file` names the item's file inside the profiles folder and `url`/`home`
// come from subscription servers: code that opens the file or fetches an
// address checks it first with check_profile_file_name and the profile
// store's normalize_http_url (the readers keep what the document holds).
struct PrfItem {
    std::optional<std::string> uid;
    std::optional<std::string> itype;  // "type": "remote", "local", "merge", "script", ...
    std::optional<std::string> name;
    std::optional<std::string> file;
    std::optional<std::string> desc;
    std::optional<std::string> url;
    std::optional<std::vector<PrfSelected>> selected;
    std::optional<PrfExtra> extra;
    std::optional<std::uint64_t> updated;  // seconds since the Unix epoch
    std::optional<PrfOption> option;
    std::optional<std::string> home;
    std::optional<std::string> owner;
    // The item's file text carried in memory only; never read or written.
    std::optional<std::string> file_data;

    friend bool operator==(const PrfItem&, const PrfItem&) = default;
};

struct IProfiles {
    std::optional<std::string> current;
    // Absent (no list) differs from an empty list.
    std::optional<std::vector<PrfItem>> items;

    friend bool operator==(const IProfiles&, const IProfiles&) = default;
};

inline constexpr std::string_view kProfilesHeader = "# Profiles Config for Norvane";

// Reads "profiles.yaml": exactly one YAML document, nesting up to 128 levels.
Result<IProfiles> read_profiles_yaml(std::string_view text);
// Reads the document's root node (nullptr for an empty document).
Result<IProfiles> visit_profiles_yaml(values::YamlReader& reader, const values::YamlNode* root);
Result<std::vector<PrfItem>> yaml_visit_prf_item_list(values::YamlReader& reader,
                                                      const values::YamlNode* node, YamlPath& path);
Result<PrfItem> yaml_visit_prf_item(values::YamlReader& reader, const values::YamlNode* node, YamlPath& path);
// The keys the document and an item of its list are read by, spelt exactly.
std::span<const std::string_view> profiles_keys();
std::span<const std::string_view> prf_item_keys();

// The file's text: the header line, an empty line, then the document.
Result<std::string> write_profiles_yaml(const IProfiles& profiles);
values::YamlValue profiles_to_yaml(const IProfiles& profiles);
values::YamlValue prf_item_to_yaml(const PrfItem& item);
// The get_profiles result: the same keys, order and rules as the file.
void write_profiles_json(std::string& out, const IProfiles& profiles);
void write_prf_item_json(std::string& out, const PrfItem& item);

// A bare file name: not empty, not "." or "..", no "..", no path separator,
// no drive or stream colon, no NUL.
Status check_profile_file_name(std::string_view name);

}  // namespace norvane::config
