#pragma once
// The bodies of the plugin's commands that talk to the controller. Each
// yields the JSON text of its result ("null" when it has none) or the
// plugin error whose text the front-end receives.

#include <cstdint>
#include <string>

#include "libs/controller/errors.hpp"
#include "libs/controller/mihomo.hpp"
#include "libs/controller/model/small_records.hpp"
#include "libs/runtime/runtime.hpp"
#include "libs/values/json.hpp"

namespace norvane::controller {

using JsonText = std::string;
using runtime::Task;

// Proxies and groups.
Task<PluginResult<JsonText>> get_proxies(const Mihomo& m);
Task<PluginResult<JsonText>> get_proxy_by_name(const Mihomo& m, std::string proxy_name);
Task<PluginResult<JsonText>> get_groups(const Mihomo& m);
Task<PluginResult<JsonText>> get_group_by_name(const Mihomo& m, std::string group_name);
Task<PluginResult<JsonText>> select_node_for_group(const Mihomo& m, std::string group_name, std::string node);
Task<PluginResult<JsonText>> unfixed_proxy(const Mihomo& m, std::string group_name);
Task<PluginResult<JsonText>> delay_proxy_by_name(const Mihomo& m, std::string proxy_name,
                                                 std::string test_url, std::uint32_t timeout_ms);
Task<PluginResult<JsonText>> delay_group(const Mihomo& m, std::string group_name, std::string test_url,
                                         std::uint32_t timeout_ms, bool keep_fixed);

// Providers and rules.
Task<PluginResult<JsonText>> get_proxy_providers(const Mihomo& m);
Task<PluginResult<JsonText>> get_proxy_provider_by_name(const Mihomo& m, std::string provider_name);
Task<PluginResult<JsonText>> update_proxy_provider(const Mihomo& m, std::string provider_name);
Task<PluginResult<JsonText>> healthcheck_proxy_provider(const Mihomo& m, std::string provider_name);
Task<PluginResult<JsonText>> healthcheck_node_in_provider(const Mihomo& m, std::string provider_name,
                                                          std::string proxy_name, std::string test_url,
                                                          std::uint32_t timeout_ms);
Task<PluginResult<JsonText>> get_rule_providers(const Mihomo& m);
Task<PluginResult<JsonText>> update_rule_provider(const Mihomo& m, std::string provider_name);
Task<PluginResult<JsonText>> get_rules(const Mihomo& m);

// Configuration, connections and version.
Task<PluginResult<JsonText>> patch_base_config(const Mihomo& m, values::JsonValue data);
Task<PluginResult<JsonText>> reload_config(const Mihomo& m, bool force, std::string config_path);
Task<PluginResult<JsonText>> get_base_config(const Mihomo& m);
Task<PluginResult<JsonText>> close_connection(const Mihomo& m, std::string connection_id);
Task<PluginResult<JsonText>> close_all_connections(const Mihomo& m);
Task<PluginResult<JsonText>> get_connections(const Mihomo& m);
Task<PluginResult<JsonText>> get_version(const Mihomo& m);

// Core maintenance.
Task<PluginResult<JsonText>> upgrade_geo(const Mihomo& m);
Task<PluginResult<JsonText>> upgrade_ui(const Mihomo& m);
Task<PluginResult<JsonText>> upgrade_core(const Mihomo& m, CoreUpgradeChannel channel, bool force);
Task<PluginResult<JsonText>> update_geo(const Mihomo& m);
Task<PluginResult<JsonText>> restart(const Mihomo& m);
Task<PluginResult<JsonText>> flush_dns(const Mihomo& m);
Task<PluginResult<JsonText>> flush_fakeip(const Mihomo& m);

// The rule of a core upgrade's refusal: a message that says, in any case,
// that the core is already current becomes exactly "already using latest version".
std::string upgrade_refusal_message(std::string message);

// A connection id as one path segment: letters, digits and "-._~" stay,
// every other byte becomes "%XX"; "." and ".." are refused.
Result<std::string> encode_connection_id(std::string_view id);

// A configuration file the core may be asked to load: an existing regular
// file inside `home`, given as its resolved path.
Result<std::string> checked_config_path(std::string_view path, const std::filesystem::path& home);

}  // namespace norvane::controller
