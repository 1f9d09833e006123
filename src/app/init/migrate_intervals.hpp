#pragma once
// One-time raise of profile auto-update intervals below one day (but not 0)
// to 1440 minutes, recorded by the marker ".update-interval-migrated" in the
// home folder once it is done.

#include <cstdint>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "src/config/profiles/store.hpp"

namespace norvane::init {

inline constexpr std::uint64_t kMinUpdateInterval = 1440;

// Raises the intervals of the store's profiles document (installed in memory
// first, then written to "profiles.yaml"), then writes the marker. Does
// nothing when the marker is there.
runtime::Task<Status> migrate_profile_update_intervals();
// The same on a given document.
runtime::Task<Status> migrate_profile_update_intervals(const config::ProfilesDraft& profiles);

}  // namespace norvane::init
