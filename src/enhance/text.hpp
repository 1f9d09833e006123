#pragma once
// Small text helpers of the configuration edits.

#include <string>
#include <string_view>

namespace norvane::enhance {

// Letters A-Z lowered; every other byte unchanged.
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// Removes Unicode white space (the White_Space property) at both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

// Dotted-decimal IPv4 ("1.2.3.4", each part 0-255 without a sign) and the
// textual IPv6 forms (with an optional IPv4 tail), as inet_pton reads them.
bool is_ipv4_text(std::string_view text);
bool is_ipv6_text(std::string_view text);

}  // namespace norvane::enhance
