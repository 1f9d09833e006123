/*
 * Sends the program-level commands through a headless page and compares the text that comes back
 * with the full answer or its beginning. A call goes from the page to the fixture's dispatcher,
 * into the command's body, and from there to scripted service steps or to the process-wide hooks.
 * The script and the probes are shared with the running commands, so a test sets their answers
 * before a call and reads what they recorded after it. Hooks stay installed until they are
 * replaced, which is why each test ends by clearing them.
 */
#include "src/ipc/app_control_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>

#include "libs/shell/headless.hpp"
#include "libs/sysproxy/failure_kind.hpp"
#include "src/config/config.hpp"
#include "src/ipc/dispatcher.hpp"

namespace norvane::ipc {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// What the stand-in service deps saw and how they answer.
struct ServiceScript {
    // A real lock rather than a flag, so the steps can see whether the command holds it at the
    // moment they run.
    draft::AsyncMutex lifecycle;
    Status stop_result;
    service::InstallStepResult action_result;
    Status sidecar_result;
    // The steps in the order they ran, each noted before its result is returned, so a step that
    // fails is listed too.
    std::vector<std::string> steps;
    // Whether the lifecycle lock was held while the action ran.
    bool locked_during_action = false;
};

// Builds deps whose closures share the script. Results are read when a step runs, not when the
// deps are built, so a test can change them between calls to the same command table.
ServiceActionDeps scripted_deps(std::shared_ptr<ServiceScript> script) {
    ServiceActionDeps deps;
    deps.lock_core_operations = [script] { return script->lifecycle.lock(); };
    deps.stop_running_core = [script]() -> runtime::Task<Status> {
        script->steps.push_back("stop");
        co_return script->stop_result;
    };
    deps.run_action = [script](ServiceAction action) -> runtime::Task<service::InstallStepResult> {
        script->steps.push_back(action == ServiceAction::Install     ? "install"
                                : action == ServiceAction::Reinstall ? "reinstall"
                                                                     : "repair");
        // Only noted here and checked by the test after the answer, because the cases that stop
        // early never get this far.
        script->locked_during_action = script->lifecycle.is_locked();
        co_return script->action_result;
    };
    deps.continue_with_sidecar = [script](std::string reason) -> runtime::Task<Status> {
        // The lock is given back before the sidecar takes over.
        script->steps.push_back((script->lifecycle.is_locked() ? "sidecar while locked: " : "sidecar: ") +
                                reason);
        co_return script->sidecar_result;
    };
    return deps;
}

class AppControlCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // The page's handler calls into `dispatcher_`, so that member has to outlive the page. It
        // is declared before `app_` and is therefore destroyed after it.
        auto page =
            shell::build_headless_page([this](shell::CommandRequest& r) { return dispatcher_.dispatch(r); });
        ASSERT_TRUE(page) << page.error().render();
        app_ = page->app;
        backend_ = page->backend;
    }
    void TearDown() override { set_app_control_hooks({}); }

    std::vector<CommandEntry> commands() {
        std::vector<CommandEntry> out;
        add_app_control_commands(out, scripted_deps(script_));
        return out;
    }

    // Gives the answer as one line of text: "ok " or "err " followed by the JSON. `json` objects
    // keep their keys sorted, so a test about key order cannot send its payload this way.
    std::string call(std::string_view command, const json& args = json::object()) {
        return backend_->call_text("main", command, args, 10s);
    }

    // Has to stay above `dispatcher_`: members are initialised in the order of declaration, and
    // `commands()` already copies this pointer into the deps.
    std::shared_ptr<ServiceScript> script_ = std::make_shared<ServiceScript>();
    Dispatcher dispatcher_{commands()};
    shell::HeadlessBackend* backend_ = nullptr;
    std::shared_ptr<shell::App> app_;
};

// Records what reached the executor and answers `result`.
struct ExecutorProbe {
    // Keys and effects are those of the latest call, while `calls` counts them all, failed ones
    // included.
    std::vector<std::string> keys;
    std::set<cmd::PatchEffect> effects;
    int calls = 0;
    Status result;
};

void install_executor(const std::shared_ptr<ExecutorProbe>& probe) {
    AppControlHooks hooks;
    hooks.patch_base_config = [probe](values::YamlMapping patch,
                                      std::set<cmd::PatchEffect> effects) -> runtime::Task<Status> {
        ++probe->calls;
        probe->keys.clear();
        // Read by position, so the list shows the order in which the mapping arrived.
        for (std::size_t i = 0; i < patch.size(); ++i) probe->keys.push_back(patch.key_at(i).as_string());
        probe->effects = std::move(effects);
        co_return probe->result;
    };
    set_app_control_hooks(std::move(hooks));
}

TEST_F(AppControlCommands, PatchClashConfigHandsTheMappingInSentOrderToTheExecutor) {
    auto probe = std::make_shared<ExecutorProbe>();
    install_executor(probe);
    // Sent as text so that the key order is the page's, not a sorted one.
    auto reply = backend_->invoke_raw(
        "main", R"({"cmd":"patch_clash_config","args":{"payload":{"zeta":1,"secret":"s","alpha":true}}})");
    // The wait of zero only asks whether the reply is there; the loop has to keep running
    // meanwhile, since a blocking wait would stop it from delivering the reply.
    ASSERT_TRUE(backend_->run_until([&] { return reply.wait_for(0s) == std::future_status::ready; }, 10s));
    EXPECT_EQ(reply.get().reply.json, "null");
    EXPECT_EQ(probe->keys, (std::vector<std::string>{"zeta", "secret", "alpha"}));
    // The comparison is with the whole set: three keys in one patch call for a single restart and
    // nothing else.
    EXPECT_EQ(probe->effects, std::set<cmd::PatchEffect>{cmd::PatchEffect::RestartCore});

    // An empty mapping is not cut short: it still reaches the executor, which makes the count 2.
    EXPECT_EQ(call("patch_clash_config", {{"payload", json::object()}}), "ok null");
    EXPECT_EQ(probe->calls, 2);
}

TEST_F(AppControlCommands, PatchClashConfigFailures) {
    auto probe = std::make_shared<ExecutorProbe>();
    install_executor(probe);

    // An array is refused while the argument is being decoded, before the command's body, so the
    // executor's count stays at 0.
    std::string refused = call("patch_clash_config", {{"payload", json::array({1})}});
    EXPECT_TRUE(refused.starts_with("err ") && refused.find("a YAML mapping") != std::string::npos)
        << refused;
    EXPECT_EQ(probe->calls, 0);

    {
        // Another configuration update holds the lock: refused at once, nothing patched.
        auto held = config::try_lock_config_update();
        ASSERT_TRUE(held);
        // The guard lives only to the end of this block. Were it held longer, the patches below
        // would be refused for the lock and never reach the executor.
        EXPECT_EQ(
            call("patch_clash_config", {{"payload", {{"mode", "rule"}}}}),
            R"(err {"code":"CLASH_CONFIG_UPDATE_FAILED","detail":"configuration update is already running"})");
        EXPECT_EQ(probe->calls, 0);
    }

    // Nested failures are rendered from the outside in and joined with a colon, giving "failed to
    // save: disk full".
    probe->result = fail(Failure("failed to save", Failure("disk full")));
    EXPECT_EQ(call("patch_clash_config", {{"payload", {{"mode", "rule"}}}}),
              R"(err {"code":"CLASH_CONFIG_UPDATE_FAILED","detail":"failed to save: disk full"})");
    // The lock was given back after the failed patch.
    EXPECT_TRUE(config::try_lock_config_update());

    // The system proxy failure sits beneath a plain "reload" failure. Its code is still found and
    // takes the place of the command's own, because the command is registered with
    // `sysproxy_codes`.
    probe->result =
        fail(Failure("reload", sysproxy::make_failure(sysproxy::SystemProxyFailure::core_not_ready(),
                                                      Failure("not yet"))));
    std::string coded = call("patch_clash_config", {{"payload", {{"mode", "rule"}}}});
    EXPECT_TRUE(coded.starts_with(R"x(err {"code":"SYSPROXY_CORE_NOT_READY")x")) << coded;

    // With no executor installed the command answers with a failure under its usual code.
    set_app_control_hooks({});
    std::string missing = call("patch_clash_config", {{"payload", {{"mode", "rule"}}}});
    EXPECT_TRUE(missing.starts_with(R"x(err {"code":"CLASH_CONFIG_UPDATE_FAILED")x")) << missing;
}

TEST_F(AppControlCommands, ServiceActions) {
    const Failure sysproxy_failure =
        sysproxy::make_failure(sysproxy::SystemProxyFailure::core_not_ready(), Failure("x"));
    using Cores = std::vector<service_ipc::CoreInspection>;
    // Makes the failure of an installer step. Without `cores` there is no verification result at
    // all; an empty list is a result that names no core. Both end as a plain failure in the cases
    // below, and only a list with entries leads on to the sidecar.
    auto installer_failure = [](Failure failure,
                                std::optional<Cores> cores = std::nullopt) -> service::InstallStepResult {
        std::optional<service_ipc::InstallationVerificationError> verification;
        if (cores) verification = service_ipc::InstallationVerificationError{{"sha", {}, *cores, false}};
        return std::unexpected(service_ipc::InstallerError{std::move(failure), std::move(verification)});
    };
    // One usable core between two refused ones: the reason must skip it and keep the order of the
    // others.
    const Cores two_rejected = {
        {"pallow-mihomo", service_ipc::CoreRejected{"unsigned"}},
        {"pallow-mihomo-alpha", service_ipc::CoreReady{}},
        {"other", service_ipc::CoreRejected{"too old"}},
    };
    const Failure unusable("install service failed", Failure("cores refused"));
    // The sidecar step receives a real line break here, whereas the answers below hold it escaped
    // as the two characters \n, since they are JSON text.
    const std::string two_lines = "pallow-mihomo: unsigned\nother: too old";
    // The first three results are fed to the script, the last two members are what must come of
    // them. An empty `{}` for a result means success.
    struct Case {
        std::string command;
        Status stop;
        service::InstallStepResult action;
        Status sidecar;
        std::vector<std::string> steps;
        std::string answer_prefix;
    };
    // The code tells which step failed: a failed stop or action gives the action's own code, a
    // failed sidecar gives SERVICE_SIDECAR_FAILED with the sidecar's detail instead of the
    // installer's. Where the list holds only a usable core, the sidecar still takes over, with an
    // empty reason.
    const std::vector<Case> cases = {
        {"install_service", {}, {}, {}, {"install"}, R"(ok {"status":"installed"})"},
        {"reinstall_service", {}, {}, {}, {"stop", "reinstall"}, R"(ok {"status":"installed"})"},
        {"repair_service", {}, {}, {}, {"stop", "repair"}, R"(ok {"status":"installed"})"},
        // A core that does not stop keeps the service files as they are.
        {"repair_service",
         fail("stop failed"),
         {},
         {},
         {"stop"},
         R"(err {"code":"SERVICE_REPAIR_FAILED","detail":"stop failed"})"},
        {"install_service",
         {},
         installer_failure(Failure("install service failed", Failure("refused"))),
         {},
         {"install"},
         R"(err {"code":"SERVICE_INSTALL_FAILED","detail":"install service failed: refused"})"},
        {"reinstall_service",
         {},
         installer_failure(sysproxy_failure),
         {},
         {"stop", "reinstall"},
         R"x(err {"code":"SYSPROXY_CORE_NOT_READY")x"},
        // Installed but unusable: the sidecar goes on, told which cores were refused.
        {"install_service",
         {},
         installer_failure(unusable, two_rejected),
         {},
         {"install", "sidecar: " + two_lines},
         R"(ok {"status":"sidecar","reason":"pallow-mihomo: unsigned\nother: too old"})"},
        {"repair_service",
         {},
         installer_failure(unusable, Cores{{"pallow-mihomo", service_ipc::CoreReady{}}}),
         {},
         {"stop", "repair", "sidecar: "},
         R"(ok {"status":"sidecar","reason":""})"},
        {"install_service",
         {},
         installer_failure(unusable, Cores{}),
         {},
         {"install"},
         R"(err {"code":"SERVICE_INSTALL_FAILED","detail":"install service failed: cores refused"})"},
        {"reinstall_service",
         {},
         installer_failure(unusable, two_rejected),
         fail("sidecar did not start"),
         {"stop", "reinstall", "sidecar: " + two_lines},
         R"(err {"code":"SERVICE_SIDECAR_FAILED","detail":"sidecar did not start"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.answer_prefix);
        // The cases share one script, so everything it recorded or was told to answer is set anew;
        // otherwise the steps of one case would show up in the next.
        script_->steps.clear();
        script_->stop_result = c.stop;
        script_->action_result = c.action;
        script_->sidecar_result = c.sidecar;
        script_->locked_during_action = false;
        std::string answer = call(c.command);
        EXPECT_TRUE(answer.starts_with(c.answer_prefix)) << answer;
        EXPECT_EQ(script_->steps, c.steps);
        // Where "stop" is the last step the action never ran, so there is nothing to check. The
        // lock must be free again after each case, the failed ones included.
        if (c.steps.back() != "stop") EXPECT_TRUE(script_->locked_during_action);
        EXPECT_FALSE(script_->lifecycle.is_locked());
    }
}

TEST_F(AppControlCommands, QuitAndLightweightModeRunTheProgramsBodies) {
    std::string unset = call("entry_lightweight_mode");
    // There is only a detail and no code, because this command is registered without one.
    EXPECT_EQ(unset, R"(err {"detail":"lightweight mode is not available"})");

    // Atomic, so the counts hold whichever thread the hooks run on, and shared, so the hooks and
    // the test see the same ones.
    auto quits = std::make_shared<std::atomic<int>>(0);
    auto entries = std::make_shared<std::atomic<int>>(0);
    AppControlHooks hooks;
    hooks.quit_app = [quits]() -> runtime::Task<void> {
        ++*quits;
        co_return;
    };
    // The second request finds the mode on already: still no failure.
    hooks.enter_lightweight_mode = [entries]() -> runtime::Task<bool> { co_return ++*entries == 1; };
    set_app_control_hooks(std::move(hooks));

    EXPECT_EQ(call("entry_lightweight_mode"), "ok null");
    // The counter goes to 2 here, so the hook answers false, and the command still reports
    // success.
    EXPECT_EQ(call("entry_lightweight_mode"), "ok null");
    EXPECT_EQ(entries->load(), 2);
    // The answer arrives because this hook merely counts and returns, leaving the program running.
    EXPECT_EQ(call("exit_app"), "ok null");
    EXPECT_EQ(quits->load(), 1);
}

// Both calls give the same answer, so the toggling can be seen only in the operations the window
// recorded; those are narrowed to the ones about the developer tools.
TEST_F(AppControlCommands, OpenDevtoolsTogglesTheMainWindowsInspector) {
    auto main = backend_->window("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(call("open_devtools"), "ok null");
    EXPECT_EQ(call("open_devtools"), "ok null");
    auto ops = main->operations();
    std::vector<std::string> devtools;
    for (const auto& op : ops)
        if (op.starts_with("devtools")) devtools.push_back(op);
    EXPECT_EQ(devtools, (std::vector<std::string>{"devtools open", "devtools close"}));

    // Without a main window there is nothing to open, and no failure.
    ASSERT_TRUE(main->destroy());
    EXPECT_EQ(call("open_devtools"), "ok null");
}

// Covers just the answer, which must come without an error when no service runs the core.
TEST_F(AppControlCommands, SyncRuntimeProvidersAnswersAtOnceOutsideServiceMode) {
    EXPECT_EQ(call("sync_runtime_providers"), "ok null");
}

}  // namespace
}  // namespace norvane::ipc
