#pragma once
// Saving the core's listener ports as one transaction: the new ports go into
// edit copies of the base configuration and the settings, a candidate
// runtime configuration is generated, its listeners are probed and the core
// checks it; only then are the files written and the core restarted, and the
// documents are committed last. A failure after the files were written puts
// the files and the core back as they were. A taken port is an answer, not a
// failure.

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "libs/values/value.hpp"
#include "src/config/settings/ipallow.hpp"
#include "src/config/snapshot.hpp"
#include "src/core/listener/probe.hpp"
#include "src/core/manager/core_manager.hpp"

namespace norvane::feat {

using ToggleableProxyPort = config::ToggleableProxyPort;

struct ProxyPortSettings {
    std::uint16_t mixed_port = 0;
    ToggleableProxyPort socks;
    ToggleableProxyPort http;
    ToggleableProxyPort redir;
    ToggleableProxyPort tproxy;
};

struct PortsSaved {
    friend bool operator==(const PortsSaved&, const PortsSaved&) = default;
};
using SaveProxyPortsOutcome = std::variant<PortsSaved, listener::ProbeConflict>;
// {"status":"saved"} or {"status":"conflict","port":..,"transport":".."}
std::string save_outcome_json(const SaveProxyPortsOutcome& outcome);

// What the transaction needs of the core lifecycle manager. Until the
// manager installs its own, the core counts as not running and a restart
// fails.
struct PortCoreHooks {
    // Claims the manager's update-in-progress flag; false when another update holds it.
    std::function<bool()> claim_update;
    std::function<void()> end_update;
    // Restarts the core on the current runtime file and applies the system proxy.
    std::function<runtime::Task<Status>()> restart_core;
    // Starts the stopped core and applies the system proxy.
    std::function<runtime::Task<Status>()> start_core;
    // The flag the PAC route reads: cleared while the ports change, then set
    // from the running mode again.
    std::function<void()> clear_core_running;
    std::function<void()> refresh_core_running;
};
void set_port_core_hooks(PortCoreHooks hooks);

runtime::Task<Result<SaveProxyPortsOutcome>> apply_proxy_port_settings(ProxyPortSettings settings);
runtime::Task<Result<listener::ListenerProbeOutcome>> probe_proxy_ports(values::YamlMapping current,
                                                                        values::YamlMapping candidate,
                                                                        bool include_current);
runtime::Task<Status> restore_previous_port_config(config::ConfigSnapshot snapshot, bool restart);

// A failed change told together with its failed rollback.
using manager::describe_rollback_failure;

}  // namespace norvane::feat
