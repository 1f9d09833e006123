/*
 * Checks that build_runtime_bundle_for picks the executable by core name, carries the
 * configuration text and names the file or core in its failures. The fixture redirects the core
 * folder to a temporary one for each test, so the results do not depend on an installed program.
 */
#include "src/core/service/runtime_bundle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "src/core/validate/core_binary.hpp"
#include "src/platform/testing/env_fixture.hpp"

namespace norvane::service {
namespace {

using platform::testing::TempDir;

// No executable is created under bin, so the tests compare only the path that the bundle names.
class RuntimeBundle : public ::testing::Test {
protected:
    void SetUp() override {
        validate::set_core_dir_provider(
            [this]() -> Result<std::filesystem::path> { return dir_.path() / "bin"; });
        config_ = dir_.path() / "clash-verge.yaml";
    }
    // The provider captures this; left in place, a later call would reach a destroyed fixture.
    void TearDown() override { validate::set_core_dir_provider({}); }
    TempDir dir_;
    std::filesystem::path config_;
};

TEST_F(RuntimeBundle, NamesTheChosenCoreAndCarriesTheConfiguration) {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the bundle is built.
    std::ofstream(config_) << "mixed-port: 7890\nmode: rule\n";
    auto stable = build_runtime_bundle_for(config_, std::nullopt);
    ASSERT_TRUE(stable) << stable.error().render();
    EXPECT_EQ(stable->core_path, (dir_.path() / "bin" / "pallow-mihomo").string());
    EXPECT_THAT(stable->yaml, ::testing::HasSubstr("mixed-port: 7890"));
    EXPECT_TRUE(stable->assets.empty());
    EXPECT_TRUE(stable->remote_providers.empty());
    auto alpha = build_runtime_bundle_for(config_, "pallow-mihomo-alpha");
    ASSERT_TRUE(alpha);
    EXPECT_EQ(alpha->core_path, (dir_.path() / "bin" / "pallow-mihomo-alpha").string());
}

TEST_F(RuntimeBundle, Failures) {
    // A content of nullopt leaves no file on disk. Only the start of the message is compared,
    // since the underlying cause may follow it.
    struct Case {
        const char* name;
        std::optional<std::string> content;
        std::optional<std::string> core;
        std::string prefix;
    };
    std::vector<Case> cases = {
        {"missing file", std::nullopt, std::nullopt, "failed to read runtime config " + config_.string()},
        {"not a mapping", "- a\n- b\n", std::nullopt, "failed to parse runtime config " + config_.string()},
        // A setting never points the service at another program.
        {"other program", "mode: rule\n", "../../bin/sh",
         "failed to locate the current executable while resolving Service core ../../bin/sh"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the previous case wrote, so that each case starts without a configuration
        // file.
        std::filesystem::remove(config_);
        if (c.content) std::ofstream(config_) << *c.content;
        auto r = build_runtime_bundle_for(config_, c.core);
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error().render(), ::testing::StartsWith(c.prefix));
    }
}

}  // namespace
}  // namespace norvane::service
