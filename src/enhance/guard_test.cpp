/*
 * Checks the guard from recording to writing back, using short YAML texts in place of real
 * profiles. Most cases build one guard from a shared prepared configuration, change a copy of that
 * configuration as an item would, and look at the reported keys or the restored mapping. The
 * notice is tested on its own instance and once through the process-wide one, where the state left
 * behind matters to later tests.
 */
#include "src/enhance/guard.hpp"

#include <gtest/gtest.h>

#include "src/core/notify/headless_fixture.hpp"
#include "src/enhance/test_support.hpp"

namespace norvane::enhance {
namespace {

using namespace testing;

// Holds only some of the guarded keys on purpose. "secret" is absent, so adding it must be
// reported and undone, and "mtu" is present although the base used by make_guard does not list it.
constexpr const char* kPrepared = R"(
mixed-port: 7890
mode: rule
allow-lan: false
tun: {enable: false, stack: gvisor, mtu: 1500}
dns: {enable: true, ipv6: false, nameserver: [1.1.1.1]}
hosts: {router.lan: 192.168.1.1}
rules: [MATCH,DIRECT]
)";

// A guard as the chain builds it: base "tun" holds stack, DNS settings
// applied the DNS keys enable and ipv6 and the hosts.
GuardSnapshot make_guard(bool with_dns = true) {
    // The base lists stack and auto-route, so the keys asked for are enable, stack and auto-route.
    // kPrepared has no auto-route, which leaves enable and stack in the guard.
    auto base = ym("tun: {stack: gvisor, auto-route: true}");
    auto tun_keys = collect_tun_keys_present(base);
    // The empty text stands for a DNS settings step that did not run.
    auto dns_guard =
        with_dns ? ym("hosts: {router.lan: 192.168.1.1}\ndns: {enable: true, ipv6: false}") : ym("");
    return build_guard_snapshot(ym(kPrepared), tun_keys, std::move(dns_guard));
}

// Judges one step as the chain would: both sides are captured through the same guard, so they hold
// the same set of tracked keys.
std::vector<std::string> discarded_by(const GuardSnapshot& guard, const values::YamlMapping& before,
                                      const values::YamlMapping& after) {
    return collect_discarded_keys(guard, capture_guard_snapshot(guard, before),
                                  capture_guard_snapshot(guard, after));
}

TEST(GuardSnapshot, RecordsOwnedValuesInFixedOrder) {
    // The keys are out of order and one is unknown. The expected list follows the fixed order,
    // omits "unknown" and starts with "enable" although the base has none.
    auto base = ym("tun: {mtu: 9000, device: x, unknown: 1, stack: gvisor}");
    auto keys = collect_tun_keys_present(base);
    std::vector<values::YamlValue> expected{"enable", "stack", "device", "mtu"};
    EXPECT_EQ(keys, expected);
    // A tagged "tun" is not looked into here, which leaves just the unconditional "enable".
    EXPECT_EQ(collect_tun_keys_present(ym("tun: !t {stack: x}")), std::vector<values::YamlValue>{"enable"});

    GuardSnapshot g = make_guard();
    // The order is that of the guarded list. The values the prepared mapping lacks get no entry.
    EXPECT_EQ(keys_of(g.top_level), (std::vector<std::string>{"mixed-port", "mode", "allow-lan"}));
    // auto-route is listed by the base but the prepared "tun" has none.
    EXPECT_EQ(dump(g.tun_values), normal("enable: false\nstack: gvisor"));
    EXPECT_EQ(dump(g.dns_values), normal("enable: true\nipv6: false"));
    ASSERT_TRUE(g.hosts_value);
}

TEST(GuardSnapshot, DiscardedKeysOfOneStep) {
    struct Case {
        const char* what;
        const char* after;  // YAML merged over the prepared mapping
        std::vector<std::string> keys;
    };
    // `dns: ~` leaves no mapping to read, so both tracked DNS keys count as removed. `hosts: {}`
    // is reported because hosts are compared as a whole.
    const Case cases[] = {
        {"unguarded change", "rules: []", {}},
        {"mixed-port changed", "mixed-port: 7899", {"mixed-port"}},
        {"guarded value written again", "mode: rule", {}},
        {"secret added", "secret: s3cret", {"secret"}},
        {"tun.mtu is not owned by the base", "tun: {enable: false, stack: gvisor, mtu: 9000}", {}},
        {"tun.enable changed", "tun: {enable: true, stack: gvisor, mtu: 1500}", {"tun.enable"}},
        {"dns key and hosts", "dns: {enable: true, ipv6: true}\nhosts: {}", {"dns.ipv6", "hosts"}},
        {"several, in report order",
         "mode: global\nmixed-port: 1\ntun: {enable: false, stack: system}\ndns: {enable: true, ipv6: "
         "true}\nhosts: 5",
         {"mixed-port", "mode", "tun.stack", "dns.ipv6", "hosts"}},
        {"dns removed", "dns: ~", {"dns.enable", "dns.ipv6"}},
    };
    GuardSnapshot guard = make_guard();
    for (const auto& c : cases) {
        auto before = ym(kPrepared);
        auto after = ym(kPrepared);
        auto changes = ym(c.after);
        // The merge is shallow: a case that names "tun" replaces all of it. Each case therefore
        // repeats the values it wants unchanged, and the one without mtu shows that losing an
        // untracked key goes unreported.
        for (const auto& e : changes) after.insert(e.key, e.value);
        EXPECT_EQ(discarded_by(guard, before, after), c.keys) << c.what;
    }
}

TEST(GuardSnapshot, ChangeAndChangeBackAcrossSteps) {
    GuardSnapshot guard = make_guard();
    auto prepared = ym(kPrepared);
    // Two steps in a row: the first sets mode to "global", the second returns it to the guarded
    // "rule".
    auto first = prepared;
    first.insert(values::YamlValue("mode"), values::YamlValue("global"));
    auto second = first;
    second.insert(values::YamlValue("mode"), values::YamlValue("rule"));
    EXPECT_EQ(discarded_by(guard, prepared, first), std::vector<std::string>{"mode"});
    // The second step did change the value, but it ended on the guarded one, so nothing was
    // discarded.
    EXPECT_TRUE(discarded_by(guard, first, second).empty());
    // The final report compares against the guard itself.
    EXPECT_TRUE(collect_discarded_keys(guard, guard, capture_guard_snapshot(guard, second)).empty());
}

TEST(GuardSnapshot, WithoutTheDnsStepDnsAndHostsAreFree) {
    // This guard has no DNS keys and no hosts, so both edits below pass without a report.
    GuardSnapshot guard = make_guard(false);
    auto after = ym(kPrepared);
    after.insert(values::YamlValue("dns"), ym("ipv6: true"));
    after.insert(values::YamlValue("hosts"), values::YamlValue());
    EXPECT_TRUE(discarded_by(guard, ym(kPrepared), after).empty());
    // With no DNS values in the guard, "dns" is not touched while writing back, and the item's
    // mapping stays whole.
    auto restored = apply_guard_snapshot(guard, after);
    EXPECT_EQ(*restored.find("dns"), values::YamlValue(ym("ipv6: true")));
}

TEST(GuardSnapshot, ApplyWritesOwnedValuesBack) {
    GuardSnapshot guard = make_guard();
    // Leaves out mixed-port and allow-lan to show that removed keys return, and tags "dns" to show
    // that the tag is gone afterwards. The mtu of 9000 survives because mtu is not tracked by this
    // guard.
    auto edited = ym(R"(
mode: global
secret: added
tun: {enable: true, stack: system, mtu: 9000, device: utun}
dns: !t {enable: false, fake-ip-range: 1.2.3.4/8}
hosts: {other: 1.1.1.1, more: 2.2.2.2}
rules: []
)");
    auto restored = apply_guard_snapshot(guard, edited);
    // "secret" is not guarded as present: removed; mixed-port and allow-lan
    // come back at the end; owned TUN and DNS keys get their values while
    // keys the items added stay.
    EXPECT_EQ(dump(restored), normal(R"(
mode: rule
rules: []
tun: {enable: false, stack: gvisor, mtu: 9000, device: utun}
dns: {enable: true, fake-ip-range: 1.2.3.4/8, ipv6: false}
hosts: {router.lan: 192.168.1.1}
mixed-port: 7890
allow-lan: false
)"));
}

TEST(GuardSnapshot, TakeDnsMappingLeavesAnEmptyMapping) {
    // The tag is looked through when taking and is not kept on the empty mapping left behind.
    auto m = ym("dns: !t {a: 1}\nx: 1");
    auto taken = take_dns_mapping(m);
    EXPECT_EQ(dump(taken), normal("a: 1"));
    EXPECT_EQ(dump(m), normal("dns: {}\nx: 1"));
    // A list under "dns" is not a mapping, so nothing is taken and the list must still be there.
    auto none = ym("dns: [1]");
    EXPECT_TRUE(take_dns_mapping(none).empty());
    EXPECT_EQ(dump(none), normal("dns: [1]"));
}

TEST(GuardSnapshot, WarningLine) {
    EXPECT_EQ(
        discarded_key_warning("tun.stack"),
        (ScriptLogLine{"warn", "`tun.stack` is managed by Settings; the value written here was discarded"}));
}

TEST(DiscardedKeysNotice, UnchangedListIsReportedOnce) {
    DiscardedKeysNotice notice;
    EXPECT_TRUE(notice.report({"mixed-port", "mode", "tun.stack", "dns.ipv6", "hosts"}));
    // The same list again gives false, yet the text set by the first report is still pending.
    EXPECT_FALSE(notice.report({"mixed-port", "mode", "tun.stack", "dns.ipv6", "hosts"}));
    EXPECT_EQ(notice.take_pending(), "mixed-port, mode, tun.stack, dns.ipv6, hosts");
    // The first fetch cleared the text.
    EXPECT_EQ(notice.take_pending(), std::nullopt);

    // An empty report in between makes the same list new again, and keeps
    // a pending text as it was.
    EXPECT_TRUE(notice.report({"mode"}));
    // Gives false because an empty list sends nothing, though it still replaces the remembered
    // list.
    EXPECT_FALSE(notice.report({}));
    EXPECT_EQ(notice.take_pending(), "mode");
    EXPECT_TRUE(notice.report({"mode"}));
}

using ReportDiscardedKeys = notify::testing::HeadlessApp;

// Goes through the process-wide notice, so the list reported here outlives the test body.
TEST_F(ReportDiscardedKeys, SendsTheNoticeWithAnEmptyMessage) {
    report_discarded_keys({"secret"});
    // The event carries no key names; they are fetched separately as the pending text below.
    EXPECT_EQ(await_events(1),
              std::vector<std::string>{R"(pallow://notice-message ["enhance::discarded_keys",""])"});
    EXPECT_EQ(discarded_keys_notice().take_pending(), "secret");
    // Resets the remembered list. Otherwise a later report of {"secret"} in the same process would
    // count as unchanged and send nothing.
    report_discarded_keys({});
}

}  // namespace
}  // namespace norvane::enhance
