#pragma once
// The service manager on this platform is systemd, asked over the system
// D-Bus: the service "quorvel_service" is the unit "quorvel-service.service";
// a unit systemd cannot find is not installed, its active state gives the
// state, MainPID the process and User the account. Without systemd on the
// bus (or without a system bus) nothing is installed.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "libs/service-ipc/registration.hpp"

namespace norvane::service {

// "quorvel_service" -> "quorvel-service.service".
std::string systemd_unit_name(std::string_view service_name);
// The service state of a unit's active state ("active" is Running, ...);
// nothing for a state systemd does not define.
std::optional<std::uint32_t> service_state_of(std::string_view active_state);
// The account of a unit's User: root (also when none is named) is the
// system account the service must run as.
std::string service_account_of(std::string_view user);

// At program start, before any other thread or library asks the system bus:
// when the bus accepts a connection and does not finish the greeting within
// `limit`, the program goes on as on a machine without a system bus (the
// bus address is pointed at nothing, for the desktop libraries too).
void set_aside_silent_system_bus(std::chrono::milliseconds limit);
// The same for the session bus the session names, which the toolkit, the tray
// and the notifications ask without a time limit.
void set_aside_silent_session_bus(std::chrono::milliseconds limit);

class SystemdServiceRegistry : public service_ipc::ServiceRegistry {
public:
    explicit SystemdServiceRegistry(std::chrono::milliseconds call_limit = std::chrono::seconds(5))
        : call_limit_(call_limit) {}
    // Blocks for the bus calls, each bounded by `call_limit`.
    Result<std::optional<service_ipc::ServiceRegistration>> query(std::string_view name) const override;

private:
    std::chrono::milliseconds call_limit_;
};

}  // namespace norvane::service
