#pragma once
// What a profile and its items may not open by themselves: a controller or
// web UI, authentication rules, LAN access, firewall rules, network devices,
// interface bindings or a system clock setting that the user's own base core
// configuration does not have, and listening addresses beyond loopback while
// the base configuration keeps LAN access off.

#include <string>
#include <vector>

#include "libs/values/value.hpp"

namespace norvane::enhance {

// The top-level keys whose value comes from the base configuration only
// ("tls", "external-ui", "authentication", "bind-address", "iptables",
// "interface-name", ...).
const std::vector<std::string>& base_only_keys();

// Before the base configuration is laid over the profile mapping `m`: a base
// only key that the base lacks is removed from `m` (where the base holds it,
// laying the base over sets its value). Answers the keys whose profile value
// differs from the base's, in base_only_keys order, for the discarded-keys
// notice. Keys are matched through tags. Without LAN access in the base, a
// profile's "allow-lan" that is not false goes too, as it would open the
// listener ports to every address.
std::vector<std::string> keep_base_only_keys(values::YamlMapping& m, const values::YamlMapping& base);

// "allow-lan" of the base configuration is true (through tags).
bool base_allows_lan(const values::YamlMapping& base);

// What binding to loopback did: how many addresses it changed, and the
// entries it dropped because no loopback form of them exists, named where
// they stood ("tuic-server", "tunnels.0", "ss-config").
struct LoopbackBinding {
    std::size_t changed = 0;
    std::vector<std::string> dropped;
};

// Without LAN access every address the core will listen on, read as the
// core reads it, ends on loopback: every "listeners" entry listens on
// 127.0.0.1 (kept when it already names a loopback address, set when it has
// none); every other listening address gets the host 127.0.0.1 with its
// port: the "tunnels" entries' (mapping or "network,address,target[,proxy]"
// form), "dns" "listen", each element of the comma list of an enabled
// "tuic-server" "listen", and each element of the host, as the URL reader of
// the core finds it, of the "ss-config" and "vmess-config" servers. An
// address without a port part or with an empty one (an empty or absent
// "listen" or "address", an empty element, ":", a server URL without a
// host) has no loopback form: the
// element goes, and an entry left without any address is dropped and named.
// With LAN access nothing changes.
LoopbackBinding bind_listeners_to_loopback(values::YamlMapping& m, bool lan_allowed);

// The same rule for a DNS settings file, whoever wrote it (a restored
// archive, the user, the program's own default): without LAN access its DNS
// server's "listen" ("dns" "listen", or "listen" of a file without "dns")
// ends on loopback or is dropped and named "dns.listen". The caller
// normalises the file first (normalize_keys).
LoopbackBinding bind_dns_settings_to_loopback(values::YamlMapping& file, bool lan_allowed);

// The parts of the base configuration that outside content is judged
// against: its "listeners", "proxies", "proxy-groups" and "proxy-providers".
values::YamlMapping base_entry_sections(const values::YamlMapping& base);

// What makes a network device, serves files or reaches loopback for others,
// or binds traffic to an interface or a mark, from outside content: a
// "listeners" entry of type "tun", a listener's "masquerade", and
// "interface-name" and "routing-mark" of proxies (a provider's inline ones
// too), groups and a proxy provider's "override", each in every spelling the
// core's decoder takes for that section. An entry equal to one the base
// configuration (`base_sections`, from base_entry_sections) holds is the
// user's own and stays. Answers what was dropped, named where it stood
// ("listeners.0", "proxies.2.Interface_Name").
std::vector<std::string> drop_base_only_entries(values::YamlMapping& config,
                                                const values::YamlMapping& base_sections);

}  // namespace norvane::enhance
