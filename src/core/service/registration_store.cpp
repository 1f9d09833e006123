/*
 * Keeps a service's registration as three values under one key of the machine hive. The query and
 * the store function build the key path through the same helper, so one reads back what the other
 * wrote. A missing key counts as not installed, while a failed read or a value of the wrong type
 * is an error.
 */
#include "src/core/service/registration_store.hpp"

#include <fmt/format.h>

#include "src/platform/registry.hpp"

namespace norvane::service {

namespace registry = platform::registry;
using service_ipc::ServiceRegistration;

namespace {

std::string key_of(std::string_view name) {
    // "quorvel_service" becomes "System\CurrentControlSet\Services\quorvel_service".
    return fmt::format("{}\\{}", kServicesKey, name);
}

// An absent value reads as 0; one that holds another type fails instead of being converted.
Result<std::uint32_t> number(std::string_view key, std::string_view name) {
    auto v = registry::get_value(registry::Hive::LocalMachine, key, name);
    if (!v) return fail(std::move(v.error()));
    if (!*v) return std::uint32_t{0};
    if (auto* n = std::get_if<std::uint32_t>(&**v)) return *n;
    return fail(fmt::format("value {} of {} is not a number", name, key));
}

}  // namespace

Result<std::optional<ServiceRegistration>> StoreServiceRegistry::query(std::string_view name) const {
    const std::string key = key_of(name);
    auto exists = registry::key_exists(registry::Hive::LocalMachine, key);
    if (!exists) return fail(std::move(exists.error()));
    // Success with an empty optional, so callers can tell "not installed" from a store that could
    // not be read.
    if (!*exists) return std::optional<ServiceRegistration>();
    ServiceRegistration reg;
    auto state = number(key, "State");
    if (!state) return fail(std::move(state.error()));
    reg.state = *state;
    auto pid = number(key, "ProcessId");
    if (!pid) return fail(std::move(pid.error()));
    reg.pid = *pid;
    auto account = registry::get_value(registry::Hive::LocalMachine, key, "ObjectName");
    if (!account) return fail(std::move(account.error()));
    // Without ObjectName the account keeps its default and the query still succeeds.
    if (*account) {
        auto* text = std::get_if<std::string>(&**account);
        if (!text) return fail(fmt::format("value ObjectName of {} is not a text", key));
        reg.account = *text;
    }
    return std::optional<ServiceRegistration>(std::move(reg));
}

Status store_service_registration(std::string_view name, const ServiceRegistration& reg) {
    const std::string key = key_of(name);
    // The first failed write ends the function; values written before it stay in place.
    if (auto s = registry::set_value(registry::Hive::LocalMachine, key, "State", reg.state); !s) return s;
    if (auto s = registry::set_value(registry::Hive::LocalMachine, key, "ProcessId", reg.pid); !s) return s;
    return registry::set_value(registry::Hive::LocalMachine, key, "ObjectName", reg.account);
}

}  // namespace norvane::service
