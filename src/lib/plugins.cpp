#include "src/lib/plugins.hpp"

#include "libs/controller/plugin.hpp"
#include "libs/shell/app.hpp"
#include "libs/shell/desktop_plugins.hpp"
#include "libs/sysinfo/sysinfo.hpp"
#include "src/config/controller_endpoint.hpp"
#include "src/lib/app_context.hpp"
#include "src/platform/this_process.hpp"
#include "src/utils/dirs/dirs.hpp"

namespace norvane::lib {

ControllerPluginSettings controller_plugin_settings() {
    ControllerPluginSettings settings;
    settings.socket_path = config::read_controller_endpoint();
    return settings;
}

namespace {

controller::ControllerPluginOptions controller_plugin_options(const ControllerPluginSettings& settings) {
    controller::ControllerPluginOptions options;
    options.protocol = settings.use_local_socket ? controller::ControllerProtocol::LocalSocket
                                                 : controller::ControllerProtocol::Tcp;
    options.socket_path = settings.socket_path;
    options.external_host = settings.host;
    options.external_port = settings.port;
    options.secret = settings.secret;
    options.timeout = settings.duration;
    options.home_dir = [] { return dirs::app_home_dir(); };
    return options;
}

}  // namespace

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
    builder.plugin(
        shell::Plugin{"quorvel_sysinfo",
                      [](shell::App& app) -> Status {
                          // A record kept from an earlier setup stays.
                          if (app.state<sysinfo::PlatformState>()) return {};
                          app.manage(std::make_shared<sysinfo::PlatformState>(sysinfo::collect_platform(
                              std::string(kProductVersion), platform::running_as_administrator())));
                          return {};
                      },
                      nullptr});
    builder.plugin(shell::notification_plugin());
    builder.plugin(shell::global_shortcut_plugin());
    builder.plugin(controller::controller_plugin(controller_plugin_options(controller_plugin_settings())));
    return builder;
}

}  // namespace norvane::lib
