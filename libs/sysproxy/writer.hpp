#pragma once
// Writes of the Windows per-user proxy settings through WinINet's
// per-connection options: the default connection first, then every dial-up
// and VPN phonebook entry, then the settings-changed and refresh
// notifications. Nothing is rolled back; the caller decides how to recover.

#include <string>
#include <string_view>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "libs/sysproxy/settings.hpp"

namespace norvane::sysproxy {

// With `enable` false this is unset_system_proxy.
Status set_system_proxy(const Sysproxy& proxy);
// Always PAC with automatic detection; an empty address is written as is.
Status set_auto_proxy(std::string_view url);
Status unset_system_proxy();
// set_auto_proxy with the url when enabled, else unset_system_proxy.
Status apply_autoproxy(const Autoproxy& proxy);
// The phonebook entry names; an enumeration that finds nothing is an empty list.
Result<std::vector<std::string>> list_ras_entry_names();

}  // namespace norvane::sysproxy
