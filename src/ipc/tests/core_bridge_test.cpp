// The core and application commands as the page calls them, with a core
// manager that runs the stand-in core (and a fake privileged service) in a
// temporary home: the proxy chain, restarts, the core change, the mode, the
// service moves, the application restart, the clipboard, the folders and the
// panel request's time limit.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "libs/controller/mihomo.hpp"
#include "libs/controller/plugin.hpp"
#include "libs/draft/commit_group.hpp"
#include "libs/shell/handle/app_handle.hpp"
#include "libs/shell/headless.hpp"
#include "libs/sysproxy/failure_kind.hpp"
#include "libs/values/yaml.hpp"
#include "src/config/config.hpp"
#include "src/core/manager/core_manager.hpp"
#include "src/core/manager/mixed_port_fallback.hpp"
#include "src/core/validate/core_binary.hpp"
#include "src/enhance/chain/activation_plan.hpp"
#include "src/enhance/runtime/mixed_port_override.hpp"
#include "src/enhance/runtime/runtime_file.hpp"
#include "src/feat/hooks.hpp"
#include "src/feat/proxy/proxy_env.hpp"
#include "src/feat/proxy/restart.hpp"
#include "src/feat/selected_nodes.hpp"
#include "src/ipc/app_control_commands.hpp"
#include "src/ipc/cmd_commands.hpp"
#include "src/ipc/dispatcher.hpp"
#include "src/platform/testing/fake_opener.hpp"
#include "src/platform/testing/free_port.hpp"
#include "src/platform/testing/temp_home.hpp"
#include "src/utils/dirs/dirs.hpp"
#include "src/utils/net/tests/test_servers.hpp"

namespace norvane::ipc {
namespace {

namespace fs = std::filesystem;
using platform::testing::read_file;
using platform::testing::run;

using nlohmann::json;
using namespace std::chrono_literals;
namespace nt = net::testing;

// Checks the condition before it looks at the clock, so one that already holds returns at once
// whatever the limit. The limit is tested only between calls: a slow condition can overrun it, and
// its last result still counts.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::uint16_t free_port() {
    return platform::testing::free_loopback_port();
}

// One home for the binary (the configuration store loads once), with the
// stand-in core's behaviour file and journal in it.
class TemporaryHome : public ::testing::Environment {
public:
    // Runs once, before any suite's own setup. The variables must be set before anything resolves
    // a directory or starts a core, since child processes inherit them.
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", (dir_.path() / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", run_dir().c_str(), 1);
        ::setenv("NORVANE_STUB_CORE_FILE", behaviour_file().c_str(), 1);
        ::setenv("NORVANE_STUB_CORE_JOURNAL", journal_file().c_str(), 1);
        ::unsetenv("NORVANE_STUB_CORE");
        // The suite setup writes the profile into this directory with an output stream, which does
        // not create missing directories.
        fs::create_directories(home() / "profiles");
        fs::create_directories(run_dir());
        // Replacing the permissions, rather than adding to them, clears the group and other bits
        // whatever the umask was. This leaves mode 0700, as the XDG rules ask of a runtime
        // directory.
        fs::permissions(run_dir(), fs::perms::owner_all, fs::perm_options::replace);
        std::ofstream(behaviour_file()) << "{}\n";
    }
    static fs::path root() { return dir_.path(); }
    static fs::path home() { return dir_.path() / "data" / "com.norvane.pallow"; }
    static fs::path run_dir() { return dir_.path() / "run"; }
    static fs::path behaviour_file() { return dir_.path() / "behaviour.yaml"; }
    static fs::path journal_file() { return dir_.path() / "journal.jsonl"; }

private:
    // Static, so that tests can ask for the paths without holding the environment object, which
    // GoogleTest owns. The directory lasts until the program's static objects are destroyed.
    static inline platform::testing::TempDir dir_;
};
// The variable exists for its initializer, which registers the environment before main runs.
// GoogleTest takes ownership of the object and deletes it.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TemporaryHome);

// The stand-in core's journal entries of one kind.
std::vector<json> journal(std::string_view event) {
    // Nothing here empties the journal, so the result also holds entries from earlier tests in the
    // same run. Callers therefore compare sizes before and after, or look for the last entry. A
    // missing file gives an empty list.
    std::vector<json> out;
    std::ifstream in(TemporaryHome::journal_file());
    for (std::string line; std::getline(in, line);) {
        // Parsing without exceptions turns a line that is not valid JSON, such as one still being
        // written, into a discarded value that is skipped.
        auto j = json::parse(line, nullptr, false);
        if (!j.is_discarded() && j.value("event", "") == event) out.push_back(j);
    }
    return out;
}

// Replaces the whole behaviour, since opening the stream truncates the file. The temporary stream
// is closed at the end of the statement, so the text is written out before the caller's next
// command.
void set_core_behaviour(std::string_view yaml) {
    std::ofstream(TemporaryHome::behaviour_file()) << yaml << "\n";
}

// A service that runs no core of its own; the test sets its answers.
class FakeService : public manager::CoreServicePort {
public:
    // What the manager is told whenever it asks for the service's state. A test sets it while no
    // command is running, usually between stop() and start(), to choose whether the service or the
    // sidecar runs the core.
    manager::ServiceStatus status{manager::ServiceState::NotInstalled, {}};
    std::atomic<int> uninstalls = 0;
    std::atomic<int> stops = 0;

    runtime::Task<manager::ServiceStatus> refresh_run_state() override { co_return status; }
    runtime::Task<Status> wait_for_service_readiness(int, std::chrono::steady_clock::duration) override {
        co_return fail("not ready");
    }
    runtime::Task<Status> run_readiness_probe() override { co_return fail("not ready"); }
    runtime::Task<Status> clear_service_fallback() override { co_return Status{}; }
    runtime::Task<Status> ensure_allows_sidecar() override { co_return Status{}; }
    Result<fs::path> core_controller_socket() override { return fs::path("/nonexistent/service-core.sock"); }
    // Reports success without starting a process. The manager can thus enter service mode although
    // nothing listens on the controller socket given above.
    runtime::Task<std::expected<void, manager::ServiceStartFailure>> start_core(fs::path, int) override {
        co_return std::expected<void, manager::ServiceStartFailure>{};
    }
    runtime::Task<Status> stop_core() override {
        ++stops;
        co_return Status{};
    }
    bool staging_allowed() override { return false; }
    runtime::Task<manager::ServiceStageResult> stage_runtime(fs::path) override {
        co_return manager::ServiceStageResult{manager::ServiceStageResult::Kind::NotAsked, {}};
    }
    // Changes the state as well as counting the call, so that a later refresh no longer finds a
    // ready service and the core can move to the sidecar.
    runtime::Task<Status> uninstall_service() override {
        ++uninstalls;
        status = {manager::ServiceState::NotInstalled, {}};
        co_return Status{};
    }
    std::uint64_t owner_generation() override { return 7; }
    void start_provider_cache_sync() override {}
};

// C and D carry dialer links from the start, so a test can tell links that a chain sets from links
// that it must remove. C's target X is not among the nodes.
constexpr std::string_view kNodes =
    "proxies:\n"
    "  - {name: A, type: http, server: 127.0.0.1, port: 1}\n"
    "  - {name: B, type: http, server: 127.0.0.1, port: 2}\n"
    "  - {name: C, type: http, server: 127.0.0.1, port: 3, dialer-proxy: X}\n"
    "  - {name: D, type: http, server: 127.0.0.1, port: 4, dialer-proxy: A}\n"
    "proxy-groups:\n"
    "  - {name: Proxy, type: select, proxies: [A, B]}\n";

// A headless page calling the command table, its application set as the
// program's handle (with the controller plugin on the core's socket), and a
// core manager that has started the stand-in core.
class CoreBridge : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        validate::set_core_dir_provider([]() -> Result<fs::path> { return fs::path(NORVANE_STUB_CORE_DIR); });
        // A current profile with nodes, a free mixed port of its own, and
        // the first runtime configuration as the program's start makes it.
        std::ofstream(TemporaryHome::home() / "profiles" / "La.yaml") << kNodes;
        // The port is written into the shared configuration once and serves all tests of the
        // suite. The edit goes into a draft, and the commit makes it the current document.
        auto clash = run(config::Config::clash());
        clash.edit_draft([](config::IClashTemp& doc) {
            doc.insert(values::YamlValue(std::string("mixed-port")),
                       values::YamlValue(std::uint64_t{free_port()}));
        });
        clash.commit();
    }
    static void TearDownTestSuite() { validate::set_core_dir_provider(nullptr); }

    // Every test starts with no node choice remembered, neither in the
    // profile nor in the core's own store, from a test before it.
    void SetUp() override {
        // The error code overload keeps a missing file from throwing. It is normally absent before
        // the first test.
        std::error_code ec;
        fs::remove(TemporaryHome::home() / "stub-core-selected.json", ec);
        auto profiles = run(config::Config::profiles());
        // Drops a draft that an earlier test may have left, so that the replacement below starts
        // from the committed document.
        profiles.discard();
        (void)run(
            profiles.with_data_modify([](config::IProfiles) -> runtime::Task<Result<config::IProfiles>> {
                // Ignores the document passed in and builds a new one, which is what removes node
                // choices recorded by an earlier test. Changing the old document in place would
                // keep them.
                config::IProfiles doc;
                doc.current = "La";
                doc.items = std::vector<config::PrfItem>{
                    {.uid = "La", .itype = "local", .name = "A", .file = "La.yaml"}};
                co_return doc;
            }));
        // Comes last because it generates the runtime configuration from the profile set just
        // above.
        start();
    }
    void TearDown() override { stop(); }

    // Builds everything anew, in order: command table, page, global application handle, core
    // manager, runtime configuration, core. A test that needs another service state or request
    // reach calls stop(), changes it, then calls this again.
    void start(net::PublicRequestReach reach = {}) {
        std::vector<CommandEntry> commands;
        add_cmd_commands(commands, std::move(reach));
        add_app_control_commands(commands);
        dispatcher_ = std::make_unique<Dispatcher>(std::move(commands));
        shell::Builder builder;
        controller::ControllerPluginOptions controller_options;
        // Must be the same path as the manager's sidecar socket below. Otherwise the controller
        // would ask at a socket where the sidecar core does not listen.
        controller_options.socket_path = (TemporaryHome::run_dir() / "core.sock").string();
        controller_options.timeout = 3s;
        controller_options.home_dir = []() -> Result<fs::path> { return TemporaryHome::home(); };
        builder.plugin(controller::controller_plugin(controller_options));
        // The lambda reads the dispatcher through the fixture at each call instead of holding a
        // pointer to it, so it follows the member when a later start() replaces it.
        auto page = shell::build_headless_page(
            [this](shell::CommandRequest& r) { return dispatcher_->dispatch(r); }, std::move(builder));
        ASSERT_TRUE(page) << page.error().render();
        app_ = page->app;
        backend_ = page->backend;
        ASSERT_TRUE(handle::set_app_handle(app_));

        manager::CoreManagerOptions options;
        // Short probes, but a window of seconds for a core started on a busy
        // machine (a core that ends first fails the start at once).
        options.readiness_attempts = 1000;
        options.probe_timeout = 200ms;
        options.probe_interval = 10ms;
        // No debounce, so that tests can send restarts one after another without waiting.
        options.debounce = 0ms;
        options.service_retry_pause = 1ms;
        options.handoff_pause = 1ms;
        // A weak pointer, so that the manager's callback does not keep the application alive. Once
        // the application is gone, the callback gives null.
        std::weak_ptr<shell::App> weak = app_;
        options.controller = [weak]() -> std::shared_ptr<controller::Mihomo> {
            auto app = weak.lock();
            return app ? app->state<controller::Mihomo>() : nullptr;
        };
        options.sidecar_socket = []() -> Result<fs::path> { return TemporaryHome::run_dir() / "core.sock"; };
        // Fixed, so that the outcome does not depend on the user who runs the tests.
        options.is_admin = [] { return false; };
        // Reads the flag at each call, so a test can make the system proxy fail for one command
        // without building a new manager.
        options.proxy.apply = [this]() -> runtime::Task<Status> {
            if (refuse_proxy_)
                co_return fail(sysproxy::make_failure(sysproxy::SystemProxyFailure::privilege_required()));
            co_return Status{};
        };
        // Waits for the spawned activation, so this task ends only when that work has ended.
        options.restore_selected_nodes = []() -> runtime::Task<void> {
            co_await chain::spawn_selected_nodes_activation(true).wait();
        };
        options.bump_selected_nodes_generation = [] { feat::selected_nodes_generation().fetch_add(1); };
        // The same fake is handed over on every start() of a test, so the state and counters set
        // between stop() and start() carry over. Each test has its own, as GoogleTest makes a new
        // fixture per test.
        options.service = service_;
        manager_ = manager::CoreManager::create(std::move(options));
        manager::set_core_manager(manager_);

        set_core_behaviour("{}");
        // Generates the configuration and then commits it before the core starts, so that the
        // manager starts from a current document and not from a pending draft.
        ASSERT_TRUE(run(config::generate_runtime_config()));
        run(config::Config::runtime()).commit();
        auto started = run(manager_->start_core_and_apply_proxy());
        ASSERT_TRUE(started) << started.error().render();
    }

    // May be called in the middle of a test and again by TearDown: with no manager left, the first
    // step is skipped and the rest only resets. The core is stopped before the manager is let go,
    // and the global pointer is cleared before the fixture's own.
    void stop() {
        if (manager_) (void)run(manager_->stop_core());
        manager::set_core_manager(nullptr);
        manager_.reset();
        // The hooks are global to the program, so those of one test would otherwise serve the next
        // one.
        feat::set_profile_hooks({});
        set_core_behaviour("{}");
    }

    // Returns the answer as text: "ok " or "err " followed by JSON. Comparing this text also
    // checks the exact form the page receives.
    std::string call(std::string_view command, const json& args = json::object()) {
        return backend_->call_text("main", command, args, 30s);
    }
    // Cuts the three characters of "ok " and parses the rest. An error answer marks the test as
    // failed but does not end it, and the caller gets a null value.
    json ok(std::string_view command, const json& args = json::object()) {
        std::string answer = call(command, args);
        EXPECT_TRUE(answer.starts_with("ok ")) << command << ": " << answer;
        return answer.starts_with("ok ") ? json::parse(answer.substr(3)) : json();
    }
    // The counterpart for commands that must fail: it cuts the four characters of "err " and gives
    // the error's JSON. An "ok" answer marks the test as failed.
    json failure(std::string_view command, const json& args = json::object()) {
        std::string answer = call(command, args);
        EXPECT_TRUE(answer.starts_with("err ")) << command << ": " << answer;
        return answer.starts_with("err ") ? json::parse(answer.substr(4)) : json();
    }
    // Looked up at each call, because start() makes a new application with its own controller.
    std::shared_ptr<controller::Mihomo> mihomo() { return app_->state<controller::Mihomo>(); }

    // The dialer links of the nodes in the runtime configuration as the page reads it.
    std::map<std::string, std::string> links() {
        // Nodes without a link are left out, so an empty map means no links at all. The map sorts
        // by node name, which makes comparisons independent of the order in the configuration.
        std::map<std::string, std::string> out;
        for (const auto& node : ok("get_runtime_config")["proxies"])
            if (node.contains("dialer-proxy")) out[node["name"]] = node["dialer-proxy"];
        return out;
    }

    std::unique_ptr<Dispatcher> dispatcher_;
    shell::HeadlessBackend* backend_ = nullptr;
    std::shared_ptr<shell::App> app_;
    std::shared_ptr<FakeService> service_ = std::make_shared<FakeService>();
    std::shared_ptr<manager::CoreManager> manager_;
    std::atomic<bool> refuse_proxy_ = false;
};

using Links = std::map<std::string, std::string>;

TEST_F(CoreBridge, ProxyChainIsLinkedCheckedAndCommittedOnlyWhenTheCoreAcceptsIt) {
    EXPECT_EQ(links(), (Links{{"C", "X"}, {"D", "A"}}));
    // Counted beforehand because the journal may already hold reloads, so only a rise shows that
    // this update reached the core.
    auto reloads = journal("reload").size();

    EXPECT_EQ(call("update_proxy_chain_config_in_runtime", {{"proxyChainConfig", {"A", "B", "C"}}}),
              R"(ok {"status":"valid"})");
    // For the chain A, B, C each node dials through the one before it: B through A and C through
    // B, which replaces C's old link to X. A, as the first, gets none. D is not in the chain and
    // loses its link to A.
    EXPECT_EQ(links(), (Links{{"B", "A"}, {"C", "B"}}));
    // The core runs the linked configuration.
    EXPECT_GT(journal("reload").size(), reloads);
    std::string written = read_file(TemporaryHome::home() / "quorvel.yaml");
    EXPECT_NE(written.find("dialer-proxy: B"), std::string::npos) << written;

    // A chain the core rejects leaves the runtime configuration as it was.
    set_core_behaviour("{check: exit, check-stdout: 'level=error msg=\"bad chain\"', check-exit-code: 1}");
    // A rejected chain is a normal result, not a command error: the answer is "ok" with the status
    // "invalid". Hence ok() and not failure().
    json refused = ok("update_proxy_chain_config_in_runtime", {{"proxyChainConfig", {"B", "A"}}});
    EXPECT_EQ(refused["status"], "invalid") << refused;
    EXPECT_EQ(links(), (Links{{"B", "A"}, {"C", "B"}}));
    set_core_behaviour("{}");

    // Another configuration update holds the flag: busy, nothing touched.
    ASSERT_TRUE(manager_->try_begin_update());
    // A null chain would clear every link if it got through, so the unchanged links checked below
    // show that the busy answer came before any change.
    EXPECT_EQ(call("update_proxy_chain_config_in_runtime", {{"proxyChainConfig", nullptr}}),
              R"(ok {"status":"busy"})");
    manager_->release_update_flag();
    EXPECT_EQ(links(), (Links{{"B", "A"}, {"C", "B"}}));

    // Another editor holds the runtime document: its busy text, and the flag is free again.
    {
        auto runtime_draft = run(config::Config::runtime());
        // The returned value holds the runtime document for as long as it lives. The block ends
        // its life, so that the last call of this test can change the document again.
        auto other = draft::run_checks_until_failure({&runtime_draft});
        ASSERT_TRUE(other);
        EXPECT_EQ(
            failure("update_proxy_chain_config_in_runtime"),
            (json{{"detail",
                   "configuration layer app_lib::config::runtime::IRuntime is being changed elsewhere"}}));
    }
    // The failed command must also give back the update flag it took, or each later update would
    // answer busy.
    EXPECT_FALSE(manager_->update_in_progress());

    // No chain: every link goes.
    EXPECT_EQ(call("update_proxy_chain_config_in_runtime"), R"(ok {"status":"valid"})");
    EXPECT_EQ(links(), Links{});
}

TEST_F(CoreBridge, RestartReplacesTheCoreEvenWhenTheProfilesCannotBeSavedAndCodesASystemProxyFailure) {
    // Copies the process id before the restart, so that a different id afterwards proves a new
    // process and not a core that merely kept running.
    auto pid = manager_->sidecar_pid();
    ASSERT_TRUE(pid);
    // "profiles.yaml" cannot be written: the restart goes on without it.
    fs::path profiles_file = TemporaryHome::home() / "profiles.yaml";
    fs::remove(profiles_file);
    // A directory that is not empty stands where the file belongs. It can neither be opened for
    // writing nor be replaced by renaming a file over it.
    fs::create_directories(profiles_file / "blocker");
    std::string answer = call("restart_core");
    // Removed before the answer is checked, so that a failed assertion cannot leave the blocker in
    // the home shared by all tests.
    fs::remove_all(profiles_file);
    EXPECT_EQ(answer, "ok null");
    ASSERT_TRUE(manager_->sidecar_pid());
    EXPECT_NE(*manager_->sidecar_pid(), *pid);

    // The proxy refusal keeps a code of its own, so the page can tell it from other restart
    // failures, such as the one below with CORE_RESTART_FAILED.
    refuse_proxy_ = true;
    json refused = failure("restart_core");
    refuse_proxy_ = false;
    EXPECT_EQ(refused["code"], "SYSPROXY_PRIVILEGE_REQUIRED") << refused;

    ASSERT_TRUE(manager_->try_begin_update());
    EXPECT_EQ(failure("restart_core"),
              (json{{"code", "CORE_RESTART_FAILED"}, {"detail", "configuration update is already running"}}));
    manager_->release_update_flag();
}

TEST_F(CoreBridge, ChangingTheCoreSavesTheChoiceAndRunsIt) {
    EXPECT_EQ(call("change_clash_core", {{"clashCore", "pallow-mihomo-alpha"}}), "ok null");
    EXPECT_EQ(ok("get_pallow_config")["clash_core"], "pallow-mihomo-alpha");
    auto starts = journal("start");
    ASSERT_FALSE(starts.empty());
    // The journal records starts in other modes too, and from earlier tests. The loop overwrites
    // the value on each match and so ends with the latest entry whose mode is "run".
    json last_run;
    for (const auto& s : starts)
        if (s["mode"] == "run") last_run = s;
    EXPECT_TRUE(last_run["argv"][0].get<std::string>().ends_with("pallow-mihomo-alpha")) << last_run;
    EXPECT_EQ(manager_->running_mode(), runstate::RunningMode::Sidecar);

    // The core is changed but never becomes ready: the failure is the answer's value.
    set_core_behaviour("{exit-before-ready: 3}");
    // The command answers "ok" and carries the failure as its value, so the code and detail are
    // read from a successful answer.
    json failed = ok("change_clash_core", {{"clashCore", "pallow-mihomo"}});
    EXPECT_EQ(failed["code"], "CORE_CHANGE_FAILED") << failed;
    EXPECT_TRUE(failed.value("detail", "").starts_with("core changed but failed to restart: ")) << failed;
    set_core_behaviour("{}");
    // Leaves a running core behind again after the failed start, now that the behaviour has been
    // reset.
    ASSERT_TRUE(run(manager_->start_core_and_apply_proxy()));
}

TEST_F(CoreBridge, TheModeIsSavedOnlyWhenTheCoreTakesIt) {
    EXPECT_EQ(call("patch_clash_mode", {{"payload", "global"}}), "ok null");
    EXPECT_EQ(call("get_clash_mode"), R"(ok "global")");
    // Asks the core itself, while get_clash_mode above gives the application's own view. Both must
    // have changed.
    auto base = run(mihomo()->request_base_config());
    ASSERT_TRUE(base);
    EXPECT_EQ(config::tunnel_mode_text(base->mode), "global");

    (void)run(manager_->stop_core());
    // With the core stopped nothing can take the mode, so "direct" must be refused and the earlier
    // "global" must remain.
    json refused = failure("patch_clash_mode", {{"payload", "direct"}});
    EXPECT_EQ(refused["code"], "CLASH_MODE_UPDATE_FAILED") << refused;
    EXPECT_EQ(call("get_clash_mode"), R"(ok "global")");
}

TEST_F(CoreBridge, TheServiceGivesWayToTheSidecar) {
    // SetUp has already started a sidecar core with the service not installed. The fixture must go
    // through a new start for the ready service to be chosen.
    stop();
    service_->status = {manager::ServiceState::Ready, {}};
    start();
    ASSERT_EQ(manager_->running_mode(), runstate::RunningMode::Service);
    EXPECT_EQ(call("uninstall_service"), "ok null");
    EXPECT_EQ(service_->uninstalls.load(), 1);
    EXPECT_EQ(manager_->running_mode(), runstate::RunningMode::Sidecar);
    EXPECT_TRUE(manager_->sidecar_pid());

    // While the service runs the core, it cannot be left for the sidecar.
    stop();
    // Set again because uninstalling has put the fake's state back to not installed.
    service_->status = {manager::ServiceState::Ready, {}};
    start();
    ASSERT_EQ(manager_->running_mode(), runstate::RunningMode::Service);
    EXPECT_EQ(failure("continue_with_sidecar"),
              (json{{"code", "SERVICE_SIDECAR_FAILED"},
                    {"detail", "Sidecar continuation is not allowed from Service / Ready"}}));

    // An unusable service: the core goes on as a sidecar.
    (void)run(manager_->stop_core());
    // From here the state is neither ready nor absent. The same command that was refused above is
    // now accepted, and the snapshot records that the sidecar is allowed.
    service_->status = {manager::ServiceState::Unavailable, {"socket gone"}};
    EXPECT_EQ(call("continue_with_sidecar"), "ok null");
    EXPECT_EQ(manager_->running_mode(), runstate::RunningMode::Sidecar);
    EXPECT_TRUE(manager_->run_state().snapshot().sidecar_allowed);
    service_->status = {manager::ServiceState::NotInstalled, {}};
}

// After a core start the node choices of a group the core shows only later
// are put back by the late retry.
TEST_F(CoreBridge, ARestartPutsBackTheNodeChoiceOfAGroupThatAppearsLate) {
    // Short pauses keep the test quick, while the window of five seconds leaves the late retry
    // enough time on a slow machine.
    feat::set_restore_timings(
        {.proxies_pause = 5ms, .confirm_pause = 5ms, .late_retry_window = 5s, .late_retry_pause = 10ms});
    feat::install_selected_nodes_restore();
    // Recorded before the restart, so that the restore which follows the new core's start finds B
    // as the choice to put back.
    ASSERT_TRUE(run(feat::record_profile_selected_node("Proxy", "B")));
    // Shared, not a local counter: the hooks stay installed until TearDown, after this function
    // has returned, and a late retry may still call them then.
    auto asked = std::make_shared<std::atomic<int>>(0);
    feat::ProfileHooks hooks;
    std::weak_ptr<shell::App> weak = app_;
    hooks.request_proxies = [asked, weak]() -> runtime::Task<Result<controller::Proxies>> {
        auto app = weak.lock();
        if (!app) co_return fail("no application");
        auto proxies = co_await app->state<controller::Mihomo>()->request_proxies();
        if (!proxies) co_return std::unexpected(proxies.error().to_failure());
        // The first two answers lack the group, as while its provider loads.
        if (++*asked <= 2) {
            std::vector<controller::ProxyTable::value_type> kept;
            for (auto& entry : proxies->proxies)
                if (entry.first != "Proxy") kept.push_back(std::move(entry));
            proxies->proxies = controller::ProxyTable(std::move(kept));
        }
        co_return std::move(*proxies);
    };
    // Takes both names by value, so they live in the coroutine's frame and stay valid while it is
    // suspended.
    hooks.request_select_node = [weak](std::string group, std::string node) -> runtime::Task<Status> {
        auto app = weak.lock();
        if (!app) co_return fail("no application");
        auto selected = co_await app->state<controller::Mihomo>()->request_select_node(group, node);
        if (!selected) co_return std::unexpected(selected.error().to_failure());
        co_return Status{};
    };
    feat::set_profile_hooks(hooks);

    EXPECT_EQ(call("restart_core"), "ok null");
    // Polls because the choice may be put back after the command has answered. The core is asked
    // directly, so a choice that is only recorded in the profile does not pass.
    EXPECT_TRUE(eventually([&] {
        auto group = run(mihomo()->request_group("Proxy"));
        return group && group->now && *group->now == "B";
    }));
    // More than two questions prove that the choice was put back by a retry, as the group was
    // absent from the first two answers.
    EXPECT_GT(asked->load(), 2);
}

TEST_F(CoreBridge, RestartingTheApplicationStopsThenReplacesTheProcessOrSaysWhyNot) {
    // The hooks capture these by reference, so they must be cleared before the test returns, as
    // its last statement does.
    std::atomic<int> cleanups = 0, shutdowns = 0, restarts = 0;
    std::atomic<bool> core_stops = true;
    feat::RestartHooks hooks;
    hooks.interactive_exit_cleanup = [&]() -> runtime::Task<feat::ExitCleanup> {
        ++cleanups;
        if (core_stops) co_return feat::ExitCleanup{true, true, std::nullopt};
        co_return feat::ExitCleanup{false, false, "failed to stop the core"};
    };
    hooks.shutdown_embedded_server = [&] { ++shutdowns; };
    hooks.restart_process = [&] { ++restarts; };
    feat::set_restart_hooks(hooks);

    EXPECT_EQ(call("restart_app"), "ok null");
    EXPECT_EQ(cleanups.load(), 1);
    EXPECT_EQ(shutdowns.load(), 1);
    EXPECT_EQ(restarts.load(), 1);

    core_stops = false;
    // A failed cleanup is not reported as a command error: the answer is still "ok null". What
    // shows the refusal is the restart count, which stays at 1 while the cleanup count goes to 2.
    EXPECT_EQ(call("restart_app"), "ok null");
    EXPECT_EQ(cleanups.load(), 2);
    EXPECT_EQ(restarts.load(), 1);
    feat::set_restart_hooks({});
}

TEST_F(CoreBridge, TheProxyEnvironmentGoesToTheClipboard) {
    std::string copied;
    // The writer keeps a reference to the local text, so it must be replaced before the test ends.
    feat::set_clipboard_writer([&](std::string text) -> runtime::Task<Status> {
        copied = std::move(text);
        co_return Status{};
    });
    EXPECT_EQ(call("copy_clash_env"), "ok null");
    // The port the running core listens on.
    std::string port = std::to_string(run(manager::resolve_mixed_proxy_port()));
    // Guards the comparison below, which takes its expected text from the same port and would also
    // hold for port 0.
    EXPECT_NE(port, "0");
    EXPECT_EQ(copied, "$env:HTTP_PROXY=\"http://127.0.0.1:" + port +
                          "\"; $env:HTTPS_PROXY=\"http://127.0.0.1:" + port + "\"");

    feat::set_clipboard_writer([](std::string) -> runtime::Task<Status> { co_return fail("no display"); });
    EXPECT_EQ(failure("copy_clash_env"),
              (json{{"detail", "Failed to write proxy environment variables to clipboard"}}));
    feat::set_clipboard_writer({});
}

TEST_F(CoreBridge, FolderCommandsHandTheirFolderToTheOpener) {
    fs::path home = TemporaryHome::home();
    // Dumping the path as JSON adds the quotes and escapes that the answer carries.
    EXPECT_EQ(call("get_app_dir"), "ok " + json(home.string()).dump());
    fs::create_directories(home / "logs");
    const std::pair<std::string, fs::path> cases[] = {
        {"open_app_dir", home},
        {"open_logs_dir", home / "logs"},
        {"open_core_dir", fs::canonical("/proc/self/exe").parent_path()},
    };
    for (const auto& [command, folder] : cases) {
        // A new opener for each case, so that its record holds this command's folder alone and an
        // extra opening would fail the comparison.
        platform::testing::FakeOpener opener;
        EXPECT_EQ(call(command), "ok null") << command;
        EXPECT_EQ(opener.opened(), folder.string() + "\n") << command;
    }
}

// The page's time limit is kept within 1 to 60 seconds, here seconds of a few
// ms, each case's so short that the limit it must not use takes seconds
// (the transfer's timer may end it a little early).
TEST_F(CoreBridge, APanelRequestsTimeLimitIsKeptWithinOneToSixtySeconds) {
    nt::TestAuthority authority{"time limit test root"};
    nt::IssuedCert cert = authority.issue("panel.test", {"panel.test"}, {"127.0.0.1"});
    fs::path roots = TemporaryHome::root() / "roots.pem";
    nt::write_bundle(roots, {authority.cert_pem()});
    // The server accepts the request and never answers, so the time limit is what ends it. Its
    // certificate is signed by the test root, which the reach below names as trusted, so the
    // request does not already fail in the TLS handshake.
    nt::TestServer silent(nt::TlsMode::Modern, &cert,
                          [](const nt::SeenRequest&) { return nt::Answer::silence(); });

    struct Case {
        json timeout;
        std::chrono::milliseconds second;
        std::chrono::milliseconds at_least;
        std::chrono::milliseconds below;
    };
    // With 0 the limit is raised to 1, so 1 x 100 ms = 100 ms, while the default of 20 would take
    // 2000 ms. With 600 it is cut to 60, so 60 x 10 ms = 600 ms, while 600 uncut would take 6000
    // ms. The bounds lie between these.
    const Case cases[] = {
        {0, 100ms, 50ms, 2000ms},    // 1 second, not the default 20
        {600, 10ms, 500ms, 6000ms},  // 60 seconds, not 600
    };
    for (const auto& c : cases) {
        // The reach is handed to the command table when it is built, so each case needs a new
        // start.
        stop();
        net::PublicRequestReach reach{true, roots, {}};
        reach.second = c.second;
        start(reach);
        // Taken after start(), so that the time the core needs to come up is not counted.
        auto began = std::chrono::steady_clock::now();
        json refused = failure(
            "http_request", {{"url", silent.origin() + "/"}, {"method", "GET"}, {"timeoutSecs", c.timeout}});
        auto took = std::chrono::steady_clock::now() - began;
        EXPECT_TRUE(refused.value("detail", "").starts_with("HTTP request failed: ")) << refused;
        EXPECT_GE(took, c.at_least) << c.timeout;
        EXPECT_LT(took, c.below) << c.timeout;
    }
}

}  // namespace
}  // namespace norvane::ipc
