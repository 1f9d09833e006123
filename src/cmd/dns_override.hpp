#pragma once
// The user's per-profile choice whether the application's DNS settings file
// overrides the profile's own DNS: stored only once the runtime configuration
// built with it has been checked and applied, and only with the user's
// confirmation of the profile's own DNS policy keys, when it has any.

#include <optional>
#include <string>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::cmd {

// Applied, or a confirmation required for the fingerprint in `source`.
struct DnsOverrideOutcome {
    bool applied = true;
    std::string source;
    friend bool operator==(const DnsOverrideOutcome&, const DnsOverrideOutcome&) = default;
};

// {"status":"applied"} or {"status":"confirmation_required","source":...}
std::string dns_override_outcome_json(const DnsOverrideOutcome& outcome);

runtime::Task<Result<DnsOverrideOutcome>> set_dns_override(std::string profile_uid, bool enabled,
                                                           std::optional<std::string> confirmation);

}  // namespace norvane::cmd
