#pragma once
// The last pass over YAML text written for the user or the DNS settings
// file: every line ends with a line feed, and the patterns of a
// "fake-ip-filter" list that begin with "." or "+" or hold "*" are put in
// single quotes.

#include <string>
#include <string_view>

namespace norvane::enhance {

std::string emit_yaml(std::string_view text);

}  // namespace norvane::enhance
