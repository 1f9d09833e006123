/*
 * Runs the run-state record through its mutators and checks three things after each step: what was
 * returned, how many snapshots were published and what the newest one holds. A Recorder supplies
 * the hooks, so a publication shows up as one more stored view. The operation guard tests also
 * start coroutines on the global runtime and end the operation while they wait. The last test
 * leaves the recorder out and only reads the process-wide record.
 */
#include "src/core/runstate/run_state.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

namespace norvane::runstate {
namespace {

// Collects what the record sends out. The hooks keep a pointer to this object, so a test declares
// it before its RunState and it is destroyed after it. The mutex guards `views` because a
// publication can come from another thread, as when a guard is released on one.
struct Recorder {
    std::mutex mutex;
    std::vector<RunStateView> views;
    std::vector<RunningMode> mirrored;
    bool admin = false;

    // With `current_mode` left empty, the record reports the mode it stores itself. `tun_check` is
    // empty too, so publishing has to work without one.
    RunStateHooks hooks() {
        return RunStateHooks{
            .publish =
                [this](const RunStateView& v) {
                    std::lock_guard lock(mutex);
                    views.push_back(v);
                },
            .tun_check = {},
            .is_admin = [this] { return admin; },
            .mode_changed = [this](RunningMode m) { mirrored.push_back(m); },
            .current_mode = {},
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return views.size();
    }
    // Returns a copy, which stays valid after the lock is gone. At least one view must have been
    // published, since back() on an empty vector is undefined.
    RunStateView last() {
        std::lock_guard lock(mutex);
        return views.back();
    }
};

const ServiceHealth kReady{ServiceHealthKind::Ready, {}};
const ServiceHealth kNotInstalled{ServiceHealthKind::NotInstalled, {}};

TEST(RunState, HealthWritesPublishOnlyWhenSomethingChanged) {
    Recorder rec;
    RunState state(rec.hooks());
    state.set_service_health(kReady);
    state.set_service_health(kReady);
    EXPECT_EQ(rec.count(), 1u);
    // The reason is part of the comparison: "a" and then "b" are two changes of the same kind of
    // health, and the repeated "b" is none. With the first Ready that makes 3 publications from 5
    // writes.
    state.set_service_health(ServiceHealth::unavailable("a"));
    state.set_service_health(ServiceHealth::unavailable("b"));
    state.set_service_health(ServiceHealth::unavailable("b"));
    EXPECT_EQ(rec.count(), 3u);
    EXPECT_EQ(rec.last().service_unavailable_reason, "b");

    // A health write takes back an allowance even when the health is the same.
    ASSERT_TRUE(state.allow_sidecar_from_service_state());
    EXPECT_TRUE(rec.last().sidecar_allowed);
    state.set_service_health(ServiceHealth::unavailable("b"));
    EXPECT_FALSE(rec.last().sidecar_allowed);
}

TEST(RunState, SidecarAllowanceFollowsTheStoredService) {
    struct Case {
        const char* name;
        std::function<void(RunState&)> arrange;
        bool allowed;
        std::string error;
    };
    std::vector<Case> cases = {
        {"ready", [](RunState& s) { s.set_service_health(kReady); }, false,
         "sidecar cannot be allowed from service state StoredService { health: Ready, pending: None, "
         "sidecar_allowed: false }"},
        {"unknown", [](RunState&) {}, false,
         "sidecar cannot be allowed from service state StoredService { health: Unknown, pending: None, "
         "sidecar_allowed: false }"},
        {"pending install on ready",
         [](RunState& s) {
             // Health goes first here and in the next case, because a health write drops a pending
             // action.
             s.set_service_health(kReady);
             s.set_pending_action(PendingAction::Install);
         },
         true, ""},
        {"pending uninstall",
         [](RunState& s) {
             // The pending action outweighs the health: NotInstalled alone would permit the
             // sidecar, but a pending uninstall refuses it, just as a pending install permits it
             // on a Ready service.
             s.set_service_health(kNotInstalled);
             s.set_pending_action(PendingAction::Uninstall);
         },
         false,
         "sidecar cannot be allowed from service state StoredService { health: NotInstalled, pending: "
         "Some(Uninstall), sidecar_allowed: false }"},
        {"unavailable", [](RunState& s) { s.set_service_health(ServiceHealth::unavailable("x\"y")); }, true,
         ""},
        {"already allowed",
         [](RunState& s) {
             // The first call takes effect, which the expected text shows as `sidecar_allowed:
             // true`; the second one, made by the loop below, is refused.
             s.set_service_health(kNotInstalled);
             (void)s.allow_sidecar_from_service_state();
         },
         false,
         "sidecar cannot be allowed from service state StoredService { health: NotInstalled, pending: None, "
         "sidecar_allowed: true }"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        RunState state(rec.hooks());
        c.arrange(state);
        // Counted after arranging, so only the call under test is measured. For "unknown" nothing
        // has been published yet, which is why the refusal branch looks at the count and never at
        // last().
        auto before = rec.count();
        auto r = state.allow_sidecar_from_service_state();
        EXPECT_EQ(r.has_value(), c.allowed);
        if (c.allowed) {
            EXPECT_EQ(rec.count(), before + 1);
            EXPECT_TRUE(rec.last().sidecar_allowed);
            // Allowing the sidecar also uses up the pending action, as the case with a pending
            // install shows.
            EXPECT_FALSE(rec.last().pending_action);
        } else {
            EXPECT_EQ(r.error().render(), c.error);
            EXPECT_EQ(rec.count(), before);
        }
    }
}

TEST(RunState, OneOperationAtATimeAndWaitersSeeItsEnd) {
    Recorder rec;
    RunState state(rec.hooks());
    auto guard = state.begin_service_operation();
    ASSERT_TRUE(guard);
    EXPECT_TRUE(rec.last().op_in_flight);
    auto second = state.begin_service_operation();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().render(), "service operation already running");
    EXPECT_EQ(state.request_service_install().error().render(), "service operation already running");
    EXPECT_EQ(state.allow_sidecar_from_service_state().error().render(), "service operation already running");

    auto& rt = runtime::global();
    auto settled =
        runtime::asio::co_spawn(rt.task_executor(), state.refresh_run_state_view(), runtime::asio::use_future);
    // The operation is still held, so the coroutine must not finish within the 50 ms.
    EXPECT_EQ(settled.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    guard->release();
    auto view = settled.get();
    EXPECT_FALSE(view.op_in_flight);
    EXPECT_FALSE(rec.last().op_in_flight);
    // Nothing in flight: returns at once, and the guard can be taken again.
    EXPECT_FALSE(rt.block_on(state.refresh_run_state_view()).op_in_flight);
    // The guard is a temporary here, and its destructor ends the operation at the end of the
    // statement.
    EXPECT_TRUE(state.begin_service_operation());
}

TEST(RunState, ManyWaitersAreAllWoken) {
    Recorder rec;
    RunState state(rec.hooks());
    auto& rt = runtime::global();
    for (int round = 0; round < 50; ++round) {
        auto guard = state.begin_service_operation();
        ASSERT_TRUE(guard);
        std::vector<std::future<RunStateView>> waiting;
        for (int i = 0; i < 4; ++i)
            waiting.push_back(runtime::asio::co_spawn(rt.task_executor(), state.refresh_run_state_view(),
                                                      runtime::asio::use_future));
        // Releasing on a separate thread lets the end of the operation fall before, during or
        // after a waiter's registration. A missed wake-up would leave get() blocked for good.
        std::thread releaser([&] { guard->release(); });
        for (auto& f : waiting) EXPECT_FALSE(f.get().op_in_flight);
        // Joined before `guard` goes out of scope, since the thread uses it by reference, and
        // before the next round begins a new operation.
        releaser.join();
    }
}

TEST(RunState, ProbeReadingIsDroppedWhenAWriteArrivedMeanwhile) {
    Recorder rec;
    RunState state(rec.hooks());
    auto epoch = state.claim_write_epoch();
    EXPECT_EQ(state.record_probed_health(kReady, epoch), kReady);
    EXPECT_EQ(rec.last().service, ServiceHealthKind::Ready);

    // A fresh epoch is claimed, then a write follows it, so the Ready reading is stale. The call
    // returns the NotInstalled that stands and publishes nothing.
    epoch = state.claim_write_epoch();
    state.set_service_health(kNotInstalled);
    auto published = rec.count();
    EXPECT_EQ(state.record_probed_health(kReady, epoch), kNotInstalled);
    EXPECT_EQ(rec.count(), published);
}

TEST(RunState, RequestInstallAndFallbackRules) {
    Recorder rec;
    RunState state(rec.hooks());
    state.set_service_health(ServiceHealth::unavailable("u"));
    auto before = rec.count();
    ASSERT_TRUE(state.request_service_install());
    EXPECT_EQ(rec.count(), before + 1);  // published although nothing changed
    EXPECT_FALSE(rec.last().pending_action);

    state.set_service_health(kNotInstalled);
    ASSERT_TRUE(state.request_service_install());
    EXPECT_EQ(rec.last().pending_action, PendingAction::Install);
    EXPECT_EQ(state.record_sidecar_fallback("r").error().render(),
              "cannot fall back while a service operation is pending");

    // This write clears the pending install, without which the fallback would be refused again.
    // The fallback then replaces Ready with Unavailable and allows the sidecar in one step.
    state.set_service_health(kReady);
    ASSERT_TRUE(state.record_sidecar_fallback("core refused"));
    EXPECT_EQ(rec.last().service, ServiceHealthKind::Unavailable);
    EXPECT_TRUE(rec.last().sidecar_allowed);
    // Both calls report whether they changed the allowance, so repeating either one gives false.
    EXPECT_TRUE(state.revoke_sidecar_allowance());
    EXPECT_FALSE(state.revoke_sidecar_allowance());
    EXPECT_TRUE(state.restore_sidecar_allowance());
    EXPECT_FALSE(state.restore_sidecar_allowance());
}

TEST(RunState, ModeMirrorIsOrderedAroundTheStoreAndEveryCallPublishes) {
    Recorder rec;
    RunState state(rec.hooks());
    state.set_running_mode(RunningMode::Service);
    state.set_running_mode(RunningMode::Service);
    state.set_running_mode(RunningMode::NotRunning);
    EXPECT_EQ(rec.count(), 3u);
    // The first snapshot already carries the new mode, so the mode is stored before publishing.
    // Unlike a health write, setting the same mode again still publishes.
    EXPECT_EQ(rec.views[0].mode, RunningMode::Service);
    EXPECT_EQ(rec.last().mode, RunningMode::NotRunning);
    EXPECT_EQ(rec.mirrored, (std::vector<RunningMode>{RunningMode::Service, RunningMode::Service,
                                                      RunningMode::NotRunning}));
}

// The core manager edits the same record: only real changes publish, and
// the flags it cannot own are not written back.
TEST(RunState, EditedFactsAreTheRecordsOwn) {
    Recorder rec;
    RunState state(rec.hooks());
    state.set_service_health(ServiceHealth::unavailable("gone"));
    auto before = rec.count();
    EXPECT_FALSE(state.edit_facts([](notify::RunStateFacts&) {}));
    EXPECT_EQ(rec.count(), before);
    // Held until the test ends, so the operation is really in flight while the edit below tries to
    // clear its flag.
    auto guard = state.begin_service_operation();
    EXPECT_TRUE(state.edit_facts([](notify::RunStateFacts& f) {
        f.sidecar_allowed = true;
        f.op_in_flight = false;
    }));
    auto view = rec.last();
    EXPECT_TRUE(view.sidecar_allowed);
    EXPECT_TRUE(view.op_in_flight);
    EXPECT_EQ(view.service_unavailable_reason, "gone");
    EXPECT_TRUE(state.facts().sidecar_allowed);
}

TEST(RunState, ServiceStateMapsBothWays) {
    Recorder rec;
    RunState state(rec.hooks());
    std::vector<ServiceState> states = {
        {ServiceStateKind::Checking, {}},          {ServiceStateKind::Ready, {}},
        {ServiceStateKind::NotInstalled, {}},      {ServiceStateKind::NeedsReinstall, {}},
        {ServiceStateKind::InstallRequired, {}},   {ServiceStateKind::UninstallRequired, {}},
        {ServiceStateKind::ReinstallRequired, {}}, {ServiceStateKind::ForceReinstallRequired, {}},
        {ServiceStateKind::SidecarAllowed, {}},    {ServiceStateKind::Unavailable, "gone"},
    };
    // One record takes the states in turn, so each must wipe what the last one left. A leftover
    // ForceReinstall would hide SidecarAllowed, and a leftover allowance would hide Unavailable,
    // because health is looked at last.
    for (const auto& s : states) {
        SCOPED_TRACE(debug_string(s));
        state.apply_service_state(s);
        EXPECT_EQ(service_state_of(state.snapshot()), s);
    }
    EXPECT_EQ(debug_string(ServiceState{ServiceStateKind::Unavailable, "gone"}), "Unavailable(\"gone\")");
}

TEST(RunState, EveryPublicationRunsTheTunCheckInstalledLater) {
    Recorder rec;
    RunState state(rec.hooks());
    state.set_service_health(kReady);
    std::atomic<int> checks{0};
    // Installed after the first publication, which therefore runs no check: 3 publications but 2
    // checks.
    state.set_tun_check([&] { ++checks; });
    state.set_service_health(kNotInstalled);
    state.set_running_mode(RunningMode::Sidecar);
    // A write that changes nothing publishes nothing and checks nothing.
    state.set_service_health(kNotInstalled);
    EXPECT_EQ(checks.load(), 2);
    EXPECT_EQ(rec.count(), 3u);
}

TEST(RunState, TheProgramsRecordFollowsTheEffectiveUser) {
    // Root is the administrator, and an administrator can run TUN itself.
    const bool root = ::geteuid() == 0;
    const notify::RunStateFacts facts = run_state().facts();
    EXPECT_EQ(facts.is_admin, root);
    // Asserted for root only; for another user the test makes no claim about TUN.
    if (root) EXPECT_TRUE(notify::make_run_state_view(facts).tun_capable);
}

}  // namespace
}  // namespace norvane::runstate
