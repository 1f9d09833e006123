/*
 * Joins two views of the system's network adapters by name. getifaddrs gives the adapters with
 * their addresses, and /sys/class/net tells which are hardware with a link that is up. The last
 * function takes both results and builds the list to show. The two are read at different moments,
 * so an adapter found in only one of them drops out.
 */
#include "src/platform/network_interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>


namespace norvane::platform {

namespace {

// getifaddrs gives one entry per address, so a name comes back several times and its entries are
// gathered here. The reference holds only until the next adapter is appended, which may move the
// vector.
NetworkAdapter& adapter_named(std::vector<NetworkAdapter>& adapters, const char* name) {
    auto it = std::find_if(adapters.begin(), adapters.end(),
                           [&](const NetworkAdapter& a) { return a.name == name; });
    if (it != adapters.end()) return *it;
    adapters.push_back({name, {}, {}});
    return adapters.back();
}

// A file that cannot be read gives an empty string.
std::string read_first_line(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// Each byte gives its high half, then its low half: 0x0a, 0xff becomes "0A:FF".
std::string hex_pair_text(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += ':';
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0x0f];
    }
    return out;
}

}  // namespace

Result<std::vector<NetworkAdapter>> list_network_adapters() {
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0)
        return fail(Failure::from_errno(errno).context("failed to list network adapters"));
    // Frees the whole list on return; the adapters hold copies of the names and addresses.
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, &::freeifaddrs);

    std::vector<NetworkAdapter> adapters;
    for (const ifaddrs* entry = list.get(); entry; entry = entry->ifa_next) {
        if (!entry->ifa_name) continue;
        NetworkAdapter& adapter = adapter_named(adapters, entry->ifa_name);
        // The adapter is already added above, so one without an address is still listed.
        if (!entry->ifa_addr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        switch (entry->ifa_addr->sa_family) {
            case AF_INET: {
                const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
                if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text))
                    adapter.addresses.push_back({AddressFamily::V4, text});
                break;
            }
            case AF_INET6: {
                // The text form carries no zone index.
                const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
                if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text))
                    adapter.addresses.push_back({AddressFamily::V6, text});
                break;
            }
            case AF_PACKET: {
                const auto* ll = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
                // The reported length may exceed the 8 bytes the structure holds; a length of 20
                // is cut to 8.
                std::size_t length = std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr);
                adapter.hardware_address.assign(ll->sll_addr, ll->sll_addr + length);
                break;
            }
            default:
                break;
        }
    }
    return adapters;
}

std::vector<std::string> list_active_interface_names() {
    namespace fs = std::filesystem;
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty range instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator("/sys/class/net", ec)) {
        const fs::path dir = entry.path();
        // Hardware adapters have a device behind them; bridges, tunnels and
        // virtual pairs do not.
        if (!fs::exists(dir / "device", ec)) continue;
        // Exact match: "down", "unknown" or an unreadable state leaves the adapter out.
        if (read_first_line(dir / "operstate") != "up") continue;
        names.push_back(dir.filename().string());
    }
    return names;
}

std::vector<NetworkInterfaceView> active_interface_views(const std::vector<NetworkAdapter>& adapters,
                                                         const std::vector<std::string>& active_names) {
    std::vector<NetworkInterfaceView> views;
    for (const NetworkAdapter& adapter : adapters) {
        if (std::find(active_names.begin(), active_names.end(), adapter.name) == active_names.end()) continue;
        NetworkInterfaceView view{adapter.name, adapter.addresses, std::nullopt};
        // Without a hardware address the field stays unset rather than an empty string.
        if (!adapter.hardware_address.empty()) view.mac_addr = hex_pair_text(adapter.hardware_address);
        views.push_back(std::move(view));
    }
    return views;
}

}  // namespace norvane::platform
