#pragma once
// The desktop services of the GTK shell: desktop notifications (libnotify)
// and global shortcuts (keybinder, X11). Their operations may be called from
// any thread; the toolkit work runs on the main thread.

#include <filesystem>
#include <memory>
#include <string_view>

#include "libs/shell/seams.hpp"

namespace norvane::shell {

std::shared_ptr<Notifications> make_gtk_notifications(std::string_view app_name);
std::shared_ptr<GlobalShortcuts> make_gtk_shortcuts();
// The desktop's tray icon: a StatusNotifierItem of our own (sni_tray.hpp).
std::shared_ptr<Tray> make_gtk_tray(std::string_view id, std::filesystem::path icon_dir);

}  // namespace norvane::shell
