#pragma once
// The shell plugins the application registers, in their fixed order.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "libs/shell/app.hpp"

namespace norvane::app {

// How the controller plugin reaches the core's controller.
struct ControllerPluginSettings {
    // The local endpoint of the sidecar core's controller.
    std::string socket_path;
    std::string host = "127.0.0.1";
    std::uint16_t port = 9090;
    std::optional<std::string> secret;
    std::chrono::seconds duration{5};
    // Talk to the controller over socket_path rather than host and port.
    bool use_local_socket = true;
};

// The controller plugin's settings, with the endpoint read now.
ControllerPluginSettings controller_plugin_settings();

// Adds the plugins to the builder in their order and hands it back.
shell::Builder register_plugins(shell::Builder builder);

}  // namespace norvane::app
