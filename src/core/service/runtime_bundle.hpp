#pragma once
// What the service needs to run the core without reading the user's folder
// by path: the runtime configuration as text, the local files it refers to,
// its remote providers and the core executable.

#include <filesystem>
#include <optional>
#include <string>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "libs/service-ipc/session.hpp"

namespace norvane::service {

// The bundle of `config_file` for the core named `core_name` (the settings'
// choice; the stable core when none). Nothing is written.
Result<service_ipc::RuntimePayload> build_runtime_bundle_for(const std::filesystem::path& config_file,
                                                             const std::optional<std::string>& core_name);

// The same with the core chosen in the latest settings.
runtime::Task<Result<service_ipc::RuntimePayload>> build_service_runtime_bundle(std::string config_file);

}  // namespace norvane::service
