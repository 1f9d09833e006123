#pragma once
// The outcome of every check of a configuration or a user's file, the rule
// that turns an error text into a kind, and the notice of a failed or
// skipped check.

#include <cstdint>
#include <string>
#include <string_view>

namespace norvane::enhance {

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

// What kind of file was checked (yaml also for the runtime configuration).
enum class ValidationFileKind : std::uint8_t { Yaml, Merge, Script };

struct ValidationOutcome {
    enum class Status : std::uint8_t { Valid, Invalid, Skipped, Busy };

    Status status = Status::Valid;
    ValidationErrorKind kind = ValidationErrorKind::CoreRejected;  // invalid only
    std::string message;                                           // invalid only
    ValidationSkipReason reason = ValidationSkipReason::Exiting;   // skipped only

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

// The first marker the ASCII-lower-cased text contains decides; none: coreRejected.
ValidationErrorKind classify_validation_error(std::string_view message);
ValidationOutcome invalid_outcome_from_text(std::string_view message);

// "fileMissing", ..., "timeout"; "exiting", "debounced".
std::string_view validation_error_kind_name(ValidationErrorKind kind);
std::string_view validation_skip_reason_name(ValidationSkipReason reason);

// "application is exiting", "debounced".
std::string_view display_validation_skip_reason(ValidationSkipReason reason);
// "configuration is valid", the message, "Configuration validation skipped: …",
// "Configuration validation is already running".
std::string display_validation_outcome(const ValidationOutcome& outcome);

// {"status":"invalid","kind":"…","message":"…"} and the like, appended.
void serialize_validation_outcome(std::string& out, const ValidationOutcome& outcome);

// The notice status key for a failed or skipped outcome; empty for valid.
std::string_view validation_notice_status(const ValidationOutcome& outcome, ValidationFileKind file_kind);

// Logs a failed or skipped check (the label names what was checked) and
// sends its notice; a valid outcome does nothing.
void notify_validation_result(const ValidationOutcome& outcome, ValidationFileKind file_kind,
                              std::string_view label);

}  // namespace norvane::enhance
