#pragma once
// The service manager on this platform: a service's registration is a key
// of the machine part of the settings store, "System\CurrentControlSet\
// Services\<name>", with the values "State", "ProcessId" and "ObjectName"
// (the account), as the service's installation writes them.

#include <string_view>

#include "libs/service-ipc/registration.hpp"

namespace norvane::service {

inline constexpr std::string_view kServicesKey = "System\\CurrentControlSet\\Services";

class StoreServiceRegistry : public service_ipc::ServiceRegistry {
public:
    Result<std::optional<service_ipc::ServiceRegistration>> query(std::string_view name) const override;
};

// Writes a registration (the installation's side; tests use it to register a stand-in).
Status store_service_registration(std::string_view name, const service_ipc::ServiceRegistration& reg);

}  // namespace norvane::service
