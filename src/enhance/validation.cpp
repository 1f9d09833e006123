/*
 * Turns the text of a failed configuration check into an error kind, and a finished outcome into a
 * log warning and a user notice. Text goes through classify_validation_error, which walks kMarkers
 * in order; invalid_outcome_from_text pairs the kind with the untouched message.
 * notify_validation_result then writes the warning and posts the status that
 * validation_notice_status picks from the outcome and the kind of file.
 */
#include "src/enhance/validation.hpp"

#include "libs/codec/mask.hpp"

#include <array>
#include <utility>

#include "libs/logging/log.hpp"
#include "src/enhance/text.hpp"
#include "src/utils/notify/notice_sink.hpp"

namespace norvane::enhance {

namespace {

using Kind = ValidationErrorKind;

// Order is part of the rule, since the first hit wins: "failed to read file: yaml syntax error" is
// FileRead because that marker stands above the syntax ones. Markers must be lower case, as they
// are compared with lower-cased text. The array size must equal the number of entries: a spare
// slot would hold an empty marker, which find() matches in any text.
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
    // Empty text and text without a marker both end here.
    return Kind::CoreRejected;
}

ValidationOutcome invalid_outcome_from_text(std::string_view message) {
    return ValidationOutcome::invalid(classify_validation_error(message), std::string(message));
}

std::optional<notify::NoticeStatus> validation_notice_status(const ValidationOutcome& outcome,
                                                             ValidationFileKind file_kind) {
    using Status = ValidationOutcome::Status;
    using N = notify::NoticeStatus;
    if (outcome.status == Status::Valid) return std::nullopt;
    // Busy and skipped checks give no verdict on the file, so they share the general error status
    // and `kind` is not looked at.
    if (outcome.status != Status::Invalid) return N::ConfigValidateError;
    const bool script = file_kind == ValidationFileKind::Script;
    const bool merge = file_kind == ValidationFileKind::Merge;
    switch (outcome.kind) {
        case Kind::FileMissing:
            return N::ConfigValidateFileNotFound;
        case Kind::FileRead:
            // A merge file that cannot be read gets the YAML status; only the syntax and mapping
            // kinds have merge statuses of their own.
            return script ? N::ConfigValidateScriptError : N::ConfigValidateYamlReadError;
        case Kind::YamlSyntax:
            return script  ? N::ConfigValidateScriptError
                   : merge ? N::ConfigValidateMergeSyntaxError
                           : N::ConfigValidateYamlSyntaxError;
        case Kind::YamlMapping:
            return script  ? N::ConfigValidateScriptError
                   : merge ? N::ConfigValidateMergeMappingError
                           : N::ConfigValidateYamlMappingError;
        case Kind::ScriptSyntax:
            return N::ConfigValidateScriptSyntaxError;
        case Kind::ScriptMissingMain:
            return N::ConfigValidateScriptMissingMain;
        case Kind::ProcessTerminated:
            return N::ConfigValidateProcessTerminated;
        case Kind::CoreRejected:
        case Kind::Timeout:
            return N::ConfigValidateError;
    }
    // Reached only by a value that no case names; without a default the compiler can point at a
    // kind added later.
    return N::ConfigValidateError;
}

void notify_validation_result(const ValidationOutcome& outcome, ValidationFileKind file_kind,
                              std::string_view label) {
    if (outcome.status == ValidationOutcome::Status::Valid) return;
    std::string_view tag = logging::log_type_text(logging::LogType::Config);
    std::string text = ipc::display_validation_outcome(outcome);
    // The text may carry the core's own output: addresses stay out of the log.
    std::string logged = codec::mask_urls(text);
    if (outcome.status == ValidationOutcome::Status::Invalid) {
        write_warning(fmt::format("{} {} 验证失败: {}", tag, label, logged));
    } else {
        write_warning(fmt::format("{} {} 验证跳过: {}", tag, label, logged));
    }
    // The notice gets the unmasked text; masking applies to the log copy alone.
    if (auto status = validation_notice_status(outcome, file_kind)) notify::post_notice(*status, text);
}

}  // namespace norvane::enhance
