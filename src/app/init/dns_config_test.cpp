/*
 * Checks the shape of the default DNS document and that writing it leaves an existing file alone,
 * using a temporary data folder in place of the user's.
 */
#include "src/app/init/dns_config.hpp"

#include <gtest/gtest.h>

#include "src/app/init/init_test_support.hpp"
#include "src/platform/testing/env_fixture.hpp"

namespace norvane::init {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;

TEST(DefaultDnsConfigTest, KeysInOrderAndTheSharedResolver) {
    auto doc = default_dns_config();
    ASSERT_EQ(doc.size(), 2u);
    EXPECT_EQ(doc.key_at(0).as_string(), "dns");
    EXPECT_TRUE(doc.value_at(1).as_mapping().empty());
    const auto& dns = doc.value_at(0).as_mapping();
    EXPECT_EQ(dns.size(), 20u);
    // Index 19 is the last of the 20 keys, so this fails when a key is appended after the filter.
    EXPECT_EQ(dns.key_at(19).as_string(), "fallback-filter");
    const auto& defaults = dns.find("default-nameserver")->as_sequence();
    const auto& nameservers = dns.find("nameserver")->as_sequence();
    ASSERT_EQ(defaults.size(), 5u);
    ASSERT_EQ(nameservers.size(), 3u);
    EXPECT_EQ(nameservers[0], defaults[2]);
}

TEST(DefaultDnsConfigTest, ExistingFileIsTheUsers) {
    TempDir data;
    ScopedEnv env("XDG_DATA_HOME", data.path().string());
    fs::path file = data.path() / "com.norvane.pallow" / "dns_config.yaml";
    // The content differs from the default, where enable is true, so an overwrite would show in
    // the comparison below.
    write_file(file, "dns:\n  enable: false\n");
    // Capturing starts before the write: an empty record list shows that the "Creating default DNS
    // config file" step was not reached.
    logging::RecordCapture capture;
    ASSERT_TRUE(run(write_default_dns_config()));
    EXPECT_EQ(read_file(file), "dns:\n  enable: false\n");
    EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace norvane::init
