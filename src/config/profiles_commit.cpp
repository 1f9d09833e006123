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
    // A copy of the committed document is written and installed; a pending
    // edit is someone else's to commit or drop and never reaches the file.
    co_return co_await draft.with_data_modify([](IProfiles copy) -> runtime::Task<Result<IProfiles>> {
        if (auto saved = co_await persist_profiles(copy); !saved)
            co_return std::unexpected(std::move(saved.error()));
        co_return copy;
    });
}

runtime::Task<Status> commit_profiles_draft() {
    auto guard = co_await lock_profiles_update();
    co_return co_await commit_profiles_draft(guard);
}

}  // namespace norvane::config
