#pragma once
// The desktop services of the GTK shell: desktop notifications (libnotify)
// and global shortcuts (keybinder, X11). Their operations may be called from
// any thread; the toolkit work runs on the main thread, the notification
// service's calls on a thread of their own.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

#include "libs/shell/seams.hpp"

namespace norvane::shell {

// How long a notification's outcome waits for the desktop's notification
// service before it is given up.
inline constexpr std::chrono::milliseconds kNotificationAnswerLimit{5000};

// Notifications are shown from a thread of their own (notification servers
// may be slow or silent); the outcome arrives within `answer_limit`.
std::shared_ptr<Notifications> make_gtk_notifications(
    std::string_view app_name, std::chrono::milliseconds answer_limit = kNotificationAnswerLimit);
std::shared_ptr<GlobalShortcuts> make_gtk_shortcuts();
// The desktop's tray icon: a StatusNotifierItem of our own (sni_tray.hpp).
std::shared_ptr<Tray> make_gtk_tray(std::string_view id, std::filesystem::path icon_dir);

}  // namespace norvane::shell
