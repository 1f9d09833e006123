#pragma once
// The defaults the configuration start sees to: the global "Merge" and
// "Script" chain items, and the translation language.

#include <functional>
#include <optional>
#include <string>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::app {

runtime::Task<Status> ensure_default_chain_items();

// The settings' language when supported, else the system's, else "zh".
std::string startup_locale(const std::optional<std::string>& language,
                           const std::optional<std::string>& system);
runtime::Task<void> apply_startup_locale();

// Both, chain items first.
runtime::Task<Status> init_config_defaults();

}  // namespace norvane::app
