#pragma once
// The application's built-in settings: what the program is called, which
// outside programs and link schemes it owns, which commands each window may
// call, and where its front-end files come from. Fixed when the program is
// built; the shell only reads it.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::shell {

// One front-end file, ready to serve.
struct Asset {
    std::string mime_type;
    std::string bytes;
};

// Looks a front-end file up by its URL path; "/" names the start page.
using AssetResolver = std::function<std::optional<Asset>(std::string_view path)>;

// A grant: the windows with these labels may call these plugin commands
// (each written "plugin:<plugin>|<command>").
struct Capability {
    std::string identifier;
    std::vector<std::string> windows;
    std::vector<std::string> commands;
};

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    // Outside programs shipped beside the executable.
    std::vector<std::string> sidecars;
    // URL schemes whose links are handed to the application.
    std::vector<std::string> deep_link_schemes;
    std::vector<Capability> capabilities;
    // Per-plugin configuration objects as JSON texts, by plugin name.
    std::map<std::string, std::string> plugin_config;
    AssetResolver assets;

    // True when a capability grants `command_key` to the window `window_label`.
    bool allows(std::string_view window_label, std::string_view command_key) const;
};

}  // namespace norvane::shell
