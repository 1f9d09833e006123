/*
 * Carries an event from any caller to the main web view. Sending checks the exiting flag and the
 * application handle, then dispatching posts a task to the main thread, and that task builds the
 * name and the JSON and emits them. Names come from one table indexed by the variant, while
 * payloads come from a visitor over the same variant. Failures end in the log and are not returned
 * to the caller.
 */
#include "src/core/notify/frontend_event.hpp"

#include <nlohmann/json.hpp>

#include "libs/codec/outside_text.hpp"
#include "libs/logging/log.hpp"
#include "libs/shell/handle/app_handle.hpp"
#include "libs/values/json.hpp"
#include "src/core/notify/exiting.hpp"

namespace norvane::notify {

// Row order must match the alternatives of FrontendEvent: ProfileChanged has index 5, so the sixth
// row names it. Extra rows do not compile, but a missing one does and leaves an empty name at the
// end.
const std::array<EventPayloadDescription, std::variant_size_v<FrontendEvent>> kEventPayloads = {{
    {"refresh_clash", "pallow://refresh-clash-config", ""},
    {"refresh_pallow", "pallow://refresh-pallow-config", ""},
    {"refresh_profiles", "pallow://refresh-profiles", ""},
    {"refresh_proxy", "pallow://refresh-proxy-config", ""},
    {"notice", "pallow://notice-message", "[NoticeStatus, string]"},
    {"profile_changed", "profile-changed", "string"},
    {"timer_updated", "pallow://timer-updated", "string"},
    {"profile_started", "profile-update-started", "ProfileUpdatePayload"},
    {"profile_completed", "profile-update-completed", "ProfileUpdatePayload"},
    {"run_state", "pallow://run-state-changed", "RunStateView"},
    {"pending_failures", "pallow://pending-failures-changed", ""},
}};

std::string_view frontend_event_name(const FrontendEvent& event) {
    return kEventPayloads.at(event.index()).event;
}

namespace {

// Goes through the JSON writer so that quotes, backslashes and line feeds in the text are escaped
// and the result includes its own quotes.
std::string json_string(std::string_view text) {
    std::string out;
    values::write_json_value(out, values::JsonValue(std::string(text)));
    return out;
}

// Joins several lambdas into one visitor; overload resolution then picks the one whose parameter
// fits the alternative.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};

}  // namespace

std::string frontend_event_payload_json(const FrontendEvent& event) {
    // The last, generic lambda takes the alternatives that no other lambda names. A new event with
    // data therefore compiles without a lambda of its own, but is sent as null.
    return std::visit(
        Overload{
            [](const Notice& n) {
                // A notice without a message still yields two elements, for example ["info",""].
                std::string out = "[";
                out += json_string(notice_status_key(n.status));
                out += ',';
                // The floor beneath the marking of outside text; a notice keeps its own lines.
                out += json_string(n.message ? codec::escape_controls(*n.message, codec::LineFeeds::Keep)
                                             : std::string());
                out += ']';
                return out;
            },
            [](const ProfileChanged& e) { return json_string(e.uid); },
            [](const TimerUpdated& e) { return json_string(e.uid); },
            [](const ProfileUpdateStarted& e) { return "{\"uid\":" + json_string(e.uid) + "}"; },
            [](const ProfileUpdateCompleted& e) { return "{\"uid\":" + json_string(e.uid) + "}"; },
            [](const RunStateChanged& e) { return run_state_view_json(e.view); },
            [](const auto&) { return std::string("null"); },
        },
        event);
}

void send_frontend_event(FrontendEvent event) {
    // Checked before the handle, so an event sent during exit leaves no error record even if the
    // handle is missing. The flag is not read again when the queued task runs.
    if (is_exiting()) return;
    auto app = handle::app_handle();
    if (!app) {
        // Setup sets the handle before anything can send; an event sent
        // earlier is a fault of its sender, reported here and dropped.
        NV_LOG_ERROR(Frontend, "event {} not sent: {}", frontend_event_name(event), app.error().render());
        return;
    }
    dispatch_frontend_event(*app, std::move(event));
}

void send_notice(NoticeStatus status, std::string_view message) {
    // The text is copied here because the task runs after the caller's view may have ended; copies
    // of the event then share that one string.
    send_frontend_event(Notice{status, std::make_shared<const std::string>(message)});
}

void dispatch_frontend_event(const std::shared_ptr<shell::App>& app, FrontendEvent event) {
    if (!app) return;
    // Weak: a queued event must not keep the application alive.
    std::weak_ptr<shell::App> weak = app;
    // The task owns the event, and the result tells only whether the task was queued, not whether
    // the event was delivered.
    auto posted = app->post([weak, event = std::move(event)] {
        auto app = weak.lock();
        if (!app) return;
        emit_on_main_webview(*app, frontend_event_name(event), frontend_event_payload_json(event));
    });
    if (!posted)
        NV_LOG_WARN(Frontend, "Failed to dispatch event on main thread: {}", posted.error().render());
}

void emit_on_main_webview(shell::App& app, std::string_view name, std::string_view payload_json) {
    // Looked up at delivery, so a window that went away after the event was queued is noticed
    // here.
    auto window = app.get_window(kMainWebviewLabel);
    if (!window) return;
    if (auto emitted = window->emit_json_text(name, payload_json); !emitted)
        NV_LOG_WARN(Frontend, "Event emit failed: {}", emitted.error().render());
}

}  // namespace norvane::notify
