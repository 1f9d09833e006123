#pragma once
// The profile switch: the new current profile is tried in the profiles
// document's pending edit while the core checks and applies the runtime
// configuration built from it, and committed only once the core accepted it.
// One switch at a time; a second is answered busy at once.

#include <optional>
#include <string>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "src/feat/hooks.hpp"

namespace norvane::feat {

// The failure of a switch that could not run: an unknown uid, or a commit
// refused because the document changed meanwhile.
inline constexpr std::string_view kProfileSwitchFailed = "PROFILE_SWITCH_FAILED";

// `uid` absent: no change of the current profile, but a full configuration
// update. The outcome is the core's verdict (busy while another switch runs).
runtime::Task<Result<ValidationOutcome>> switch_current_profile(std::optional<std::string> uid);

}  // namespace norvane::feat
