#pragma once
// The running core's state: the loaded configuration, chosen group members,
// delay test results, open connections and traffic totals, and the JSON
// views the controller serves of them. Single-threaded: only the core's
// event loop touches it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/stub-core/behaviour.hpp"
#include "tests/support/stub-core/config.hpp"

namespace norvane::stub_core {

struct TrackedConnection {
    std::string id;
    ojson metadata;
    std::uint64_t upload = 0;
    std::uint64_t download = 0;
    std::string start;
    std::vector<std::string> chains;
    std::string rule, rule_payload;
    std::function<void()> close;  // closes both sides of the connection
};

class Core {
public:
    Core(std::string home, std::string config_path, CoreConfig config, Behaviour behaviour);

    const std::string& home() const { return home_; }
    const std::string& config_path() const { return config_path_; }
    CoreConfig& config() { return config_; }
    const Behaviour& behaviour() const { return behaviour_; }
    // The version GET /version reports unless the behaviour names one.
    std::string version() const { return behaviour_.version.value_or(default_version_); }
    void set_default_version(std::string v) { default_version_ = std::move(v); }
    void set_behaviour(Behaviour b) { behaviour_ = std::move(b); }

    // Replaces the configuration, keeping chosen members where they still
    // exist. Without `force_ports` the listener settings of the old
    // configuration stay.
    void install(CoreConfig config, bool force_ports);

    // The member a group uses now ("" for groups without one).
    std::string current_member(const Proxy& group) const;
    // The outbound names a connection through `name` passes: [node, ..., name].
    std::vector<std::string> chain_of(const std::string& name) const;

    // PUT /proxies/{group}: "" on success, else the failure message.
    std::string select(const std::string& group, const std::string& member);
    // DELETE /proxies/{group}: clears the fixed member of URLTest and Fallback.
    bool unfix(const std::string& group);

    void record_delay(const std::string& proxy, const std::string& url, unsigned delay, bool satisfied);

    // JSON views.
    ojson proxy_json(const Proxy& p) const;
    ojson proxies_reply() const;
    ojson groups_reply() const;
    ojson proxy_provider_json(const ProxyProvider& p) const;
    ojson proxy_providers_reply() const;
    ojson rule_providers_reply() const;
    ojson rules_reply() const;
    ojson connections_snapshot() const;

    // Connections through the mixed port.
    std::shared_ptr<TrackedConnection> track(ojson metadata, std::function<void()> close);
    void untrack(const std::string& id);
    bool close_connection(const std::string& id);
    void close_all_connections();
    void add_traffic(std::uint64_t up, std::uint64_t down);
    std::uint64_t upload_total() const { return upload_total_; }
    std::uint64_t download_total() const { return download_total_; }
    void set_last_memory(std::uint64_t m) { last_memory_ = m; }

private:
    void load_selections();
    void save_selections() const;
    void apply_selections();

    std::string home_;
    std::string config_path_;
    CoreConfig config_;
    Behaviour behaviour_;
    std::string default_version_ = "v1.19.0";
    std::map<std::string, std::string> selections_;
    std::map<std::string, std::shared_ptr<TrackedConnection>> connections_;
    std::vector<std::string> connection_order_;
    std::uint64_t upload_total_ = 0;
    std::uint64_t download_total_ = 0;
    std::uint64_t last_memory_ = 0;
};

// The resident memory of this process in bytes (0 when unknown).
std::uint64_t resident_memory();

}  // namespace norvane::stub_core
