#pragma once
// Subscriptions handed to the program through its URL scheme: the link given
// to the first start and the links a second start hands over both end here.

#include <string>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::feat {

// Imports the subscription a link carries (only an absolute http(s) address)
// as a new remote profile; when it became the first current profile, the
// core is reconfigured with it. Outcomes reach the user as notices; the
// failure is only for a link that is no URL at all.
runtime::Task<Status> resolve_deep_link(std::string link);

// The scheme link among a start's arguments (after the program's name), if any.
std::optional<std::string> deep_link_argument(const std::vector<std::string>& args);

}  // namespace norvane::feat
