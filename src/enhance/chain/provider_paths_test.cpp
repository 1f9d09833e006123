#include "src/enhance/chain/provider_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "src/platform/testing/env_fixture.hpp"

namespace norvane::chain {
namespace {

namespace fs = std::filesystem;

class ProviderPaths : public ::testing::Test {
protected:
    ProviderPaths() {
        root_ = fs::canonical(tmp_.path()) / "home";
        fs::create_directories(root_ / "providers");
        fs::create_directories(tmp_.path() / "outside");
    }
    void touch(const fs::path& p) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
    }
    platform::testing::TempDir tmp_;
    fs::path root_;
};

std::string outcome(const Result<std::string>& r) {
    return r ? *r : "error: " + r.error().render();
}

TEST_F(ProviderPaths, DestinationsOfRelativePaths) {
    struct Case {
        std::string path;
        std::string result;
    };
    const Case cases[] = {
        {"./rules/a.yaml", "rules/a.yaml"},
        {"rules//a.yaml", "rules/a.yaml"},
        {"rules\\a.yaml", "rules/a.yaml"},
        {"rules/./a.yaml", "rules/a.yaml"},
        {"../x", "error: runtime provider destination traverses outside the runtime"},
        {"rules/../a.yaml", "error: runtime provider destination traverses outside the runtime"},
        {"C:\\root\\sub\\..\\a.yaml", "error: runtime provider destination traverses outside the runtime"},
        {"", "error: local runtime provider destination is empty"},
        {".", "error: local runtime provider destination is empty"},
        {"\\rules\\a.yaml", "error: local runtime provider destination traverses outside the runtime"},
        {"C:a.yaml", "error: local runtime provider destination traverses outside the runtime"},
        {"C:\\a.yaml", "error: local runtime provider destination traverses outside the runtime"},
        {"\\\\server\\share\\a.yaml",
         "error: local runtime provider destination traverses outside the runtime"},
        {"\\\\?\\C:\\a.yaml", "error: local runtime provider destination traverses outside the runtime"},
        {"\\\\.\\pipe\\x", "error: local runtime provider destination traverses outside the runtime"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(resolve_runtime_provider_path(root_, c.path)), c.result) << c.path;
}

TEST_F(ProviderPaths, DestinationsOfAbsolutePaths) {
    fs::create_directories(tmp_.path() / "linked");
    fs::create_directory_symlink(root_ / "providers", tmp_.path() / "linked" / "p");
    fs::path base = tmp_.path();
    struct Case {
        fs::path path;
        std::string result;
    };
    const Case cases[] = {
        {root_ / "providers" / "new" / "a.yaml", "providers/new/a.yaml"},
        {root_ / "a.yaml", "a.yaml"},
        {root_, "error: local runtime provider destination is empty"},
        // The canonical form decides, not the way it is written.
        {base / "linked" / "p" / "a.yaml", "providers/a.yaml"},
        {base / "outside" / "a.yaml", "error: runtime provider path is outside the config root: " +
                                          (base / "outside" / "a.yaml").string()},
        {base / "none" / "deeper" / "a.yaml", "error: runtime provider path is outside the config root: " +
                                                  (base / "none" / "deeper" / "a.yaml").string()},
        // A sibling whose name begins like the root is not below it.
        {base / "home2" / "a.yaml",
         "error: runtime provider path is outside the config root: " + (base / "home2" / "a.yaml").string()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(resolve_runtime_provider_path(root_, c.path.string())), c.result) << c.path;
}

TEST_F(ProviderPaths, LocalFilesMustExistBelowTheRoot) {
    touch(root_ / "proxies" / "a.yaml");
    touch(tmp_.path() / "outside" / "b.yaml");
    fs::create_symlink(tmp_.path() / "outside" / "b.yaml", root_ / "link.yaml");
    auto local = [&](std::string_view p) -> std::string {
        auto r = resolve_local_runtime_provider(root_, p);
        return r ? r->string() : "error: " + r.error().render();
    };
    EXPECT_EQ(local("proxies/a.yaml"), (root_ / "proxies" / "a.yaml").string());
    EXPECT_EQ(local("./proxies\\a.yaml"), (root_ / "proxies" / "a.yaml").string());
    EXPECT_EQ(local((root_ / "proxies" / "a.yaml").string()), (root_ / "proxies" / "a.yaml").string());
    EXPECT_EQ(local("missing.yaml"), "error: local runtime provider is unavailable: " +
                                         (root_ / "missing.yaml").string() + ": No such file or directory");
    EXPECT_EQ(local("link.yaml"), "error: local runtime provider is outside the config root: " +
                                      (tmp_.path() / "outside" / "b.yaml").string());
    EXPECT_EQ(local("../outside/b.yaml"), "error: local runtime provider is outside the config root: " +
                                              (tmp_.path() / "outside" / "b.yaml").string());
    EXPECT_TRUE(local("C:\\x.yaml").starts_with("error: local runtime provider is unavailable: C:\\x.yaml"));
    EXPECT_TRUE(local("\\\\server\\share\\x").starts_with("error: local runtime provider is unavailable"));
}

TEST_F(ProviderPaths, UniqueDestinationsCountUpAndKeepTheExtension) {
    ClaimedDestinations claimed;
    std::string first = unique_runtime_destination("proxies/a.yaml", "https://x", claimed);
    ASSERT_TRUE(first.starts_with("proxies/qel-"));
    ASSERT_TRUE(first.ends_with(".yaml"));
    std::string hex = first.substr(12, 64);
    EXPECT_EQ(first.size(), 12u + 64 + 5);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(unique_runtime_destination("proxies/a.yaml", "https://x", claimed),
              "proxies/qel-" + hex + "-1.yaml");
    EXPECT_EQ(unique_runtime_destination("proxies/a.yaml", "https://x", claimed),
              "proxies/qel-" + hex + "-2.yaml");
    // The digest covers base, a zero byte and the source.
    EXPECT_NE(unique_runtime_destination("proxies/a.yaml", "https://y", claimed).substr(12, 64), hex);
    std::string key = unique_runtime_destination("ssh-private-key", "/k", claimed);
    EXPECT_TRUE(key.starts_with("qel-"));
    EXPECT_EQ(key.size(), 4u + 64);
    for (std::string base : {"c\\.env", "a.tar.gz", "x/.."}) {
        std::string d = unique_runtime_destination(base, "s", claimed);
        EXPECT_EQ(d.find('\\'), std::string::npos) << d;
        if (base == "a.tar.gz") EXPECT_TRUE(d.ends_with(".gz")) << d;
        if (base != "a.tar.gz") EXPECT_EQ(d.find('.', d.find("qel-")), std::string::npos) << d;
    }
}

// SHA-256 over "cache/p.yaml", a zero byte and "https://a": a fixed value, so
// the names stay the same across versions.
TEST_F(ProviderPaths, UniqueDestinationDigestIsStable) {
    ClaimedDestinations claimed;
    EXPECT_EQ(unique_runtime_destination("cache/p.yaml", "https://a", claimed),
              "cache/qel-eeced4e34934979cf52ade1c9959813324d732af7e796a9b1a2ae0a367c96298.yaml");
}

}  // namespace
}  // namespace norvane::chain
