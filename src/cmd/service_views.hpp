#pragma once
// What the page reads from wherever the core runs: its recent log lines and
// the service's notice about the data folder's owner.

#include <optional>
#include <string>
#include <vector>

#include "libs/runtime/runtime.hpp"

namespace norvane::cmd {

// The core's recent lines, oldest first: from the service or from the local
// buffer. Any failure on the service road answers an empty list.
runtime::Task<std::vector<std::string>> clash_log_lines();

// Takes the command that gives the data folder back to its owner, left when
// the service found it owned by another account; nothing when there is none.
std::optional<std::string> take_service_owner_notice();

}  // namespace norvane::cmd
