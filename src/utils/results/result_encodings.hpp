#pragma once
// Small values several commands hand to the front-end, written the same way
// by all of them: the outcome of a configuration check, the outcome of a
// service install, stream identifiers and delay results. Each writer gives
// compact JSON with its members in a fixed order.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace norvane::ipc {

enum class ValidationErrorKind : std::uint8_t {
    FileMissing,
    FileRead,
    YamlSyntax,
    YamlMapping,
    ScriptSyntax,
    ScriptMissingMain,
    CoreRejected,
    ProcessTerminated,
    Timeout,
};

enum class ValidationSkipReason : std::uint8_t { Exiting, Debounced };

// "fileMissing", ..., "timeout"
std::string_view validation_error_kind_name(ValidationErrorKind kind);
// JSON names "exiting", "debounced"; texts "application is exiting", "debounced".
std::string_view validation_skip_reason_name(ValidationSkipReason reason);
std::string_view validation_skip_reason_text(ValidationSkipReason reason);

// The outcome of one configuration check.
struct ValidationOutcome {
    enum class Status : std::uint8_t { Valid, Invalid, Skipped, Busy };

    Status status = Status::Valid;
    // Invalid only.
    ValidationErrorKind kind = ValidationErrorKind::FileMissing;
    std::string message;
    // Skipped only.
    ValidationSkipReason reason = ValidationSkipReason::Exiting;

    static ValidationOutcome valid() { return {}; }
    static ValidationOutcome invalid(ValidationErrorKind kind, std::string message) {
        return {Status::Invalid, kind, std::move(message), {}};
    }
    static ValidationOutcome skipped(ValidationSkipReason reason) {
        return {Status::Skipped, {}, {}, reason};
    }
    static ValidationOutcome busy() { return {Status::Busy, {}, {}, {}}; }

    friend bool operator==(const ValidationOutcome&, const ValidationOutcome&) = default;
};

// {"status":"valid"}, {"status":"invalid","kind":...,"message":...},
// {"status":"skipped","reason":...}, {"status":"busy"}
std::string serialize_validation_outcome(const ValidationOutcome& outcome);
// "configuration is valid", the message alone, "Configuration validation
// skipped: <reason>", "Configuration validation is already running".
std::string display_validation_outcome(const ValidationOutcome& outcome);

// The service action worked and the core runs through the service, or the
// core goes on as a sidecar for `reason`.
struct ServiceInstallOutcome {
    bool installed = true;
    std::string reason;

    static ServiceInstallOutcome service_installed() { return {}; }
    static ServiceInstallOutcome sidecar(std::string reason) { return {false, std::move(reason)}; }
};

// {"status":"installed"} or {"status":"sidecar","reason":...}
std::string serialize_service_install_outcome(const ServiceInstallOutcome& outcome);

// A controller stream's identifier: "00010203-0405-0607-0809-0a0b0c0d0e0f"
// with its quotes.
using StreamId = std::array<std::uint8_t, 16>;
std::string uuid_to_json_value(const StreamId& id);

// {"delay":12}
std::string proxy_delay_to_json_value(std::uint32_t delay_ms);

// Who writes the system's proxy settings: the application itself or the
// privileged service.
enum class ProxyWritePath : std::uint8_t { Local, Service };
// "Local", "Service"
std::string_view proxy_write_path_text(ProxyWritePath path);

}  // namespace norvane::ipc
