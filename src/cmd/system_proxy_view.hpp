#pragma once
// The desktop's proxy settings as they stand, read once a write in progress
// has finished.

#include <string>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::cmd {

// {"enable","server":"host:port","bypass"}
runtime::Task<Result<std::string>> system_proxy_json();
// {"enable","url"}
runtime::Task<Result<std::string>> auto_proxy_json();

}  // namespace norvane::cmd
