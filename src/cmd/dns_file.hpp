#pragma once
// The user's DNS override file, "dns_config.yaml" in the home folder: read,
// saved, checked and applied through the core manager's regeneration.

#include <expected>
#include <optional>
#include <string>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "libs/values/value.hpp"
#include "src/enhance/validation.hpp"

namespace norvane::cmd {

inline constexpr std::string_view kDnsConfigFileName = "dns_config.yaml";

// The file's text; nothing when it does not exist.
runtime::Task<Result<std::optional<std::string>>> read_dns_config_content();

// Writes the mapping as YAML, replacing the file atomically; saves run one
// at a time.
runtime::Task<Status> save_dns_config(values::YamlMapping mapping);

// The merge-file check of the file; invalid "DNS config file not found"
// (fileMissing) when it is absent.
runtime::Task<Result<enhance::ValidationOutcome>> validate_dns_config();

// Checks that the file exists and reads as a YAML mapping, for applying it.
runtime::Task<Status> check_dns_config_for_apply();

// Why applying stopped: the file's check, or the regeneration after it.
struct DnsApplyFailure {
    enum class Step { Check, Regenerate };
    Step step;
    Failure failure;
};

// Regenerates and applies the runtime configuration; with `apply`, only after
// the file was found to read as a mapping.
runtime::Task<std::expected<void, DnsApplyFailure>> apply_dns_config(bool apply);

}  // namespace norvane::cmd
