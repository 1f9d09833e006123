#pragma once
// Whether the core could bind its listener sockets: every entry is bound
// for real (and TCP ones listened on) while the probe runs; a port someone
// else holds is a conflict, an address this machine cannot use is invalid,
// and a failure that says nothing about the port is indeterminate. Blocking:
// run it on the blocking pool.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "src/core/listener/entries.hpp"

namespace norvane::listener {

struct ListenerProbe {
    std::string address;
    std::vector<ListenerTransport> transports;
};

struct ProbeAvailable {
    friend bool operator==(const ProbeAvailable&, const ProbeAvailable&) = default;
};
struct ProbeConflict {
    std::uint16_t port = 0;
    ListenerTransport transport = ListenerTransport::Tcp;
    friend bool operator==(const ProbeConflict&, const ProbeConflict&) = default;
};
struct ProbeInvalid {
    std::string message;
    friend bool operator==(const ProbeInvalid&, const ProbeInvalid&) = default;
};
struct ProbeIndeterminate {
    std::string message;
    friend bool operator==(const ProbeIndeterminate&, const ProbeIndeterminate&) = default;
};
using ListenerProbeOutcome = std::variant<ProbeAvailable, ProbeConflict, ProbeInvalid, ProbeIndeterminate>;

// {"status":"available"}, {"status":"conflict","port":..,"transport":".."},
// {"status":"invalid"|"indeterminate","message":".."}
std::string outcome_json(const ListenerProbeOutcome& outcome);

ListenerProbeOutcome probe_listener_request(const ListenerProbe& request);
ListenerProbeOutcome validate_listener_change(const values::YamlMapping& current,
                                              const values::YamlMapping& candidate, bool include_current);
ListenerProbeOutcome probe_listener_addresses(const std::vector<ListenerEntry>& entries);

}  // namespace norvane::listener
