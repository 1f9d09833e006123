#pragma once
// Parameters of subscription response headers ("subscription-userinfo",
// "Content-Disposition"): pieces separated by ";", each "key=value".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvane::config {

// The value of the first piece whose key is exactly `name` (quotes and inner
// "=" kept; an empty value is a value).
std::optional<std::string> parse_header_params(std::string_view header, std::string_view name);

// The first value of a piece keyed `name` that reads as an unsigned 64-bit
// decimal number (an optional leading "+", digits only); pieces that do not
// read are passed over.
std::optional<std::uint64_t> find_header_param(std::string_view header, std::string_view name);

// The name, or "Remote File" when there is none.
std::string default_remote_profile_name(std::optional<std::string> name);

}  // namespace norvane::config
