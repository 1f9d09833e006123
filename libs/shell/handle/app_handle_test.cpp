#include "libs/shell/handle/app_handle.hpp"

#include <gtest/gtest.h>

#include "libs/shell/headless.hpp"

namespace norvane::handle {
namespace {

std::shared_ptr<shell::App> build_app() {
    auto built = shell::Builder().build(std::make_unique<shell::HeadlessBackend>(), shell::AppContext{});
    EXPECT_TRUE(built) << built.error().render();
    return built ? *built : nullptr;
}

TEST(AppHandle, SetOnceForTheLifeOfItsApplication) {
    auto missing = app_handle();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().render(), "App handle not initialized");
    EXPECT_EQ(app_handle_if_set(), nullptr);

    auto first = build_app();
    ASSERT_TRUE(set_app_handle(first));
    ASSERT_TRUE(app_handle());
    EXPECT_EQ(*app_handle(), first);

    // A second application while the first lives is refused, and the first stays.
    auto second = build_app();
    auto refused = set_app_handle(second);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().render(), "failed to set global app handle");
    EXPECT_EQ(app_handle_if_set(), first);

    // Once the application has ended the handle is gone and a new one may be set.
    first.reset();
    EXPECT_FALSE(app_handle());
    ASSERT_TRUE(set_app_handle(second));
    EXPECT_EQ(app_handle_if_set(), second);
}

}  // namespace
}  // namespace norvane::handle
