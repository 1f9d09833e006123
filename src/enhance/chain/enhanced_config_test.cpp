/*
 * Checks the enhancement chain at three depths: one Merge and Script pair applied to a small
 * mapping, the pure decision about the DNS settings file, and whole builds run against files
 * written into a test home. The pair tests keep their present keys, logs and dropped keys in the
 * fixture, so these build up across calls within one test. The whole-build tests hand over the
 * base configuration and settings directly and write the profile and DNS settings file to disk
 * first, since the build reads both from there. Keys dropped or discarded are observed through a
 * notice that outlives a single build, which is why the looping tests empty it before building.
 */
#include "src/enhance/chain/enhanced_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "libs/logging/capture.hpp"
#include "src/enhance/chain/chain_items.hpp"
#include "src/enhance/chain/chain_test_fixture.hpp"
#include "src/enhance/dns_fingerprint.hpp"
#include "src/enhance/guard.hpp"
#include "src/utils/files/files.hpp"

namespace norvane::chain {
namespace {

using enhance::ChainItem;
using enhance::ScriptLogLine;
using testing::item;
using testing::write_file;
using testing::yaml;
using values::YamlMapping;
using values::YamlValue;

using Lines = std::vector<ScriptLogLine>;

// Runs the pair step alone, without the profile loading, base merge or final restoring of guarded
// values that a whole build adds. Expected mappings here therefore show the items' own values.
class PairStep : public testing::HomeFixture {
protected:
    // Plays the part of the driver for one pair. `tun_keys` names the keys under "tun" to be
    // guarded; with the default empty list a change below "tun" is not what a test should expect a
    // warning for.
    YamlMapping pair(YamlMapping config, ChainItem merge, ChainItem script,
                     std::vector<YamlValue> tun_keys = {}) {
        // The snapshot has to come before the next statement, which moves `config` away. It
        // records the values before either item runs, and these are what the items' results are
        // compared with.
        auto guard = enhance::build_guard_snapshot(config, tun_keys, YamlMapping{});
        return run(apply_chain_pair(std::move(config), std::move(merge), std::move(script), "Prof", guard,
                                    keys_, logs_, dropped_));
    }
    // Passed by reference and appended to, never reset by `pair`; a test that calls `pair` twice
    // and wants to judge the second call alone must clear it, and `logs_` too.
    std::vector<std::string> keys_;
    ChainLogs logs_;
    enhance::DroppedKeys dropped_;
};

// The merge item writes "Mixed-Port", which must land on the existing "mixed-port" and not stand
// beside it: 7890 becomes 1 under the lower-case key.
TEST_F(PairStep, GuardedValuesChangedByAnItemAreReported) {
    auto out = pair(
        yaml("mixed-port: 7890\nmode: rule\n"), ChainItem::make_merge("m", yaml("Mixed-Port: 1\nfoo: 2\n")),
        ChainItem::make_script("s", "function main(c) { c.mode = 'global'; console.log('hi'); return c; }"));
    // The item's values stay in the working configuration; the chain puts the
    // guarded ones back at its end.
    EXPECT_EQ(out, yaml("mixed-port: 1\nmode: global\nfoo: 2\n"));
    // Lines are filed under the uid of the item that caused them. "foo" is new and unguarded, so
    // the merge item gets one warning and not two.
    EXPECT_EQ(logs_.at("m"),
              (Lines{{"warn", "`mixed-port` is managed by Settings; the value written here was discarded"}}));
    // Console output comes before the guard's warning, because the comparison with the snapshot
    // can only be made once the script has returned. The logged string keeps its quotes.
    EXPECT_EQ(logs_.at("s"),
              (Lines{{"log", "\"hi\""},
                     {"warn", "`mode` is managed by Settings; the value written here was discarded"}}));
    // Order matters in this comparison: the merge item's keys come first, in lower case, then what
    // the script added. "mode" was in the working configuration from the start but counts only
    // once an item supplies it.
    EXPECT_EQ(keys_, (std::vector<std::string>{"mixed-port", "foo", "mode"}));
}

// What a merge key lends is a key the item wrote, in whatever spelling the
// merge key comes.
TEST_F(PairStep, KeysUnderMergeKeysAreGuardedLikeOthers) {
    // Three spellings are tried in the merge item: a tagged "<<" at the top, a `!!binary` key
    // under "tun" and a `!!merge` key under "dns". The script then adds plain "<<" keys at the top
    // and under "tun", so both kinds of item go through the same normalising.
    auto out = pair(yaml("mixed-port: 7890\ntun: {enable: false, stack: system}\n"),
                    ChainItem::make_merge("m", yaml("!x <<: {Mixed-Port: 1}\n"
                                                    "tun: {!!binary PDw=: {stack: gvisor, device: utun9}}\n"
                                                    "dns: {!!merge <<: [x]}\n")),
                    ChainItem::make_script("s",
                                           "function main(c) { c['<<'] = {secret: 's'}; "
                                           "c.tun['<<'] = {enable: true}; return c; }"),
                    {YamlValue("enable"), YamlValue("stack")});
    // A lent value never beats a key already written beside it: the script lends `enable: true` to
    // a "tun" that says `enable: false`, and false stays. The merge item's "tun" had no "stack" of
    // its own, so the lent gvisor becomes part of the item and replaces system.
    EXPECT_EQ(out, yaml("mixed-port: 1\ntun: {enable: false, stack: gvisor, device: utun9}\ndns: {}\n"
                        "secret: s\n"));
    // "tun.device" also came in through the merge key but is not among the two guarded TUN keys
    // given above, so it earns no warning.
    EXPECT_EQ(logs_.at("m"),
              (Lines{{"warn", "`mixed-port` is managed by Settings; the value written here was discarded"},
                     {"warn", "`tun.stack` is managed by Settings; the value written here was discarded"}}));
    // No line for "tun.enable": the script's lent value lost to the existing one, so the guarded
    // value never changed.
    EXPECT_EQ(logs_.at("s"),
              (Lines{{"warn", "`secret` is managed by Settings; the value written here was discarded"}}));
    // Lent keys follow the item's own keys, hence "mixed-port" after "tun" and "dns" although the
    // merge key was written first. The script touches "tun" again without a second entry.
    EXPECT_EQ(keys_, (std::vector<std::string>{"tun", "dns", "mixed-port", "secret"}));
    EXPECT_EQ(dropped_.merge_keys, 1u);  // the one under "dns" merges nothing
}

TEST_F(PairStep, WhatLeavesEntriesInTheLogs) {
    // An unguarded addition and a script that returns its input unchanged: neither gives a reason
    // for a warning, which separates "has an entry" from "has lines".
    pair(yaml("mixed-port: 7890\n"), ChainItem::make_merge("m", yaml("foo: 1\n")),
         ChainItem::make_script("s", "function main(c) { return c; }"));
    EXPECT_FALSE(logs_.contains("m"));  // no guarded value changed
    ASSERT_TRUE(logs_.contains("s"));   // every script that runs has an entry
    EXPECT_TRUE(logs_.at("s").empty());

    // Items in the wrong slot do nothing at all.
    logs_.clear();
    // Without this the "foo" recorded by the first pair would still be there and the emptiness
    // check below would fail.
    keys_.clear();
    // The two items are swapped on purpose. Had either run, `b: 2` or `c: 3` would show in the
    // result, and the uid "x" or "y" in the logs.
    auto out = pair(yaml("a: 1\n"), ChainItem::make_script("x", "function main(c) { c.b = 2; return c; }"),
                    ChainItem::make_merge("y", yaml("c: 3\n")));
    EXPECT_EQ(out, yaml("a: 1\n"));
    EXPECT_TRUE(logs_.empty());
    EXPECT_TRUE(keys_.empty());
}

TEST_F(PairStep, AFailingScriptLeavesTheConfigurationAndSaysWhy) {
    // The script prints before it throws, so the test can tell that earlier output survives the
    // failure and that the exception is added after it.
    auto out =
        pair(yaml("a: 1\n"), default_merge_item(""),
             ChainItem::make_script("s", "function main(c) { console.log('x'); throw new Error('no'); }"));
    EXPECT_EQ(out, yaml("a: 1\n"));
    // Stops the test here if the count is wrong, since the next line indexes the second entry
    // without a bounds check.
    ASSERT_EQ(logs_.at("s").size(), 2u);
    EXPECT_EQ(logs_.at("s")[1].level, "exception");
}

// Covers the rule that the file is applied when DNS settings are on and the profile either has no
// fingerprint or has one equal to the confirmation.
TEST(ProfileDns, Decision) {
    struct Case {
        std::optional<std::string> fingerprint;
        bool enabled;
        std::optional<std::string> confirmation;
        bool apply;
    };
    // With DNS settings off, even a matching "f1"/"f1" gives false. With them on, a missing
    // fingerprint gives true whatever was confirmed, so the leftover "old" does no harm, while
    // "f1" against "f0" gives false: a confirmation holds only for the policy it was given for.
    const Case cases[] = {
        {std::nullopt, false, std::nullopt, false},
        {"f1", false, "f1", false},
        {std::nullopt, true, std::nullopt, true},
        {std::nullopt, true, "old", true},
        {"f1", true, std::nullopt, false},
        {"f1", true, "f0", false},
        {"f1", true, "f1", true},
    };
    for (const auto& c : cases) {
        auto d = decide_profile_dns("p", c.fingerprint, c.enabled, c.confirmation);
        EXPECT_EQ(d.apply, c.apply) << c.fingerprint.value_or("-") << c.enabled
                                    << c.confirmation.value_or("-");
        // The inputs must come back unchanged even when the answer is no, so that a caller can
        // still see which fingerprint was refused and what had been confirmed.
        EXPECT_EQ(d.enabled, c.enabled);
        EXPECT_EQ(d.fingerprint, c.fingerprint);
        EXPECT_EQ(d.confirmation, c.confirmation);
        EXPECT_EQ(d.profile_uid, "p");
    }
}

// The settings are changed step by step: nothing set gives off, the general switch gives on, and
// then the profile's own entry overrides that switch even though it says off.
TEST(ProfileDns, SettingsLookup) {
    config::IPallow settings;
    EXPECT_EQ(lookup_profile_dns_settings(settings, "p"),
              std::make_pair(false, std::optional<std::string>()));
    settings.enable_dns_settings = true;
    EXPECT_EQ(lookup_profile_dns_settings(settings, "p"), std::make_pair(true, std::optional<std::string>()));
    settings.profile_dns_settings["p"] = config::ProfileDnsSettings{false, "c"};
    EXPECT_EQ(lookup_profile_dns_settings(settings, "p"),
              std::make_pair(false, std::optional<std::string>("c")));
    // Profile uids are compared exactly. "P" does not find the entry of "p" and falls back to the
    // general switch, with no confirmation.
    EXPECT_EQ(lookup_profile_dns_settings(settings, "P"), std::make_pair(true, std::optional<std::string>()));
}

// Runs whole builds with `base_` and the given settings, through the overload that takes both as
// arguments, so the configuration store plays no part.
class ChainDriver : public testing::HomeFixture {
protected:
    Result<EnhancedConfig> build(const config::IProfiles& profiles, const config::IPallow& settings = {}) {
        return run(build_enhanced_config(profiles, base_, settings));
    }
    // The profiles document lists just this one item, so the global Merge and Script items are the
    // defaults. The text goes into the same "p.yaml" on each call: a later call replaces the
    // profile that an earlier returned document refers to.
    config::IProfiles one_profile(std::string_view text) {
        profile_file("p.yaml", text);
        config::IProfiles profiles;
        profiles.current = "p";
        profiles.items = std::vector<config::PrfItem>{item("p", "local", "p.yaml")};
        return profiles;
    }
    // Tests that need another base assign this before calling `build`. It has no "allow-lan", so
    // builds on it bind listening addresses to loopback.
    YamlMapping base_ = yaml("mixed-port: 7897\nmode: rule\nlog-level: info\n");
};

// The global Merge item exists both in the document and on disk, yet with no current profile the
// driver takes the default chain and never loads it: "from-global" must be absent.
TEST_F(ChainDriver, WithoutACurrentProfileTheGlobalItemsStayOnDisk) {
    profile_file("g.yaml", "from-global: 1\n");
    config::IProfiles profiles;
    profiles.items = std::vector<config::PrfItem>{item("Merge", "merge", "g.yaml")};
    auto built = build(profiles);
    ASSERT_TRUE(built) << built.error().render();
    // Compared as text and not as a mapping so that key order is checked too: the base has
    // "mixed-port" before "mode", and the final ordering step turns them round.
    EXPECT_EQ(testing::yaml_text(built->config),
              "mode: rule\nmixed-port: 7897\nlog-level: info\ntun:\n  enable: false\nproxies: "
              "[]\nproxy-groups: []\n"
              "rules: []\n");
    EXPECT_EQ(built->dns_decision.profile_uid, "");
    // Both default scripts ran: their entries are there and empty.
    EXPECT_TRUE(built->chain_logs.at("Script").empty());
    // `at` throws when the uid has no entry, so these two lines also prove that both entries
    // exist.
    EXPECT_TRUE(built->chain_logs.at("").empty());
}

TEST_F(ChainDriver, PresentKeysAreLowerCased) {
    // The base's "mode" and "log-level" are missing from the expected set because the keys are
    // gathered before the base configuration is merged in.
    auto built = build(one_profile("Mixed-Port: 1\nRules: []\n"));
    ASSERT_TRUE(built);
    // The empty sequence edits leave their lists behind, so those count too.
    EXPECT_EQ(built->present_keys, (std::set<std::string>{"mixed-port", "proxies", "proxy-groups", "rules"}));
    // The profile's 1 counts as a present key but does not win: the value is the base's 7897.
    EXPECT_EQ(built->config.find("mixed-port")->as_uint(), 7897u);
}

// The hysteria "alpn" is the probe: the built-in step turns the string "h3" into a list, so its
// type alone tells whether that step ran. The first build leaves the setting unset, which counts
// as on.
TEST_F(ChainDriver, BuiltInEnhancementsAreOnUnlessSwitchedOff) {
    auto profiles = one_profile("proxies:\n  - {name: h, type: hysteria, alpn: h3}\n");
    auto alpn = [](const EnhancedConfig& c) {
        return c.config.find("proxies")->as_sequence()[0].as_mapping().find("alpn");
    };
    auto on = build(profiles);
    ASSERT_TRUE(on);
    EXPECT_TRUE(alpn(*on)->is_sequence());
    config::IPallow off;
    off.enable_builtin_enhanced = false;
    auto not_on = build(profiles, off);
    ASSERT_TRUE(not_on);
    EXPECT_TRUE(alpn(*not_on)->is_string());
}

// "hosts" is found neither in the base nor in these profiles, so its presence in the result shows
// that the file was applied.
TEST_F(ChainDriver, TheDnsSettingsFileFollowsTheDecision) {
    write_file(home_ / "dns_config.yaml",
               "hosts:\n  a.example: 1.2.3.4\ndns:\n  enable: true\n  ipv6: false\n");
    config::IPallow settings;
    settings.enable_dns_settings = true;

    auto plain = build(one_profile("dns:\n  enable: false\n"), settings);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->dns_decision.apply);
    EXPECT_NE(plain->config.find("hosts"), nullptr);

    // A profile with a DNS policy of its own needs the user's confirmation.
    std::string policy = "dns:\n  nameserver-policy:\n    example.com: 8.8.8.8\n";
    // The profile has a fingerprint and nothing is confirmed, so `enabled` is true and `apply`
    // false: the user's wish and the outcome are reported apart.
    auto unconfirmed = build(one_profile(policy), settings);
    ASSERT_TRUE(unconfirmed);
    EXPECT_TRUE(unconfirmed->dns_decision.enabled);
    EXPECT_FALSE(unconfirmed->dns_decision.apply);
    ASSERT_TRUE(unconfirmed->dns_decision.fingerprint);
    EXPECT_EQ(unconfirmed->config.find("hosts"), nullptr);

    // The same policy under tagged keys is the same policy.
    auto tagged =
        build(one_profile("!x dns:\n  !y nameserver-policy:\n    example.com: 8.8.8.8\n"), settings);
    // Equal fingerprints mean a confirmation carries over when only the tags on the keys change.
    // This relies on the chain's keys being normalised before the fingerprint is taken.
    ASSERT_TRUE(tagged);
    EXPECT_FALSE(tagged->dns_decision.apply);
    EXPECT_EQ(tagged->dns_decision.fingerprint, unconfirmed->dns_decision.fingerprint);

    // The confirmation stored is the fingerprint that the unconfirmed build reported, the round
    // trip a caller makes when the user agrees. The same policy then passes.
    settings.profile_dns_settings["p"] =
        config::ProfileDnsSettings{true, unconfirmed->dns_decision.fingerprint};
    auto confirmed = build(one_profile(policy), settings);
    ASSERT_TRUE(confirmed);
    EXPECT_TRUE(confirmed->dns_decision.apply);
    EXPECT_NE(confirmed->config.find("hosts"), nullptr);

    // A file that is not a mapping is passed over without a word.
    write_file(home_ / "dns_config.yaml", "- not a mapping\n");
    // `apply` stays true because the decision is made before the file is opened. It tells that the
    // file was allowed, not that anything of it was merged; only the missing "hosts" shows that.
    auto skipped = build(one_profile("dns:\n  enable: false\n"), settings);
    ASSERT_TRUE(skipped);
    EXPECT_TRUE(skipped->dns_decision.apply);
    EXPECT_EQ(skipped->config.find("hosts"), nullptr);
}

// The DNS settings file's server follows LAN access whoever wrote the file
// (a restored archive, the user, the first start's ":53"): without it the
// server ends on loopback with its port, or is left out and named; with it
// the file's address stays as written. The file itself is not rewritten.
TEST_F(ChainDriver, TheDnsSettingsFilesServerFollowsLanAccess) {
    struct Case {
        const char* name;
        const char* file;     // the DNS settings file
        const char* lan_off;  // "dns" "listen" built without LAN access ("" for none)
        const char* lan_on;   // and with it
        bool named = false;   // "dns.listen" in the discarded-keys notice without LAN access
    };
    const Case cases[] = {
        {"no listener in the file: the profile's", "dns:\n  enable: true\n", "127.0.0.1:53", "0.0.0.0:53"},
        {"the first start's default", "dns:\n  enable: true\n  listen: ':53'\n", "127.0.0.1:53", ":53"},
        {"every IPv4 address", "dns:\n  enable: true\n  listen: 0.0.0.0:1053\n", "127.0.0.1:1053",
         "0.0.0.0:1053"},
        {"every IPv6 address", "dns:\n  enable: true\n  listen: '[::]:1053'\n", "127.0.0.1:1053",
         "[::]:1053"},
        {"a LAN address", "dns:\n  listen: 192.168.1.2:53\n", "127.0.0.1:53", "192.168.1.2:53"},
        // "0" is every address to the system's resolver.
        {"a host of one number", "dns:\n  listen: 0:53\n", "127.0.0.1:53", "0:53"},
        {"a file without \"dns\"", "enable: true\nlisten: 0.0.0.0:1053\n", "127.0.0.1:1053", "0.0.0.0:1053"},
        {"under a merge key", "dns:\n  <<: {listen: 0.0.0.0:1053}\n", "127.0.0.1:1053", "0.0.0.0:1053"},
        {"under a tag", "dns:\n  !x listen: !y 0.0.0.0:1053\n", "127.0.0.1:1053", "0.0.0.0:1053"},
        {"loopback already", "dns:\n  listen: 127.0.0.1:1053\n", "127.0.0.1:1053", "127.0.0.1:1053"},
        // The core would take a port of its own choosing: no loopback form.
        {"no port", "dns:\n  listen: '0.0.0.0:'\n", "127.0.0.1:53", "0.0.0.0:", true},
    };
    // The tag is taken off before reading, since the "under a tag" row leaves the value as `!y`
    // text. A value that is not a string gets a text of its own, so it cannot pass for a missing
    // one.
    auto listen = [](const EnhancedConfig& c) {
        const YamlValue* v = c.config.find("dns")->as_mapping().find("listen");
        if (v == nullptr) return std::string();
        const std::string* text = v->untagged().get_string();
        return text != nullptr ? *text : std::string("(not a string)");
    };
    config::IPallow settings;
    settings.enable_dns_settings = true;
    for (const Case& c : cases) {
        write_file(home_ / "dns_config.yaml", c.file);
        // Each row is built twice against bases that differ in "allow-lan" alone, so a differing
        // address can come from nothing else.
        for (bool lan : {false, true}) {
            base_ =
                yaml(lan ? "mixed-port: 7897\nallow-lan: true\n" : "mixed-port: 7897\nallow-lan: false\n");
            // Empties the notice. Without this, "dns.listen" left from an earlier build could be
            // taken for this one's.
            enhance::discarded_keys_notice().report({});
            enhance::discarded_keys_notice().take_pending();
            auto built = build(one_profile("dns:\n  enable: true\n  listen: 0.0.0.0:53\n"), settings);
            ASSERT_TRUE(built) << c.name << ": " << built.error().render();
            EXPECT_EQ(listen(*built), lan ? c.lan_on : c.lan_off)
                << c.name << (lan ? ", LAN access on" : ", LAN access off");
            auto pending = enhance::discarded_keys_notice().take_pending();
            EXPECT_EQ(pending.has_value() && pending->find("dns.listen") != std::string::npos,
                      c.named && !lan)
                << c.name << ": " << pending.value_or("(no notice)");
            // Read in binary and compared byte for byte: the address is rebound in memory at each
            // build, and the file must keep what was written.
            std::ifstream in(home_ / "dns_config.yaml", std::ios::binary);
            std::string on_disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(on_disk, c.file) << c.name;
        }
    }
}

// The user turned the DNS settings on: a file of theirs that cannot be read
// is left out and named in the log, and the rest is built.
TEST_F(ChainDriver, ADnsSettingsFileThatCannotBeReadIsLeftOutAndNamed) {
    struct Case {
        const char* name;
        std::string file;  // empty: a link into nothing
        const char* why;
    };
    // The oversized row is valid YAML, a short mapping and one long comment, so size is the one
    // ground for refusing it: 8 bytes of mapping, "#", the filler and a newline make
    // `kMaxDocumentBytes` + 10.
    const Case cases[] = {
        {"not UTF-8", "dns:\n  listen: \xff\n", "valid UTF-8"},
        {"a key twice", "dns:\n  listen: 0.0.0.0:1\n  listen: 0.0.0.0:2\n", "not readable YAML"},
        {"not a mapping", "- dns\n", "not a mapping"},
        {"beyond the bound", "dns: {}\n#" + std::string(files::kMaxDocumentBytes, 'x') + "\n", "larger than"},
        {"a link into nothing", "", "file not found"},
    };
    config::IPallow settings;
    settings.enable_dns_settings = true;
    for (const Case& c : cases) {
        // Creating a symbolic link fails where a file already stands, so the previous row's file
        // has to go first. The link counts as present because the reader looks at the link itself
        // with `lstat`; a file that is truly absent would give no warning.
        std::filesystem::remove(home_ / "dns_config.yaml");
        if (c.file.empty())
            std::filesystem::create_symlink(home_ / "gone" / "dns.yaml", home_ / "dns_config.yaml");
        else
            write_file(home_ / "dns_config.yaml", c.file);
        // Made anew for each row and before the build, so that a warning from an earlier row
        // cannot satisfy this one.
        logging::RecordCapture capture;
        auto built = build(one_profile("dns:\n  enable: true\n  listen: 127.0.0.1:1053\n"), settings);
        ASSERT_TRUE(built) << c.name << ": " << built.error().render();
        // The profile's address is already loopback, so the binding step leaves it alone and the
        // comparison shows the profile's "dns" came through untouched.
        EXPECT_EQ(*built->config.find("dns")->as_mapping().find("listen"), YamlValue("127.0.0.1:1053"))
            << c.name;
        bool named = false;
        // Both parts must be in the same message: a warning that names the file for some other
        // reason does not count.
        for (const auto& line : capture.messages(logging::Level::Warn))
            named = named ||
                    (line.find("dns_config.yaml was left out of the configuration") != std::string::npos &&
                     line.find(c.why) != std::string::npos);
        EXPECT_TRUE(named) << c.name;
    }
}

// However a merge key comes in (the profile, the user's own DNS settings
// file or base configuration), none is left in the configuration, and one
// that merges nothing is named in the discarded-keys notice.
TEST_F(ChainDriver, NoMergeKeyIsLeftAndOneThatMergesNothingIsReported) {
    struct Case {
        const char* name;
        const char* profile;
        const char* dns_file;  // empty: none
        const char* base;      // empty: the fixture's
        const char* dns;       // the "dns" mapping built
        bool reported;
    };
    // Rows pair a merge key that lends something with one holding 5 or [5], which lends nothing.
    // In the base row the lent "dns" has to replace the profile's `enable: true` with false, which
    // shows that merge keys are resolved before the base is laid over the profile.
    const Case cases[] = {
        {"the profile", "dns: {enable: true, !x <<: {ipv6: true}}\n", "", "", "{enable: true, ipv6: true}",
         false},
        {"a profile merge key that merges nothing", "dns: {enable: true, !x <<: [5]}\n", "", "",
         "{enable: true}", true},
        {"the DNS settings file", "dns: {enable: true}\n",
         "dns:\n  enable: true\n  <<: {enhanced-mode: redir-host, listen: '127.0.0.1:53'}\n", "",
         "{enable: true, enhanced-mode: redir-host, listen: '127.0.0.1:53'}", false},
        {"a DNS settings file merge key that merges nothing", "dns: {enable: true}\n",
         "dns: {enable: true, <<: 5}\n", "", "{enable: true}", true},
        {"the base configuration", "dns: {enable: true}\n", "",
         "mixed-port: 7897\n!x <<: {dns: {enable: false, ipv6: true}}\n", "{enable: false, ipv6: true}",
         false},
    };
    // On for every row: where no file is written the reader finds none and the build goes on
    // without it.
    config::IPallow settings;
    settings.enable_dns_settings = true;
    for (const auto& c : cases) {
        std::filesystem::remove(home_ / "dns_config.yaml");
        if (*c.dns_file != '\0') write_file(home_ / "dns_config.yaml", c.dns_file);
        base_ = yaml(*c.base != '\0' ? c.base : "mixed-port: 7897\nmode: rule\nlog-level: info\n");
        enhance::discarded_keys_notice().report({});
        enhance::discarded_keys_notice().take_pending();
        auto built = build(one_profile(c.profile), settings);
        ASSERT_TRUE(built) << c.name << ": " << built.error().render();
        // Searching the whole text also catches a merge key left at any depth, not just under
        // "dns".
        EXPECT_EQ(testing::yaml_text(built->config).find("<<"), std::string::npos)
            << c.name << ":\n"
            << testing::yaml_text(built->config);
        const YamlValue* dns = built->config.find("dns");
        ASSERT_NE(dns, nullptr) << c.name;
        EXPECT_EQ(*dns, YamlValue(yaml(c.dns))) << c.name << ": " << testing::yaml_text(dns->as_mapping());
        auto pending = enhance::discarded_keys_notice().take_pending();
        // A merge key whose entries were taken over has lost nothing and must not be reported;
        // only the ones that lend nothing are.
        EXPECT_EQ(pending.has_value() && pending->find("<<") != std::string::npos, c.reported)
            << c.name << ": " << pending.value_or("(no notice)");
    }
}

// A strict reader refuses a file with a key that is a sequence or a mapping:
// wherever one comes from, it is dropped and named in the notice.
TEST_F(ChainDriver, AKeyThatIsAListOrAMappingIsDroppedAndNamed) {
    struct Case {
        const char* name;
        const char* profile;
        const char* dns_file;  // empty: none
        const char* base;      // empty: the fixture's
        const char* named;
    };
    // `named` is the key as the notice spells it: the profile's tagged `!x [listen]` is reported
    // without its tag, as "[listen]".
    const Case cases[] = {
        {"the profile", "dns: {enable: true, ? !x [listen] : '0.0.0.0:53'}\n", "", "", "[listen]"},
        {"the DNS settings file", "dns: {enable: true}\n", "dns:\n  enable: true\n  ? {ipv6: 1}\n  : true\n",
         "", "{ipv6: 1}"},
        {"the base configuration", "dns: {enable: true}\n", "", "mixed-port: 7897\n? [a, b]\n: 1\n",
         "[a, b]"},
    };
    config::IPallow settings;
    settings.enable_dns_settings = true;
    for (const auto& c : cases) {
        std::filesystem::remove(home_ / "dns_config.yaml");
        if (*c.dns_file != '\0') write_file(home_ / "dns_config.yaml", c.dns_file);
        base_ = yaml(*c.base != '\0' ? c.base : "mixed-port: 7897\nmode: rule\nlog-level: info\n");
        enhance::discarded_keys_notice().report({});
        enhance::discarded_keys_notice().take_pending();
        auto built = build(one_profile(c.profile), settings);
        ASSERT_TRUE(built) << c.name << ": " << built.error().render();
        std::string text = testing::yaml_text(built->config);
        // YAML writes "? " before a key that is a sequence or a mapping, so its absence from the
        // text shows that none is left at any depth.
        EXPECT_EQ(text.find("? "), std::string::npos) << c.name << ":\n" << text;
        const YamlValue* dns = built->config.find("dns");
        ASSERT_NE(dns, nullptr) << c.name;
        // Only the offending key goes; the entries beside it must survive.
        EXPECT_EQ(*dns->as_mapping().find("enable"), YamlValue(true)) << c.name;
        auto pending = enhance::discarded_keys_notice().take_pending();
        EXPECT_TRUE(pending && pending->find(c.named) != std::string::npos)
            << c.name << ": " << pending.value_or("(no notice)");
    }
}

// Unlike the DNS settings file, which is left out with a warning, an unreadable current profile
// ends the build: the error from loading the chain is returned before any configuration is put
// together.
TEST_F(ChainDriver, AProfileThatCannotBeReadFailsTheBuild) {
    config::IProfiles profiles;
    profiles.current = "p";
    profiles.items = std::vector<config::PrfItem>{item("p", "local", "missing.yaml")};
    auto built = build(profiles);
    ASSERT_FALSE(built);
    // Only the start of the message is compared, since what follows the colon is the underlying
    // cause.
    EXPECT_TRUE(built.error().render().starts_with("failed to read current profile \"p\": "))
        << built.error().render();
}

}  // namespace
}  // namespace norvane::chain
