/*
 * Writes small results as JSON by joining fixed literals with the variable parts, which keeps the
 * member order under direct control. Names and messages go through the shared JSON writer for
 * quoting and escaping, while numbers and identifiers are formatted here. The display functions
 * give plain text for the same outcomes.
 */
#include "src/utils/results/result_encodings.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "libs/values/json.hpp"

namespace norvane::ipc {

namespace {

// Indexed by the value of ValidationErrorKind, so the order must follow the enum: YamlSyntax is 2
// and gives "yamlSyntax".
constexpr std::array<std::string_view, 9> kErrorKindNames = {
    "fileMissing",       "fileRead",     "yamlSyntax",        "yamlMapping", "scriptSyntax",
    "scriptMissingMain", "coreRejected", "processTerminated", "timeout"};

// Adds the surrounding quotes as well as the escapes, so callers append no quotes of their own.
void append_string(std::string& out, std::string_view text) {
    values::write_json_value(out, values::JsonValue(std::string(text)));
}

}  // namespace

std::string_view validation_error_kind_name(ValidationErrorKind kind) {
    return kErrorKindNames.at(static_cast<std::size_t>(kind));
}

std::string_view validation_skip_reason_name(ValidationSkipReason reason) {
    return reason == ValidationSkipReason::Exiting ? "exiting" : "debounced";
}

std::string_view validation_skip_reason_text(ValidationSkipReason reason) {
    return reason == ValidationSkipReason::Exiting ? "application is exiting" : "debounced";
}

std::string serialize_validation_outcome(const ValidationOutcome& outcome) {
    std::string out;
    // The kind and message are read only for Invalid and the reason only for Skipped; in other
    // states whatever they hold is ignored.
    switch (outcome.status) {
        case ValidationOutcome::Status::Valid:
            return R"({"status":"valid"})";
        case ValidationOutcome::Status::Busy:
            return R"({"status":"busy"})";
        case ValidationOutcome::Status::Invalid:
            out = R"({"status":"invalid","kind":)";
            append_string(out, validation_error_kind_name(outcome.kind));
            out += R"(,"message":)";
            append_string(out, outcome.message);
            out += '}';
            return out;
        case ValidationOutcome::Status::Skipped:
            out = R"({"status":"skipped","reason":)";
            append_string(out, validation_skip_reason_name(outcome.reason));
            out += '}';
            return out;
    }
    // Each case above returns, so only a status value outside the enum gets here.
    return R"({"status":"valid"})";
}

std::string display_validation_outcome(const ValidationOutcome& outcome) {
    switch (outcome.status) {
        case ValidationOutcome::Status::Valid:
            return "configuration is valid";
        case ValidationOutcome::Status::Invalid:
            // The message stands alone, without its kind, so an empty message gives an empty text.
            return outcome.message;
        case ValidationOutcome::Status::Skipped:
            return fmt::format("Configuration validation skipped: {}",
                               validation_skip_reason_text(outcome.reason));
        case ValidationOutcome::Status::Busy:
            return "Configuration validation is already running";
    }
    return "configuration is valid";
}

std::string serialize_service_install_outcome(const ServiceInstallOutcome& outcome) {
    // A reason is ignored once installed is true; in the sidecar form it is written even when
    // empty.
    if (outcome.installed) return R"({"status":"installed"})";
    std::string out = R"({"status":"sidecar","reason":)";
    append_string(out, outcome.reason);
    out += '}';
    return out;
}

std::string uuid_to_json_value(const StreamId& id) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < id.size(); ++i) {
        // Dashes go before bytes 4, 6, 8 and 10, which groups the digits as 8-4-4-4-12.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        // The high half of the byte comes first: 0xAB gives index 10, "a", then 11, "b".
        out += kHex[id[i] >> 4];
        out += kHex[id[i] & 0x0f];
    }
    out += '"';
    return out;
}

std::string proxy_delay_to_json_value(std::uint32_t delay_ms) {
    // Doubled braces are fmt's way to write literal ones; only the inner pair is replaced, so 12
    // gives {"delay":12}.
    return fmt::format(R"({{"delay":{}}})", delay_ms);
}

std::string_view proxy_write_path_text(ProxyWritePath path) {
    return path == ProxyWritePath::Local ? "Local" : "Service";
}

}  // namespace norvane::ipc
