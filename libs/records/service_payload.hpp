#pragma once
// What leaves the system for the privileged service's system-proxy requests,
// and the names of failed system-proxy operations in command failures.
// Request payloads may carry proxy addresses: never log them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "libs/values/json.hpp"

namespace norvane::config {

struct ServiceProxyDisabled {
    friend bool operator==(const ServiceProxyDisabled&, const ServiceProxyDisabled&) = default;
};
struct ServiceProxyGlobal {
    std::string host;
    std::uint16_t port = 0;
    std::string bypass;
    friend bool operator==(const ServiceProxyGlobal&, const ServiceProxyGlobal&) = default;
};
struct ServiceProxyPac {
    std::string url;
    friend bool operator==(const ServiceProxyPac&, const ServiceProxyPac&) = default;
};
using ServiceProxyMode = std::variant<ServiceProxyDisabled, ServiceProxyGlobal, ServiceProxyPac>;

// An object tagged by "mode" ("disabled", "global", "pac") with the
// variant's fields beside it, every one always written.
values::JsonValue serialize_service_proxy_mode(const ServiceProxyMode& mode);

// Sets the member "payload" of a service request object: the mode, or null
// for a request that carries no payload data.
void serialize_service_payload_request(values::JsonValue& request,
                                       const std::optional<ServiceProxyMode>& mode);

enum class FailedOperation : std::uint8_t {
    SystemProxyEnable,
    SystemProxyDisable,
    SystemProxyRestore,
    SystemProxyGuard
};

std::string_view failed_operation_text(FailedOperation op);
// Appends the operation as a JSON string ("systemProxyGuard" in quotes).
void serialize_failed_operation(std::string& out, FailedOperation op);

}  // namespace norvane::config
