#pragma once
// The kinds of system-proxy failure. A kind travels inside an ordinary
// Failure, as the failure itself or as a context layer over the technical
// cause; commands turn it into a stable SYSPROXY_* code for the front-end, and
// the notification layer records it as a pending failure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "libs/runtime/failure.hpp"

namespace norvane::sysproxy {

enum class SystemProxyFailureKind : std::uint8_t {
    PrivilegeRequired,
    DirectFallback,
    SidecarWhileServiceReady,
    GuardStopped,
    CoreNotReady,
    SystemCallFailed,
};

// One system-proxy failure; `detail` is used by DirectFallback and GuardStopped only.
struct SystemProxyFailure {
    SystemProxyFailureKind kind;
    std::string detail;

    static SystemProxyFailure privilege_required() { return {SystemProxyFailureKind::PrivilegeRequired, {}}; }
    static SystemProxyFailure direct_fallback(std::string detail) {
        return {SystemProxyFailureKind::DirectFallback, std::move(detail)};
    }
    static SystemProxyFailure sidecar_while_service_ready() {
        return {SystemProxyFailureKind::SidecarWhileServiceReady, {}};
    }
    static SystemProxyFailure guard_stopped(std::string detail) {
        return {SystemProxyFailureKind::GuardStopped, std::move(detail)};
    }
    static SystemProxyFailure core_not_ready() { return {SystemProxyFailureKind::CoreNotReady, {}}; }
    static SystemProxyFailure system_call_failed() { return {SystemProxyFailureKind::SystemCallFailed, {}}; }
};

// "SYSPROXY_PRIVILEGE_REQUIRED", ...
std::string_view system_proxy_failure_code(SystemProxyFailureKind kind);
// The variant's name: "PrivilegeRequired", ...
std::string_view system_proxy_failure_kind_name(SystemProxyFailureKind kind);

// "system proxy write requires elevated privileges", "system proxy failed and
// fell back to direct: <detail>", ...
std::string display_text(const SystemProxyFailure& failure);
// "CoreNotReady", or with a payload: DirectFallback { detail: "..." }
std::string debug_text(const SystemProxyFailure& failure);

// The failure itself, or a layer over `cause`; either way the kind can be
// found again with find_system_proxy_failure_kind.
Failure make_failure(const SystemProxyFailure& failure);
Failure make_failure(const SystemProxyFailure& failure, Failure cause);

// The kind of the outermost layer of `failure` that carries one, if any.
std::optional<SystemProxyFailureKind> find_system_proxy_failure_kind(const Failure& failure);

// The category of the error codes that mark a layer with its kind.
const std::error_category& system_proxy_failure_category();

}  // namespace norvane::sysproxy
