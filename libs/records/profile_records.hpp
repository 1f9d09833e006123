#pragma once
// The records that hang off a profile item: saved node choices, subscription
// usage and the item's fetch and chain options. Read from "profiles.yaml" and
// from the profile commands' JSON arguments; written into both forms.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/records/yaml_support.hpp"
#include "libs/runtime/failure.hpp"
#include "libs/values/json.hpp"
#include "libs/values/value.hpp"
#include "libs/values/yaml_node.hpp"

namespace norvane::config {

// The node chosen in one proxy group ("now" as the controller calls it).
struct PrfSelected {
    std::optional<std::string> name;
    std::optional<std::string> now;
    friend bool operator==(const PrfSelected&, const PrfSelected&) = default;
};

// A subscription's usage figures; all four are always there.
struct PrfExtra {
    std::uint64_t upload = 0;
    std::uint64_t download = 0;
    std::uint64_t total = 0;
    std::uint64_t expire = 0;
    friend bool operator==(const PrfExtra&, const PrfExtra&) = default;
};

struct PrfOption {
    std::optional<std::string> user_agent;
    std::optional<bool> with_proxy;
    std::optional<bool> self_proxy;
    std::optional<std::uint64_t> update_interval;  // minutes
    std::optional<std::uint64_t> timeout_seconds;
    std::optional<bool> danger_accept_invalid_certs;
    std::optional<bool> allow_auto_update;  // unset counts as allowed
    std::optional<std::string> merge;
    std::optional<std::string> script;
    std::optional<std::string> rules;
    std::optional<std::string> proxies;
    std::optional<std::string> groups;
    friend bool operator==(const PrfOption&, const PrfOption&) = default;
};

// The keys a saved node choice, the usage figures and the options are read
// by, spelt exactly.
std::span<const std::string_view> prf_selected_keys();
std::span<const std::string_view> prf_extra_keys();
std::span<const std::string_view> prf_option_keys();

// YAML readers: the node is the field's value (nullptr: no node); a failure
// carries the node's position and `path`.
Result<PrfSelected> yaml_visit_prf_selected(values::YamlReader& reader, const values::YamlNode* node,
                                            YamlPath& path);
Result<std::vector<PrfSelected>> yaml_visit_prf_selected_list(values::YamlReader& reader,
                                                              const values::YamlNode* node, YamlPath& path);
Result<PrfExtra> yaml_visit_prf_extra(values::YamlReader& reader, const values::YamlNode* node,
                                      YamlPath& path);
Result<PrfOption> yaml_visit_prf_option(values::YamlReader& reader, const values::YamlNode* node,
                                        YamlPath& path);

// JSON readers of command arguments: null gives nothing.
Result<std::optional<std::vector<PrfSelected>>> visit_prf_selected_list_json(const values::JsonValue& value);
Result<std::optional<PrfExtra>> visit_prf_extra_json(const values::JsonValue& value);
Result<std::optional<PrfOption>> visit_prf_option_json(const values::JsonValue& value);

// Written forms: "name" and "now" always (absent as null); the four usage
// numbers; only the options that are set.
values::YamlValue prf_selected_to_yaml(const PrfSelected& selected);
values::YamlValue prf_extra_to_yaml(const PrfExtra& extra);
values::YamlValue prf_option_to_yaml(const PrfOption& option);
void write_prf_selected_json(std::string& out, const PrfSelected& selected);
void write_prf_extra_json(std::string& out, const PrfExtra& extra);
void write_prf_option_json(std::string& out, const PrfOption& option);

}  // namespace norvane::config
