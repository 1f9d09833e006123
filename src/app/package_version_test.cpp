/*
 * Checks which manifests yield their own version text and which fall back, that the cached version
 * is one shared object across threads, and how an offered version is rewritten for display or
 * comparison.
 */
#include "src/app/package_version.hpp"
#include "src/app/update_services.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace norvane::app {
namespace {

// The updater offers what is newer than this text: a broken manifest would
// fall back to an older version and offer the running build to itself.
TEST(PackageVersion, TheBuiltInManifestCarriesTheReleaseVersion) {
    // The expected text differs from the fallback "2.5.10", so a manifest that no longer parses
    // fails here instead of passing unnoticed.
    EXPECT_EQ(read_package_metadata(), "2.5.10.7");
    EXPECT_EQ(package_version(), "2.5.10.7");
}

TEST(PackageVersion, UnusableManifestsFallBack) {
    struct Case {
        std::string_view manifest;
        std::string_view version;
    };
    // Only a missing or non-text version falls back: the number 2.6 does, while an empty text and
    // "not a version" come back unchanged.
    const Case cases[] = {
        {R"({"name":"x"})", "2.5.10"},     {R"({"version":2.6})", "2.5.10"},
        {R"({"version":null})", "2.5.10"}, {R"(["2.6.0"])", "2.5.10"},
        {R"({"version":)", "2.5.10"},      {"", "2.5.10"},
        {R"({"version":""})", ""},         {R"({"version":"not a version"})", "not a version"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_package_metadata(c.manifest), c.version) << c.manifest;
}

TEST(PackageVersion, ConcurrentFirstReadsSeeOneText) {
    std::vector<const std::string*> seen(8);
    std::vector<std::thread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &package_version(); });
    for (auto& t : threads) t.join();
    // Compares addresses, not texts, so a second copy with equal content would fail.
    for (const auto* s : seen) EXPECT_EQ(s, seen[0]);
}

TEST(UpdateVersionText, TheFirstPlusBecomesADot) {
    EXPECT_EQ(format_update_version("2.6.0+7"), "2.6.0.7");
    EXPECT_EQ(format_update_version("2.6.0+7+8"), "2.6.0.7+8");
    EXPECT_EQ(format_update_version("2.6.0"), "2.6.0");
}

}  // namespace
}  // namespace norvane::app
