#include "src/enhance/chain/bundle_files.hpp"

#include <gtest/gtest.h>

#include "libs/logging/capture.hpp"
#include "src/enhance/chain/test_support.hpp"
#include "src/platform/testing/env_fixture.hpp"

namespace norvane::chain {
namespace {

namespace fs = std::filesystem;
using testing::provider_path;
using testing::write_file;
using testing::yaml;

class BundleFiles : public ::testing::Test {
protected:
    BundleFiles() {
        root_ = fs::canonical(tmp_.path()) / "home";
        fs::create_directories(root_);
    }
    Result<RuntimeBundleFiles> collect(std::string_view text) {
        return collect_runtime_bundle_files(values::YamlValue(yaml(text)), root_);
    }
    std::string in_root(std::string_view rel) const { return (root_ / rel).string(); }

    platform::testing::TempDir tmp_;
    fs::path root_;
};

TEST_F(BundleFiles, NothingToShip) {
    auto files = collect("mixed-port: 7890\nproxies: [{name: a, type: ss}]\n");
    ASSERT_TRUE(files);
    EXPECT_TRUE(files->assets.empty());
    EXPECT_TRUE(files->remote_providers.empty());
    EXPECT_EQ(files->config, values::YamlValue(yaml("mixed-port: 7890\nproxies: [{name: a, type: ss}]\n")));
}

TEST_F(BundleFiles, LocalAndRemoteProvidersAndGeoData) {
    write_file(root_ / "proxies" / "a.yaml", "x");
    write_file(root_ / "Country.mmdb", "geo");
    fs::create_directories(root_ / "geoip.dat");  // not a regular file: passed over
    auto files = collect(R"(
proxy-providers:
  local: {type: file, path: ./proxies/a.yaml}
  same-file: {type: file, path: proxies//a.yaml}
  remote: {type: http, url: "https://sub.example/a", path: ./cache/p.yaml}
rule-providers:
  rules: {type: http, url: "https://sub.example/r", path: rules/r.yaml, behavior: domain}
)");
    ASSERT_TRUE(files) << files.error().render();
    std::vector<BundleAsset> assets = {{in_root("proxies/a.yaml"), "proxies/a.yaml"},
                                       {in_root("Country.mmdb"), "Country.mmdb"}};
    EXPECT_EQ(files->assets, assets);
    std::vector<RemoteProviderEntry> remotes = {
        {"remote", "cache/p.yaml", "https://sub.example/a", "proxy-providers"},
        {"rules", "rules/r.yaml", "https://sub.example/r", "rule-providers"}};
    EXPECT_EQ(files->remote_providers, remotes);
    const auto& config = files->config.as_mapping();
    EXPECT_EQ(provider_path(config, "proxy-providers", "local"), "proxies/a.yaml");
    EXPECT_EQ(provider_path(config, "proxy-providers", "same-file"), "proxies/a.yaml");
    EXPECT_EQ(provider_path(config, "proxy-providers", "remote"), "cache/p.yaml");
    // "path" keeps its place among the entry's keys.
    const auto& local = config.find("proxy-providers")->as_mapping().find("local")->as_mapping();
    EXPECT_EQ(local.key_at(1), values::YamlValue("path"));
}

TEST_F(BundleFiles, FailuresEndTheCollection) {
    write_file(root_ / "cache" / "p.yaml", "x");
    write_file(tmp_.path() / "outside.yaml", "x");
    fs::create_symlink(tmp_.path() / "outside.yaml", root_ / "link.yaml");
    struct Case {
        std::string name;
        std::string config;
        std::string failure;
    };
    const Case cases[] = {
        {"two addresses, one cache",
         "proxy-providers:\n  a: {type: http, url: u1, path: cache/q.yaml}\n  b: {type: http, url: u2, path: "
         "./cache/q.yaml}\n",
         "runtime provider destination cache/q.yaml is declared for two different sources"},
        {"a local file claimed the place first",
         "proxy-providers:\n  a: {type: file, path: cache/p.yaml}\nrule-providers:\n  b: {type: http, url: "
         "u, path: cache/p.yaml}\n",
         "runtime provider destination cache/p.yaml is claimed more than once"},
        {"a cache above the root", "proxy-providers:\n  a: {type: http, url: u, path: ../p.yaml}\n",
         "runtime provider destination traverses outside the runtime"},
        {"a local file outside the root",
         "proxy-providers:\n  a: {type: file, path: " + (tmp_.path() / "outside.yaml").string() + "}\n",
         "local runtime provider is outside the config root: " + (tmp_.path() / "outside.yaml").string()},
        {"a local file reached through a link", "rule-providers:\n  a: {type: file, path: link.yaml}\n",
         "local runtime provider is outside the config root: " + (tmp_.path() / "outside.yaml").string()},
        {"a missing local file outside the root", "proxy-providers:\n  a: {type: file, path: ../gone.yaml}\n",
         "local runtime provider is outside the config root: ../gone.yaml"},
        {"an ssh key outside the root",
         "proxies:\n  - {name: s, type: ssh, private-key: " + (tmp_.path() / "outside.yaml").string() + "}\n",
         "local runtime provider is outside the config root: " + (tmp_.path() / "outside.yaml").string()},
        {"the root itself", "proxy-providers:\n  a: {type: file, path: .}\n",
         "local runtime provider destination is empty"},
        // The core takes these spellings for "type", "path" and "private-key".
        {"a local file outside the root in capitals",
         "proxy-providers:\n  a: {Type: file, PATH: " + (tmp_.path() / "outside.yaml").string() + "}\n",
         "local runtime provider is outside the config root: " + (tmp_.path() / "outside.yaml").string()},
        {"a rule file reached through a link in other letters",
         "rule-providers:\n  a: {TYPE: file, pAtH: link.yaml}\n",
         "local runtime provider is outside the config root: " + (tmp_.path() / "outside.yaml").string()},
        {"an ssh key outside the root with an underscore",
         "proxies:\n  - {name: s, Type: ssh, Private_Key: " + (tmp_.path() / "outside.yaml").string() + "}\n",
         "local runtime provider is outside the config root: " + (tmp_.path() / "outside.yaml").string()},
        {"an inline ssh key outside the root under another spelling of the payload",
         "proxy-providers:\n  p: {type: inline, Payload: [{name: s, type: ssh, PRIVATE-KEY: ../gone}]}\n",
         "local runtime provider is outside the config root: ../gone"},
    };
    for (const auto& c : cases) {
        auto files = collect(c.config);
        ASSERT_FALSE(files) << c.name;
        EXPECT_EQ(files.error().render(), c.failure) << c.name;
    }
}

TEST_F(BundleFiles, TheOrderOfTheSectionsDecidesASharedPlace) {
    write_file(root_ / "cache" / "p.yaml", "x");
    auto files = collect(
        "proxy-providers:\n  a: {type: http, url: u, path: cache/p.yaml}\n"
        "rule-providers:\n  b: {type: file, path: cache/p.yaml}\n");
    ASSERT_TRUE(files) << files.error().render();
    EXPECT_TRUE(files->assets.empty());
    ASSERT_EQ(files->remote_providers.size(), 1u);
    EXPECT_EQ(provider_path(files->config.as_mapping(), "rule-providers", "b"), "cache/p.yaml");
}

TEST_F(BundleFiles, ProvidersLeftToTheCoreAreWarnedAbout) {
    logging::RecordCapture capture;
    auto files = collect(
        "proxy-providers:\n  gone: {type: file, path: missing/a.yaml}\n  nourl: {type: http, path: "
        "cache/n.yaml}\n"
        "  drive: {type: file, path: 'C:\\p.yaml'}\n  10: {type: http, url: 5, path: c.yaml}\n");
    ASSERT_TRUE(files) << files.error().render();
    EXPECT_TRUE(files->assets.empty());
    EXPECT_TRUE(files->remote_providers.empty());
    EXPECT_EQ(provider_path(files->config.as_mapping(), "proxy-providers", "gone"), "missing/a.yaml");
    std::vector<std::string> warnings;
    for (const auto& r : capture.records()) {
        if (r.level == logging::Level::Warn) warnings.push_back(r.message);
    }
    std::vector<std::string> expected = {
        "[Config] local provider String(\"gone\") is unavailable at missing/a.yaml; leaving its path to the "
        "core",
        "[Config] remote provider String(\"nourl\") declares no url; leaving its path to the core",
        // A backslash is shown doubled, so that no name passes for one of the escapes.
        "[Config] local provider String(\"drive\") is unavailable at C:\\\\p.yaml; leaving its path to the "
        "core",
        "[Config] remote provider Number(10) declares no url; leaving its path to the core",
    };
    EXPECT_EQ(warnings, expected);
}

TEST_F(BundleFiles, SshKeysAreShippedUnderNamesOfTheirOwn) {
    write_file(root_ / "keys" / "id", "key");
    logging::RecordCapture capture;
    auto files = collect(R"(
proxies:
  - {name: one, type: ssh, private-key: keys/id}
  - {name: two, type: ssh, private-key: ./keys/id}
  - {name: inline, type: ssh, private-key: "-----BEGIN OPENSSH PRIVATE KEY-----\nabc"}
  - {name: share, type: ssh, private-key: '\\server\share\id'}
  - {name: gone, type: ssh, private-key: keys/none}
  - {name: other, type: ss, private-key: keys/id}
proxy-providers:
  inline:
    type: inline
    payload:
      - {name: three, type: ssh, private-key: keys/id}
)");
    ASSERT_TRUE(files) << files.error().render();
    ASSERT_EQ(files->assets.size(), 3u);
    const auto& proxies = files->config.as_mapping().find("proxies")->as_sequence();
    std::string first = proxies[0].as_mapping().find("private-key")->as_string();
    EXPECT_TRUE(first.starts_with("qel-") && first.size() == 68) << first;
    EXPECT_EQ(files->assets[0], (BundleAsset{in_root("keys/id"), first}));
    EXPECT_EQ(files->assets[1].destination, first + "-1");
    EXPECT_EQ(proxies[1].as_mapping().find("private-key")->as_string(), first + "-1");
    EXPECT_EQ(files->assets[2].destination, first + "-2");
    EXPECT_EQ(proxies[3].as_mapping().find("private-key")->as_string(), "\\\\server\\share\\id");
    EXPECT_EQ(proxies[4].as_mapping().find("private-key")->as_string(), "keys/none");
    EXPECT_EQ(proxies[5].as_mapping().find("private-key")->as_string(), "keys/id");
    int warned = 0;
    for (const auto& r : capture.records()) {
        if (r.message ==
            "[Config] ssh proxy gone private key is unavailable below the config root; leaving it to the "
            "core")
            ++warned;
    }
    EXPECT_EQ(warned, 1);
}

TEST_F(BundleFiles, TaggedValuesCountAsTheirInnerValue) {
    write_file(root_ / "p.yaml", "x");
    auto files = collect("proxy-providers: !!map\n  a: !custom {type: !t file, path: !t p.yaml}\n");
    ASSERT_TRUE(files) << files.error().render();
    ASSERT_EQ(files->assets.size(), 1u);
    EXPECT_EQ(files->assets[0].destination, "p.yaml");
}

TEST_F(BundleFiles, ARootThatCannotBeResolvedFails) {
    auto files = collect_runtime_bundle_files(values::YamlValue(yaml("a: 1\n")), tmp_.path() / "missing");
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().render(), "No such file or directory");
}

}  // namespace
}  // namespace norvane::chain
