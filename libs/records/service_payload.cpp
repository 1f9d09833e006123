/*
 * Turns system-proxy modes into JSON objects, places them in service requests, and names failed
 * operations. A request passes through serialize_service_payload_request, which builds its payload
 * with serialize_service_proxy_mode; operation names go straight onto output text as quoted
 * strings.
 */
#include "libs/records/service_payload.hpp"

#include <nlohmann/json.hpp>

#include "libs/controller/model/json_writer.hpp"

namespace norvane::config {

values::JsonValue serialize_service_proxy_mode(const ServiceProxyMode& mode) {
    values::JsonValue out = values::JsonValue::object();
    if (std::holds_alternative<ServiceProxyDisabled>(mode)) {
        out["mode"] = "disabled";
    } else if (const auto* g = std::get_if<ServiceProxyGlobal>(&mode)) {
        out["mode"] = "global";
        out["host"] = g->host;
        out["port"] = static_cast<std::uint64_t>(g->port);
        out["bypass"] = g->bypass;
    } else if (const auto* p = std::get_if<ServiceProxyPac>(&mode)) {
        out["mode"] = "pac";
        out["url"] = p->url;
    }
    // A port of 80 with an empty bypass still gives all four members, with "bypass" as "".
    return out;
}

void serialize_service_payload_request(values::JsonValue& request,
                                       const std::optional<ServiceProxyMode>& mode) {
    // Anything but an object is replaced, so its former value is lost; an object keeps its other
    // members.
    if (!request.is_object()) request = values::JsonValue::object();
    request["payload"] = mode ? serialize_service_proxy_mode(*mode) : values::JsonValue();
}

std::string_view failed_operation_text(FailedOperation op) {
    switch (op) {
        case FailedOperation::SystemProxyEnable:
            return "systemProxyEnable";
        case FailedOperation::SystemProxyDisable:
            return "systemProxyDisable";
        case FailedOperation::SystemProxyRestore:
            return "systemProxyRestore";
        case FailedOperation::SystemProxyGuard:
            return "systemProxyGuard";
    }
    // Reached only by a value outside the four enumerators, for instance from a cast.
    return "systemProxyEnable";
}

void serialize_failed_operation(std::string& out, FailedOperation op) {
    controller::append_json_string(out, failed_operation_text(op));
}

}  // namespace norvane::config
