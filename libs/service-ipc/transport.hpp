#pragma once
// The service's local socket: HTTP/1.1 with JSON bodies, one fresh
// connection per request. Before a connection carries its first byte the
// server behind it is proved: its user must be the service's user (root in
// production) and its process the one the caller's check accepts. Only
// failures to connect are repeated; a request that was sent is never sent
// again.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::service_ipc {

using Millis = std::chrono::milliseconds;

// The process-wide settings of the IPC client.
struct IpcConfig {
    Millis default_timeout{50};
    unsigned max_retries = 8;
    Millis retry_delay{150};
    friend bool operator==(const IpcConfig&, const IpcConfig&) = default;
};

// Replaces the process-wide value; clients built later use it.
void set_ipc_config(IpcConfig config);
// The stored value, or the defaults (50 ms, 8, 150 ms) before anything was stored.
IpcConfig current_ipc_config();
// "IpcConfig { default_timeout: 1s, max_retries: 20, retry_delay: 500ms }"
std::string debug_string(const IpcConfig& config);

// Who may answer on the service socket.
struct ServicePeer {
    // The user the server must run as.
    uid_t uid = 0;
    // Accepts or refuses the server's process id; when empty, any process of
    // that user is accepted.
    std::function<Status(pid_t)> verify_server;
};

struct ServiceEndpoint {
    std::string socket_path;
    ServicePeer peer;
    // When set, no request waits longer than this, whatever its own limit.
    std::optional<Millis> time_limit_cap;
    // When set, a socket that is not there, or that nothing listens on, fails
    // the call at once instead of being tried again: for a caller that takes
    // an absent service for what it is, so only a present, slow one costs
    // the call's limit.
    bool absent_is_final = false;
};

// The environment variable that names the service's socket in place of the
// path this build was configured with (a test's own, say); only an absolute
// path counts. Whoever answers there is still judged as the service.
inline constexpr const char* kServiceSocketSetting = "NORVANE_SERVICE_SOCKET";
// The socket path: the setting above, else the one this build was
// configured with.
std::string configured_service_socket_path();

// A new connection is tried at most twice, 10 ms apart (the delay doubles
// and never exceeds 200 ms); see also ServiceEndpoint::absent_is_final.
inline constexpr unsigned kConnectAttempts = 2;
inline constexpr Millis kConnectDelay{10};
inline constexpr Millis kConnectDelayMax{200};
// A PUT without a limit of its own gets this one.
inline constexpr Millis kPutTimeout{2000};

struct ServiceHttpRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::optional<Millis> own_timeout;
};

struct ServiceHttpReply {
    unsigned status = 0;
    std::string body;
};

// A client for one service call: the endpoint and the settings read when
// it was built.
class ServiceIpcClient {
public:
    ServiceIpcClient() = default;
    ServiceIpcClient(ServiceEndpoint endpoint, IpcConfig config)
        : endpoint_(std::move(endpoint)), config_(config) {}

    const ServiceEndpoint& endpoint() const { return endpoint_; }
    const IpcConfig& config() const { return config_; }

    // The time limit of a request: its own, else 2 s for PUT, else the
    // default time-out; never above the endpoint's cap.
    Millis time_limit(const ServiceHttpRequest& request) const;

    // Connects (repeating only failures to connect), proves the server, sends
    // the request once and reads the whole reply.
    runtime::Task<Result<ServiceHttpReply>> send(ServiceHttpRequest request) const;

private:
    ServiceEndpoint endpoint_;
    IpcConfig config_;
};

// The peer check alone, on a connected Unix socket.
Status check_service_peer(int fd, const ServicePeer& peer);

}  // namespace norvane::service_ipc
