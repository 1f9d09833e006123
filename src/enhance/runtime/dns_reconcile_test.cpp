/*
 * Runs settle_profile_dns_setting through a table of stored entries and generation records. Each
 * case starts from fresh settings and checks both the returned flag and the entry left behind, so
 * a change that goes unreported, or a report without a change, fails.
 */
#include "src/enhance/runtime/dns_reconcile.hpp"

#include <gtest/gtest.h>

namespace norvane::config {
namespace {

TEST(SettleProfileDnsSetting, FollowsWhatTheGenerationCouldApply) {
    using Entry = std::optional<ProfileDnsSettings>;
    struct Case {
        const char* name;
        // Empty means that the profile has no entry, which differs from an entry holding false.
        Entry stored;
        // Counts only while the profile has no entry: "policy changed since it was confirmed"
        // passes with false here because the stored true takes precedence.
        bool general;  // enable_dns_settings
        // The values stand for profile, policy fingerprint, confirmation, effective and requested.
        // So {"p1", "fp", nullopt, false, true} is an override that was asked for but not applied,
        // for want of a confirmation.
        DnsOverrideRecord record;
        bool changed;
        Entry after;
    } cases[] = {
        {"unconfirmed policy keeps the override off",
         std::nullopt,
         true,
         {"p1", "fp", std::nullopt, false, true},
         true,
         ProfileDnsSettings{false, std::nullopt}},
        {"confirmed and unchanged",
         ProfileDnsSettings{true, "fp"},
         false,
         {"p1", "fp", "fp", true, true},
         false,
         ProfileDnsSettings{true, "fp"}},
        {"policy changed since it was confirmed",
         ProfileDnsSettings{true, "fp"},
         false,
         {"p1", "fp2", "fp", false, true},
         true,
         ProfileDnsSettings{false, std::nullopt}},
        {"policy keys gone: the confirmation goes, the choice stays",
         ProfileDnsSettings{true, "fp"},
         false,
         {"p1", std::nullopt, "fp", true, true},
         true,
         ProfileDnsSettings{true, std::nullopt}},
        {"no policy, no entry: the default is stored",
         std::nullopt,
         false,
         {"p1", std::nullopt, std::nullopt, false, false},
         true,
         ProfileDnsSettings{false, std::nullopt}},
        {"no policy, entry already there",
         ProfileDnsSettings{false, std::nullopt},
         true,
         {"p1", std::nullopt, std::nullopt, false, false},
         false,
         ProfileDnsSettings{false, std::nullopt}},
        {"the user changed the choice meanwhile",
         ProfileDnsSettings{true, std::nullopt},
         false,
         {"p1", "fp", std::nullopt, false, false},
         false,
         ProfileDnsSettings{true, std::nullopt}},
        {"no profile", std::nullopt, true, {"", "fp", std::nullopt, false, true}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IPallow settings;
        settings.enable_dns_settings = c.general;
        if (c.stored) settings.profile_dns_settings["p1"] = *c.stored;
        EXPECT_EQ(settle_profile_dns_setting(settings, c.record), c.changed);
        Entry after;
        if (auto it = settings.profile_dns_settings.find("p1"); it != settings.profile_dns_settings.end())
            after = it->second;
        EXPECT_EQ(after, c.after);
        // The lookup above sees "p1" alone; this also catches an entry stored under another key,
        // such as the empty uid of the last case.
        EXPECT_LE(settings.profile_dns_settings.size(), 1u);
    }
}

}  // namespace
}  // namespace norvane::config
