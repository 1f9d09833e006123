#pragma once
// Profile-document operations on the process-wide store: adding an item, and
// bringing "profiles.yaml" in line with the committed document.

#include "libs/draft/async_mutex.hpp"
#include "libs/records/profiles.hpp"
#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::config {

// Adds the item to the store's profiles document (see insert_profile_item);
// does not write "profiles.yaml".
runtime::Task<Status> append_profile_item(PrfItem item);

// Under the profiles lock and the document's edit lock: writes a copy of the
// committed profiles document to "profiles.yaml" and installs it when nobody
// committed meanwhile (else the optimistic-lock failure). A pending edit is
// neither committed nor written. The first form takes the profiles lock; the
// second is for a caller that already holds it.
runtime::Task<Status> commit_profiles_draft();
runtime::Task<Status> commit_profiles_draft(const draft::AsyncMutex::Guard& profiles_guard);

}  // namespace norvane::config
