#pragma once
// Test aid for the system-proxy tests: a task run to its end from the test's
// thread, and the settings replaced by a fresh set the test edits.

#include <functional>

#include "libs/runtime/runtime.hpp"
#include "src/config/config.hpp"

namespace norvane::sysopt::testing {

template <class T>
T block(runtime::Task<T> task) {
    return runtime::global().block_on(std::move(task));
}

inline void set_settings(std::function<void(config::IPallow&)> edit) {
    block([edit]() -> runtime::Task<void> {
        auto draft = co_await config::Config::pallow();
        draft.edit_draft([&](config::IPallow& s) {
            s = config::IPallow{};
            edit(s);
        });
        draft.commit();
    }());
}

}  // namespace norvane::sysopt::testing
