#pragma once
// The TUN switch with the DNS section TUN needs, and the user's DNS settings
// file ("dns_config.yaml") laid over the profile's DNS section and hosts.

#include <optional>
#include <string_view>
#include <utility>

#include "libs/runtime/failure.hpp"
#include "libs/values/value.hpp"

namespace norvane::enhance {

// Sets "tun" → "enable"; while TUN is on and DNS runs in fake-ip mode, turns
// DNS on and fills in what TUN needs (IPv6 following the top-level "ipv6").
values::YamlMapping adjust_dns_fake_ip_ipv6(values::YamlMapping m, bool tun_enabled);

// Applies the file's hosts (replacing the profile's) and DNS keys (empty
// values left out). Returns the edited mapping and what was applied
// ({"hosts", "dns"}, each only when something was), which the guard protects.
std::pair<values::YamlMapping, values::YamlMapping> apply_dns_settings(values::YamlMapping m,
                                                                       values::YamlMapping file);

// The DNS settings file's text as the chain reads it: its mapping, nothing
// for an empty document, and a failure that says why when the text is not
// UTF-8, not YAML or not a mapping.
Result<std::optional<values::YamlMapping>> read_dns_settings_text(std::string_view text);

// The same where only a mapping counts: nothing for any other text (the
// chain then leaves the file out).
std::optional<values::YamlMapping> parse_dns_settings_text(std::string_view text);

}  // namespace norvane::enhance
