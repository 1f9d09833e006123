#pragma once
// A service manager of our own for tests: registrations by name, or a
// failing query.

#include <map>
#include <optional>
#include <string>

#include "libs/service-ipc/registration.hpp"

namespace norvane::service_ipc::testing {

class FakeRegistry : public ServiceRegistry {
public:
    std::map<std::string, ServiceRegistration, std::less<>> services;
    std::optional<std::string> query_failure;

    Result<std::optional<ServiceRegistration>> query(std::string_view name) const override {
        if (query_failure) return fail(*query_failure);
        auto it = services.find(name);
        if (it == services.end()) return std::optional<ServiceRegistration>();
        return std::optional<ServiceRegistration>(it->second);
    }
};

}  // namespace norvane::service_ipc::testing
