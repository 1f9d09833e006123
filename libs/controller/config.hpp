#pragma once
// The controller endpoint: which transport, where, with which secret, HTTP
// client and time-outs. One immutable snapshot per change; whoever sends a
// request takes the current snapshot once and keeps it to the end.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libs/controller/stream_id.hpp"
#include "libs/runtime/failure.hpp"

namespace norvane::controller {

enum class ControllerProtocol : std::uint8_t {
    // HTTP to external_host:external_port; the secret goes with every request.
    Tcp = 0,
    // HTTP over the core's local socket at socket_path; no secret is sent.
    LocalSocket = 1,
};

inline constexpr std::uint16_t kDefaultControllerPort = 9090;

// Time-outs of the operations that do not use the snapshot's own.
struct OperationTimeouts {
    std::chrono::nanoseconds reload{std::chrono::seconds(60)};
    std::chrono::nanoseconds provider_update{std::chrono::seconds(30)};
    std::chrono::nanoseconds provider_healthcheck{std::chrono::seconds(60)};
    std::chrono::nanoseconds upgrade{std::chrono::seconds(90)};
    std::chrono::nanoseconds geo_update{std::chrono::seconds(60)};
    // Added to the test time-out of a delay test or a node health check.
    std::chrono::nanoseconds delay_margin{std::chrono::seconds(5)};
};

class HttpClient;

struct ControllerConfig {
    std::optional<std::string> external_host;
    std::optional<std::string> secret;
    std::optional<std::string> socket_path;
    std::chrono::nanoseconds timeout{std::chrono::seconds(5)};
    std::shared_ptr<const HttpClient> client;
    std::optional<std::uint16_t> external_port;
    ControllerProtocol protocol = ControllerProtocol::LocalSocket;
    OperationTimeouts operations;

    std::uint16_t port_or_default() const { return external_port.value_or(kDefaultControllerPort); }
};

// What the application gives the plugin when it registers it.
struct ControllerPluginOptions {
    ControllerProtocol protocol = ControllerProtocol::LocalSocket;
    std::optional<std::string> socket_path;
    std::optional<std::string> external_host;
    std::optional<std::string> secret;
    std::optional<std::uint16_t> external_port;
    std::chrono::nanoseconds timeout{std::chrono::seconds(5)};
    OperationTimeouts operations;
    // The application's home folder: configuration files that the front-end
    // asks the core to load must lie inside it. Without it no such request is sent.
    std::function<Result<std::filesystem::path>()> home_dir;
    // Where stream identifiers come from; the operating system's source by default.
    RandomSource random;
    // Cadence of the trace listing of open streams.
    std::chrono::nanoseconds stream_listing_interval{std::chrono::seconds(1)};
};

// True for a host name (letters, digits and hyphens in dot-separated labels),
// an IPv4 address or an IPv6 address in brackets.
bool valid_controller_host(std::string_view host);

// Reads "host:port" (the port 1 to 65535; an IPv6 host in brackets).
Result<std::pair<std::string, std::uint16_t>> parse_host_port(std::string_view text);

}  // namespace norvane::controller
