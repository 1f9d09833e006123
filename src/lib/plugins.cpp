#include "src/lib/plugins.hpp"

#include "src/config/controller_endpoint.hpp"

namespace norvane::lib {

ControllerPluginSettings controller_plugin_settings() {
    ControllerPluginSettings settings;
    settings.socket_path = config::read_controller_endpoint();
    return settings;
}

shell::Builder register_plugins(shell::Builder builder) {
    // The order is fixed; each plugin takes its place here when it is built:
    //   1 "quorvel_sysinfo"    system information (its setup keeps the Platform state)
    //   2 "notification"       desktop notifications
    //   3 "updater"            signed-update verification (endpoint and key from the built-in settings)
    //   4 "clipboard-manager"
    //   5 "process"            restart and exit for the front-end
    //   6 "global-shortcut"    no handler here; hotkeys are registered later
    //   7 "fs"                 scoped file access (scopes from the command grants)
    //   8 "dialog"
    //   9 "shell"
    //  10 "opener"             files, folders and links with the system's handlers
    //  11 "deep-link"          its open handler is attached by the setup hook
    //  12 "http"               requests for the front-end (targets from the command grants)
    //  13 "mihomo"             the core controller's commands and streams, built last with
    //                          controller_plugin_settings(), read at this moment
    return builder;
}

}  // namespace norvane::lib
