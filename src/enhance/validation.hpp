#pragma once
// The rule that turns an error text into the kind of a failed check, and the
// notice of a failed or skipped check. The outcome type itself is the one the
// commands hand to the front-end.

#include <cstdint>
#include <optional>
#include <string_view>

#include "src/utils/results/result_encodings.hpp"
#include "src/utils/notify/notice_status.hpp"

namespace norvane::enhance {

using ipc::ValidationErrorKind;
using ipc::ValidationOutcome;
using ipc::ValidationSkipReason;

// What kind of file was checked (yaml also for the runtime configuration).
enum class ValidationFileKind : std::uint8_t { Yaml, Merge, Script };

// The first marker the ASCII-lower-cased text contains decides; none: coreRejected.
ValidationErrorKind classify_validation_error(std::string_view message);
ValidationOutcome invalid_outcome_from_text(std::string_view message);

// The notice for a failed or skipped outcome; nothing for a valid one.
std::optional<notify::NoticeStatus> validation_notice_status(const ValidationOutcome& outcome,
                                                             ValidationFileKind file_kind);

// Logs a failed or skipped check (the label names what was checked) and
// sends its notice; a valid outcome does nothing.
void notify_validation_result(const ValidationOutcome& outcome, ValidationFileKind file_kind,
                              std::string_view label);

}  // namespace norvane::enhance
