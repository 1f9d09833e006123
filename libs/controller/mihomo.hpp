#pragma once
// The controller plugin's state, one per application: the current endpoint
// snapshot and the registry of open streams, and the typed calls through
// which the rest of the application reads and steers the running core.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "libs/controller/config.hpp"
#include "libs/controller/errors.hpp"
#include "libs/controller/model/providers.hpp"
#include "libs/controller/model/proxy.hpp"
#include "libs/controller/model/replies.hpp"
#include "libs/controller/stream_id.hpp"
#include "libs/records/base_config.hpp"
#include "libs/runtime/runtime.hpp"
#include "libs/values/json.hpp"

namespace norvane::controller {

class WsConnectionMap;

class Mihomo {
    struct PassKey {};

public:
    // Builds the HTTP client and the first snapshot. An endpoint given as a
    // local socket that is not an absolute path is read as TCP host:port.
    static PluginResult<std::shared_ptr<Mihomo>> create(ControllerPluginOptions options);

    Mihomo(PassKey, std::shared_ptr<const ControllerConfig> config, ControllerPluginOptions options);
    ~Mihomo();
    Mihomo(const Mihomo&) = delete;
    Mihomo& operator=(const Mihomo&) = delete;

    // The current snapshot; it stays valid for as long as it is held.
    std::shared_ptr<const ControllerConfig> current_controller_config() const { return config_.load(); }

    // Each replaces the snapshot in one swap; an absent value clears the field
    // (for the port: 9090 is used).
    void set_external_host(std::optional<std::string> host);
    void set_external_port(std::optional<std::uint16_t> port);
    void set_secret(std::optional<std::string> secret);
    void update_controller(std::optional<std::string> host, std::optional<std::uint16_t> port);
    // Points the client at the socket of a newly started core: the socket path
    // and the client change together. Streams already open keep their connection.
    Status set_controller_pipe(std::string socket_path);

    const std::shared_ptr<WsConnectionMap>& registry() const { return registry_; }
    Result<StreamId> new_stream_id() const;
    // The home folder inside which reloaded configuration files must lie.
    Result<std::filesystem::path> home_dir() const;
    std::chrono::nanoseconds stream_listing_interval() const { return options_.stream_listing_interval; }

    // The typed calls; each is one exchange with the controller.
    runtime::Task<PluginResult<Proxies>> request_proxies() const;
    runtime::Task<PluginResult<MihomoVersion>> request_core_version() const;
    runtime::Task<PluginStatus> request_reload_configs(bool force, std::string config_path) const;
    runtime::Task<PluginResult<config::BaseConfig>> request_base_config() const;
    runtime::Task<PluginResult<Proxy>> request_group(std::string group_name) const;
    runtime::Task<PluginResult<RuleProviders>> request_rule_providers() const;
    runtime::Task<PluginResult<ProxyProviders>> request_proxy_providers() const;
    runtime::Task<PluginStatus> request_close_all_connections() const;
    runtime::Task<PluginStatus> request_select_node(std::string group_name, std::string node_name) const;
    runtime::Task<PluginStatus> request_patch_base_config(values::JsonValue value) const;

private:
    template <class Edit>
    void replace(Edit&& edit);

    std::atomic<std::shared_ptr<const ControllerConfig>> config_;
    std::shared_ptr<WsConnectionMap> registry_;
    ControllerPluginOptions options_;
};

}  // namespace norvane::controller
