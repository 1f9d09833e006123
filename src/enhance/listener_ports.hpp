#pragma once
// Laying the base core configuration over the profile with the listener
// rules of the settings, the LAN-access rule for loopback bind addresses, and
// the ports the other listeners and the controller hold.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "libs/values/value.hpp"

namespace norvane::enhance {

// Every key of `base` is set in the profile mapping, except: "tun" merges
// into the profile's "tun"; "socks-port" and "port" are removed while their
// listener is off; "redir-port" keeps the profile's; "tproxy-port" is
// removed; "external-controller" becomes "" while the controller is off.
values::YamlMapping apply_listener_ports(values::YamlMapping m, values::YamlMapping base, bool socks_enabled,
                                         bool http_enabled, bool controller_enabled);

// The same with the settings document's switches (pallow_socks_enabled,
// pallow_http_enabled, enable_external_controller), each off unless set.
template <class Settings>
values::YamlMapping apply_listener_ports(values::YamlMapping m, values::YamlMapping base,
                                         const Settings& settings) {
    return apply_listener_ports(std::move(m), std::move(base), settings.pallow_socks_enabled.value_or(false),
                                settings.pallow_http_enabled.value_or(false),
                                settings.enable_external_controller.value_or(false));
}

// With "allow-lan" true, a loopback "bind-address" becomes "*".
values::YamlMapping apply_allow_lan_bind_address(values::YamlMapping m);

// The ports of the base's "socks-port", "port", "redir-port", "tproxy-port",
// the controller address's port, and the settings' chosen SOCKS and HTTP
// ports (whether or not those listeners are on).
std::set<std::uint16_t> read_listener_ports(const values::YamlMapping& base,
                                            std::optional<std::uint16_t> socks_port,
                                            std::optional<std::uint16_t> http_port);

// The same with the settings document (pallow_socks_port, pallow_port).
template <class Settings>
std::set<std::uint16_t> read_listener_ports(const values::YamlMapping& base, const Settings& settings) {
    return read_listener_ports(base, settings.pallow_socks_port, settings.pallow_port);
}

// The controller address of a core configuration: "external-controller"
// trimmed, "127.0.0.1" put before a bare ":port", in the standard written
// form when it reads as a socket address, else "127.0.0.1:9097".
std::string external_controller_address(const values::YamlMapping& config);

// A socket address ("1.2.3.4:80", "[::1]:80") in its standard written form.
std::optional<std::string> normalize_socket_address(std::string_view text);

}  // namespace norvane::enhance
