#pragma once
// The fingerprint of a profile's own DNS policy: SHA-256 over the profile uid
// and the policy keys under "dns", as 64 lower-case hex digits. The user's
// confirmation of the DNS settings for a profile holds while it matches.

#include <optional>
#include <string>
#include <string_view>

#include "libs/runtime/failure.hpp"
#include "libs/values/value.hpp"

namespace norvane::enhance {

// Nothing when the profile sets no policy that counts; a failure when the
// policy cannot be written as JSON ("key must be a string").
Result<std::optional<std::string>> profile_dns_fingerprint(std::string_view profile_uid,
                                                           const values::YamlMapping& profile);

}  // namespace norvane::enhance
