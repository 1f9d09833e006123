#pragma once
// Small text helpers of the configuration edits.

#include <string>
#include <string_view>

#include "libs/codec/ascii.hpp"
#include "libs/codec/text.hpp"

namespace norvane::enhance {

using codec::ascii_iequals;
using codec::ascii_lower;
using codec::trim_unicode_space;

// Dotted-decimal IPv4 ("1.2.3.4", each part 0-255 without a sign) and the
// textual IPv6 forms (with an optional IPv4 tail), as inet_pton reads them.
bool is_ipv4_text(std::string_view text);
bool is_ipv6_text(std::string_view text);

}  // namespace norvane::enhance
