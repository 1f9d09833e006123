#pragma once
// The tray icon as a StatusNotifierItem on the session bus, with its menu
// exported by libdbusmenu: a left click reaches the activate handler, the
// menu opens on a right click (or on any click when it is set to).

#include <filesystem>
#include <memory>
#include <string_view>

#include "libs/shell/seams.hpp"

namespace norvane::shell {

// The icon image is kept in `icon_dir`, where the tray host reads it.
std::shared_ptr<Tray> make_sni_tray(std::string_view id, std::filesystem::path icon_dir);

}  // namespace norvane::shell
