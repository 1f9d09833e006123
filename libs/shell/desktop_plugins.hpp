#pragma once
// The page's plugins over the shell's desktop services: "notification"
// (shows a desktop notification) and "global-shortcut" (tells whether a
// shortcut is taken). The program owns its hotkeys through its settings, so
// the page may look at the shortcuts but not change them.

#include "libs/shell/app.hpp"
#include "libs/shell/context.hpp"

namespace norvane::shell {

inline constexpr std::string_view kNotificationPluginName = "notification";
inline constexpr std::string_view kGlobalShortcutPluginName = "global-shortcut";

// Commands: "is_permission_granted" (true while a notification service is
// set), "request_permission" ("granted" or "denied"), "notify" with
// {"options": {"title", "body"}} (the body may be absent).
Plugin notification_plugin();
// Commands: "is_registered" with {"shortcut": accelerator}.
Plugin global_shortcut_plugin();

// The main window's grants for both.
Capability desktop_plugins_capability();

}  // namespace norvane::shell
