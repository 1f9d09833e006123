/*
 * Checks the built-in settings and the thread runner that makes them, with real threads. One test
 * reads the context built on the large stack; the other measures the stack from inside the body
 * and provokes both kinds of failure, a throwing body and a refused stack size.
 */
#include "src/app/app_context.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

#include "src/platform/testing/env_fixture.hpp"
#include "src/utils/dirs/dirs.hpp"

namespace norvane::app {
namespace {

TEST(AppContext, DescribesTheProductAndGrantsOnlyTheMainWindow) {
    platform::testing::TempDir tmp;
    platform::testing::ScopedEnv data("XDG_DATA_HOME", tmp.path().string());
    auto context = create_app_context_on_thread();
    ASSERT_TRUE(context) << context.error().what;
    EXPECT_EQ(context->product_name, "Norvane");
    EXPECT_EQ(context->version, "2.5.10");
    // The identifier names the home folder too.
    EXPECT_EQ(context->identifier, dirs::app_home_dir()->filename().string());
    EXPECT_TRUE(context->allows("main", "plugin:app|app_info"));
    EXPECT_FALSE(context->allows("splash", "plugin:app|app_info"));
    ASSERT_TRUE(context->assets);
    EXPECT_TRUE(context->assets("/"));
}

// Returns 0 when the attributes cannot be read, which makes the size check in the test below fail
// instead of passing by accident.
std::size_t current_stack_size() {
    pthread_attr_t attr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    return size;
}

TEST(ContextThread, RunsOnItsOwnLargeStackAndReportsFaults) {
    std::size_t stack = 0;
    auto ran = run_on_thread_with_stack(kContextStackBytes, [&] { stack = current_stack_size(); });
    ASSERT_TRUE(ran);
    // A lower bound, since a system may round a stack up to whole pages.
    EXPECT_GE(stack, kContextStackBytes);

    auto faulted =
        run_on_thread_with_stack(kContextStackBytes, [] { throw std::runtime_error("bad table"); });
    ASSERT_FALSE(faulted);
    EXPECT_TRUE(faulted.error().started);
    EXPECT_EQ(faulted.error().what, "bad table");

    // A stack the system refuses: the thread never starts.
    auto refused = run_on_thread_with_stack(1, [] {});
    ASSERT_FALSE(refused);
    // One byte is below the smallest stack pthreads accept, so setting the size already fails.
    EXPECT_FALSE(refused.error().started);
}

}  // namespace
}  // namespace norvane::app
