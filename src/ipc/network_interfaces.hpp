#pragma once
// The connected network adapters as the front-end lists them.

#include <string>

#include "src/platform/network_interfaces.hpp"

// The writer stands in the record's namespace so that the command results'
// generic writers find it by argument lookup.
namespace norvane::platform {

// {"name", "addr": [{"V4":{"ip":...}} | {"V6":{"ip":...}}], "mac_addr"}
void write_json(std::string& out, const NetworkInterfaceView& view);

}  // namespace norvane::platform
