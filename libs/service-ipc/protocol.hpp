#pragma once
// The service's answers about itself: its protocol and build (GET /version),
// the state of its core supervisor (GET /status) and the cores it holds
// (POST /installation), and the installer's verification failure. The client
// only reads these records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/runtime/failure.hpp"

namespace norvane::controller {
class JsonReader;
}

namespace norvane::service_ipc {

struct ProtocolVersion {
    std::uint16_t epoch = 0;
    std::uint16_t revision = 0;
    friend bool operator==(const ProtocolVersion&, const ProtocolVersion&) = default;
};

struct ProtocolInfo {
    std::string build_version;
    ProtocolVersion protocol;
    std::uint16_t min_client_revision = 0;
    friend bool operator==(const ProtocolInfo&, const ProtocolInfo&) = default;
};

// The client's own protocol and what it accepts of a service.
inline constexpr std::uint16_t kProtocolEpoch = 2;
inline constexpr std::uint16_t kProtocolRevision = 6;
inline constexpr std::uint16_t kMinServiceRevision = 5;
inline constexpr std::string_view kRequiredServiceBuild = "2.7.7";

// Epoch equal, service revision new enough, and the service still serving
// this client's revision. The build is not part of this rule.
bool protocol_compatible(const ProtocolInfo& info);

enum class ServiceLifecycleState : std::uint8_t { Starting, Running, RecoveringCore, RecoveringIpc, Fatal };
std::string_view service_lifecycle_state_name(ServiceLifecycleState state);

struct ServiceStatusSnapshot {
    bool is_active = false;
    std::optional<std::uint64_t> active_generation;
    ServiceLifecycleState service_state = ServiceLifecycleState::Starting;
    std::optional<std::uint32_t> core_pid;
    std::optional<std::uint64_t> core_started_at;
    std::optional<std::string> last_core_exit_reason;
    std::uint32_t restart_count = 0;
    std::optional<std::uint64_t> last_recovery_at;
    bool desired_core_should_be_running = false;
    std::uint64_t desired_generation = 0;
    std::uint64_t desired_updated_at = 0;
    friend bool operator==(const ServiceStatusSnapshot&, const ServiceStatusSnapshot&) = default;
};

struct CoreReady {
    friend bool operator==(const CoreReady&, const CoreReady&) = default;
};
struct CoreMissing {
    friend bool operator==(const CoreMissing&, const CoreMissing&) = default;
};
struct CoreRejected {
    std::string reason;
    friend bool operator==(const CoreRejected&, const CoreRejected&) = default;
};
struct CoreDigestMismatch {
    friend bool operator==(const CoreDigestMismatch&, const CoreDigestMismatch&) = default;
};
// Tagged by "state": "ready", "missing", "rejected" {reason}, "digest_mismatch".
using CoreAvailability = std::variant<CoreReady, CoreMissing, CoreRejected, CoreDigestMismatch>;

struct CoreInspection {
    std::string name;
    CoreAvailability availability;
    friend bool operator==(const CoreInspection&, const CoreInspection&) = default;
};

struct InstallationStatus {
    std::string service_sha256;
    ProtocolInfo protocol;
    std::vector<CoreInspection> cores;
    bool core_busy = false;
    friend bool operator==(const InstallationStatus&, const InstallationStatus&) = default;
};

struct InstallationVerificationError {
    InstallationStatus status;
    friend bool operator==(const InstallationVerificationError&,
                           const InstallationVerificationError&) = default;
};

// Readers from a reader standing at the record's value.
Status read_protocol_version(controller::JsonReader& r, ProtocolVersion& out);
Status read_protocol_info(controller::JsonReader& r, ProtocolInfo& out);
Status read_service_status_snapshot(controller::JsonReader& r, ServiceStatusSnapshot& out);
Status read_core_availability(controller::JsonReader& r, CoreAvailability& out);
Status read_core_inspection(controller::JsonReader& r, CoreInspection& out);
Status read_installation_status(controller::JsonReader& r, InstallationStatus& out);
Status read_installation_verification_error(controller::JsonReader& r, InstallationVerificationError& out);

// Whole texts holding one record (nothing but white space around it).
Result<ProtocolInfo> parse_protocol_info(std::string_view text);
Result<ServiceStatusSnapshot> parse_service_status_snapshot(std::string_view text);
Result<InstallationStatus> parse_installation_status(std::string_view text);
Result<InstallationVerificationError> parse_installation_verification_error(std::string_view text);

// Diagnostic forms: the record's name, then each field by name in field order.
std::string debug_string(const ProtocolVersion& v);
std::string debug_string(const ProtocolInfo& v);
std::string debug_string(const ServiceStatusSnapshot& v);
std::string debug_string(const CoreAvailability& v);
std::string debug_string(const CoreInspection& v);
std::string debug_string(const InstallationStatus& v);
std::string debug_string(const InstallationVerificationError& v);

// "installation finished without satisfying the requested service and cores"
// followed by one piece per core that is not ready.
std::string display_text(const InstallationVerificationError& e);

}  // namespace norvane::service_ipc
