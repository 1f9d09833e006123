#pragma once
// Proxy hosts that end up in proxy text, PAC addresses and environment
// commands: only a host name or an IP literal gets there, so a setting can
// never smuggle a second entry, a path or a shell word into them.

#include <string>
#include <string_view>

#include "libs/runtime/failure.hpp"

namespace norvane::sysproxy {

// A host name (letters, digits, '-', '.' labels of 1..63 bytes), an IPv4
// literal or an IPv6 literal (with or without brackets); IPv6 comes back
// without brackets. Anything else fails with "invalid proxy host `<text>`".
Result<std::string> validate_proxy_host(std::string_view text);
// "host:port", with an IPv6 host in brackets.
std::string host_port_text(std::string_view host, std::uint16_t port);

}  // namespace norvane::sysproxy
