#pragma once
// The page's plugins over the desktop's own facilities: each answers a few
// basic calls and reaches no further than the program's own files, links and
// limits allow.
//   "updater"            "check", "download_and_install" {version}
//   "clipboard-manager"  "read_text", "write_text" {text}
//   "process"            "exit" {code?} (the quit path), "restart"
//   "fs"                 "read_text_file" {path}, "write_text_file" {path, contents}:
//                        inside the program's data folder only
//   "dialog"             "message" {title?, message}, "ask" {title?, message},
//                        "open" {title?}, "save" {title?}
//   "shell", "opener"    "open_url" {url} (http, https, mailto), "open_path" {path}
//                        (the program's own folders only)
//   "deep-link"          "get_current"; the event "deep-link://new-url" with the
//                        links a second start handed over
//   "http"               "fetch" with the arguments and limits of `http_request`

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "libs/shell/app.hpp"
#include "libs/shell/context.hpp"
#include "src/utils/net/public_request.hpp"

namespace norvane::app {

// The desktop facilities the plugins use; they run on the main thread.
// Unset members use the desktop's own (GTK, the desktop's opener).
struct DesktopFacilities {
    std::function<Result<std::string>()> read_clipboard;
    std::function<Status(const std::string& text)> write_clipboard;
    std::function<void(const std::string& title, const std::string& message)> message;
    std::function<bool(const std::string& title, const std::string& message)> ask;
    std::function<std::optional<std::filesystem::path>(const std::string& title, bool save)> pick_file;
    std::function<Status(const std::string& url)> open_url;
    std::function<Status(const std::filesystem::path& path)> open_path;
    // The quit path and the restart of the whole program.
    std::function<runtime::Task<void>(int code)> exit;
    std::function<runtime::Task<void>()> restart;
};
void set_desktop_facilities(DesktopFacilities facilities);

// The links this start was given (none, or the one deep link).
void set_start_deep_links(std::vector<std::string> links);
// Tells the page about links a second start handed over.
void announce_deep_links(std::vector<std::string> links);

// The plugins, in their registration order; "http" reaches what `reach` allows.
std::vector<shell::Plugin> stock_plugins(net::PublicRequestReach reach = {});
// The main window's grants for their commands.
shell::Capability stock_plugins_capability();

}  // namespace norvane::app
