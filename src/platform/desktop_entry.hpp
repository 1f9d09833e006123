#pragma once
// Desktop entry files of the freedesktop.org desktops: the launcher through
// which the desktop hands links of a URL scheme to the program, and the
// autostart entries that start programs at logon.

#include <filesystem>
#include <string>
#include <string_view>

#include "libs/runtime/failure.hpp"

namespace norvane::platform {

// $XDG_CONFIG_HOME/autostart, else $HOME/.config/autostart. Nothing is created.
Result<std::filesystem::path> autostart_dir();
// $XDG_DATA_HOME/applications, else $HOME/.local/share/applications.
Result<std::filesystem::path> applications_dir();

// One argument of the Exec key, quoted and escaped so that the desktop
// passes it on unchanged. Control characters cannot be passed and fail.
Result<std::string> desktop_exec_argument(std::string_view arg);
// A value of a string key (Name=...): backslash, line ends and tabs escaped.
std::string desktop_string_value(std::string_view text);

// Writes the entry through a temporary file, creating its folder (private)
// when missing.
Status write_desktop_entry(const std::filesystem::path& file, std::string_view content);

// The launcher that makes the desktop open links of `scheme` with
// `executable`: applications folder/"norvane-<scheme>-handler.desktop",
// declaring the MIME type "x-scheme-handler/<scheme>", made the default
// handler of that type in the user's "mimeapps.list". Written over on every
// call. Fails for a scheme that is not a plain URL scheme name.
// $XDG_CONFIG_HOME/mimeapps.list, else $HOME/.config/mimeapps.list.
Result<std::filesystem::path> mimeapps_list_path();

// The text of a "mimeapps.list" with `desktop_id` as the default application
// of `mime_type` in its [Default Applications] group (the group is added when
// missing); every other line stays as it was.
std::string with_default_application(std::string_view mimeapps, std::string_view mime_type,
                                     std::string_view desktop_id);

Status install_url_scheme_handler(std::string_view scheme, const std::filesystem::path& executable);

}  // namespace norvane::platform
