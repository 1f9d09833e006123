/*
 * Checks the adapter listing first on made-up data and then on the running system. The made-up
 * adapters pass through the name filter and the JSON writer, and comparing whole texts fixes key
 * order, address tags and MAC format. The system test needs a host with an adapter called "lo"
 * that holds 127.0.0.1.
 */
#include "src/ipc/network_interfaces.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "src/ipc/results.hpp"

namespace norvane::ipc {
namespace {

using namespace platform;

TEST(NetworkInterfaces, OnlyActiveAdaptersInTheSystemsOrder) {
    const std::vector<NetworkAdapter> adapters = {
        {"Ethernet",
         {{AddressFamily::V4, "192.168.1.20"}, {AddressFamily::V6, "fe80::1c2d:3e4f:5a6b:7c8d"}},
         {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}},
        {"vEthernet (WSL)", {{AddressFamily::V4, "172.20.0.1"}}, {0x00, 0x15, 0x5d, 0x00, 0x00, 0x01}},
        {"Wi-Fi", {{AddressFamily::V6, "2001:db8::5"}}, {}},
        {"Ethernet", {}, {0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa}},
    };
    // The result follows the adapters' order, not that of the names, so Ethernet precedes Wi-Fi.
    // Both adapters called Ethernet are kept, the WSL one is dropped, and Bluetooth matches
    // nothing and adds nothing. The empty hardware address of Wi-Fi becomes null.
    auto views = active_interface_views(adapters, {"Wi-Fi", "Ethernet", "Bluetooth"});
    std::vector<std::string> texts;
    for (const auto& view : views) texts.push_back(to_json_text(view));
    EXPECT_EQ(
        texts,
        (std::vector<std::string>{
            R"({"name":"Ethernet","addr":[{"V4":{"ip":"192.168.1.20"}},{"V6":{"ip":"fe80::1c2d:3e4f:5a6b:7c8d"}}],"mac_addr":"00:1A:2B:3C:4D:5E"})",
            R"({"name":"Wi-Fi","addr":[{"V6":{"ip":"2001:db8::5"}}],"mac_addr":null})",
            R"({"name":"Ethernet","addr":[],"mac_addr":"FF:EE:DD:CC:BB:AA"})",
        }));
    EXPECT_TRUE(active_interface_views(adapters, {}).empty());
}

TEST(NetworkInterfaces, TheSystemListingHasTheLoopbackAdapter) {
    auto adapters = list_network_adapters();
    ASSERT_TRUE(adapters) << adapters.error().render();
    auto lo = std::find_if(adapters->begin(), adapters->end(), [](const auto& a) { return a.name == "lo"; });
    // Stops the test here if nothing was found, since lo is dereferenced next.
    ASSERT_NE(lo, adapters->end());
    EXPECT_NE(std::find(lo->addresses.begin(), lo->addresses.end(),
                        InterfaceAddress{AddressFamily::V4, "127.0.0.1"}),
              lo->addresses.end());
    // Loopback is no hardware adapter.
    auto active = list_active_interface_names();
    EXPECT_EQ(std::find(active.begin(), active.end(), "lo"), active.end());
}

}  // namespace
}  // namespace norvane::ipc
