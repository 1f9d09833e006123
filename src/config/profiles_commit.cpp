#include "src/config/profiles_commit.hpp"

#include "src/config/config.hpp"
#include "src/config/profiles/store.hpp"

namespace norvane::config {

runtime::Task<Status> append_profile_item(PrfItem item) {
    auto draft = co_await Config::profiles();
    co_return co_await insert_profile_item(draft, std::move(item));
}

runtime::Task<Status> commit_profiles_draft(const draft::AsyncMutex::Guard&) {
    auto draft = co_await Config::profiles();
    auto edit = co_await acquire_draft_edit_lock(draft);
    draft.commit();
    auto doc = draft.committed();
    co_return co_await persist_profiles(*doc);
}

runtime::Task<Status> commit_profiles_draft() {
    auto guard = co_await lock_profiles_update();
    co_return co_await commit_profiles_draft(guard);
}

}  // namespace norvane::config
