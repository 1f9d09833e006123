#pragma once
// Native desktop notifications that confirm actions the user starts without
// looking at the window (hotkeys above all), in the user's language.

#include <cstdint>
#include <string>
#include <string_view>

namespace norvane::notify {

struct NotificationEvent {
    enum class Kind : std::uint8_t {
        DashboardToggled,
        ClashModeChanged,
        SystemProxyToggled,
        SystemProxyFailed,
        SystemProxyGuardStopped,
        TunModeToggled,
        LightweightModeEntered,
        ProfilesReactivated,
        AppQuit,
    };
    Kind kind;
    // ClashModeChanged: the mode's display name ("Rule", "Global", "Direct").
    std::string_view mode;
    // The two toggles: the state after the switch.
    bool on = false;
};

struct NotificationText {
    std::string title;
    std::string body;
};
// The translated title and body of an event.
NotificationText notification_text(const NotificationEvent& event);

// Shows the event's notification; a desktop that refuses it is not an error.
void send_desktop_notification(const NotificationEvent& event);

}  // namespace norvane::notify
