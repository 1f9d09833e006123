/*
 * Builds the text of a desktop notification from an event and shows it through the application.
 * The event's kind selects a group of translation keys, and for the two on/off toggles the new
 * state selects the body within that group. Sending stops early, before any text is translated,
 * when there is no application or no notification service.
 */
#include "src/core/notify/desktop_notification.hpp"

#include <fmt/format.h>

#include "libs/i18n/i18n.hpp"
#include "libs/shell/handle/app_handle.hpp"
#include "libs/shell/seams.hpp"

namespace norvane::notify {

namespace {

// The search resumes after the inserted text, so a replacement that itself contains the pattern is
// not expanded again. The pattern must not be empty: an empty one matches at every position and
// the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

NotificationText notification_text(const NotificationEvent& event) {
    using Kind = NotificationEvent::Kind;
    std::string_view name;
    // Kinds without an on/off state keep this key. TunModeToggled with on set reads
    // notifications.tunModeToggled.title and notifications.tunModeToggled.on instead.
    std::string_view body = "body";
    switch (event.kind) {
        case Kind::DashboardToggled:
            name = "dashboardToggled";
            break;
        case Kind::ClashModeChanged:
            name = "clashModeChanged";
            break;
        case Kind::SystemProxyToggled:
            name = "systemProxyToggled";
            body = event.on ? "on" : "off";
            break;
        case Kind::SystemProxyFailed:
            name = "systemProxyFailed";
            break;
        case Kind::SystemProxyGuardStopped:
            name = "systemProxyGuardStopped";
            break;
        case Kind::TunModeToggled:
            name = "tunModeToggled";
            body = event.on ? "on" : "off";
            break;
        case Kind::LightweightModeEntered:
            name = "lightweightModeEntered";
            break;
        case Kind::ProfilesReactivated:
            name = "profilesReactivated";
            break;
        case Kind::AppQuit:
            name = "appQuit";
            break;
    }
    NotificationText text{i18n::translate(fmt::format("notifications.{}.title", name)),
                          i18n::translate(fmt::format("notifications.{}.{}", name, body))};
    // The mode goes in after translation, so each language decides where {mode} stands; a body
    // without the placeholder stays unchanged.
    if (event.kind == Kind::ClashModeChanged)
        text.body = replace_all(std::move(text.body), "{mode}", event.mode);
    return text;
}

void send_desktop_notification(const NotificationEvent& event) {
    auto app = handle::app_handle_if_set();
    if (!app) return;
    auto notifications = app->notifications();
    if (!notifications) return;
    NotificationText text = notification_text(event);
    // Not waited for: the sender goes on whether or not the desktop shows it.
    notifications->show(text.title, text.body);
}

}  // namespace norvane::notify
