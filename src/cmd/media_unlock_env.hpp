#pragma once
// What the service checks run with: an HTTP client through the port the
// running core really serves, and the hosts and tokens of the checks.

#include <memory>

#include "libs/media-unlock/lib.hpp"
#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::cmd {

runtime::Task<Result<std::shared_ptr<const media_unlock::CheckEnv>>> build_unlock_check_env();

}  // namespace norvane::cmd
