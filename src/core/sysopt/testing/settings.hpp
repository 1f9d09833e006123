#pragma once
// Test aid for the system-proxy tests: the settings replaced by a fresh set
// the test edits.

#include <functional>

#include "libs/runtime/runtime.hpp"
#include "src/config/config.hpp"
#include "src/platform/testing/temp_home.hpp"

namespace norvane::sysopt::testing {

inline void set_settings(std::function<void(config::IPallow&)> edit) {
    platform::testing::run([edit]() -> runtime::Task<void> {
        auto draft = co_await config::Config::pallow();
        draft.edit_draft([&](config::IPallow& s) {
            s = config::IPallow{};
            edit(s);
        });
        draft.commit();
    }());
}

}  // namespace norvane::sysopt::testing
