#pragma once
// What a profile and its items may not open by themselves: a controller or
// web UI, authentication rules, LAN access lists or a system clock setting
// that the user's own base core configuration does not have, and listening
// addresses beyond loopback while the base configuration keeps LAN access off.

#include <string>
#include <vector>

#include "libs/values/value.hpp"

namespace norvane::enhance {

// The controller, UI, authentication and LAN-access keys whose value comes
// from the base configuration only ("tls", "external-ui", "authentication",
// "bind-address", ...).
const std::vector<std::string>& base_only_keys();

// Before the base configuration is laid over the profile mapping `m`: a base
// only key that the base lacks is removed from `m` (where the base holds it,
// laying the base over sets its value). Answers the keys whose profile value
// differs from the base's, in base_only_keys order, for the discarded-keys
// notice. Keys are matched through tags.
std::vector<std::string> keep_base_only_keys(values::YamlMapping& m, const values::YamlMapping& base);

// "allow-lan" of the base configuration is true (through tags).
bool base_allows_lan(const values::YamlMapping& base);

// Without LAN access every "listeners" entry listens on 127.0.0.1 (kept when
// it already names a loopback address), and every other listening address
// gets the host 127.0.0.1 with its port: the "tunnels" entries' (mapping or
// "network,address,target[,proxy]" form), "dns" and "tuic-server" "listen",
// and the host of the "ss-config" and "vmess-config" addresses. With LAN
// access nothing changes. Answers how many addresses changed.
std::size_t bind_listeners_to_loopback(values::YamlMapping& m, bool lan_allowed);

}  // namespace norvane::enhance
