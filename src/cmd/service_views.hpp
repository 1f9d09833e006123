#pragma once
// What the page reads from wherever the core runs: its recent log lines, the
// service's notice about the data folder's owner and its provider caches.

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

// While the core runs through the service, has its provider caches copied
// back about 2 seconds later; otherwise nothing.
void sync_runtime_providers();

}  // namespace norvane::cmd
