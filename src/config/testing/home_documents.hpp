#pragma once
// Test aid: the process-wide store made to hold the documents of the current
// home folder. The store loads once per process while each test has a home
// of its own, so a test that prepares its home's files puts them into the
// store through the store's own handles (any pending draft dropped).

#include "src/config/config.hpp"
#include "src/config/profiles/store.hpp"
#include "src/config/settings/settings_file.hpp"
#include "src/platform/testing/temp_home.hpp"

namespace norvane::config::testing {

inline void load_home_into_global_config() {
    using platform::testing::run;
    auto put = [](auto draft, const auto& value) {
        draft.discard();
        draft.edit_draft([&value](auto& current) { current = value; });
        draft.commit();
    };
    // As the store's first load does.
    put(run(Config::clash()), run(load_clash_config()));
    put(run(Config::pallow()), run(load_pallow_config()));
    put(run(Config::profiles()), run(load_profiles_config()));
    put(run(Config::runtime()), IRuntime{});
}

}  // namespace norvane::config::testing
