#pragma once
// Test aid: runs a test's body in a fresh process of the test program, for
// process state that is set once by design (a logger installed once, a server
// started once, a store loaded once). The child runs the test again from its
// start and passes when none of the body's checks failed; the parent goes on
// with its own state untouched, so the test passes run whole and repeated.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace norvane::isolation {

template <class Body>
void expect_in_fresh_process(Body&& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // The child prints no test events of its own: its failed checks go
            // to its standard error, which the parent shows on a failure.
            ::testing::TestPartResultArray results;
            {
                ::testing::ScopedFakeTestPartResultReporter reporter(
                    ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
                body();
            }
            bool failed = false;
            for (int i = 0; i < results.size(); ++i) {
                const auto& r = results.GetTestPartResult(i);
                if (!r.failed()) continue;
                failed = true;
                std::fprintf(stderr, "%s:%d: Failure\n%s\n", r.file_name() ? r.file_name() : "?",
                             r.line_number(), r.message());
            }
            // Ends as the test program itself would, so the child's temporary
            // folders go as well.
            std::exit(failed ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace norvane::isolation
