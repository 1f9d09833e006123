#pragma once
// The controller plugin as the desktop shell sees it: registered under the
// name "mihomo", its setup keeps the plugin state (Mihomo) as managed state,
// and its handler runs the 39 commands the front-end calls as
// "plugin:mihomo|<command>".

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/controller/config.hpp"
#include "libs/runtime/failure.hpp"
#include "libs/shell/app.hpp"

namespace norvane::controller {

inline constexpr std::string_view kPluginName = "mihomo";

// The command names, in the plugin's declaration order.
std::span<const std::string_view> plugin_command_names();

// The grant of every command to the window labelled "main", keyed
// "plugin:mihomo|<command>".
shell::Capability controller_capability();
// "allow-<command>" and "deny-<command>" with underscores as hyphens.
std::vector<std::string> plugin_permission_identifiers();

// Builds the plugin state and keeps it as the application's managed state;
// starts the trace listing of open streams.
Status setup_controller_plugin(shell::App& app, ControllerPluginOptions options);

// The handler: true when the name is one of the plugin's commands (the call
// is then answered exactly once), false otherwise (nothing is answered).
bool dispatch_plugin_command(shell::CommandRequest& request);

// The plugin to register on the shell's builder.
shell::Plugin controller_plugin(ControllerPluginOptions options);

}  // namespace norvane::controller
