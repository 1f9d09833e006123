// Service operations with a stand-in installer: the install is waited for
// until the service answers, then the core starts through it; failing and
// tampered installers; the run state the front-end sees meanwhile.

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "libs/service-ipc/integration/service_under_test.hpp"
#include "src/core/service/service_actions.hpp"
#include "src/core/service/service_mode.hpp"
#include "src/platform/testing/env_fixture.hpp"

namespace norvane::service {
namespace {

namespace fs = std::filesystem;
namespace sipc = service_ipc;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;
using runstate::RunStateView;
using runstate::ServiceHealthKind;
using runstate::ServiceState;
using runstate::ServiceStateKind;
using ::testing::HasSubstr;

// Blocks the calling thread until the coroutine finishes, so a test body stays an ordinary
// function. The task is moved in and cannot be run a second time.
template <class T>
T run(runtime::Task<T> task) {
    return runtime::global().block_on(std::move(task));
}

// The service counts as registered once the installer has left its marker.
class MarkerRegistry : public sipc::ServiceRegistry {
public:
    MarkerRegistry(fs::path marker, pid_t pid) : marker_(std::move(marker)), pid_(pid) {}
    // The name asked for is ignored and the marker is looked up afresh on each call, so the answer
    // changes while a probe is still waiting. No marker is a successful query with an empty
    // result, not an error.
    Result<std::optional<sipc::ServiceRegistration>> query(std::string_view) const override {
        if (!fs::exists(marker_)) return std::optional<sipc::ServiceRegistration>();
        return std::optional<sipc::ServiceRegistration>(
            sipc::ServiceRegistration{4, static_cast<std::uint32_t>(pid_), "LocalSystem"});
    }

private:
    fs::path marker_;
    pid_t pid_;
};

class ServiceActions : public ::testing::Test {
protected:
    void SetUp() override {
        // The scripts written below belong to whoever runs the test, so without root the ownership
        // rule would refuse them. A skip here also keeps the test body from running with the
        // pointers still null.
        if (::geteuid() != 0) GTEST_SKIP() << "companion programs must belong to root";
        sipc::set_ipc_config(sipc::IpcConfig{sipc::Millis(5000), 0, sipc::Millis(10)});
        fs::create_directories(home_.path() / "data" / "com.norvane.pallow");
        // The chmod calls below set both directories to 0755 whatever the umask gave, so that no
        // other user can write where the installer lies.
        resources_ = home_.path() / "resources";
        fs::create_directory(resources_);
        ::chmod(home_.path().c_str(), 0755);
        ::chmod(resources_.c_str(), 0755);
        // Just the path is set here. The file must not exist yet, or the service would count as
        // registered from the start.
        marker_ = home_.path() / "registered";
        // Comes before the registry, which needs the process id of the running service.
        svc_ = std::make_unique<sipc::testing::ServiceUnderTest>();
        ASSERT_TRUE(svc_->ready());
        registry_ = std::make_unique<MarkerRegistry>(marker_, svc_->pid());
        state_ = std::make_unique<runstate::RunState>(runstate::RunStateHooks{
            .publish =
                [this](const RunStateView& v) {
                    std::lock_guard lock(mutex_);
                    views_.push_back(v);
                },
            .tun_check = {},
            .is_admin = {},
            .mode_changed = {},
            .current_mode = {},
        });
        // The probe keeps plain pointers to the registry and the run state. Both are declared
        // before ctx_ and so outlive it.
        ctx_.probe = ServiceProbeContext{svc_->endpoint(), registry_.get(), state_.get(), "pallow-mihomo"};
        ctx_.steps =
            service_action_steps([this]() -> Result<fs::path> { return resources_; },
                                 []() -> Result<fs::path> { return fs::path(NORVANE_STUB_CORE_DIR); });
        // Five tries 10 ms apart keep the case of a service that never answers down to a fraction
        // of a second.
        ctx_.ipc_wait_attempts = 5;
        ctx_.ipc_wait_interval = std::chrono::milliseconds(10);
    }

    // Writes a shell script that first saves its arguments, joined by spaces, to the file "args"
    // and then runs the body. A later call replaces the earlier script. The stream is a temporary,
    // so the file is closed before chmod and before anything launches it.
    void installer(const std::string& body, mode_t mode = 0755) {
        auto path = resources_ / std::string(kInstallerName);
        std::ofstream(path) << "#!/bin/sh\necho \"$@\" > '" << (home_.path() / "args").string() << "'\n"
                            << body;
        ::chmod(path.c_str(), mode);
    }
    // Hands out a copy made under the lock, so a test can index it while the publish hook may
    // still be adding views.
    std::vector<RunStateView> views() {
        std::lock_guard lock(mutex_);
        return views_;
    }

    TempDir home_;
    // Must stay below home_, because its initializer reads the path of that directory.
    ScopedEnv data_{"XDG_DATA_HOME", (home_.path() / "data").string()};
    fs::path resources_, marker_;
    std::unique_ptr<sipc::testing::ServiceUnderTest> svc_;
    std::unique_ptr<MarkerRegistry> registry_;
    std::unique_ptr<runstate::RunState> state_;
    ServiceActionContext ctx_;
    std::mutex mutex_;
    std::vector<RunStateView> views_;
};

TEST_F(ServiceActions, InstallThenStartThroughTheService) {
    installer("touch '" + marker_.string() + "'\n");
    // The script touches the marker, the registry then reports the service, and the wait inside
    // the action ends with the service answering.
    auto installed = run(run_privileged_service_action(ctx_, {ServiceStateKind::InstallRequired, {}}));
    ASSERT_TRUE(installed) << installed.error().render();
    std::ifstream args(home_.path() / "args");
    std::string line;
    std::getline(args, line);
    EXPECT_THAT(line, ::testing::StartsWith("--prepare-install --prompt "));
    EXPECT_THAT(line,
                HasSubstr("--core pallow-mihomo " + std::string(NORVANE_STUB_CORE_DIR) + "/pallow-mihomo"));

    // The front-end saw: the operation, the pending install, then Ready once
    // the service answered, then the operation's end.
    auto seen = views();
    // A lower bound, since further views may follow. The first three are checked by position, the
    // end state through back().
    ASSERT_GE(seen.size(), 4u);
    EXPECT_TRUE(seen[0].op_in_flight);
    EXPECT_EQ(seen[1].pending_action, runstate::PendingAction::Install);
    EXPECT_EQ(seen[2].service, ServiceHealthKind::Ready);
    EXPECT_FALSE(seen[2].pending_action);
    EXPECT_FALSE(seen.back().op_in_flight);
    EXPECT_TRUE(seen.back().service_usable);

    draft::AsyncMutex lock;
    ServiceModeDeps deps;
    deps.endpoint = svc_->endpoint();
    deps.run_state = state_.get();
    deps.lock_core_operations = [&lock] { return lock.lock(); };
    // A fixed owner with a token of 64 characters, so this test needs no stored token.
    deps.ensure_owner_token = []() -> Result<sipc::OwnerCredentials> {
        return sipc::OwnerCredentials{sipc::current_owner_identity(), "/data", std::string(64, 'a')};
    };
    deps.build_runtime_bundle = [](std::string) -> runtime::Task<Result<sipc::RuntimePayload>> {
        co_return sipc::RuntimePayload{
            "mixed-port: 0\n", {}, {}, std::string(NORVANE_STUB_CORE_DIR) + "/pallow-mihomo"};
    };
    // Copied so that the lambda does not refer to ctx_. The pointers inside still lead to the
    // fixture's registry and run state.
    auto probe = ctx_.probe;
    deps.readiness_probe = [probe] { return run_service_readiness_probe(probe); };
    deps.monitor_interval = std::chrono::milliseconds(20);
    auto mode = std::make_shared<ServiceMode>(deps);
    auto started = run(mode->service_start_attempt("/unused", 0, 5));
    ASSERT_TRUE(started) << started.error().failure.render();
    EXPECT_TRUE(mode->owner_session());
    EXPECT_EQ(svc_->requests_to("/clash/start").size(), 1u);
    // The stop runs with the core operation lock held. The guard lives in the coroutine's frame,
    // so the lock is released once the stop has finished.
    auto stopped = run([&]() -> runtime::Task<Status> {
        auto g = co_await lock.lock();
        co_return co_await mode->stop_core_by_service();
    }());
    // The loop below waits for the monitors to end, because they reach the local lock through deps
    // and must not outlive it.
    EXPECT_TRUE(stopped);
    while (mode->running_monitors() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The caller decides from the installer's report whether the sidecar takes over.
TEST_F(ServiceActions, AFailedInstallKeepsTheInstallersReport) {
    // The marker and the JSON form one line. The script echoes it in single quotes, so the text
    // must not contain a single quote itself.
    const std::string report =
        std::string(service_ipc::kInstallerFailureMarker) +
        R"({"status":{"service_sha256":"s","protocol":{"build_version":"2.7.7","protocol":{"epoch":2,"revision":6},"min_client_revision":6},"cores":[{"name":"pallow-mihomo","availability":{"state":"rejected","reason":"unsigned"}}],"core_busy":false}})";
    // The report goes to standard output while the exit status says failure, so the action has to
    // keep both.
    installer("echo '" + report + "'\nexit 1\n");
    auto failed =
        run(run_privileged_service_action_detailed(ctx_, {ServiceStateKind::ReinstallRequired, {}}));
    ASSERT_FALSE(failed);
    // The report is parsed into verification, apart from the rendered failure, so a caller can
    // read the state of each core without taking a message apart.
    ASSERT_TRUE(failed.error().verification);
    ASSERT_EQ(failed.error().verification->status.cores.size(), 1u);
    EXPECT_EQ(failed.error().verification->status.cores[0].name, "pallow-mihomo");
    EXPECT_THAT(failed.error().failure.render(), ::testing::StartsWith("reinstall service failed: "));
}

// Each case starts with the sidecar allowed and must end that way, with no pending action and no
// operation in flight, whichever step failed.
TEST_F(ServiceActions, FailuresLeaveTheStateAsFoundAndGiveTheSidecarBack) {
    struct Case {
        const char* name;
        std::string body;
        mode_t mode;
        ServiceStateKind action;
        std::string error;
    };
    // The cases fail at different steps: the script exits with 126 after a report that is not
    // JSON, the file mode 0777 is refused at launch, and a script that succeeds without leaving
    // the marker lets the wait run out.
    std::vector<Case> cases = {
        {"installer fails", "echo 'QUORVEL_INSTALLATION_FAILURE_V1=not json'\necho denied >&2\nexit 126\n",
         0755, ServiceStateKind::ForceReinstallRequired,
         "force reinstall service failed: service installation failed"},
        {"installer others may change", "exit 0\n", 0777, ServiceStateKind::InstallRequired,
         "install service failed: failed to launch the service installer: " +
             (home_.path() / "resources" / "quorvel-service-install").string() +
             " can be changed by a user other than root"},
        {"service never answers", "exit 0\n", 0755, ServiceStateKind::ReinstallRequired,
         "service IPC did not become available: the privileged service quorvel-service is not running"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        installer(c.body, c.mode);
        // Undoes what the previous case recorded. Allowing the sidecar must succeed from this
        // state, or the check at the end of the round would prove nothing.
        state_->set_service_health({ServiceHealthKind::NotInstalled, {}});
        ASSERT_TRUE(state_->allow_sidecar_from_service_state());
        auto r = run(run_privileged_service_action(ctx_, {c.action, {}}));
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error().render(), ::testing::StartsWith(c.error));
        auto view = state_->snapshot();
        EXPECT_FALSE(view.pending_action);
        EXPECT_FALSE(view.op_in_flight);
        EXPECT_TRUE(view.sidecar_allowed);
    }
    // Reads what the last round left behind, so the case of the service that never answers has to
    // stay last in the list.
    EXPECT_EQ(state_->snapshot().service_unavailable_reason,
              "service IPC did not become available: the privileged service quorvel-service is not running");
}

TEST_F(ServiceActions, UninstallAndTheStatesThatNeedNoStep) {
    auto uninstaller = resources_ / std::string(kUninstallerName);
    // No uninstaller has been written yet, so the error must name the full path that was looked
    // for.
    auto missing = run(run_privileged_service_action(ctx_, {ServiceStateKind::UninstallRequired, {}}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().render(),
              "uninstall service failed: uninstaller not found: " + uninstaller.string());

    std::ofstream(uninstaller) << "#!/bin/sh\nexit 1\n";
    ::chmod(uninstaller.c_str(), 0755);
    auto refused = run(run_privileged_service_action(ctx_, {ServiceStateKind::UninstallRequired, {}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().render(),
              "uninstall service failed: failed to uninstall service with status 1");

    // Rewriting an existing file keeps its mode, so the 0755 set above still holds and no second
    // chmod is needed.
    std::ofstream(uninstaller) << "#!/bin/sh\nexit 0\n";
    ASSERT_TRUE(run(run_privileged_service_action(ctx_, {ServiceStateKind::UninstallRequired, {}})));
    EXPECT_EQ(state_->snapshot().service, ServiceHealthKind::NotInstalled);

    struct Verdict {
        ServiceState state;
        std::string error;
    };
    // These states run no installer. The action answers with an error or, for Ready, with success,
    // and records the given state as it is, including the reason "gone".
    for (const auto& v :
         std::vector<Verdict>{{{ServiceStateKind::Checking, {}}, "service status is still being checked"},
                              {{ServiceStateKind::Ready, {}}, ""},
                              {{ServiceStateKind::NeedsReinstall, {}},
                               "service needs reinstall; explicit authorization is required"},
                              {{ServiceStateKind::Unavailable, "gone"}, "服务不可用: gone"}}) {
        auto r = run(run_privileged_service_action(ctx_, v.state));
        // Success is turned into an empty text, so one comparison covers both outcomes.
        EXPECT_EQ(r ? std::string() : r.error().render(), v.error) << debug_string(v.state);
        EXPECT_EQ(runstate::service_state_of(state_->snapshot()), v.state);
    }
}

// Needs no fixture and so also runs for normal users. The user id of the test process decides
// which of the two branches is checked.
TEST(ElevatedTools, NormalUsersAskThroughTheElevationPrompt) {
    auto command = elevated_command("/opt/norvane/quorvel-service-install", {"--prepare-install"});
    if (::geteuid() == 0) {
        EXPECT_EQ(command.program, "/opt/norvane/quorvel-service-install");
        EXPECT_EQ(command.args, std::vector<std::string>{"--prepare-install"});
    } else {
        EXPECT_EQ(command.program, "/usr/bin/pkexec");
        // The tool's path becomes pkexec's first argument and the tool's own arguments follow in
        // their order.
        EXPECT_EQ(command.args,
                  (std::vector<std::string>{"/opt/norvane/quorvel-service-install", "--prepare-install"}));
    }
}

}  // namespace
}  // namespace norvane::service
