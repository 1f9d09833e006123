#pragma once
// The sockets a core configuration will open for its inbound listeners, and
// the rule that decides when two of them claim the same socket.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "libs/values/value.hpp"

namespace norvane::listener {

enum class ListenerTransport : std::uint8_t { Tcp, Udp };
// "tcp", "udp"
std::string_view transport_json(ListenerTransport transport);
// "TCP", "UDP"
std::string_view transport_text(ListenerTransport transport);

struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four

    static IpAddress v4_from(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
    static IpAddress unspecified(bool v6);
    // Dotted decimal (no leading zeros) or the standard IPv6 text (no zone).
    static std::optional<IpAddress> parse(std::string_view text);
    bool is_unspecified() const;
    // Compressed text form.
    std::string text() const;
    friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// "a.b.c.d:port" or "[v6]:port".
std::string socket_address_text(const IpAddress& address, std::uint16_t port);

struct ListenerEntry {
    std::string_view label;  // "mixed", "socks", "http", or "listener"
    std::uint16_t port = 0;
    IpAddress address;
    ListenerTransport transport = ListenerTransport::Tcp;
    friend bool operator==(const ListenerEntry&, const ListenerEntry&) = default;
};

// One or two bind addresses from "allow-lan", "bind-address" and "ipv6".
Result<std::vector<IpAddress>> read_listener_bindings(const values::YamlMapping& mapping);
// The entries of "mixed-port", "socks-port" and "port", per bind address and transport.
Result<std::vector<ListenerEntry>> read_listener_entries(const values::YamlMapping& mapping);
// Same port, transport and family, and one address unspecified or both equal.
bool listeners_conflict(const ListenerEntry& a, const ListenerEntry& b);
// True when `entry` conflicts with at least one entry of `list`.
bool covered_by(const ListenerEntry& entry, const std::vector<ListenerEntry>& list);

}  // namespace norvane::listener
