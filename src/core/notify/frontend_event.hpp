#pragma once
// The one path by which the native side tells the front-end about changes:
// a closed set of named events with JSON payloads, delivered to the main web
// view on the shell's main thread. Best effort: what cannot be delivered is
// logged and dropped, callers never learn of it.

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "libs/shell/app.hpp"
#include "src/core/notify/run_state_view.hpp"
#include "src/utils/notify/notice_status.hpp"

namespace norvane::notify {

// The web view that receives the events.
inline constexpr std::string_view kMainWebviewLabel = "main";

struct RefreshClash {};
struct RefreshPallow {};
struct RefreshProfiles {};
struct RefreshProxy {};
struct Notice {
    NoticeStatus status = NoticeStatus::Info;
    std::shared_ptr<const std::string> message;
};
struct ProfileChanged {
    std::string uid;
};
struct TimerUpdated {
    std::string uid;
};
struct ProfileUpdateStarted {
    std::string uid;
};
struct ProfileUpdateCompleted {
    std::string uid;
};
struct RunStateChanged {
    RunStateView view;
};
struct PendingFailuresChanged {};

// The order is fixed: the alternative's index is the event's index.
using FrontendEvent = std::variant<RefreshClash, RefreshPallow, RefreshProfiles, RefreshProxy, Notice,
                                   ProfileChanged, TimerUpdated, ProfileUpdateStarted, ProfileUpdateCompleted,
                                   RunStateChanged, PendingFailuresChanged>;

// "pallow://refresh-clash-config", ..., "profile-changed", ...
std::string_view frontend_event_name(const FrontendEvent& event);
// The payload as compact JSON: null for the unit events, [key, message] for a
// notice, the bare uid string for ProfileChanged and TimerUpdated, {"uid": uid}
// for the profile updates, the view object for RunStateChanged.
std::string frontend_event_payload_json(const FrontendEvent& event);

// Drops the event while the program is exiting; otherwise hands it to the
// application's main thread. Without an application handle the event is
// dropped with an error record.
void send_frontend_event(FrontendEvent event);

// Sends the notice event with a copy of the message.
void send_notice(NoticeStatus status, std::string_view message);

// Schedules the emit on the main thread of `app`, whatever the exiting flag.
void dispatch_frontend_event(const std::shared_ptr<shell::App>& app, FrontendEvent event);

// Main thread: emits the event to the web view labelled "main"; without one
// the event is dropped silently.
void emit_on_main_webview(shell::App& app, std::string_view name, std::string_view payload_json);

// The front-end's typed view of the events: one field per event, keyed on the
// wire by the event's name, in event order. The sender takes its names and the
// generated bindings their event map from this one table.
struct EventPayloadDescription {
    std::string_view field;
    std::string_view event;
    // The payload's type as the bindings name it; empty for no payload.
    std::string_view payload_type;
};
extern const std::array<EventPayloadDescription, std::variant_size_v<FrontendEvent>> kEventPayloads;

}  // namespace norvane::notify
