#pragma once
// The settings document in its command forms: the payload of the settings
// patch (a JSON object by key, or an array by position) and the settings the
// web view receives.
//
// These forms carry the WebDAV values as plain text: only the settings file
// holds them encrypted. The readers borrow the payload and copy what they
// keep; failure texts carry no position, and never quote a WebDAV value.

#include <nlohmann/json_fwd.hpp>

#include <string>

#include "libs/runtime/failure.hpp"
#include "src/config/settings/ipallow.hpp"

namespace norvane::config {

// The patch payload as an object: exactly the fields it names with a non-null
// value are set; unknown keys are skipped unread. `profile_dns_settings` must
// be an object if present.
Result<IPallow> visit_pallow_settings_json(const nlohmann::json& object);

// The patch payload as an array: element i is field i in declaration order.
// At most 69 elements are read; fewer leave the rest unset.
Result<IPallow> visit_pallow_settings_json_array(const nlohmann::json& array);

// The whole payload: an object or an array (of at most 69 elements, else
// "invalid length N, expected fewer elements in array"); anything else fails
// with "invalid type: ..., expected struct IPallow".
Result<IPallow> read_pallow_settings_payload(const nlohmann::json& payload);

// The settings as the web view receives them: one compact JSON object, keys in
// declaration order, the same keys left out while unset as in the file.
void write_pallow_settings_json(std::string& out, const IPallow& doc);
std::string pallow_settings_to_json(const IPallow& doc);

// The records' own readers, also used where they stand alone.
Result<std::optional<IPallowTheme>> visit_pallow_theme_json(const nlohmann::json& value);
Result<std::optional<std::vector<IPallowTestItem>>> visit_pallow_test_items_json(const nlohmann::json& value);
Result<ProfileDnsSettingsMap> visit_profile_dns_settings_json(const nlohmann::json& value);
// An object {"enabled": bool, "port": 0-65535} or the array [enabled, port].
Result<ToggleableProxyPort> visit_toggleable_proxy_port_json(const nlohmann::json& value);

}  // namespace norvane::config
