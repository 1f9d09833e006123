/*
 * Appends one adapter view to the caller's string as compact JSON, leaving the name, IP and MAC
 * values to the ipc writers.
 */
#include "src/ipc/network_interfaces.hpp"

#include "src/ipc/results.hpp"

namespace norvane::platform {

void write_json(std::string& out, const NetworkInterfaceView& view) {
    out += R"({"name":)";
    ipc::write_json(out, view.name);
    out += R"(,"addr":[)";
    for (std::size_t i = 0; i < view.addr.size(); ++i) {
        if (i > 0) out += ',';
        // Any family other than V4 is written under the V6 key.
        out += view.addr[i].family == AddressFamily::V4 ? R"({"V4":{"ip":)" : R"({"V6":{"ip":)";
        ipc::write_json(out, view.addr[i].ip);
        out += "}}";
    }
    out += R"(],"mac_addr":)";
    ipc::write_json(out, view.mac_addr);
    out += '}';
}

}  // namespace norvane::platform
