/*
 * Checks that runtime_document_from carries the configuration, keys, logs and DNS decision of a
 * chain result over into the runtime document.
 */
#include <gtest/gtest.h>

#include "libs/values/yaml.hpp"
#include "src/enhance/runtime/runtime_file.hpp"

namespace norvane::config {
namespace {

// The chain's record and the runtime document name the same things
// differently; every field must arrive.
TEST(RuntimeDocument, TakesEveryFieldOfTheChainsResult) {
    chain::EnhancedConfig enhanced;
    enhanced.config.insert("mode", "rule");
    enhanced.present_keys = {"mode", "rules"};
    enhanced.chain_logs["Script"] = {{"log", "\"hi\""}, {"exception", "boom"}};
    // A log without lines must still arrive as an entry, or at("") below would throw.
    enhanced.chain_logs[""] = {};
    enhanced.dns_decision = chain::ProfileDnsDecision{"fp", "conf", "uid1", true, true};

    // Passed as a copy, so `enhanced` is still whole for the comparisons.
    IRuntime doc = runtime_document_from(enhanced);
    ASSERT_TRUE(doc.config);
    EXPECT_EQ(*doc.config, enhanced.config);
    EXPECT_EQ(doc.chain_keys, enhanced.present_keys);
    using Lines = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(doc.script_logs.at("Script"), (Lines{{"log", "\"hi\""}, {"exception", "boom"}}));
    EXPECT_TRUE(doc.script_logs.at("").empty());
    EXPECT_EQ(doc.dns_override, (DnsOverrideRecord{"uid1", "fp", "conf", true, true}));

    // The two flags differ here, so swapping them would show; above both are true. Absent
    // fingerprints must stay absent.
    enhanced.dns_decision = chain::ProfileDnsDecision{std::nullopt, std::nullopt, "", false, true};
    EXPECT_EQ(runtime_document_from(enhanced).dns_override,
              (DnsOverrideRecord{"", std::nullopt, std::nullopt, false, true}));
}

}  // namespace
}  // namespace norvane::config
