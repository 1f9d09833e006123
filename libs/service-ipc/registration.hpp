#pragma once
// The registered service as the system's service manager knows it, behind a
// small interface (registered, state, process id, account), and the checks
// built on it: the server behind the service socket must be the registered
// service's process, and a sidecar may only start while the service is
// stopped. Also the per-user suffix of controller socket names.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "libs/runtime/failure.hpp"

namespace norvane::service_ipc {

inline constexpr std::string_view kServiceName = "quorvel_service";
inline constexpr std::string_view kDevServiceName = "quorvel_service_dev";

enum class ServiceState : std::uint8_t {
    Stopped = 1,
    StartPending = 2,
    StopPending = 3,
    Running = 4,
    ContinuePending = 5,
    PausePending = 6,
    Paused = 7,
};

// "Stopped", "StartPending", ...; nothing for a value outside 1..7.
std::optional<std::string_view> service_state_name(std::uint32_t state);

struct ServiceRegistration {
    // The raw state value as the manager reports it (1..7 are known).
    std::uint32_t state = 1;
    // The process id; it belongs to the state only while Running.
    std::uint32_t pid = 0;
    // The account the service is configured to run as; empty when none is named.
    std::string account;
};

class ServiceRegistry {
public:
    virtual ~ServiceRegistry() = default;
    // The registration of `name`, nothing when no such service is
    // registered, or the failure of the query.
    virtual Result<std::optional<ServiceRegistration>> query(std::string_view name) const = 0;
};

// True for the names of the service's account, compared without regard to ASCII case.
bool is_local_system_account(std::string_view account);

// Accepts `pid` only when the registered service runs in exactly that
// process under the LocalSystem account.
Status verify_service_pipe_server(const ServiceRegistry& registry, pid_t pid);

// Succeeds when the service is not registered or is stopped.
Status ensure_service_stopped(const ServiceRegistry& registry);

// The identity a per-user suffix is made from.
using PipeIdentity = std::variant<std::uint32_t, std::string>;

// Decimal digits of a number; SHA-256 of a text as 64 lower-case hex digits.
std::string identity_suffix(const PipeIdentity& identity);

// "pallow-mihomo-production-<suffix>": the controller socket name of a core
// that the service runs for this identity.
std::string core_controller_pipe_name(const PipeIdentity& identity);

}  // namespace norvane::service_ipc
