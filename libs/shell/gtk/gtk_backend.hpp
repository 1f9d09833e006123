#pragma once
// The desktop kind of the shell: GTK 3 windows holding WebKitGTK web views.
// The application's own pages are served from the URL scheme "norvane" out
// of the context's asset resolver; pages call commands through the bridge
// and receive events and channel messages through evaluated scripts.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "libs/shell/backend.hpp"

namespace norvane::shell {

inline constexpr std::string_view kAppScheme = "norvane";

struct GtkBackendOptions {
    // Where the web views keep their storage and their cache; without a data
    // folder they keep nothing on disk.
    std::optional<std::filesystem::path> data_dir;
    std::optional<std::filesystem::path> cache_dir;
    // A diagnostic: the pages' console output goes to the application log
    // (tag Frontend).
    bool forward_console = false;
};

std::unique_ptr<Backend> make_gtk_backend(GtkBackendOptions options);

}  // namespace norvane::shell
