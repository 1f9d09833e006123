#pragma once
// Test aid: the profiles document replaced as a whole (committed, any draft
// dropped) and the committed one read back.

#include <gtest/gtest.h>

#include <memory>

#include "src/config/config.hpp"
#include "src/platform/testing/temp_home.hpp"

namespace norvane::config::testing {

inline void set_profiles_document(IProfiles doc) {
    using platform::testing::run;
    auto draft = run(Config::profiles());
    draft.discard();
    auto done =
        run(draft.with_data_modify([doc](IProfiles) -> runtime::Task<Result<IProfiles>> { co_return doc; }));
    ASSERT_TRUE(done) << done.error().render();
}

inline std::shared_ptr<const IProfiles> committed_profiles() {
    return platform::testing::run(Config::profiles()).committed();
}

}  // namespace norvane::config::testing
