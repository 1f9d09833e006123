/*
 * Creates the plugin state from the application's options and swaps in changed endpoint settings
 * while requests may be running. create settles the transport, checks a TCP host, builds the
 * client and fills the first snapshot. A published snapshot is not edited again: the setters go
 * through replace, which changes a copy and publishes it atomically, so a reader holding the old
 * pointer keeps one consistent endpoint. The registry and the options are set once, by the
 * constructor.
 */
#include "libs/controller/mihomo.hpp"

#include <fmt/format.h>

#include "libs/controller/http_client.hpp"
#include "libs/controller/plugin_log.hpp"
#include "libs/controller/request.hpp"
#include "libs/controller/ws_registry.hpp"
#include "libs/random/random.hpp"

namespace norvane::controller {

namespace {

PluginResult<std::shared_ptr<const HttpClient>> build_client(ControllerProtocol protocol,
                                                             const std::optional<std::string>& socket_path) {
    auto client = HttpClient::build(protocol, socket_path);
    if (!client)
        return plugin_fail(MihomoPluginError::http(Failure("builder error", std::move(client.error()))));
    return std::move(*client);
}

}  // namespace

PluginResult<std::shared_ptr<Mihomo>> Mihomo::create(ControllerPluginOptions options) {
    if (options.protocol == ControllerProtocol::LocalSocket) {
        if (!options.socket_path)
            return plugin_fail(MihomoPluginError::missing_path_parameter("socket_path"));
        if (!options.socket_path->starts_with('/')) {
            // The endpoint could not be had as a socket; its fallback is an address.
            auto address = parse_host_port(*options.socket_path);
            if (!address) {
                return plugin_fail(MihomoPluginError::http(Failure(
                    fmt::format("controller endpoint `{}` is neither an absolute socket path nor host:port",
                                *options.socket_path))));
            }
            NV_CTL_WARN(kClientTarget, "controller endpoint {} is not a socket path; using TCP",
                        *options.socket_path);
            // This is set before the host check below, so a host taken from the fallback goes
            // through that check as well. socket_path keeps the address text.
            options.protocol = ControllerProtocol::Tcp;
            options.external_host = address->first;
            options.external_port = address->second;
        }
    }
    if (options.protocol == ControllerProtocol::Tcp && options.external_host &&
        !valid_controller_host(*options.external_host)) {
        return plugin_fail(MihomoPluginError::http(Failure(fmt::format(
            "controller host `{}` is not a host name, an IPv4 address or a bracketed IPv6 address",
            *options.external_host))));
    }
    auto client = build_client(options.protocol, options.socket_path);
    if (!client) return plugin_fail(std::move(client.error()));

    // The fields are copied, not moved, because the whole options object goes into the new Mihomo
    // afterwards.
    auto config = std::make_shared<ControllerConfig>();
    config->external_host = options.external_host;
    config->secret = options.secret;
    config->socket_path = options.socket_path;
    config->timeout = options.timeout;
    config->client = std::move(*client);
    config->external_port = options.external_port;
    config->protocol = options.protocol;
    config->operations = options.operations;
    // new_stream_id passes this source on without testing it, so it has to be filled in here when
    // the caller gave none.
    if (!options.random)
        options.random = [](std::span<std::uint8_t> out) { return random::secure_random_bytes(out); };
    // make_shared can only use a public constructor; naming its PassKey argument takes access to
    // the class's private part.
    return std::make_shared<Mihomo>(PassKey{}, std::move(config), std::move(options));
}

Mihomo::Mihomo(PassKey, std::shared_ptr<const ControllerConfig> config, ControllerPluginOptions options)
    : config_(std::move(config)),
      registry_(std::make_shared<WsConnectionMap>()),
      options_(std::move(options)) {}

Mihomo::~Mihomo() = default;

// `edit` can run several times, each time on a fresh copy, so it must not move out of what it
// captured; the setters' lambdas copy their values for that reason. If one thread sets the host
// while another sets the secret, the loser of the swap repeats its edit on the winner's snapshot.
template <class Edit>
void Mihomo::replace(Edit&& edit) {
    auto current = config_.load();
    // A failed exchange loads the stored pointer into `current`, so the loop needs no load of its
    // own. The weak form may also fail without a rival, which costs one more round.
    while (true) {
        auto next = std::make_shared<ControllerConfig>(*current);
        edit(*next);
        // Another writer got there first: edit its snapshot instead, so that
        // its change survives.
        if (config_.compare_exchange_weak(current, std::shared_ptr<const ControllerConfig>(std::move(next))))
            return;
    }
}

void Mihomo::set_external_host(std::optional<std::string> host) {
    replace([&](ControllerConfig& c) { c.external_host = host; });
}

void Mihomo::set_external_port(std::optional<std::uint16_t> port) {
    replace([&](ControllerConfig& c) { c.external_port = port; });
}

void Mihomo::set_secret(std::optional<std::string> secret) {
    replace([&](ControllerConfig& c) { c.secret = secret; });
}

void Mihomo::update_controller(std::optional<std::string> host, std::optional<std::uint16_t> port) {
    replace([&](ControllerConfig& c) {
        c.external_host = host;
        c.external_port = port;
    });
}

Status Mihomo::set_controller_pipe(std::string socket_path) {
    if (!socket_path.starts_with('/'))
        return fail(fmt::format("controller socket `{}` is not an absolute path", socket_path));
    // A socket path always means the local socket, also after the start fell
    // back to TCP: the protocol, the path and the client change together.
    auto client = HttpClient::build(ControllerProtocol::LocalSocket, socket_path);
    // A failed build returns before the swap and leaves the old endpoint in force.
    if (!client) return fail(std::move(client.error()));
    replace([&](ControllerConfig& c) {
        c.protocol = ControllerProtocol::LocalSocket;
        c.socket_path = socket_path;
        c.client = *client;
    });
    return {};
}

Result<StreamId> Mihomo::new_stream_id() const {
    return StreamId::random(options_.random);
}

Result<std::filesystem::path> Mihomo::home_dir() const {
    // The folder is asked for on each call and not kept, so a missing callback has to be caught
    // here before it is invoked.
    if (!options_.home_dir)
        return fail("the application's home folder is not known to the controller plugin");
    return options_.home_dir();
}

}  // namespace norvane::controller
