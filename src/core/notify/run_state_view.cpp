/*
 * Turns run-state facts into the view the front-end gets and writes that view as JSON. The derived
 * flags are worked out once, when the view is made; the JSON step only copies them and turns enums
 * into text through the functions above it.
 */
#include "src/core/notify/run_state_view.hpp"

#include <array>
#include <nlohmann/json.hpp>

namespace norvane::notify {

std::string_view service_health_text(ServiceHealthKind kind) {
    // Indexed by the enumerator's value, so the order must match the enum: VersionMismatch is 3
    // and gives "versionMismatch". A value past the end makes at() throw std::out_of_range.
    static constexpr std::array<std::string_view, 5> kTexts = {"unknown", "ready", "notInstalled",
                                                               "versionMismatch", "unavailable"};
    return kTexts.at(static_cast<std::size_t>(kind));
}

std::string_view pending_action_text(PendingAction action) {
    static constexpr std::array<std::string_view, 4> kTexts = {"install", "uninstall", "reinstall",
                                                               "forceReinstall"};
    return kTexts.at(static_cast<std::size_t>(action));
}

std::string_view running_mode_text(runstate::RunningMode mode) {
    switch (mode) {
        case runstate::RunningMode::Service:
            return "Service";
        case runstate::RunningMode::Sidecar:
            return "Sidecar";
        case runstate::RunningMode::NotRunning:
            return "NotRunning";
    }
    return "NotRunning";
}

RunStateView make_run_state_view(const RunStateFacts& facts) {
    RunStateView view;
    view.mode = facts.mode;
    view.service = facts.service;
    // For any other health the reason stays unset, even if the facts carry an old text, and
    // becomes null in the JSON.
    if (facts.service == ServiceHealthKind::Unavailable)
        view.service_unavailable_reason = facts.unavailable_reason;
    view.pending_action = facts.pending_action;
    view.sidecar_allowed = facts.sidecar_allowed;
    view.is_admin = facts.is_admin;
    view.op_in_flight = facts.op_in_flight;
    // A ready service does not count as usable while an operation is in flight; tun_capable then
    // drops too, unless the user is admin.
    view.service_usable = facts.service == ServiceHealthKind::Ready && !facts.op_in_flight;
    view.tun_capable = facts.is_admin || view.service_usable;
    const bool service_broken = facts.service == ServiceHealthKind::VersionMismatch ||
                                facts.service == ServiceHealthKind::Unavailable;
    // An operation in flight silences the flag. Otherwise a pending action raises it by itself,
    // while a broken service does so only when the sidecar is not allowed: VersionMismatch with
    // sidecar_allowed true gives false. NotInstalled does not count as broken.
    view.service_needs_attention = !facts.op_in_flight && (facts.pending_action.has_value() ||
                                                           (!facts.sidecar_allowed && service_broken));
    return view;
}

std::string run_state_view_json(const RunStateView& view) {
    nlohmann::ordered_json out;
    out["mode"] = running_mode_text(view.mode);
    out["service"] = service_health_text(view.service);
    out["serviceUnavailableReason"] =
        view.service_unavailable_reason ? nlohmann::ordered_json(*view.service_unavailable_reason) : nullptr;
    out["pendingAction"] =
        view.pending_action ? nlohmann::ordered_json(pending_action_text(*view.pending_action)) : nullptr;
    out["sidecarAllowed"] = view.sidecar_allowed;
    out["isAdmin"] = view.is_admin;
    out["opInFlight"] = view.op_in_flight;
    out["serviceUsable"] = view.service_usable;
    out["tunCapable"] = view.tun_capable;
    out["serviceNeedsAttention"] = view.service_needs_attention;
    // Indent -1 gives a single line; the replace handler puts U+FFFD for invalid UTF-8, for
    // instance in the reason text, where the default handler would throw.
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace norvane::notify
