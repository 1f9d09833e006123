#pragma once
// Switching the core's outbound mode ("rule", "global", "direct"): the
// running core is told first; only a mode it accepted is written into the
// base configuration, and, when the user asked for it, open connections are
// closed afterwards.

#include <functional>
#include <string>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "libs/values/json.hpp"

namespace norvane::feat {

// The controller calls the mode change makes. By default they go to the
// controller plugin of the running application.
struct ModeControllerCalls {
    std::function<runtime::Task<Status>(values::JsonValue patch)> patch_base_config;
    std::function<runtime::Task<Status>()> close_all_connections;
};
void set_mode_controller_calls(ModeControllerCalls calls);

// Success, or the controller's failure text. A mode the core refuses is
// never written; a failed save of "config.yaml" is logged and the change
// still succeeds.
runtime::Task<std::expected<void, std::string>> change_clash_mode(std::string mode);

// Closes every open connection of the running core.
runtime::Task<Status> close_all_connections();

}  // namespace norvane::feat
