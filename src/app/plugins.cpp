#include "src/app/plugins.hpp"

#include <map>

#include "libs/controller/plugin.hpp"
#include "libs/shell/app.hpp"
#include "libs/shell/desktop_plugins.hpp"
#include "libs/sysinfo/sysinfo.hpp"
#include "src/config/controller_endpoint.hpp"
#include "src/app/app_context.hpp"
#include "src/app/stock_plugins.hpp"
#include "src/platform/this_process.hpp"
#include "src/utils/dirs/dirs.hpp"

namespace norvane::app {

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
    //   3 "updater"            the program's updater: check, download and install
    //   4 "clipboard-manager"  text in and out
    //   5 "process"            restart and exit for the front-end
    //   6 "global-shortcut"    no handler here; hotkeys are registered later
    //   7 "fs"                 text files inside the data folder only
    //   8 "dialog"             message, question and file pickers
    //   9 "shell"
    //  10 "opener"             web and mail links, the program's own folders
    //  11 "deep-link"          the links of this start; hand-overs raise "deep-link://new-url"
    //  12 "http"               requests for the front-end, as far as `http_request` reaches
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
    std::map<std::string, shell::Plugin> stock;
    for (shell::Plugin& plugin : stock_plugins()) {
        std::string name = plugin.name;
        stock.emplace(std::move(name), std::move(plugin));
    }
    builder.plugin(shell::notification_plugin());
    builder.plugin(stock.at("updater"));
    builder.plugin(stock.at("clipboard-manager"));
    builder.plugin(stock.at("process"));
    builder.plugin(shell::global_shortcut_plugin());
    for (const char* name : {"fs", "dialog", "shell", "opener", "deep-link", "http"})
        builder.plugin(stock.at(name));
    builder.plugin(controller::controller_plugin(controller_plugin_options(controller_plugin_settings())));
    return builder;
}

}  // namespace norvane::app
