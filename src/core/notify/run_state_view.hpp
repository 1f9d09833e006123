#pragma once
// The run-state snapshot the front-end receives with "pallow://run-state-changed".

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/utils/runstate/running_mode.hpp"

namespace norvane::notify {

enum class ServiceHealthKind : std::uint8_t { Unknown, Ready, NotInstalled, VersionMismatch, Unavailable };

enum class PendingAction : std::uint8_t { Install, Uninstall, Reinstall, ForceReinstall };

// "unknown", "ready", "notInstalled", "versionMismatch", "unavailable"
std::string_view service_health_text(ServiceHealthKind kind);
// "install", "uninstall", "reinstall", "forceReinstall"
std::string_view pending_action_text(PendingAction action);
// "Service", "Sidecar", "NotRunning"
std::string_view running_mode_text(runstate::RunningMode mode);

// What the core's run state says, as the view takes it over.
struct RunStateFacts {
    runstate::RunningMode mode = runstate::RunningMode::NotRunning;
    ServiceHealthKind service = ServiceHealthKind::Unknown;
    // The reason of an unavailable service; ignored for every other health.
    std::string unavailable_reason;
    std::optional<PendingAction> pending_action;
    bool sidecar_allowed = false;
    bool is_admin = false;
    bool op_in_flight = false;
};

struct RunStateView {
    runstate::RunningMode mode = runstate::RunningMode::NotRunning;
    ServiceHealthKind service = ServiceHealthKind::Unknown;
    std::optional<std::string> service_unavailable_reason;
    std::optional<PendingAction> pending_action;
    bool sidecar_allowed = false;
    bool is_admin = false;
    bool op_in_flight = false;
    bool service_usable = false;
    bool tun_capable = false;
    bool service_needs_attention = false;
};

// Copies the facts and derives the last three members.
RunStateView make_run_state_view(const RunStateFacts& facts);

// {"mode", "service", "serviceUnavailableReason", "pendingAction",
//  "sidecarAllowed", "isAdmin", "opInFlight", "serviceUsable", "tunCapable",
//  "serviceNeedsAttention"} in this order.
std::string run_state_view_json(const RunStateView& view);

}  // namespace norvane::notify
