#include "src/enhance/validation.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

#include "libs/logging/log.hpp"
#include "src/enhance/notice.hpp"
#include "src/enhance/text.hpp"

namespace norvane::enhance {

namespace {

using Kind = ValidationErrorKind;

constexpr std::array<std::pair<std::string_view, Kind>, 14> kMarkers = {{
    {"file not found", Kind::FileMissing},
    {"failed to read", Kind::FileRead},
    {"无法读取", Kind::FileRead},
    {"script must contain a main function", Kind::ScriptMissingMain},
    {"script syntax error", Kind::ScriptSyntax},
    {"mapping values are not allowed", Kind::YamlMapping},
    {"failed to transform to yaml mapping", Kind::YamlMapping},
    {"failed to apply merge", Kind::YamlMapping},
    {"yaml syntax error", Kind::YamlSyntax},
    {"did not find expected key", Kind::YamlSyntax},
    {"timeout", Kind::Timeout},
    {"超时", Kind::Timeout},
    {"terminated", Kind::ProcessTerminated},
    {"被终止", Kind::ProcessTerminated},
}};

void write_warning(std::string message) {
    if (!logging::enabled(logging::Level::Warn)) return;
    logging::emit(logging::Record{logging::Level::Warn, "app_lib::cmd::validate", __FILE__, __FILE__,
                                  static_cast<std::uint32_t>(__LINE__), std::move(message)});
}

}  // namespace

ValidationErrorKind classify_validation_error(std::string_view message) {
    std::string lower = ascii_lower(message);
    for (const auto& [marker, kind] : kMarkers) {
        if (lower.find(marker) != std::string::npos) return kind;
    }
    return Kind::CoreRejected;
}

ValidationOutcome invalid_outcome_from_text(std::string_view message) {
    return ValidationOutcome::invalid(classify_validation_error(message), std::string(message));
}

std::string_view validation_error_kind_name(ValidationErrorKind kind) {
    static constexpr std::array<std::string_view, 9> kNames = {
        "fileMissing",       "fileRead",     "yamlSyntax",        "yamlMapping", "scriptSyntax",
        "scriptMissingMain", "coreRejected", "processTerminated", "timeout"};
    return kNames.at(static_cast<std::size_t>(kind));
}

std::string_view validation_skip_reason_name(ValidationSkipReason reason) {
    return reason == ValidationSkipReason::Exiting ? "exiting" : "debounced";
}

std::string_view display_validation_skip_reason(ValidationSkipReason reason) {
    return reason == ValidationSkipReason::Exiting ? "application is exiting" : "debounced";
}

std::string display_validation_outcome(const ValidationOutcome& outcome) {
    switch (outcome.status) {
        case ValidationOutcome::Status::Valid:
            return "configuration is valid";
        case ValidationOutcome::Status::Invalid:
            return outcome.message;
        case ValidationOutcome::Status::Skipped:
            return "Configuration validation skipped: " +
                   std::string(display_validation_skip_reason(outcome.reason));
        case ValidationOutcome::Status::Busy:
            return "Configuration validation is already running";
    }
    return {};
}

void serialize_validation_outcome(std::string& out, const ValidationOutcome& outcome) {
    switch (outcome.status) {
        case ValidationOutcome::Status::Valid:
            out += R"({"status":"valid"})";
            return;
        case ValidationOutcome::Status::Invalid:
            out += R"({"status":"invalid","kind":")";
            out += validation_error_kind_name(outcome.kind);
            out += R"(","message":)";
            out += nlohmann::json(outcome.message)
                       .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            out += '}';
            return;
        case ValidationOutcome::Status::Skipped:
            out += R"({"status":"skipped","reason":")";
            out += validation_skip_reason_name(outcome.reason);
            out += "\"}";
            return;
        case ValidationOutcome::Status::Busy:
            out += R"({"status":"busy"})";
            return;
    }
}

std::string_view validation_notice_status(const ValidationOutcome& outcome, ValidationFileKind file_kind) {
    using Status = ValidationOutcome::Status;
    if (outcome.status == Status::Valid) return {};
    if (outcome.status != Status::Invalid) return kNoticeValidateError;
    const bool script = file_kind == ValidationFileKind::Script;
    const bool merge = file_kind == ValidationFileKind::Merge;
    switch (outcome.kind) {
        case Kind::FileMissing:
            return kNoticeFileNotFound;
        case Kind::FileRead:
            return script ? kNoticeScriptError : kNoticeYamlReadError;
        case Kind::YamlSyntax:
            return script ? kNoticeScriptError : merge ? kNoticeMergeSyntaxError : kNoticeYamlSyntaxError;
        case Kind::YamlMapping:
            return script ? kNoticeScriptError : merge ? kNoticeMergeMappingError : kNoticeYamlMappingError;
        case Kind::ScriptSyntax:
            return kNoticeScriptSyntaxError;
        case Kind::ScriptMissingMain:
            return kNoticeScriptMissingMain;
        case Kind::ProcessTerminated:
            return kNoticeProcessTerminated;
        case Kind::CoreRejected:
        case Kind::Timeout:
            return kNoticeValidateError;
    }
    return kNoticeValidateError;
}

void notify_validation_result(const ValidationOutcome& outcome, ValidationFileKind file_kind,
                              std::string_view label) {
    if (outcome.status == ValidationOutcome::Status::Valid) return;
    std::string_view tag = logging::log_type_text(logging::LogType::Config);
    std::string text = display_validation_outcome(outcome);
    if (outcome.status == ValidationOutcome::Status::Invalid) {
        write_warning(fmt::format("{} {} 验证失败: {}", tag, label, text));
    } else {
        write_warning(fmt::format("{} {} 验证跳过: {}", tag, label, text));
    }
    send_notice(validation_notice_status(outcome, file_kind), text);
}

}  // namespace norvane::enhance
