/*
 * Drives a PendingFailureStore against the headless application and checks both what the store
 * holds and how many change events reach the main window. Tests that count events first wait for
 * the expected number with await_events(), then call run_pending() so that a surplus event would
 * show up in the count. Failures come from small helpers, and snapshots with several entries are
 * sorted by code before they are compared. The last two tests do without the window: one records
 * with no fixture, the other checks the JSON text.
 */
#include "src/core/notify/pending_failures.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "libs/sysproxy/failure_kind.hpp"
#include "src/core/notify/frontend_event.hpp"
#include "src/core/notify/headless_fixture.hpp"

namespace norvane::notify {
namespace {

using sysproxy::SystemProxyFailure;
using Op = FailedOperation;

// In the "name payload" form of the fixture's events(); the event has no payload, hence the null.
const std::string kChanged = "pallow://pending-failures-changed null";

Failure system_call_failure() {
    return sysproxy::make_failure(SystemProxyFailure::system_call_failed());
}
// Carries a cause, so its rendered text is the kind's message followed by this one.
Failure core_not_ready_failure() {
    return sysproxy::make_failure(SystemProxyFailure::core_not_ready(),
                                  Failure("cannot apply system proxy before core readiness"));
}
Failure guard_failure() {
    return sysproxy::make_failure(SystemProxyFailure::guard_stopped("3 attempts"));
}

// The store's table is unordered, so a snapshot needs a fixed order before it can be compared.
std::vector<PendingFailure> sorted(std::vector<PendingFailure> v) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.code < b.code; });
    return v;
}

// Each test gets a store of its own rather than the program's shared one, so sequences and
// revisions start from zero.
class PendingFailures : public testing::HeadlessApp {
protected:
    PendingFailureStore store;
};

TEST_F(PendingFailures, RecordsTheKindsCodeWithTheWholeChainAndAGrowingSequence) {
    // The refused failure must not use up a sequence number: the next one, which is recorded,
    // still gets 1.
    EXPECT_FALSE(
        store.record_system_proxy_failure(Op::SystemProxyEnable, Failure("plain").context("wrapped")));
    EXPECT_TRUE(store.snapshot().empty());

    EXPECT_TRUE(
        store.record_system_proxy_failure(Op::SystemProxyEnable, core_not_ready_failure().context("apply")));
    EXPECT_TRUE(store.record_system_proxy_failure(Op::SystemProxyGuard, guard_failure()));
    EXPECT_EQ(
        sorted(store.snapshot()),
        (std::vector<PendingFailure>{
            {"SYSPROXY_CORE_NOT_READY",
             "apply: the core is not ready, so the system proxy was not enabled: cannot apply system proxy "
             "before core readiness",
             Op::SystemProxyEnable, 1},
            {"SYSPROXY_GUARD_STOPPED", "system proxy guard stopped after repeated failures: 3 attempts",
             Op::SystemProxyGuard, 2},
        }));
    // One announcement per recorded failure, none for the plain failure.
    EXPECT_EQ(await_events(2), (std::vector<std::string>{kChanged, kChanged}));
    // await_events() returns as soon as two events are there, so the rest of the queue is run
    // before the exact count is checked.
    backend().run_pending();
    EXPECT_EQ(events().size(), 2u);
}

TEST_F(PendingFailures, ALaterFailureOfTheSameCodeReplacesTheEntry) {
    struct Case {
        std::string name;
        // The operations of the two failures in turn, and the one the entry should hold
        // afterwards.
        Op first, second, kept;
    };
    const Case cases[] = {
        {"restore after disable keeps disable", Op::SystemProxyDisable, Op::SystemProxyRestore,
         Op::SystemProxyDisable},
        {"restore after enable keeps enable", Op::SystemProxyEnable, Op::SystemProxyRestore,
         Op::SystemProxyEnable},
        {"guard after enable takes guard", Op::SystemProxyEnable, Op::SystemProxyGuard, Op::SystemProxyGuard},
        {"restore after guard takes restore", Op::SystemProxyGuard, Op::SystemProxyRestore,
         Op::SystemProxyRestore},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each case, so the second failure has sequence 2 throughout.
        PendingFailureStore fresh;
        fresh.record_system_proxy_failure(c.first, system_call_failure());
        fresh.record_system_proxy_failure(c.second, system_call_failure().context("again"));
        auto entries = fresh.snapshot();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].operation, c.kept);
        EXPECT_EQ(entries[0].sequence, 2u);
        // The detail comes from the second failure even where the operation was kept from the
        // first.
        EXPECT_EQ(entries[0].detail, "again: a Windows system call failed while writing the system proxy");
    }
}

TEST_F(PendingFailures, SuccessesClearByOperation) {
    // Three different codes, one each for enable, restore and guard; under a shared code a later
    // failure would replace an earlier one.
    auto fill = [](PendingFailureStore& s) {
        s.record_system_proxy_failure(Op::SystemProxyEnable,
                                      sysproxy::make_failure(SystemProxyFailure::privilege_required()));
        s.record_system_proxy_failure(Op::SystemProxyRestore, system_call_failure());
        s.record_system_proxy_failure(Op::SystemProxyGuard, guard_failure());
    };
    struct Case {
        std::string name;
        std::function<void(PendingFailureStore&)> clear;
        std::vector<std::string> left;
    };
    const Case cases[] = {
        {"enable keeps only the guard's",
         [](PendingFailureStore& s) { s.clear_pending_failures_for(Op::SystemProxyEnable); },
         {"SYSPROXY_GUARD_STOPPED"}},
        {"disable keeps only the guard's",
         [](PendingFailureStore& s) { s.clear_pending_failures_for(Op::SystemProxyDisable); },
         {"SYSPROXY_GUARD_STOPPED"}},
        {"restore removes only restore failures",
         [](PendingFailureStore& s) { s.clear_pending_failures_for(Op::SystemProxyRestore); },
         {"SYSPROXY_GUARD_STOPPED", "SYSPROXY_PRIVILEGE_REQUIRED"}},
        {"guard success removes nothing",
         [](PendingFailureStore& s) { s.clear_pending_failures_for(Op::SystemProxyGuard); },
         {"SYSPROXY_GUARD_STOPPED", "SYSPROXY_PRIVILEGE_REQUIRED", "SYSPROXY_SYSTEM_CALL_FAILED"}},
        {"guard refresh removes the guard's",
         [](PendingFailureStore& s) { s.clear_guard_pending_failures(); },
         {"SYSPROXY_PRIVILEGE_REQUIRED", "SYSPROXY_SYSTEM_CALL_FAILED"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PendingFailureStore s;
        fill(s);
        c.clear(s);
        std::vector<std::string> left;
        // Sorted, so the expected codes in the cases have to be listed alphabetically.
        for (const auto& entry : sorted(s.snapshot())) left.push_back(entry.code);
        EXPECT_EQ(left, c.left);
    }
}

TEST_F(PendingFailures, AClearThatRemovesNothingSendsNoEvent) {
    store.record_system_proxy_failure(Op::SystemProxyGuard, guard_failure());
    ASSERT_EQ(await_events(1).size(), 1u);
    // The next three calls find nothing to remove: there is no restore entry, a guard success
    // clears nothing, and the sidecar slot is empty. The events stay at one until the guard clear
    // makes them two.
    store.clear_pending_failures_for(Op::SystemProxyRestore);
    store.clear_pending_failures_for(Op::SystemProxyGuard);
    store.clear_sidecar_failure();
    store.clear_guard_pending_failures();
    EXPECT_EQ(await_events(2).size(), 2u) << "the guard clear removed an entry";
    backend().run_pending();
    EXPECT_EQ(events().size(), 2u);
}

TEST_F(PendingFailures, AreAnnouncedWhileExitingTooWhenOtherEventsAreNot) {
    // TearDown resets this flag, so it does not leak into the next test.
    set_exiting(true);
    // Sent ahead of the failure, so if it got through while exiting it would show up in the list
    // below.
    send_frontend_event(RefreshClash{});
    store.record_system_proxy_failure(Op::SystemProxyRestore, system_call_failure());
    EXPECT_EQ(await_events(1), (std::vector<std::string>{kChanged}));
    backend().run_pending();
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(PendingFailures, PendingMeansASystemProxyFailureWhoseCodeHasAnEntry) {
    store.record_system_proxy_failure(Op::SystemProxyEnable, system_call_failure());
    // Wrapping adds context but leaves the kind in the chain, so the failure is still recognised.
    EXPECT_TRUE(store.is_system_proxy_failure_pending(system_call_failure().context("toggle")));
    EXPECT_FALSE(store.is_system_proxy_failure_pending(guard_failure()));
    // Similar wording is not enough, because the match goes by the kind in the chain and not by
    // the text.
    EXPECT_FALSE(store.is_system_proxy_failure_pending(Failure("a Windows system call failed")));
}

TEST_F(PendingFailures, SidecarFailureIsKeptUntilACoreStarts) {
    EXPECT_EQ(store.sidecar_failure(), (SidecarFailureSnapshot{0, std::nullopt}));

    // With a rejection text the returned failure is the wrapped one, and the slot keeps exactly
    // its rendered form.
    Failure returned =
        store.record_sidecar_failure(Failure("spawn failed").context("start sidecar"), "digest mismatch");
    EXPECT_EQ(returned.render(),
              "Service core rejected: digest mismatch; Sidecar fallback failed: start sidecar: spawn failed");
    EXPECT_EQ(store.sidecar_failure(), (SidecarFailureSnapshot{1, returned.render()}));

    // Without a rejection text nothing is wrapped, and the newer failure takes the place of the
    // older.
    store.record_sidecar_failure(Failure("again"));
    EXPECT_EQ(store.sidecar_failure(), (SidecarFailureSnapshot{2, "again"}));

    // A system-proxy failure is not kept and comes back as it was.
    Failure proxy = core_not_ready_failure();
    // The rejection text is passed on purpose: even then the failure must come back without the
    // wrapping.
    EXPECT_EQ(store.record_sidecar_failure(proxy, "rejected").render(), proxy.render());
    EXPECT_EQ(store.sidecar_failure().revision, 2u);

    store.clear_sidecar_failure();
    // A clear that removes a detail counts as a change, so the revision goes from 2 to 3. The
    // second clear finds the slot empty and leaves it at 3.
    EXPECT_EQ(store.sidecar_failure(), (SidecarFailureSnapshot{3, std::nullopt}));
    store.clear_sidecar_failure();
    EXPECT_EQ(store.sidecar_failure().revision, 3u);
    // Two kept failures and one effective clear make three events; the system-proxy failure and
    // the second clear add none.
    EXPECT_EQ(await_events(3).size(), 3u);
    backend().run_pending();
    EXPECT_EQ(events().size(), 3u);
}

// Uses no fixture, so it sets up no application handle; the entry must be kept even when there is
// no one to tell.
TEST(PendingFailuresWithoutHandle, RecordQuietly) {
    PendingFailureStore store;
    EXPECT_TRUE(store.record_system_proxy_failure(Op::SystemProxyRestore, system_call_failure()));
    EXPECT_EQ(store.snapshot().size(), 1u);
}

TEST(PendingFailureJson, FieldsInOrder) {
    // Compared as raw text, since parsing it would hide a change in the order of the fields.
    EXPECT_EQ(
        pending_failures_json({{"SYSPROXY_GUARD_STOPPED", "x", Op::SystemProxyRestore, 7}}),
        R"([{"code":"SYSPROXY_GUARD_STOPPED","detail":"x","operation":"systemProxyRestore","sequence":7}])");
    // A missing detail is written as null, so the key is present in both cases.
    EXPECT_EQ(sidecar_failure_json({0, std::nullopt}), R"({"revision":0,"detail":null})");
    EXPECT_EQ(sidecar_failure_json({4, "why"}), R"({"revision":4,"detail":"why"})");
}

}  // namespace
}  // namespace norvane::notify
