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

// Under the profiles lock and the document's edit lock: commits the pending
// draft of the profiles document when there is one, then writes the committed
// document to "profiles.yaml". The file is written only after the commit, so
// it never holds what memory does not. The first form takes the profiles lock;
// the second is for a caller that already holds it.
runtime::Task<Status> commit_profiles_draft();
runtime::Task<Status> commit_profiles_draft(const draft::AsyncMutex::Guard& profiles_guard);

}  // namespace norvane::config
