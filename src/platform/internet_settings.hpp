#pragma once
// A stand-in layer of the Windows proxy settings, for tests that make single
// calls fail (the program installs the desktop layer, desktop_proxy.hpp):
// the Internet Settings key, WinINet's per-connection writes with their
// notifications and the dial-up phonebook, all kept in the registry store. A write to the default
// connection shows in the Internet Settings values as it does on Windows;
// phonebook entries keep their own settings beside the store. Nothing of the
// Linux desktop's proxy settings is touched.
//
// Every call can be made to fail with a Windows error code (a fault kept in
// the store, so another process can set it too), and every successful write
// and notification is appended to a write log, in order.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "libs/sysproxy/windows_calls.hpp"

namespace norvane::platform::internet_settings {

std::shared_ptr<sysproxy::WindowsCalls> make_windows_calls();

// The phonebook entries, in the order the enumeration reports them.
Status set_ras_entries(const std::vector<std::string>& names);

// Makes the call fail with `code` once `skip` calls of it have passed:
// `times` times, or always when 0. Calls:
// "RegOpenKeyEx", "InternetSetOption:default", "InternetSetOption:<entry>",
// "InternetSetOption:95", "InternetSetOption:37", "RasEnumEntries",
// "GetProcessHeap", "HeapAlloc", "HeapFree".
Status inject_fault(std::string_view call, std::uint32_t code, std::uint32_t times = 0,
                    std::uint32_t skip = 0);
Status clear_faults();

// One line per successful write, e.g. "set default flags=3 server=127.0.0.1:7897 bypass=localhost",
// "set VPN flags=1", "notify 95", "notify 37".
Result<std::vector<std::string>> read_write_log();
Status clear_write_log();

// The settings a phonebook entry was last given.
struct ConnectionSettings {
    std::uint32_t flags = 0;
    std::string server;
    std::string bypass;
    std::string autoconfig_url;
    friend bool operator==(const ConnectionSettings&, const ConnectionSettings&) = default;
};
Result<std::optional<ConnectionSettings>> ras_entry_settings(std::string_view name);

}  // namespace norvane::platform::internet_settings
