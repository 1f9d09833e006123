#pragma once
// The calls of the service protocol: the endpoint table, the health check
// that opens every call (GET /magic), owner requests, the version, status
// and installation questions, and the compatibility decision.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "libs/service-ipc/envelope.hpp"
#include "libs/service-ipc/protocol.hpp"
#include "libs/service-ipc/session.hpp"
#include "libs/service-ipc/transport.hpp"
#include "libs/values/json.hpp"

namespace norvane::service_ipc {

enum class ServiceIpcEndpoint : std::uint8_t {
    Version,
    Installation,
    Status,
    ClashLogs,
    ClashLogSnapshot,
    ClashStart,
    ClashStop,
    StageRuntime,
    RuntimeFile,
    SystemProxy,
    Writer,
    Magic,
};

struct EndpointInfo {
    std::string_view path;
    std::string_view method;
    std::optional<Millis> own_timeout;
};

const EndpointInfo& endpoint_info(ServiceIpcEndpoint endpoint);

inline constexpr std::string_view kProtocolHeader = "X-Quorvel-Service-Protocol";
inline constexpr std::string_view kMagicHeader = "X-IPC-Magic";
inline constexpr std::string_view kDigestHeader = "X-Service-Digest";
// The sentence the service expects with /magic, /version and /installation.
// It tells the service which client speaks; it proves nothing: the server's
// identity is checked through the socket's credentials instead.
inline constexpr std::string_view kIpcMagic =
    "The Norvane desktop client asks its privileged service for an answer over the local socket it owns.";
// "2.6"
std::string protocol_header_value();

// Appends the protocol header; headers already present stay.
void add_service_protocol_header(ServiceHttpRequest& request);

// Log target of this client's diagnostics.
inline constexpr std::string_view kLogTarget = "quorvel_service_ipc::client";

// Builds a client with the current IpcConfig and proves the service with
// GET /magic (whatever it answers). Fails with "Failed to connect to IPC
// server: {}".
runtime::Task<Result<ServiceIpcClient>> connect_service_ipc(const ServiceEndpoint& endpoint);

// Connects, sends `owner_request` (written with sorted keys) with the
// protocol header and returns the reply body for the caller to read.
runtime::Task<Result<std::string>> send_service_request(const ServiceEndpoint& endpoint,
                                                        ServiceIpcEndpoint which,
                                                        const values::JsonValue& owner_request);

// GET /version: the envelope as read, whatever its code.
runtime::Task<Result<Response<ProtocolInfo>>> get_service_version(const ServiceEndpoint& endpoint);

// GET /status with the credentials and, when given, the session.
runtime::Task<Result<Response<ServiceStatusSnapshot>>> get_service_status(
    const ServiceEndpoint& endpoint, const OwnerCredentials& credentials,
    const std::optional<SessionHandleRequest>& session);

struct CoreDigest {
    std::string name;
    std::optional<std::string> sha256;
};

// POST /installation; a code other than 0 or a missing status is a failure.
// `time_limit` replaces the endpoint's own 30 s when given.
runtime::Task<Result<InstallationStatus>> query_service_installation(
    const ServiceEndpoint& endpoint, const std::vector<CoreDigest>& cores, bool include_service_digest,
    std::optional<Millis> time_limit = std::nullopt);

struct ServiceVersionProbe {
    std::uint16_t code = 0;
    std::string message;
    std::optional<ProtocolInfo> protocol;
    std::optional<CoreAvailability> approved_core;
};

struct ProtocolCompatible {
    friend bool operator==(const ProtocolCompatible&, const ProtocolCompatible&) = default;
};
struct ProtocolMismatch {
    std::string text;
    friend bool operator==(const ProtocolMismatch&, const ProtocolMismatch&) = default;
};
struct ProtocolCoreUnavailable {
    std::string text;
    friend bool operator==(const ProtocolCoreUnavailable&, const ProtocolCoreUnavailable&) = default;
};
using ProtocolCheck = std::variant<ProtocolCompatible, ProtocolMismatch, ProtocolCoreUnavailable>;

ProtocolCheck check_service_protocol(const ServiceVersionProbe& probe);

// The context of every failure before a well-formed envelope was read.
inline constexpr std::string_view kServiceUnreachable = "无法连接到Quorvel Service";

}  // namespace norvane::service_ipc
