// The core run through the stand-in service: start and stop, refusals and
// the fall-back, the owner monitor's loss detection and recovery, and the
// run state the front-end sees at each step.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "libs/service-ipc/integration/service_under_test.hpp"
#include "src/core/owner_identity/owner_token.hpp"
#include "src/core/service/provider_cache_sync.hpp"
#include "src/core/service/registration_systemd.hpp"
#include "src/core/service/service_mode.hpp"
#include "src/core/service/service_probe.hpp"
#include "src/platform/testing/env_fixture.hpp"
#include "tests/support/systemd-stand-in/systemd_under_test.hpp"

namespace norvane::service {
namespace {

namespace sipc = service_ipc;
using nlohmann::json;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;
using runstate::RunningMode;
using runstate::RunStateView;
using runstate::ServiceHealthKind;
using ::testing::HasSubstr;

// Blocks the test thread until the coroutine is done and hands back its result, so the checks
// after it see the finished step.
template <class T>
T run(runtime::Task<T> task) {
    return runtime::global().block_on(std::move(task));
}

// Waits for what the service, its cores and the monitor do; the limit only
// matters when it never happens (a loaded machine may take many seconds).
bool wait_until(const std::function<bool()>& done) {
    // The condition is tested before the deadline and then every 5 ms, so one that already holds
    // costs no sleep. On expiry the result is false and nothing is reported, which leaves it to
    // the caller to assert.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Everything the front-end and the rest of the program would receive.
struct Recorder {
    // Guards the three lists below. The atomics are read and written without it.
    std::mutex mutex;
    std::vector<RunStateView> views;
    std::vector<notify::NoticeStatus> notices;
    std::vector<std::string> stop_reasons;
    std::atomic<int> proxy_resets{0};
    // Set by a test to steer the callbacks built in deps(): this one makes each proxy reset fail,
    // core_answers decides whether the core seems reachable.
    std::atomic<bool> proxy_reset_fails{false};
    std::atomic<bool> core_answers{true};
    // Holds the last value passed to set_repair_pending, not a history of the calls.
    std::atomic<bool> repair_pending{false};

    // Returns a copy, so the caller can index it while the monitor goes on publishing.
    std::vector<RunStateView> snapshot() {
        std::lock_guard lock(mutex);
        return views;
    }
    std::vector<notify::NoticeStatus> notice_list() {
        std::lock_guard lock(mutex);
        return notices;
    }
};

class ServiceMode_ : public ::testing::Test {
protected:
    void SetUp() override {
        sipc::set_ipc_config(sipc::IpcConfig{sipc::Millis(5000), 0, sipc::Millis(10)});
        std::filesystem::create_directories(home_.path() / "data" / "com.norvane.pallow");
        svc_ = std::make_unique<sipc::testing::ServiceUnderTest>();
        ASSERT_TRUE(svc_->ready());
        // The stand-in service is registered where the program looks: systemd.
        ASSERT_TRUE(systemd_.ready());
        // The unit carries the real process id of the service. With another id the server check in
        // checked_endpoint() would refuse the connection.
        systemd_.set_unit("quorvel-service.service", "active", static_cast<std::uint32_t>(svc_->pid()));
        state_ = std::make_unique<runstate::RunState>(runstate::RunStateHooks{
            .publish =
                [this](const RunStateView& v) {
                    std::lock_guard lock(rec_.mutex);
                    rec_.views.push_back(v);
                },
            .tun_check = {},
            .is_admin = {},
            .mode_changed = {},
            .current_mode = {},
        });
        // Filled in before ServiceMode is made, whose readiness probe reads this member at each
        // call.
        probe_ = ServiceProbeContext{checked_endpoint(), &registry_, state_.get(), "pallow-mihomo"};
        mode_ = std::make_shared<ServiceMode>(deps(checked_endpoint()));
    }
    // Ending the monitors matters because the callbacks they use refer to the fixture's members.
    // The early return covers a SetUp that stopped before mode_ was made.
    void TearDown() override {
        // Ends any monitor still watching before the fixture goes away.
        if (!mode_) return;
        // Harmless when the test has already stopped the core or never started it, because
        // stop_under_lock() succeeds at once without a session.
        run(stop_under_lock());
        state_->set_running_mode(RunningMode::NotRunning);
        EXPECT_TRUE(wait_until([&] { return mode_->running_monitors() == 0; }));
    }

    // The stand-in service's endpoint with the program's own server check:
    // the socket's peer must be the process systemd names.
    sipc::ServiceEndpoint checked_endpoint() {
        auto endpoint = svc_->endpoint();
        // Asks the registry at each check, so the process id compared is the one systemd names at
        // that moment.
        endpoint.peer.verify_server = [this](pid_t pid) {
            return sipc::verify_service_pipe_server(registry_, pid);
        };
        return endpoint;
    }

    // Builds the callbacks around the fixture's members, so that a test can make a second
    // ServiceMode with another endpoint that shares the same run state, lock and recorder.
    ServiceModeDeps deps(sipc::ServiceEndpoint endpoint) {
        ServiceModeDeps d;
        d.endpoint = std::move(endpoint);
        d.run_state = state_.get();
        // The same lock that stop_under_lock() takes, so a stop by the test and the work of a
        // monitor exclude each other.
        d.lock_core_operations = [this] { return lock_.lock(); };
        d.ensure_owner_token = [] { return owner_identity::ensure_owner_token(); };
        // Ignores the path it is given and returns a fixed configuration, which is why the tests
        // can pass "/unused/config.yaml".
        d.build_runtime_bundle = [](std::string) -> runtime::Task<Result<sipc::RuntimePayload>> {
            co_return sipc::RuntimePayload{
                "mixed-port: 0\n", {}, {}, std::string(NORVANE_STUB_CORE_DIR) + "/pallow-mihomo"};
        };
        // Uses probe_, not the endpoint given to deps(). A mode made with a dead endpoint
        // therefore still has a probe that reaches the live service.
        d.readiness_probe = [this]() { return run_service_readiness_probe(probe_); };
        d.core_answers = [this]() -> runtime::Task<Status> {
            if (rec_.core_answers) co_return Status{};
            co_return fail("get mihomo version failed, unreachable");
        };
        d.reset_system_proxy = [this]() -> runtime::Task<Status> {
            // Counted before the failure is decided, so proxy_resets holds tries and not
            // successes.
            ++rec_.proxy_resets;
            if (rec_.proxy_reset_fails) co_return fail("proxy store locked");
            co_return Status{};
        };
        d.stop_proxy_guard = []() -> runtime::Task<void> { co_return; };
        d.record_core_stop_reason = [this](std::string r) {
            std::lock_guard lock(rec_.mutex);
            rec_.stop_reasons.push_back(std::move(r));
        };
        d.send_notice = [this](notify::NoticeStatus s) {
            std::lock_guard lock(rec_.mutex);
            rec_.notices.push_back(s);
        };
        d.set_repair_pending = [this](bool pending) { rec_.repair_pending = pending; };
        // A look every 20 ms and a pause of 1 ms between proxy resets keep loss detection and
        // recovery short. Tests that count intervals depend on the 20 ms.
        d.monitor_interval = std::chrono::milliseconds(20);
        d.proxy_clear_pause = std::chrono::milliseconds(1);
        return d;
    }

    // The guard stays alive until the coroutine ends, so the lock covers both the session check
    // and the stop. Without a session it returns success and sends nothing.
    runtime::Task<Status> stop_under_lock() {
        auto guard = co_await lock_.lock();
        if (!mode_->owner_session()) co_return Status{};
        co_return co_await mode_->stop_core_by_service();
    }

    // The start the core manager makes: the attempt, the mode, then the
    // watch of the session.
    void start_in_service_mode() {
        // The order matters: a monitor started before the mode is Service would find no service
        // core and end. A failed assertion here leaves just this helper, and the calling test goes
        // on.
        auto r = run(mode_->service_start_attempt("/unused/config.yaml", 0, 5));
        ASSERT_TRUE(r) << r.error().failure.render();
        state_->set_running_mode(RunningMode::Service);
        mode_->spawn_owner_monitor();
    }

    // Another client with the same owner displaces our session.
    void start_by_another_client() {
        // Same owner but another session token, 64 times '7', sent straight to the service. mode_
        // is not told, so it can learn of the loss only from what the service answers.
        auto creds = owner_identity::ensure_owner_token();
        ASSERT_TRUE(creds);
        json body = json::object();
        sipc::serialize_owner_credentials(body, *creds);
        sipc::serialize_start_core_request(
            body, sipc::StartClashPayload{
                      sipc::RuntimePayload{
                          "mixed-port: 0\n", {}, {}, std::string(NORVANE_STUB_CORE_DIR) + "/pallow-mihomo"},
                      std::string(64, '7'), nullptr});
        auto reply =
            run(sipc::send_service_request(svc_->endpoint(), sipc::ServiceIpcEndpoint::ClashStart, body));
        // Checks the code in the reply as well as the transport, because a refused start would
        // displace nothing and the test would then wait for a recovery that cannot come.
        ASSERT_TRUE(reply && reply->find("\"code\":0") != std::string::npos) << (reply ? *reply : "");
    }

    void expect_recovered() {
        // The common end of each loss: the mode falls back to NotRunning, the session is dropped
        // and the system proxy has been reset at least once. The mode is awaited first because the
        // monitor works in the background.
        ASSERT_TRUE(wait_until([&] { return state_->mode() == RunningMode::NotRunning; }));
        EXPECT_FALSE(mode_->owner_session());
        EXPECT_GE(rec_.proxy_resets.load(), 1);
        // The view is published just after the mode is stored.
        EXPECT_TRUE(wait_until([&] {
            auto views = rec_.snapshot();
            return !views.empty() && views.back().mode == RunningMode::NotRunning;
        }));
    }

    // Members are built in this order and destroyed in reverse. home_ precedes data_, which reads
    // its path, and mode_ comes last so that it goes before the state, lock and recorder its
    // callbacks use.
    TempDir home_;
    ScopedEnv data_{"XDG_DATA_HOME", (home_.path() / "data").string()};
    testing::SystemdUnderTest systemd_;
    std::unique_ptr<sipc::testing::ServiceUnderTest> svc_;
    // A call limit a loaded machine never reaches: a bus that misses it is
    // set aside as silent for a minute.
    SystemdServiceRegistry registry_{std::chrono::seconds(30)};
    std::unique_ptr<runstate::RunState> state_;
    ServiceProbeContext probe_;
    draft::AsyncMutex lock_;
    Recorder rec_;
    std::shared_ptr<ServiceMode> mode_;
};

TEST_F(ServiceMode_, StartsThroughTheServiceAndStops) {
    start_in_service_mode();
    auto session = mode_->owner_session();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->token.size(), 64u);
    EXPECT_EQ(session->capabilities, (ServiceSessionCapabilities{true, true, true}));

    auto starts = svc_->requests_to("/clash/start");
    ASSERT_EQ(starts.size(), 1u);
    // The client proposes the session token itself, and the session it keeps must hold the very
    // token it sent.
    EXPECT_EQ(starts[0]["body"]["payload"]["proposed_session_token"], session->token);
    EXPECT_EQ(starts[0]["body"]["credentials"]["token"], *owner_identity::ensure_owner_token()->token);
    // A start proves itself with the owner's credentials. There is no session to name until it has
    // succeeded.
    EXPECT_FALSE(starts[0]["body"].contains("session"));

    // The front-end saw the operation begin, the service turn ready, the
    // operation end, and the core run as a service.
    auto views = rec_.snapshot();
    ASSERT_GE(views.size(), 4u);
    EXPECT_TRUE(views[0].op_in_flight);
    // Ready alone does not make the service usable: while the operation is in flight
    // service_usable stays false, and it turns true in the next view, where the operation has
    // ended.
    EXPECT_EQ(views[1].service, ServiceHealthKind::Ready);
    EXPECT_TRUE(views[1].op_in_flight);
    EXPECT_FALSE(views[1].service_usable);
    EXPECT_FALSE(views[2].op_in_flight);
    EXPECT_TRUE(views[2].service_usable);
    EXPECT_EQ(views.back().mode, RunningMode::Service);

    auto stopped = run(stop_under_lock());
    ASSERT_TRUE(stopped) << stopped.error().render();
    EXPECT_FALSE(mode_->owner_session());
    EXPECT_EQ(svc_->requests_to("/clash/stop").size(), 1u);
    // Unlike the start, the stop names the session, so the service can tell whether it comes from
    // the client that owns the core.
    EXPECT_EQ(svc_->requests_to("/clash/stop")[0]["body"]["session"]["token"], session->token);
}

TEST_F(ServiceMode_, TwoStartsNeverShareAToken) {
    start_in_service_mode();
    // Kept from before the second start, so both sessions can be compared afterwards.
    auto first = mode_->owner_session();
    // The core manager starts again only once the core no longer runs.
    state_->set_running_mode(RunningMode::NotRunning);
    auto r = run(mode_->service_start_attempt("/unused/config.yaml", 1, 5));
    ASSERT_TRUE(r);
    auto second = mode_->owner_session();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->token, second->token);
    // The generation tells the two sessions apart as well as the token does.
    EXPECT_NE(first->generation, second->generation);
}

TEST_F(ServiceMode_, RefusalsAreClassifiedAndNoticed) {
    struct Case {
        std::uint16_t code;
        bool final;
        std::optional<notify::NoticeStatus> notice;
        bool health_recorded;
    };
    // Being final, raising a notice and being recorded as the service's health are separate
    // outcomes: 1010 has none of them, 1012 has a notice and a health record but may be retried,
    // and 1004 is final without a notice.
    std::vector<Case> cases = {
        {1003, true, notify::NoticeStatus::ServiceCoreRepairRequired, true},
        {1004, true, std::nullopt, true},
        {1010, false, std::nullopt, false},
        {1012, false, notify::NoticeStatus::ServiceCoreAppDataNotOwned, true},
        {1099, false, std::nullopt, true},
    };
    auto core = std::string(NORVANE_STUB_CORE_DIR) + "/pallow-mihomo";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        {
            std::lock_guard lock(rec_.mutex);
            rec_.notices.clear();
        }
        // Replaces the answer to the start request for this round. The readiness probe still
        // succeeds, so the refusal comes from the start itself.
        svc_->behave(json{{"codes", {{"/clash/start", {{"code", c.code}, {"message", "refused here"}}}}}});
        auto r = run(mode_->service_start_attempt("/unused/config.yaml", 0, 5));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().final, c.final);
        ASSERT_TRUE(r.error().refusal);
        // For code 1004 the text ends in "(code 1004): refused here". The same text serves as the
        // failure and as the recorded reason below.
        auto text = fmt::format("failed to start Service core at {} (code {}): refused here", core, c.code);
        EXPECT_EQ(r.error().failure.render(), text);
        EXPECT_FALSE(mode_->owner_session());
        auto notices = rec_.notice_list();
        if (c.notice)
            EXPECT_EQ(notices, std::vector<notify::NoticeStatus>{*c.notice});
        else
            EXPECT_TRUE(notices.empty());
        auto view = state_->snapshot();
        if (c.health_recorded) {
            EXPECT_EQ(view.service, ServiceHealthKind::Unavailable);
            EXPECT_EQ(view.service_unavailable_reason, text);
        } else {
            // The next attempt's probe found the service ready again.
            EXPECT_EQ(view.service, ServiceHealthKind::Ready);
        }
        // Reads and clears in one step, so the mark left by 1003 cannot reach the next round.
        EXPECT_EQ(rec_.repair_pending.exchange(false), c.code == 1003);
        // Taken in each round. The 1099 round comes after 1012 and expects nothing, so a notice
        // must not be left over once it has been taken.
        auto owner_notice = mode_->take_owner_notice();
        if (c.code == 1012) {
            auto creds = owner_identity::ensure_owner_token();
            // The suggested command names the user and group running the test and the data
            // directory in single quotes.
            EXPECT_EQ(owner_notice,
                      fmt::format("sudo chown -R {}:{} '{}'", ::getuid(), ::getgid(), creds->app_data_dir));
        } else {
            EXPECT_FALSE(owner_notice);
        }
    }
}

// The core manager's series: a final refusal ends it at once, and the
// sidecar takes over with the run state saying why.
TEST_F(ServiceMode_, FinalRefusalEndsTheSeriesAndFallsBackToTheSidecar) {
    svc_->behave(json{{"codes", {{"/clash/start", {{"code", 1004}, {"message", "core rejected"}}}}}});
    ServiceStartResult last;
    unsigned attempts = 0;
    // Plays the part of the core manager, with up to five attempts and an early end on success or
    // on a final refusal. Code 1004 is final, so the loop must stop after the first.
    for (unsigned i = 0; i < 5; ++i) {
        ++attempts;
        last = run(mode_->service_start_attempt("/unused/config.yaml", i, 5));
        if (last || last.error().final) break;
    }
    ASSERT_FALSE(last);
    EXPECT_EQ(attempts, 1u);
    EXPECT_EQ(svc_->requests_to("/clash/start").size(), 1u);
    // The reason is recorded before the mode changes, so the view published with Sidecar already
    // carries it.
    ASSERT_TRUE(state_->record_sidecar_fallback(last.error().failure.render()));
    state_->set_running_mode(RunningMode::Sidecar);
    auto view = rec_.snapshot().back();
    EXPECT_EQ(view.mode, RunningMode::Sidecar);
    EXPECT_TRUE(view.sidecar_allowed);
    // The reason stays readable, yet a running sidecar means the service does not ask for
    // attention.
    EXPECT_FALSE(view.service_needs_attention);
    EXPECT_THAT(*view.service_unavailable_reason, HasSubstr("(code 1004): core rejected"));
}

TEST_F(ServiceMode_, UnreachableServiceIsNotFinal) {
    auto gone = svc_->endpoint();
    // Nothing listens on this path, so connecting fails.
    gone.socket_path = home_.path().string() + "/nobody.sock";
    mode_ = std::make_shared<ServiceMode>(deps(gone));
    // Called directly and not through service_start_attempt(). The probe still points at the live
    // service, so the failure belongs to the start request.
    auto r = run(mode_->start_with_existing_service("/unused/config.yaml"));
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().final);
    EXPECT_THAT(r.error().failure.render(), ::testing::StartsWith("无法连接到Quorvel Service: "));
    EXPECT_FALSE(mode_->owner_session());
}

// The core's log as the service holds it: hexadecimal text on the wire, the
// bytes themselves here; an unreachable service names itself.
TEST_F(ServiceMode_, TheCoreLogSnapshotArrivesAsItsBytes) {
    // No core has been started in this test, so the directory for its log has to be made here.
    std::filesystem::create_directories(svc_->runtime_dir());
    std::ofstream(svc_->runtime_dir() + "/core.log") << "level=info msg=started\nsecond line\n";
    auto bytes = run(mode_->core_log_snapshot());
    ASSERT_TRUE(bytes) << bytes.error().render();
    // Compared byte for byte, including the final line break, to show that decoding neither trims
    // nor splits the text.
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "level=info msg=started\nsecond line\n");

    auto gone = svc_->endpoint();
    gone.socket_path = home_.path().string() + "/nobody.sock";
    // A second mode beside mode_, so TearDown still works on the original one.
    auto unreachable = std::make_shared<ServiceMode>(deps(gone));
    auto refused = run(unreachable->core_log_snapshot());
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().render(), ::testing::StartsWith("无法连接到Quorvel Service: "));
}

TEST_F(ServiceMode_, ServiceThatIsNotReadyIsNotAskedToStart) {
    // The service answers but reports its core as missing, so the readiness probe fails before a
    // start is sent.
    svc_->behave(json{{"cores", {{"pallow-mihomo", {{"state", "missing"}}}}}});
    auto r = run(mode_->service_start_attempt("/unused/config.yaml", 0, 5));
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().final);
    EXPECT_THAT(r.error().failure.render(), HasSubstr("missing or does not match"));
    // The attempt ended at the probe: the service never received a start, and the view published
    // last shows the operation as finished.
    EXPECT_TRUE(svc_->requests_to("/clash/start").empty());
    EXPECT_FALSE(rec_.snapshot().back().op_in_flight);
}

TEST_F(ServiceMode_, MonitorRecoversWhenAnotherClientDisplacesTheSession) {
    start_in_service_mode();
    start_by_another_client();
    expect_recovered();
    // Displacement by another client is an ordinary end of the session, so the user gets no
    // notice.
    EXPECT_TRUE(rec_.notice_list().empty());
}

// The start leaves the watch to whoever marks the core as running in service
// mode: until then no monitor looks (one that did would find no service core
// and end), and the one started after the mark notices a displacement.
TEST_F(ServiceMode_, TheSessionIsWatchedFromTheMarkOfServiceModeOn) {
    auto r = run(mode_->service_start_attempt("/unused/config.yaml", 0, 5));
    ASSERT_TRUE(r) << r.error().failure.render();
    // Spawning a monitor raises this counter by one, which makes it a way to tell whether one was
    // started.
    const auto generation = mode_->readiness_generation();
    EXPECT_EQ(mode_->running_monitors(), 0u);
    state_->set_running_mode(RunningMode::Service);
    mode_->spawn_owner_monitor();
    EXPECT_EQ(mode_->readiness_generation(), generation + 1);
    start_by_another_client();
    expect_recovered();
}

TEST_F(ServiceMode_, MonitorTreatsCode1008AsDisplacement) {
    start_in_service_mode();
    // The status request itself is refused here, whereas a real displacement shows in the contents
    // of the answer. Both must lead to the same quiet recovery.
    svc_->behave(json{{"codes", {{"/status", {{"code", 1008}, {"message", "session superseded"}}}}}});
    expect_recovered();
    EXPECT_TRUE(rec_.notice_list().empty());
}

TEST_F(ServiceMode_, FatalServiceStateIsReportedAsACoreStop) {
    start_in_service_mode();
    // The service still answers and the session is still ours, but the core behind it is gone for
    // good. That is what turns the loss into a notice and a stop reason.
    svc_->behave(json{{"service-state", "Fatal"}});
    expect_recovered();
    // The stop is reported once the recovery is done.
    ASSERT_TRUE(wait_until([&] { return !rec_.notice_list().empty(); }));
    EXPECT_EQ(rec_.notice_list(), std::vector<notify::NoticeStatus>{notify::NoticeStatus::CoreStartError});
    // stop_reasons has no accessor that copies it, so the test takes the recorder's lock itself.
    std::lock_guard lock(rec_.mutex);
    ASSERT_EQ(rec_.stop_reasons.size(), 1u);
    EXPECT_THAT(rec_.stop_reasons[0], ::testing::StartsWith("service state Fatal, 0 restarts, last exit: "));
}

TEST_F(ServiceMode_, SustainedTransportFailureRecoversOnlyWhenTheCoreIsSilentToo) {
    start_in_service_mode();
    // Drops the connection on each status request, so the monitor gets no readable sample at all.
    svc_->behave(json{{"faults", {{"/status", "drop"}}}});
    // The core still answers: several rounds of three unreadable samples pass.
    ASSERT_TRUE(wait_until([&] { return svc_->requests_to("/status").size() >= 7; }));
    EXPECT_EQ(state_->mode(), RunningMode::Service);
    EXPECT_TRUE(mode_->owner_session());
    // With the core silent too, the next full round of unreadable samples counts as a loss. The
    // failing proxy reset is added to show that it cannot hold the recovery up.
    rec_.core_answers = false;
    rec_.proxy_reset_fails = true;
    expect_recovered();
    // A failing reset is tried three times and then given up. The exact count can be checked
    // without waiting because the tries come before the mode change that expect_recovered() waited
    // for.
    EXPECT_EQ(rec_.proxy_resets.load(), 3);
    auto view = state_->snapshot();
    EXPECT_EQ(view.service_unavailable_reason,
              "service control IPC unavailable after sustained transport failure");
}

TEST_F(ServiceMode_, StopAnsweredWith1008RecoversWithoutANewMonitor) {
    start_in_service_mode();
    svc_->behave(json{{"codes", {{"/clash/stop", {{"code", 1008}, {"message", "not your session"}}}}}});
    // The error of the stop is returned to the caller although the recovery has already been done,
    // so the state below can be checked without waiting.
    auto stopped = run(stop_under_lock());
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().render(), "not your session");
    EXPECT_EQ(state_->mode(), RunningMode::NotRunning);
    EXPECT_FALSE(mode_->owner_session());
    auto generation = mode_->readiness_generation();
    // 60 ms are three monitor intervals of 20 ms. An unchanged generation after them shows that no
    // monitor was started.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(mode_->readiness_generation(), generation);
}

TEST_F(ServiceMode_, StopWithoutSessionLeavesAMonitorThatRecovers) {
    // Sets up a mode that claims a service core while no session exists.
    state_->set_running_mode(RunningMode::Service);
    // Called directly because stop_under_lock() would return success at once without a session and
    // never reach this path.
    auto stopped = run(mode_->stop_core_by_service());
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().render(), "service owner session is not active");
    // The mode is still Service when the stop fails. A monitor left by the stop is what brings it
    // back to NotRunning and resets the proxy.
    expect_recovered();
}

TEST_F(ServiceMode_, SystemProxyGoesThroughTheServiceOnlyWithASession) {
    auto mode = json{{"enable", true}};
    auto without = run(mode_->set_system_proxy_by_service(mode));
    ASSERT_FALSE(without);
    EXPECT_EQ(without.error().render(), "service owner session is not active");
    // The refusal is local: without a session there is no token to send, so the service must not
    // see a request.
    EXPECT_TRUE(svc_->requests_to("/system-proxy").empty());

    start_in_service_mode();
    auto with = run(mode_->set_system_proxy_by_service(mode));
    ASSERT_TRUE(with) << with.error().render();
    EXPECT_TRUE(std::holds_alternative<sipc::ProxyApplied>(*with));
    auto sent = svc_->requests_to("/system-proxy");
    ASSERT_EQ(sent.size(), 1u);
    // The request must carry the token of the current session, as the stop does.
    EXPECT_EQ(sent[0]["body"]["session"]["token"], mode_->owner_session()->token);
}

TEST_F(ServiceMode_, LogWriterSettingsReachTheServiceAndARefusalFails) {
    start_in_service_mode();
    auto sent = run(mode_->update_service_writer(2048, 3));
    ASSERT_TRUE(sent) << sent.error().render();
    auto writes = svc_->requests_to("/writer");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0]["method"], "PUT");
    // The two arguments map to the size and the number of files, 2048 and 3. A mix-up of the two
    // would show here.
    EXPECT_EQ(writes[0]["body"]["payload"],
              (json{{"directory", ""}, {"max_log_size", 2048}, {"max_log_files", 3}}));

    // The request arrives and is refused, so the failure must come from the code in the reply and
    // not from the transport.
    svc_->behave(json{{"codes", {{"/writer", {{"code", 1005}, {"message", "no writer here"}}}}}});
    auto refused = run(mode_->update_service_writer(2048, 3));
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().render(), HasSubstr("no writer here"));
}

TEST_F(ServiceMode_, LogLinesComeFromTheServiceAndA1002RecoversFirst) {
    start_in_service_mode();
    // The core's own first words come after the start's answer; the lines
    // written here must not be followed by them.
    const auto log = svc_->runtime_dir() + "/core.log";
    // The file is opened anew in each poll, so text added since the last look is seen.
    ASSERT_TRUE(wait_until([&] {
        std::stringstream text;
        text << std::ifstream(log).rdbuf();
        return text.str().find("listening at") != std::string::npos;
    }));
    { std::ofstream(log) << "one\ntwo\n"; }
    // The block above closes the stream, so both lines are on disk before the service reads them.
    // They come back as separate entries without their line breaks.
    EXPECT_EQ(run(mode_->service_log_lines()), (std::vector<std::string>{"one", "two"}));
    svc_->behave(json{{"codes", {{"/clash/logs", {{"code", 1002}, {"message", "displaced"}}}}}});
    // The caller gets an empty list instead of an error. The recovery is finished before the call
    // returns, which is why the next two checks need no waiting.
    EXPECT_TRUE(run(mode_->service_log_lines()).empty());
    EXPECT_EQ(state_->mode(), RunningMode::NotRunning);
    EXPECT_FALSE(mode_->owner_session());
}

// Leaves the access time alone and splits the value into seconds and the rest: 1500000000 becomes
// 1 s and 500000000 ns. The value must not be negative, because a negative remainder is no valid
// nanosecond field.
void set_mtime_ns(const std::string& path, std::int64_t ns) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ns / 1000000000), ns % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A larger number means an older file: 120 lies before 60.
void set_mtime(const std::string& path, std::int64_t seconds_ago) {
    auto t = std::chrono::system_clock::now() - std::chrono::seconds(seconds_ago);
    set_mtime_ns(path, std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

std::int64_t mtime_ns(const std::string& path) {
    // Zeroed first, so a file that cannot be looked up gives the time 0.
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec;
}

TEST_F(ServiceMode_, NewerGeoDatabasesComeBackFromTheService) {
    start_in_service_mode();
    // Small chunks force a transfer in several pieces: the 15 bytes of "service country" need five
    // requests of 3 bytes.
    svc_->behave(json{{"chunk-size", 3}});
    auto home = owner_identity::ensure_owner_token()->app_data_dir;
    auto service_file = [&](const std::string& name) { return svc_->runtime_dir() + "/" + name; };
    // Country: the service's copy is newer; geoip: the local copy is newer;
    // ASN: only the service has it.
    std::ofstream(service_file("Country.mmdb")) << "service country";
    std::ofstream(home + "/Country.mmdb") << "old";
    // 60 seconds old against 120 for the local copy, so the service's file wins. For geoip.dat the
    // two ages are swapped.
    set_mtime(service_file("Country.mmdb"), 60);
    set_mtime(home + "/Country.mmdb", 120);
    std::ofstream(service_file("geoip.dat")) << "service geoip";
    std::ofstream(home + "/geoip.dat") << "local geoip";
    set_mtime(service_file("geoip.dat"), 120);
    set_mtime(home + "/geoip.dat", 60);
    std::ofstream(service_file("ASN.mmdb")) << "asn";
    set_mtime(service_file("ASN.mmdb"), 60);

    run(mode_->fetch_service_runtime_files());
    std::stringstream country, geoip;
    country << std::ifstream(home + "/Country.mmdb").rdbuf();
    geoip << std::ifstream(home + "/geoip.dat").rdbuf();
    EXPECT_EQ(country.str(), "service country");
    // The time is copied to the nanosecond along with the content. Without that the next refresh
    // would see different times and fetch the file again.
    EXPECT_EQ(mtime_ns(home + "/Country.mmdb"), mtime_ns(service_file("Country.mmdb")));
    EXPECT_EQ(geoip.str(), "local geoip");
    // A refresh replaces databases the program already has and does not add new ones.
    EXPECT_FALSE(std::filesystem::exists(home + "/ASN.mmdb"));
    // Files in transfer carry ".sync-" in their names. None may be left in the data directory
    // after the refresh.
    for (auto& e : std::filesystem::directory_iterator(home))
        EXPECT_THAT(e.path().filename().string(), ::testing::Not(::testing::HasSubstr(".sync-")));

    // A second refresh finds the times equal and asks for no content.
    auto before = svc_->requests_to("/clash/runtime-file").size();
    run(mode_->fetch_service_runtime_files());
    // Two more requests match the two databases present on both sides, one look at each. Fetching
    // "service country" again in chunks of 3 would take several.
    EXPECT_EQ(svc_->requests_to("/clash/runtime-file").size(), before + 2);
}

// Caches come back only when whole, settled and confirmed by the controller;
// one changes on the service while the attempt runs and is left for later.
TEST_F(ServiceMode_, ProviderCachesComeBackOnlyWhenStable) {
    start_in_service_mode();
    // Each cache has 12 bytes at first, which makes three chunks of 4, so a read spans several
    // requests and the file could change between them.
    svc_->behave(json{{"chunk-size", 4}});
    auto home = owner_identity::ensure_owner_token()->app_data_dir;
    auto service_file = [&](const std::string& name) { return svc_->runtime_dir() + "/" + name; };
    std::filesystem::create_directories(svc_->runtime_dir() + "/providers");
    // The last value is the age in seconds. Those of 60 count as settled, while c with 0 is too
    // young to be taken.
    for (auto [name, text, age] :
         std::vector<std::tuple<std::string, std::string, int>>{{"providers/a.yaml", "proxies: [a]", 60},
                                                                {"providers/b.yaml", "proxies: [b]", 60},
                                                                {"providers/c.yaml", "proxies: [c]", 0},
                                                                {"providers/r.yaml", "payload: [r]", 60}}) {
        std::ofstream(service_file(name)) << text;
        set_mtime(service_file(name), age);
    }
    std::vector<RemoteProviderCache> entries = {
        {"a", "providers/a.yaml", "http://127.0.0.1/a", "proxy-providers"},
        {"b", "providers/b.yaml", "http://127.0.0.1/b", "proxy-providers"},
        {"c", "providers/c.yaml", "http://127.0.0.1/c", "proxy-providers"},
        {"r", "providers/r.yaml", "http://127.0.0.1/r", "rule-providers"},
    };
    std::atomic<int> queries{0};
    // The controller's update times: when the service wrote each cache at first.
    ProviderUpdateStamps initial;
    for (std::string name : {"a", "b", "c"})
        initial[{"proxy-providers", name}] = mtime_ns(service_file("providers/" + name + ".yaml"));
    initial[{"rule-providers", "r"}] = mtime_ns(service_file("providers/r.yaml"));
    ProviderSyncDeps deps;
    deps.mode = mode_;
    deps.run_state = state_.get();
    deps.lock_core_operations = [this] { return lock_.lock(); };
    // The clock stands still, so that c stays young however long the test takes.
    deps.now_ns = [now = system_now_ns()] { return now; };
    deps.collect = [&](std::filesystem::path) -> runtime::Task<Result<std::vector<RemoteProviderCache>>> {
        co_return entries;
    };
    deps.query_stamps = [&]() -> runtime::Task<Result<ProviderUpdateStamps>> {
        // The count tells the queries apart. The second one falls inside the first attempt, after
        // the contents were read and before they are accepted.
        int n = ++queries;
        // A copy, so the shift of r's time lasts for this one answer and later queries give the
        // initial times again.
        auto stamps = initial;
        if (n == 2) {
            // Between the read and its check, b grows on the service while the
            // controller reports no update; r's update time moves. b's new
            // time stays within the controller's last update however long the
            // test has taken, so the grown file is that update.
            std::ofstream(service_file("providers/b.yaml")) << "proxies: [b, b2]";
            // b started at an age of 60 seconds, so one second later is still about 59 seconds old
            // by the frozen clock and settled for the second attempt.
            set_mtime_ns(service_file("providers/b.yaml"),
                         static_cast<std::int64_t>(*initial[{"proxy-providers", "b"}]) + 1'000'000'000);
            *stamps[{"rule-providers", "r"}] += 1;
        }
        co_return stamps;
    };
    auto sync = std::make_shared<ProviderCacheSync>(deps);
    auto first = run(sync->attempt_body());
    ASSERT_TRUE(first) << first.error().render();
    // Only a passes: b changed its content, c is too young and r changed its update time. Those
    // three stay pending and none of them is written locally.
    EXPECT_EQ(first->synced, 1u);
    EXPECT_EQ(first->pending, 3u);
    auto read = [&](const std::string& name) {
        std::stringstream s;
        s << std::ifstream(home + "/" + name).rdbuf();
        return s.str();
    };
    EXPECT_EQ(read("providers/a.yaml"), "proxies: [a]");
    EXPECT_FALSE(std::filesystem::exists(home + "/providers/b.yaml"));
    EXPECT_FALSE(std::filesystem::exists(home + "/providers/c.yaml"));
    EXPECT_FALSE(std::filesystem::exists(home + "/providers/r.yaml"));

    // Settled now: b and r come back, a is identical and not counted, c is still young.
    auto second = run(sync->attempt_body());
    ASSERT_TRUE(second) << second.error().render();
    EXPECT_EQ(second->synced, 2u);
    EXPECT_EQ(second->pending, 1u);
    // The second attempt reads the file afresh, so the grown content arrives and not what the
    // first attempt had read.
    EXPECT_EQ(read("providers/b.yaml"), "proxies: [b, b2]");
    for (auto& e : std::filesystem::directory_iterator(home + "/providers"))
        EXPECT_THAT(e.path().filename().string(), ::testing::Not(::testing::HasSubstr(".sync-")));

    // Once the core no longer runs as a service, nothing is installed.
    std::filesystem::remove(home + "/providers/a.yaml");
    // a.yaml was removed first so that an installation would be visible. An identical file in
    // place would hide it.
    state_->set_running_mode(RunningMode::Sidecar);
    auto third = run(sync->attempt_body());
    ASSERT_TRUE(third);
    // A core that no longer runs as a service is not an error. The attempt succeeds and reports
    // nothing synced.
    EXPECT_EQ(third->synced, 0u);
    EXPECT_FALSE(std::filesystem::exists(home + "/providers/a.yaml"));
    // Put back before TearDown, which stops the core through the service.
    state_->set_running_mode(RunningMode::Service);
}

TEST(ServiceModeValues, Rfc3339Times) {
    EXPECT_EQ(parse_rfc3339_ns("1970-01-01T00:00:01Z"), 1'000'000'000ull);
    // 12:00:00.5 at +01:00 is 11:00:00.5 UTC, so the offset is subtracted and the half second
    // becomes 500000000 ns.
    EXPECT_EQ(parse_rfc3339_ns("2024-03-01T12:00:00.5+01:00"), 1709290800'500'000'000ull);
    // The result is unsigned, so a time before 1970 gives no value instead of wrapping round to a
    // huge one.
    EXPECT_EQ(parse_rfc3339_ns("1969-12-31T23:59:59Z"), std::nullopt);
    // Refused for its form: a space in place of the T, no seconds and no offset.
    EXPECT_EQ(parse_rfc3339_ns("2024-03-01 12:00"), std::nullopt);
    EXPECT_EQ(parse_rfc3339_ns(""), std::nullopt);
}

TEST(ServiceModeValues, CapabilitiesFollowTheProtocol) {
    struct Case {
        std::uint16_t epoch, revision;
        ServiceSessionCapabilities expected;
    };
    // Within epoch 2 capabilities add up with the revision: none at 1, the first at 2, two by 5
    // and all three at 6. Another epoch gives none, so 3.9 is not treated as newer than 2.6.
    for (auto c : std::vector<Case>{{2, 1, {}},
                                    {2, 2, {true, false, false}},
                                    {2, 5, {true, true, false}},
                                    {2, 6, {true, true, true}},
                                    {3, 9, {}}}) {
        EXPECT_EQ(capabilities_of({c.epoch, c.revision}), c.expected) << c.epoch << "." << c.revision;
    }
    sipc::OwnerCredentials creds{sipc::UnixIdentity{1000, 100}, "/home/o'neil/data", std::nullopt};
    // The path is in single quotes, so the quote in o'neil has to close them, add an escaped quote
    // and open them again.
    EXPECT_EQ(owner_repair_command(creds), "sudo chown -R 1000:100 '/home/o'\\''neil/data'");
    creds.identity = sipc::WindowsIdentity{"S-1-5-21"};
    // chown needs a numeric user and group. A Windows identity has neither, so there is no command
    // to offer.
    EXPECT_FALSE(owner_repair_command(creds));
}

}  // namespace
}  // namespace norvane::service
