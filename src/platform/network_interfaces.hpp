#pragma once
// The connected hardware network adapters with their addresses, as the
// front-end lists them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libs/runtime/failure.hpp"

namespace norvane::platform {

enum class AddressFamily : std::uint8_t { V4, V6 };

struct InterfaceAddress {
    AddressFamily family = AddressFamily::V4;
    // Dotted decimal, or the RFC 5952 form without a zone.
    std::string ip;
    friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};

// One adapter as the system lists it.
struct NetworkAdapter {
    std::string name;
    // Unicast addresses in the system's order.
    std::vector<InterfaceAddress> addresses;
    // Empty when the adapter has no hardware address.
    std::vector<std::uint8_t> hardware_address;
};

struct NetworkInterfaceView {
    std::string name;
    std::vector<InterfaceAddress> addr;
    // Upper-case hexadecimal bytes joined by ":".
    std::optional<std::string> mac_addr;
    friend bool operator==(const NetworkInterfaceView&, const NetworkInterfaceView&) = default;
};

// Every adapter with its addresses, in the system's order.
Result<std::vector<NetworkAdapter>> list_network_adapters();

// The names of the hardware adapters that are connected. On this desktop an
// adapter backed by a device (not a bridge, tunnel or virtual pair) whose
// link is up.
std::vector<std::string> list_active_interface_names();

// Keeps the adapters whose name is an active name, in their order (two
// adapters of the same name are both kept).
std::vector<NetworkInterfaceView> active_interface_views(const std::vector<NetworkAdapter>& adapters,
                                                         const std::vector<std::string>& active_names);


}  // namespace norvane::platform
