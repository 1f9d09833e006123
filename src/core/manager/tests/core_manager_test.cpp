// The core manager against the stand-in core in a temporary home: start,
// readiness faults, stop and restart, a core that dies, configuration
// updates by reload and by restart, rejected checks, rollbacks, races, the
// mixed-port fallback, and the service branches against a fake service.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "libs/codec/base64.hpp"
#include "libs/controller/mihomo.hpp"
#include "libs/draft/commit_group.hpp"
#include "libs/i18n/i18n.hpp"
#include "libs/logging/capture.hpp"
#include "libs/logging/logger.hpp"
#include "libs/runtime/runtime.hpp"
#include "libs/service-ipc/core_lock.hpp"
#include "libs/sysinfo/account_names.hpp"
#include "libs/sysproxy/failure_kind.hpp"
#include "libs/values/yaml.hpp"
#include "src/config/clash.hpp"
#include "src/config/config.hpp"
#include "src/core/manager/core_manager.hpp"
#include "src/core/manager/mixed_port_fallback.hpp"
#include "src/core/manager/startup.hpp"
#include "src/core/notify/pending_failures.hpp"
#include "src/core/service/core_processes.hpp"
#include "src/core/service/leftover_cores.hpp"
#include "src/core/service/testing/started_core.hpp"
#include "src/core/validate/core_binary.hpp"
#include "src/enhance/runtime/dns_reconcile.hpp"
#include "src/enhance/runtime/mixed_port_override.hpp"
#include "src/enhance/runtime/runtime_file.hpp"
#include "src/platform/child_process.hpp"
#include "src/platform/testing/free_port.hpp"
#include "src/platform/testing/stamped_process.hpp"
#include "src/platform/testing/temp_home.hpp"
#include "src/utils/notify/notice_sink.hpp"
#include "tests/support/test-isolation/fresh_process.hpp"

namespace norvane::manager {
namespace {

namespace fs = std::filesystem;
using platform::testing::read_file;
using platform::testing::run;

using namespace std::chrono_literals;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;

void register_test_runtime() {
    // The initializer of a function-local static runs once per process, so the fixtures of later
    // tests find the runtime in place and do not register a second one.
    static const bool registered = [] {
        return runtime::register_runtime(std::make_shared<runtime::Runtime>(runtime::RuntimeSettings{2, 8}))
            .has_value();
    }();
    (void)registered;
}

// Asks the condition before the clock, so one that already holds succeeds even with a limit of
// zero. The condition runs again every 5 ms and must bear repetition. The sleep blocks the test's
// own thread, while the runtime's workers go on with the tasks being waited for.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Notices posted through the program's sink, in order.
std::mutex g_notices_mutex;
std::vector<std::pair<notify::NoticeStatus, std::string>> g_notices;
// Notices may be posted from a runtime worker while the test reads the list, hence the lock. The
// text is copied because the view need not outlive the call.
void capture_notice(notify::NoticeStatus status, std::string_view message) {
    std::lock_guard lock(g_notices_mutex);
    g_notices.emplace_back(status, std::string(message));
}
// Returns a copy made under the lock, so a test can search it while further notices arrive.
std::vector<std::pair<notify::NoticeStatus, std::string>> notices() {
    std::lock_guard lock(g_notices_mutex);
    return g_notices;
}

// Declared ahead of its definition because the test of the stop paths, which stands before it,
// switches TUN on for the hand-over to the service.
void set_tun_setting(bool on);

// Signal 0 is not delivered; the call only tells whether the process could be signalled. A process
// that has ended but was not yet reaped still counts, so waiting for false here also waits for the
// reaping.
bool process_alive(pid_t pid) {
    return ::kill(pid, 0) == 0;
}

// Whether the process has a handler of its own for `signal` (SigCgt of its status).
bool catches_signal(pid_t pid, int signal) {
    // A process that is gone has no such file. The stream then fails to open, the loop reads
    // nothing and the answer is false.
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("SigCgt:")) continue;
        // The text after the name is a hexadecimal mask in which bit n-1 stands for signal n;
        // stoull skips the white space before it. For SIGTERM, which is 15, bit 14 is looked at,
        // so a mask of 4000 gives true.
        const auto mask = std::stoull(line.substr(7), nullptr, 16);
        return (mask >> (signal - 1)) & 1;
    }
    return false;
}

// A service that runs no core of its own: answers are set by the test.
class FakeService : public CoreServicePort {
public:
    ServiceStatus status{ServiceState::NotInstalled, {}};
    std::vector<std::optional<ServiceStartRefusal>> start_answers;  // per call; empty: success
    ServiceStageResult stage{ServiceStageResult::Kind::NotAsked, {}};
    bool allow_sidecar = true;
    bool staging = false;
    int start_calls = 0;
    int stop_calls = 0;

    runtime::Task<ServiceStatus> refresh_run_state() override { co_return status; }
    runtime::Task<Status> wait_for_service_readiness(int, std::chrono::steady_clock::duration) override {
        co_return fail("not ready");
    }
    bool probe_ready = false;
    runtime::Task<Status> run_readiness_probe() override {
        if (probe_ready) co_return Status{};
        co_return fail("not ready");
    }
    runtime::Task<Status> clear_service_fallback() override { co_return Status{}; }
    // Whether the cores in the process list are looked at, as the program's
    // own check does.
    bool look_for_cores = false;
    runtime::Task<Status> ensure_allows_sidecar() override {
        // Takes precedence over allow_sidecar, which is not consulted then. The look at the
        // processes blocks, so it is handed to run_blocking and kept off the runtime's workers.
        if (look_for_cores)
            co_return co_await runtime::run_blocking([] { return service::ensure_no_core_process(); });
        if (allow_sidecar) co_return Status{};
        co_return fail("another Service or Sidecar owns core execution");
    }
    fs::path service_socket = "/nonexistent/service-core.sock";
    bool socket_unknown = false;
    Result<fs::path> core_controller_socket() override {
        if (socket_unknown) return fail("the service's core socket is unknown");
        return service_socket;
    }
    int transport_failures = 0;  // the first calls that reach no service
    runtime::Task<std::expected<void, ServiceStartFailure>> start_core(fs::path path, int) override {
        // These calls are counted in start_calls too: with transport_failures at 2, calls 0 and 1
        // end here and call 2 gets an answer. The missing refusal in the failure is what tells a
        // call that reached nobody from one that was turned down.
        if (start_calls < transport_failures) {
            ++start_calls;
            co_return std::unexpected(
                ServiceStartFailure{Failure("the service socket refused the connection"), std::nullopt});
        }
        std::optional<ServiceStartRefusal> answer;
        // The index is the number of calls made so far, and past the end of the list the call
        // succeeds. One refusal in the list therefore refuses call 0 and lets call 1 through.
        if (start_calls < static_cast<int>(start_answers.size())) answer = start_answers[start_calls];
        ++start_calls;
        if (!answer) co_return std::expected<void, ServiceStartFailure>{};
        // The path the manager asked for goes into the refusal before its text is made, because
        // the next line renders the refusal as it stands then.
        answer->core_path = path.string();
        co_return std::unexpected(ServiceStartFailure{Failure(answer->display()), answer});
    }
    runtime::Task<Status> stop_core() override {
        ++stop_calls;
        co_return Status{};
    }
    bool staging_allowed() override { return staging; }
    runtime::Task<ServiceStageResult> stage_runtime(fs::path) override { co_return stage; }
    int uninstalls = 0;
    runtime::Task<Status> uninstall_service() override {
        ++uninstalls;
        // From here on the service reports itself as not installed, which is what makes the start
        // after a removal go to the sidecar.
        status = {ServiceState::NotInstalled, {}};
        co_return Status{};
    }
    // The same number on each call, so the manager sees one unchanged owner for the whole test.
    std::uint64_t owner_generation() override { return 7; }
    void start_provider_cache_sync() override {}
    // What the running mode was each time the owner session's watch began.
    std::function<RunningMode()> mode_now;
    std::vector<RunningMode> watched_in;
    void watch_owner_session() override {
        watched_in.push_back(mode_now ? mode_now() : RunningMode::NotRunning);
    }
};

class CoreManagerTest : public ::testing::Test {
protected:
    CoreManagerTest()
        : data_env_("XDG_DATA_HOME", (tmp_.path() / "data").string()),
          run_env_("XDG_RUNTIME_DIR", (tmp_.path() / "run").string()),
          journal_env_("NORVANE_STUB_CORE_JOURNAL", (tmp_.path() / "journal.jsonl").string()),
          behaviour_env_("NORVANE_STUB_CORE", std::nullopt),
          behaviour_file_env_("NORVANE_STUB_CORE_FILE", (tmp_.path() / "behaviour.yaml").string()) {
        register_test_runtime();
        fs::create_directories(home());
        fs::create_directories(tmp_.path() / "run");
        // The core's socket goes into this folder. It gets access for its owner alone, whatever
        // the umask gave, as is the convention for XDG_RUNTIME_DIR.
        fs::permissions(tmp_.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
        // An empty mapping asks for nothing special. A test may rewrite the file while a core
        // runs, and that core's next reload then follows the new behaviour.
        std::ofstream(tmp_.path() / "behaviour.yaml") << "{}\n";
        validate::set_core_dir_provider([]() -> Result<fs::path> { return fs::path(NORVANE_STUB_CORE_DIR); });
        set_mixed_port_notice_delay(0ms);
        notify::set_notice_sink(&capture_notice);
        {
            std::lock_guard lock(g_notices_mutex);
            // The list lives as long as the process, so notices of an earlier test are dropped
            // before this one looks for its own.
            g_notices.clear();
        }
        // A free mixed port for this test, so that parallel tests never meet.
        set_base_mixed_port(mixed_port_ = free_port());
        // The settings live on in the process after the test: what a test
        // switches on (a TCP controller, the socks and http listeners on
        // their default ports) is put back, so that no later core opens it.
        settings_at_start_ = *run(config::Config::pallow()).latest();
        // The first runtime configuration, as the program's start makes it.
        EXPECT_TRUE(run(config::generate_runtime_config()));
        // Committed so that a start finds the configuration in the committed document and no draft
        // left open. The port has to be set before the generation above, which copies it into the
        // runtime configuration.
        run(config::Config::runtime()).commit();
    }
    // The core is stopped first, while the folders and the environment it uses still stand; the
    // members are destroyed only after this body. A test that made several managers has just the
    // last one here, so it stops the earlier ones itself.
    ~CoreManagerTest() override {
        if (manager_) (void)run(manager_->stop_core());
        auto settings = run(config::Config::pallow());
        settings.edit_draft([this](config::IPallow& doc) { doc = settings_at_start_; });
        settings.commit();
        validate::set_core_dir_provider(nullptr);
        config::set_mixed_port_override(0);
        notify::set_notice_sink(nullptr);
    }

    fs::path home() const { return tmp_.path() / "data" / "com.norvane.pallow"; }
    fs::path runtime_file() const { return home() / "quorvel.yaml"; }

    static std::uint16_t free_port() { return platform::testing::free_loopback_port(); }

    // Changes the base configuration alone. A core takes its port from the runtime document, so a
    // test that wants one on this port generates and commits a runtime configuration afterwards.
    static void set_base_mixed_port(std::uint16_t port) {
        auto clash = run(config::Config::clash());
        clash.edit_draft([&](config::IClashTemp& doc) {
            doc.insert(values::YamlValue(std::string("mixed-port")), values::YamlValue(std::uint64_t{port}));
        });
        clash.commit();
    }

    // Opening the stream truncates the file, so the text given replaces the whole behaviour and
    // keys of an earlier call do not linger.
    void set_behaviour(std::string_view yaml) {
        std::ofstream(tmp_.path() / "behaviour.yaml") << yaml << "\n";
    }

    // The callbacks capture the fixture, so a manager made with these options must not outlive it.
    // The controller callback reads mihomo_ when it is called, which is why the options can be
    // built before make_manager() creates the client.
    CoreManagerOptions quick_options() {
        CoreManagerOptions options;
        // A loaded machine may take seconds to start the stand-in core; only
        // tests of a core that never answers bound it tighter.
        options.readiness_attempts = 250;
        options.probe_timeout = 200ms;
        // With 250 attempts the pauses between the probes alone add up to about 5 s, before any
        // probe runs into its own 200 ms timeout.
        options.probe_interval = 20ms;
        options.keeper_wait = 3s;
        options.debounce = 300ms;
        options.service_retry_pause = 1ms;
        options.handoff_pause = 1ms;
        options.controller = [this] { return mihomo_; };
        // The same path that make_manager() gives the controller client. If the two differed, the
        // core would listen on one socket and be probed on another.
        options.sidecar_socket = [this]() -> Result<fs::path> { return tmp_.path() / "run" / "core.sock"; };
        // Fixed to not elevated, so that the choice between sidecar and service comes out the same
        // when the tests run as root.
        options.is_admin = [] { return false; };
        // May be called off the test's thread, so the list has a lock of its own. Just the mode is
        // kept, which is what the tests compare.
        options.publish = [this](const RunStateSnapshot& s) {
            std::lock_guard lock(published_mutex_);
            published_.push_back(s.mode);
        };
        options.service = service_;
        return options;
    }

    // Creates the client before the manager and keeps both in the fixture. A further call replaces
    // both, and an earlier manager then lives on only through the pointer its test still holds.
    std::shared_ptr<CoreManager> make_manager(CoreManagerOptions options) {
        controller::ControllerPluginOptions controller_options;
        controller_options.protocol = controller::ControllerProtocol::LocalSocket;
        controller_options.socket_path = (tmp_.path() / "run" / "core.sock").string();
        controller_options.timeout = 2s;
        controller_options.operations.reload = 3s;
        controller_options.home_dir = [this]() -> Result<fs::path> { return home(); };
        // A socket path the system cannot take fails the test here, not later.
        mihomo_ = controller::Mihomo::create(std::move(controller_options)).value();
        manager_ = CoreManager::create(std::move(options));
        return manager_;
    }

    // Reads the whole journal again on each call and returns the records of one event in file
    // order, so back() is the latest. A missing file gives an empty list. A line that does not
    // parse, for instance one still being written, is passed over and found whole by a later call.
    std::vector<nlohmann::json> journal(std::string_view event) const {
        std::vector<nlohmann::json> out;
        std::ifstream in(tmp_.path() / "journal.jsonl");
        for (std::string line; std::getline(in, line);) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_discarded() && j.value("event", "") == event) out.push_back(j);
        }
        return out;
    }

    // The signals a stand-in core process received, in order.
    std::vector<int> signals_of(pid_t pid) const {
        std::vector<int> out;
        // The role is compared as well as the process, because the helper in the core's group
        // writes its signals to the same journal.
        for (const auto& j : journal("signal"))
            if (j["pid"] == pid && j["role"] == "core") out.push_back(j["signal"]);
        return out;
    }
    // The codes a stand-in core process exited with on its own (none when killed).
    std::vector<int> exit_codes_of(pid_t pid) const {
        std::vector<int> out;
        for (const auto& j : journal("exit"))
            if (j["pid"] == pid && j["mode"] == "run") out.push_back(j["code"]);
        return out;
    }

    std::vector<RunningMode> published() {
        std::lock_guard lock(published_mutex_);
        return published_;
    }

    // Declared before the environment guards because their values are built from its path, and
    // members are initialized in this order. Destruction runs the other way, so the environment is
    // restored before the folder goes.
    TempDir tmp_;
    std::uint16_t mixed_port_ = 0;
    ScopedEnv data_env_, run_env_, journal_env_, behaviour_env_, behaviour_file_env_;
    std::shared_ptr<FakeService> service_ = std::make_shared<FakeService>();
    std::shared_ptr<controller::Mihomo> mihomo_;
    std::shared_ptr<CoreManager> manager_;
    config::IPallow settings_at_start_;
    std::mutex published_mutex_;
    std::vector<RunningMode> published_;
};

// The plain life of a sidecar. The lowest bit of the readiness generation is followed along with
// the mode: odd once the start has returned, even again after the stop.
TEST_F(CoreManagerTest, StartsTheSidecarUntilReadyAndStopsIt) {
    auto manager = make_manager(quick_options());
    ASSERT_TRUE(run(manager->start_core_and_apply_proxy())) << "start";
    EXPECT_EQ(manager->running_mode(), RunningMode::Sidecar);
    EXPECT_EQ(manager->readiness_generation() & 1, 1u);
    auto pid = manager->sidecar_pid();
    ASSERT_TRUE(pid);
    EXPECT_TRUE(process_alive(*pid));
    // Asks the core over its socket, which a process that merely lives would not answer.
    EXPECT_TRUE(run(mihomo_->request_core_version()).has_value());

    // Started from an argument list, with the controller on the private socket
    // and TUN off for a sidecar that does not run elevated.
    auto starts = journal("start");
    ASSERT_FALSE(starts.empty());
    auto argv = starts.back()["argv"];
    // The seven are the program, -d with the home, -f with the runtime file, and -ext-ctl-unix
    // with a socket path. The first and the last are not compared.
    ASSERT_EQ(argv.size(), 7u);
    EXPECT_EQ(argv[1], "-d");
    EXPECT_EQ(argv[2], home().string());
    EXPECT_EQ(argv[3], "-f");
    EXPECT_EQ(argv[4], runtime_file().string());
    EXPECT_EQ(argv[5], "-ext-ctl-unix");
    EXPECT_NE(read_file(runtime_file()).find("enable: false"), std::string::npos);

    ASSERT_TRUE(run(manager->stop_core()));
    EXPECT_EQ(manager->running_mode(), RunningMode::NotRunning);
    EXPECT_EQ(manager->readiness_generation() & 1, 0u);
    // Polled because the process stays visible to kill() until it has been reaped, which need not
    // have happened when the stop returns.
    EXPECT_TRUE(wait_until([&] { return !process_alive(*pid); }));
    // Compared as a whole list, so an extra publication on the way up or down would fail the test
    // as much as a missing one.
    EXPECT_EQ(published(), (std::vector<RunningMode>{RunningMode::Sidecar, RunningMode::NotRunning}));
}

// Both ways of not getting ready must end alike: the same error, no process and no held lock. The
// first core has to be ended by the manager once its attempts and the 200 ms are used up; the
// second ends itself with code 3.
TEST_F(CoreManagerTest, ACoreThatNeverAnswersOrExitsEarlyFailsTheStartAndLeavesNothingRunning) {
    for (std::string_view behaviour : {"never-ready: true", "exit-before-ready: 3"}) {
        SCOPED_TRACE(behaviour);
        set_behaviour(behaviour);
        auto options = quick_options();
        options.readiness_attempts = 5;
        options.readiness_limit = 200ms;
        auto manager = make_manager(options);
        auto started = run(manager->start_core_and_apply_proxy());
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().message(), "Mihomo API did not become ready");
        EXPECT_EQ(manager->running_mode(), RunningMode::NotRunning);
        EXPECT_EQ(manager->readiness_generation() & 1, 0u);
        auto starts = journal("start");
        ASSERT_FALSE(starts.empty());
        // After a failed start there is no sidecar to ask the manager about, so the process is
        // looked up in the journal, whose last start record is this round's.
        pid_t pid = starts.back()["pid"];
        EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }));
        // The lock is free again: a healthy core starts afterwards (given
        // the time a loaded machine needs to start it).
        set_behaviour("{}");
        auto healthy = make_manager(quick_options());
        EXPECT_TRUE(run(healthy->start_core_and_apply_proxy()));
        EXPECT_TRUE(run(healthy->stop_core()));
    }
}

// Probing a core that has ended would only wait out every attempt: the
// start fails as soon as the end is seen, however many attempts are left.
TEST_F(CoreManagerTest, ACoreThatEndsBeforeItAnswersFailsTheStartWithoutWaitingOutTheProbes) {
    set_behaviour("exit-before-ready: 3");
    auto options = quick_options();
    // With 20 ms between them, 3000 attempts would pause for a minute. The text looked for below
    // says that the core's end was seen, which tells this failure from one where the attempts ran
    // out.
    options.readiness_attempts = 3000;
    auto manager = make_manager(options);
    auto started = run(manager->start_core_and_apply_proxy());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "Mihomo API did not become ready");
    // message() gives the outermost failure alone, which is the same for the different causes.
    // render() adds the causes behind it, and the reason stands there.
    EXPECT_NE(started.error().render().find("the core ended before its controller answered"),
              std::string::npos)
        << started.error().render();
    EXPECT_EQ(manager->running_mode(), RunningMode::NotRunning);
}

// The readiness wait as the program runs it (30 probes, up to 30 s while
// the core runs), with probes closer together so that the 30 are spent well
// before a slow core answers.
TEST_F(CoreManagerTest, ACoreThatAnswersLateButRunsIsWaitedForAndKept) {
    set_behaviour("ready-delay-ms: 10000");
    auto options = quick_options();
    // When the missing socket refuses at once, 30 probes at 20 ms are spent after about 0.6 s. The
    // core needs 10 s, so it is the readiness limit that has to carry the rest of the wait.
    options.readiness_attempts = 30;
    options.readiness_limit = 30s;
    options.probe_timeout = 400ms;
    options.probe_interval = 20ms;
    auto manager = make_manager(options);
    const auto began = std::chrono::steady_clock::now();
    auto started = run(manager->start_core_and_apply_proxy());
    ASSERT_TRUE(started) << started.error().render();
    // Shows that the delay was really served. A core that answered sooner would pass the other
    // checks without the longer wait having been used.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_EQ(manager->running_mode(), RunningMode::Sidecar);
    EXPECT_EQ(manager->readiness_generation() & 1, 1u);
    EXPECT_TRUE(run(mihomo_->request_core_version()).has_value());
}

// Past the 30 probes the wait lasts only while the core runs: a core that
// ends fails the start at once, one that runs on without answering fails it
// at the bound and is then asked to end before it is killed.
TEST_F(CoreManagerTest, TheLongerReadinessWaitEndsWithTheCoreOrAtItsBound) {
    struct Case {
        const char* behaviour;
        std::chrono::milliseconds limit;
        // The start lasts at least this long, and less than the limit when it ends early.
        std::chrono::milliseconds at_least;
        bool ended_early;
        bool asked_then_killed;
    } cases[] = {
        {"{exit-before-ready: 3, exit-before-ready-ms: 1500}", 30000ms, 1500ms, true, false},
        {"{never-ready: true}", 1500ms, 1500ms, false, false},
        {"{never-ready: true, sigterm: ignore}", 1500ms, 1500ms, false, true},
    };
    // The first core ends by itself after 1.5 s, far inside its limit of 30 s. The other two run
    // on and fail the start at 1.5 s; of these the last also ignores SIGTERM and has to be killed
    // 300 ms later.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        set_behaviour(c.behaviour);
        auto options = quick_options();
        options.readiness_attempts = 30;
        options.probe_interval = 20ms;
        options.readiness_limit = c.limit;
        options.stop_wait = 300ms;
        auto manager = make_manager(options);
        logging::RecordCapture capture;
        const auto began = std::chrono::steady_clock::now();
        auto started = run(manager->start_core_and_apply_proxy());
        const auto took = std::chrono::steady_clock::now() - began;
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().message(), "Mihomo API did not become ready");
        EXPECT_GE(took, c.at_least);
        if (c.ended_early) {
            EXPECT_LT(took, c.limit);
            EXPECT_NE(started.error().render().find("the core ended before its controller answered"),
                      std::string::npos)
                << started.error().render();
        }
        EXPECT_EQ(manager->running_mode(), RunningMode::NotRunning);
        pid_t pid = journal("start").back()["pid"];
        auto asked = signals_of(pid);
        // For the core that ended by itself the signals are left open. The two that ran on must
        // show one SIGTERM and nothing more; a SIGKILL cannot appear here, since a process cannot
        // catch it to write it down.
        if (!c.ended_early) EXPECT_EQ(asked, std::vector<int>{SIGTERM});
        // The list is empty in the last case alone. The first core wrote its own exit code and the
        // second ended by itself on SIGTERM, while the killed one had no chance to write a record.
        EXPECT_EQ(exit_codes_of(pid).empty(), c.ended_early ? false : c.asked_then_killed);
        bool kill_told = false;
        // The 300 ms in the text is the stop_wait set above, so the two have to be changed
        // together.
        for (const auto& m : capture.messages(logging::Level::Warn))
            kill_told |= m.find("did not end within 300 ms of SIGTERM; killing it") != std::string::npos;
        EXPECT_EQ(kill_told, c.asked_then_killed);
        // The core execution lock is free again: the next start works.
        set_behaviour("{}");
        auto healthy = make_manager(quick_options());
        EXPECT_TRUE(run(healthy->start_core_and_apply_proxy()));
        EXPECT_TRUE(run(healthy->stop_core()));
    }
}

// A stop (the quit, the program's end) that comes while a start still waits
// for a core that runs but has not answered does not wait out the readiness
// bound behind the start: the start gives up, the core is asked to end, and
// the stop is done promptly.
TEST_F(CoreManagerTest, AStopDuringTheReadinessWaitEndsItAndTheCorePromptly) {
    for (const char* behaviour : {"{never-ready: true}", "{never-ready: true, sigterm: ignore}"}) {
        SCOPED_TRACE(behaviour);
        set_behaviour(behaviour);
        auto options = quick_options();
        options.readiness_attempts = 30;
        options.probe_interval = 20ms;
        options.readiness_limit = 30s;
        options.stop_wait = 300ms;
        auto manager = make_manager(options);
        // Both rounds write to the same journal, so this round's start is recognised by the count
        // growing and not by a record being there.
        const auto starts = journal("start").size();
        std::promise<Status> start_done;
        auto start_result = start_done.get_future();
        // The pointers are parameters because a coroutine keeps its parameters in its frame, while
        // captures would vanish with the temporary lambda. They point to objects of this scope, so
        // the results must have arrived before the round ends.
        runtime::spawn([](CoreManager* m, std::promise<Status>* p) -> runtime::Task<void> {
            p->set_value(co_await m->start_core_and_apply_proxy());
        }(manager.get(), &start_done));
        // The core runs and the start waits for its answer.
        ASSERT_TRUE(wait_until([&] { return journal("start").size() > starts; }, 60s));
        const pid_t pid = journal("start").back()["pid"];
        // Its answer to SIGTERM is in place: one that came before would end it untold.
        ASSERT_TRUE(wait_until([&] { return catches_signal(pid, SIGTERM); }, 60s));
        std::promise<Status> stop_done;
        auto stop_result = stop_done.get_future();
        runtime::spawn([](CoreManager* m, std::promise<Status>* p) -> runtime::Task<void> {
            p->set_value(co_await m->stop_core());
        }(manager.get(), &stop_done));
        // The 10 s are the verdict on promptness, far below the readiness limit of 30 s. The
        // longer waits after it let both tasks finish even when the verdict is bad, since they
        // still write to promises on this stack.
        EXPECT_EQ(stop_result.wait_for(10s), std::future_status::ready) << "the stop waited out the start";
        ASSERT_EQ(start_result.wait_for(60s), std::future_status::ready);
        ASSERT_EQ(stop_result.wait_for(60s), std::future_status::ready);
        EXPECT_TRUE(stop_result.get());
        auto started = start_result.get();
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().message(), "Mihomo API did not become ready");
        EXPECT_NE(started.error().render().find("a stop was asked before the core answered"),
                  std::string::npos)
            << started.error().render();
        EXPECT_EQ(manager->running_mode(), RunningMode::NotRunning);
        // One signal, although a start that gives up and a stop both come to an end on this core:
        // it is not asked twice.
        EXPECT_EQ(signals_of(pid), std::vector<int>{SIGTERM});
        EXPECT_TRUE(wait_until([&] { return !process_alive(pid); })) << "the core outlived the stop";
    }
}

// Every way the program stops its sidecar asks first: SIGTERM to the core's
// group, the stop wait for its end, and SIGKILL only after that. A core that
// ends within the wait has stopped; one that ignores SIGTERM is killed.
TEST_F(CoreManagerTest, EveryStopOfTheSidecarAsksTheCoreToEndBeforeItIsKilled) {
    struct Path {
        const char* name;
        // Stops the running sidecar the way the program does on this path.
        std::function<void(CoreManager&)> stop;
    };
    const Path paths[] = {
        {"stop (quit, the program's end)", [](CoreManager& m) { ASSERT_TRUE(run(m.stop_core())); }},
        {"restart", [](CoreManager& m) { ASSERT_TRUE(run(m.restart_core_exclusive())); }},
        {"switch to the service",
         [this](CoreManager& m) {
             // The test makes no stop call on this path. It lets the service look healthy and its
             // probe succeed, and the manager's own watch then ends the sidecar and starts the
             // core through the service.
             m.run_state().update([](RunStateSnapshot& f) { f.service = notify::ServiceHealthKind::Ready; });
             service_->probe_ready = true;
             ASSERT_TRUE(wait_until([&] { return m.running_mode() == RunningMode::Service; }, 60s));
         }},
    };
    struct Answer {
        const char* behaviour;
        // Long where the core ends by itself, so that a slow machine still finishes inside it.
        // Short where the core must be killed, because the test then waits it out in full.
        std::chrono::milliseconds stop_wait;
        bool ends_itself;
    } answers[] = {
        // A clean-up that takes a while, well within the wait.
        {"{sigterm-exit-delay-ms: 200}", 30000ms, true},
        {"{sigterm: ignore}", 300ms, false},
        // A core that has left the group it was started in, for its parent's.
        {"{parent-group: true, sigterm-exit-delay-ms: 200}", 30000ms, true},
        {"{parent-group: true, sigterm: ignore}", 300ms, false},
    };
    // Three paths with four answers each make twelve rounds, and each round has a manager of its
    // own.
    for (const auto& path : paths) {
        for (const auto& answer : answers) {
            SCOPED_TRACE(std::string(path.name) + " / " + answer.behaviour);
            // The hand-over needs TUN switched on and a service state that allows a sidecar for
            // the time being. The other two paths run with TUN off and no service installed.
            const bool handoff = std::string_view(path.name) == "switch to the service";
            set_behaviour(answer.behaviour);
            set_tun_setting(handoff);
            service_->status = {handoff ? ServiceState::SidecarAllowed : ServiceState::NotInstalled, {}};
            service_->probe_ready = false;
            auto options = quick_options();
            options.stop_wait = answer.stop_wait;
            // The watch for the service lasts until the test makes it ready.
            options.handoff_attempts = 1'000'000;
            options.handoff_window = 600s;
            auto manager = make_manager(options);
            ASSERT_TRUE(run(manager->start_core_and_apply_proxy()));
            ASSERT_EQ(manager->running_mode(), RunningMode::Sidecar);
            const pid_t pid = *manager->sidecar_pid();
            if (std::string_view(answer.behaviour).find("parent-group") != std::string_view::npos) {
                // The core changes its group some time after its start. Stopping it before the
                // record is there could test the ordinary group a second time and not the moved
                // core.
                ASSERT_TRUE(wait_until([&] {
                    for (const auto& j : journal("parent-group"))
                        if (j["pid"] == pid) return true;
                    return false;
                }));
            }
            logging::RecordCapture capture;
            const auto began = std::chrono::steady_clock::now();
            path.stop(*manager);
            const auto took = std::chrono::steady_clock::now() - began;
            // A restart leaves a new process here, and a stop or a hand-over leaves no value. An
            // empty optional is unequal to any number, so the one check fits the three paths.
            EXPECT_NE(manager->sidecar_pid(), pid);
            EXPECT_EQ(signals_of(pid), std::vector<int>{SIGTERM});
            bool kill_told = false;
            for (const auto& m : capture.messages(logging::Level::Warn))
                kill_told |=
                    m.find(fmt::format("sidecar core PID {} did not end within", pid)) != std::string::npos;
            if (answer.ends_itself) {
                // Its own end within the wait is the stop: exit code 0, no kill.
                EXPECT_EQ(exit_codes_of(pid), std::vector<int>{0});
                EXPECT_FALSE(kill_told);
                EXPECT_LT(took, answer.stop_wait);
            } else {
                // A killed core writes no exit record, so the empty list and the warning together
                // tell the kill from an end of its own.
                EXPECT_TRUE(exit_codes_of(pid).empty());
                EXPECT_TRUE(kill_told);
                EXPECT_GE(took, answer.stop_wait);
            }
            EXPECT_TRUE(run(manager->stop_core()));
            set_tun_setting(false);
            service_->status = {ServiceState::NotInstalled, {}};
            // Clears the Ready health that the hand-over path wrote into the run state, now that
            // the core is stopped.
            manager->run_state().update([](RunStateSnapshot& f) { f = RunStateSnapshot{}; });
        }
    }
}

// What the core's group holds goes with the stop too: it is asked to end
// with the core, and what is left of the group once the core has ended is
// killed, so nothing of it outlives the core unwatched.
TEST_F(CoreManagerTest, AStopAsksTheCoresWholeGroupAndLeavesNothingOfIt) {
    // Also when the core itself has left that group for its parent's, leaving its helper behind.
    for (const auto& [child_answer, moved] : {std::pair{"exit", false}, std::pair{"ignore", false},
                                              std::pair{"exit", true}, std::pair{"ignore", true}}) {
        SCOPED_TRACE(fmt::format("{}{}", child_answer, moved ? ", the core moved" : ""));
        // The doubled braces are fmt's way to write a single one. The first round gives
        // {group-child: true, group-child-sigterm: exit, parent-group: false}.
        set_behaviour(fmt::format("{{group-child: true, group-child-sigterm: {}, parent-group: {}}}",
                                  child_answer, moved));
        auto options = quick_options();
        options.stop_wait = 30s;
        auto manager = make_manager(options);
        ASSERT_TRUE(run(manager->start_core_and_apply_proxy()));
        const pid_t pid = *manager->sidecar_pid();
        std::optional<platform::testing::StampedProcess> child;
        ASSERT_TRUE(wait_until([&] {
            // The helper is identified by its start stamp along with its number, because the
            // system may give the number to another process once the helper has ended.
            for (const auto& j : journal("group-child"))
                if (j["parent"] == pid) child.emplace(j["pid"].get<pid_t>(), j["start"].get<std::uint64_t>());
            // Begins true when the core stays in its group, as there is no move to wait for.
            // Otherwise the core's own record of the move has to turn it true.
            bool in_place = !moved;
            for (const auto& j : journal("parent-group")) in_place |= j["pid"] == pid;
            return child.has_value() && in_place;
        }));
        ASSERT_FALSE(child->ended());
        const auto began = std::chrono::steady_clock::now();
        ASSERT_TRUE(run(manager->stop_core()));
        // Holds for the helper that ignores SIGTERM as well: the stop waits for the core, and what
        // remains of the group is killed after that without another full wait.
        EXPECT_LT(std::chrono::steady_clock::now() - began, options.stop_wait);
        EXPECT_EQ(signals_of(pid), std::vector<int>{SIGTERM});
        EXPECT_EQ(exit_codes_of(pid), std::vector<int>{0});
        EXPECT_TRUE(child->wait_ended(10s)) << "the core's group child outlived the core";
        if (std::string_view(child_answer) == "exit") {
            // The core waited for it: it was asked along with the core.
            std::vector<int> child_signals;
            for (const auto& j : journal("signal"))
                if (j["pid"] == child->pid() && j["role"] == "group-child")
                    child_signals.push_back(j["signal"]);
            EXPECT_EQ(child_signals, std::vector<int>{SIGTERM});
        }
    }
}

TEST_F(CoreManagerTest, ACoreThatDiesUnderUsIsNoticed) {
    auto manager = make_manager(quick_options());
    ASSERT_TRUE(run(manager->start_core_and_apply_proxy()));
    pid_t pid = *manager->sidecar_pid();
    const auto generation = manager->readiness_generation();
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(wait_until([&] { return manager->running_mode() == RunningMode::NotRunning; }));
    // Exactly one step, from odd to even: a core that became ready at 1 leaves 2 behind. A restart
    // behind the test's back would have moved it further.
    EXPECT_EQ(manager->readiness_generation(), generation + 1);
    EXPECT_FALSE(manager->sidecar_pid());
    // The mode can be read before its publication has arrived, so the second entry is waited for
    // and only then compared.
    EXPECT_TRUE(wait_until([&] { return published().size() == 2; }));
    EXPECT_EQ(published().back(), RunningMode::NotRunning);
    // Nothing is left to stop, and a new start works.
    EXPECT_TRUE(run(manager->stop_core()));
    EXPECT_TRUE(run(manager->start_core_and_apply_proxy()));
}

TEST_F(CoreManagerTest, ACoreThatEndsOnItsOwnTakesTheSystemProxyOffAndSaysSo) {
    // The callbacks run on the runtime's workers while the test reads the counts, so they are
    // atomic.
    std::atomic<int> applied{0}, released{0}, guard_stops{0};
    auto options = quick_options();
    options.proxy.apply = [&]() -> runtime::Task<Status> {
        ++applied;
        co_return Status{};
    };
    options.proxy.stop_guard = [&]() -> runtime::Task<void> {
        ++guard_stops;
        co_return;
    };
    options.proxy.release_after_core_end = [&]() -> runtime::Task<Status> {
        ++released;
        co_return Status{};
    };
    auto manager = make_manager(options);
    ASSERT_TRUE(run(manager->start_core_and_apply_proxy()));
    EXPECT_EQ(applied.load(), 1);

    // A stop of ours is no news: no release, no notice.
    ASSERT_TRUE(run(manager->stop_core()));
    ASSERT_TRUE(run(manager->start_core_and_apply_proxy()));
    EXPECT_EQ(released.load(), 0);
    // The starts and the stop before this may have ended the guard too. The later check therefore
    // asks for more than this count and not for a fixed number.
    const int stops_before = guard_stops.load();

    ::kill(*manager->sidecar_pid(), SIGKILL);
    ASSERT_TRUE(wait_until([&] { return manager->running_mode() == RunningMode::NotRunning; }));
    ASSERT_TRUE(wait_until([&] { return !notices().empty(); }));
    // Read without a further wait: once the notice is out, the system proxy has already been
    // released.
    EXPECT_EQ(released.load(), 1);
    EXPECT_GT(guard_stops.load(), stops_before);
    auto sent = notices();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, notify::NoticeStatus::CoreStartError);
    EXPECT_NE(sent[0].second.find("the core stopped on its own (Process terminated by signal: 9)"),
              std::string::npos)
        << sent[0].second;

    // No restart of its own; the next start puts the system proxy back.
    EXPECT_FALSE(manager->sidecar_pid());
    ASSERT_TRUE(run(manager->start_core_and_apply_proxy()));
    // One application for each of the three starts in this test: the first, the one after our own
    // stop, and the one after the core was killed.
    EXPECT_EQ(applied.load(), 3);
}

// What the core prints repeats a subscription's names, and a core's own
// print (a panic) leaves its quoted log format: the core-output log, the
// log and the notice of its end get each line escaped.
TEST_F(CoreManagerTest, TheCoresOwnOutputReachesTheCoreLogAndTheNoticeEscaped) {
    // The core-output log of this process, in a folder that outlives every test of it.
    static TempDir core_logs;
    trace::LogFileSpec spec;
    spec.folder = core_logs.path();
    spec.base_name = "sidecar";
    ASSERT_TRUE(logging::build_file_logger(spec));
    set_behaviour(
        "{ready-stdout: \"panic: proxy A\\e]0;T\\a\\e[2J\\r[2026-12-19 00:00:00.000] INFO [Core] "
        "FORGED\\u009b\\u202e\\n\"}");
    logging::RecordCapture capture;
    auto manager = make_manager(quick_options());
    ASSERT_TRUE(run(manager->start_core_and_apply_proxy()));
    // What the reader should see: the control characters spelled out with their code in braces and
    // the carriage return as a backslash and an r, all in printable characters and still on one
    // line.
    const std::string shown =
        "panic: proxy A\\u{1b}]0;T\\u{7}\\u{1b}[2J\\r[2026-12-19 00:00:00.000] INFO [Core] "
        "FORGED\\u{9b}\\u{202e}";
    std::string file;
    ASSERT_TRUE(wait_until([&] {
        // Flushed on each poll, because the logger may still hold lines back that the file does
        // not show yet.
        logging::flush_logger();
        file = read_file(core_logs.path() / "sidecar_latest.log");
        return file.find(shown) != std::string::npos;
    })) << file;
    ::kill(*manager->sidecar_pid(), SIGKILL);
    ASSERT_TRUE(wait_until([&] { return !notices().empty(); }));
    const std::string notice = notices()[0].second;
    EXPECT_NE(notice.find("its last output:\n"), std::string::npos) << notice;
    EXPECT_NE(notice.find(shown), std::string::npos) << notice;
    std::size_t told = 0;
    for (const auto& r : capture.records())
        if (r.message.find(shown) != std::string::npos) ++told;
    // The line reaches the program's log a single time, although the core's end repeats it in the
    // notice.
    EXPECT_EQ(told, 1u);
    for (const std::string& text : {file, notice}) {
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
        EXPECT_EQ(text.find('\r'), std::string::npos) << text;
        EXPECT_EQ(text.find("\xe2\x80\xae"), std::string::npos) << text;
        EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos) << text;
    }
}

TEST_F(CoreManagerTest, TheSystemProxyFollowsTheCoreAroundAStartAndAStop) {
    std::mutex mutex;
    std::vector<std::string> steps;
    bool reset_fails = false;
    auto options = quick_options();
    auto note = [&](std::string step) {
        std::lock_guard lock(mutex);
        steps.push_back(std::move(step));
    };
    options.proxy.apply = [&]() -> runtime::Task<Status> {
        note("apply");
        co_return Status{};
    };
    options.proxy.reapply_and_guard = [&]() -> runtime::Task<Status> {
        note("guard");
        co_return Status{};
    };
    options.proxy.reset_with_retry = [&]() -> runtime::Task<Status> {
        // Looks at the core at the moment the reset runs, so the list of steps tells whether the
        // proxy was taken off before or after the core ended.
        note(manager_->sidecar_pid() ? "reset, core still running" : "reset after the core");
        if (reset_fails) co_return fail("the desktop refused the write");
        co_return Status{};
    };
    auto manager = make_manager(options);
    ASSERT_TRUE(run(manager->start_core_and_apply_proxy()));
    // The order is part of the check: the proxy is applied first, and the guard begins after it.
    EXPECT_EQ(steps, (std::vector<std::string>{"apply", "guard"}));

    // A reset that fails keeps the core: nothing may point at a stopped one.
    reset_fails = true;
    auto refused = run(manager->stop_core());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().render(), "the desktop refused the write");
    EXPECT_EQ(manager->running_mode(), RunningMode::Sidecar);

    reset_fails = false;
    ASSERT_TRUE(run(manager->stop_core()));
    EXPECT_EQ(manager->running_mode(), RunningMode::NotRunning);
    // One start and two stops give four entries. The refused reset is in the list because the step
    // is noted before it fails, and both resets found the core still running.
    EXPECT_EQ(steps, (std::vector<std::string>{"apply", "guard", "reset, core still running",
                                               "reset, core still running"}));
}

// The limit around the program's core stop bounds its caller's wait, also
// while the stop waits for a desktop call that answers late (the reset of
// the system proxy before the stop); the stop is not cut off but ends on its own.
TEST_F(CoreManagerTest, TheLimitAroundTheProgramsCoreStopBoundsTheWaitOverABlockingDesktopCall) {
    auto options = quick_options();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The callback holds the counter and the future by value through shared handles. The stop goes
    // on after its caller has been released by the limit, so it must not depend on that caller's
    // objects.
    auto resets = std::make_shared<std::atomic<int>>(0);
    options.proxy.reset_with_retry = [released, resets]() -> runtime::Task<Status> {
        co_return co_await runtime::run_blocking([released, resets]() -> Status {
            // Bounded, so that a wait the limit does not end still lets the test finish.
            released.wait_for(30s);
            ++*resets;
            return {};
        });
    };
    auto manager = make_manager(options);
    // stop_program_core_blocking() takes no manager and works on the one registered here, which is
    // why it is taken out again at the end of the test.
    set_core_manager(manager);
    ASSERT_TRUE(run(manager->start_core_and_apply_proxy()));

    const auto began = std::chrono::steady_clock::now();
    Status stopped = stop_program_core_blocking(200ms);
    const auto waited = std::chrono::steady_clock::now() - began;
    // The desktop call answers only now: had the stop's caller waited for it,
    // the reset would have been made already.
    const int resets_at_return = resets->load();
    release.set_value();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().render(), "it did not stop within 200 ms");
    EXPECT_GE(waited, 200ms);
    EXPECT_EQ(resets_at_return, 0) << "the limit did not end the wait for the desktop call";
    // The stop went on to its end: the proxy reset, then the core stopped.
    EXPECT_TRUE(wait_until([&] { return manager->running_mode() == RunningMode::NotRunning; }));
    EXPECT_EQ(resets->load(), 1);
    set_core_manager(nullptr);
}

TEST_F(CoreManagerTest, ChangingTheCoreSavesTheChoiceAndRunsIt) {
    auto manager = make_manager(quick_options());
    ASSERT_TRUE(run(manager->start_core_and_apply_proxy()));
    auto refused = run(manager->change_core("some-other-core"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().render(), "invalid clash core: some-other-core");

    ASSERT_TRUE(run(manager->change_core("pallow-mihomo-alpha")));
    EXPECT_EQ(run(config::Config::pallow()).committed()->clash_core, "pallow-mihomo-alpha");
    EXPECT_NE(read_file(home() / "pallow.yaml").find("pallow-mihomo-alpha"), std::string::npos);
    EXPECT_EQ(manager->running_mode(), RunningMode::Sidecar);
    // Fails just when both lists are empty. Whether the new core came into use by a reload or by a
    // restart is left open.
    EXPECT_FALSE(journal("reload").empty() && journal("restart").empty())
        << "the configuration was not applied";
    ASSERT_TRUE(run(manager->change_core("pallow-mihomo")));
}

TEST_F(CoreManagerTest, RestartReplacesTheCoreAndIsRefusedWhileAnUpdateRuns) {
    auto manager = make_manager(quick_options());
    ASSERT_TRUE(run(manager->start_core_and_apply_proxy()));
    pid_t first = *manager->sidecar_pid();
    const auto generation = manager->readiness_generation();
    ASSERT_TRUE(run(manager->restart_core_exclusive()));
    pid_t second = *manager->sidecar_pid();
    EXPECT_NE(first, second);
    EXPECT_GT(manager->readiness_generation(), generation);
    EXPECT_TRUE(wait_until([&] { return !process_alive(first); }));

    // The test holds the flag as a running update would. Nothing gives it back by itself, hence
    // the explicit release at the end.
    ASSERT_TRUE(manager->try_begin_update());
    auto refused = run(manager->restart_core_exclusive());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "configuration update is already running");
    EXPECT_EQ(*manager->sidecar_pid(), second);
    manager->release_update_flag();
}

TEST_F(CoreManagerTest, AnUpdateIsAppliedByReloadOrElseByRestart) {
    auto manager = make_manager(quick_options());
    ASSERT_TRUE(run(manager->start_core_and_apply_proxy()));
    pid_t first = *manager->sidecar_pid();

    auto reloaded = run(manager->update_config_with_force(true));
    ASSERT_TRUE(reloaded) << reloaded.error().render();
    EXPECT_TRUE(is_valid(*reloaded));
    ASSERT_FALSE(journal("reload").empty());
    EXPECT_EQ(journal("reload").back()["path"], runtime_file().string());
    // The same process still runs, which tells a reload from a restart that would have left a new
    // number here.
    EXPECT_EQ(*manager->sidecar_pid(), first);

    // The core refuses the reload: the update restarts it with the new file.
    set_behaviour("reload-error: refused by the core");
    auto restarted = run(manager->update_config_with_force(true));
    ASSERT_TRUE(restarted) << restarted.error().render();
    EXPECT_TRUE(is_valid(*restarted));
    ASSERT_TRUE(manager->sidecar_pid());
    EXPECT_NE(*manager->sidecar_pid(), first);
    EXPECT_EQ(manager->running_mode(), RunningMode::Sidecar);
}

TEST_F(CoreManagerTest, ARejectedCheckLeavesTheRunningCoreAndTheFileAlone) {
    auto manager = make_manager(quick_options());
    ASSERT_TRUE(run(manager->start_core_and_apply_proxy()));
    pid_t pid = *manager->sidecar_pid();
    const std::string before = read_file(runtime_file());
    const auto reloads = journal("reload").size();

    set_behaviour(
        "{check: exit, check-stdout: 'level=error msg=\"yaml: line 3: mapping values are not allowed\"'}");
    auto outcome = run(manager->update_config_with_force(true));
    // A rejected configuration is a result with the status Invalid and not an error, so the
    // outcome has to be looked at as well as its presence.
    ASSERT_TRUE(outcome) << outcome.error().render();
    EXPECT_EQ(outcome->status, ValidationOutcome::Status::Invalid);
    EXPECT_EQ(read_file(runtime_file()), before);
    EXPECT_EQ(journal("reload").size(), reloads);
    EXPECT_EQ(*manager->sidecar_pid(), pid);
    // A draft left behind would be taken over by whichever commit comes next, and the rejected
    // configuration would become the current one after all.
    EXPECT_FALSE(run(config::Config::runtime()).has_draft());
    // The flag is free again.
    EXPECT_TRUE(manager->try_begin_update());
    manager->release_update_flag();
}

TEST_F(CoreManagerTest, RacingUpdatesRunOneAtATimeAndCloseOnesAreDebounced) {
    auto options = quick_options();
    options.debounce = 80ms;
    // The manager reads its time from this counter, which stands still until the test moves it.
    // The debounce of 80 ms therefore does not depend on how fast the machine is.
    auto clock = std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(0);
    options.now = [clock] {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(clock->load()));
    };
    auto manager = make_manager(options);
    ASSERT_TRUE(run(manager->start_core_and_apply_proxy()));
    std::promise<Result<ValidationOutcome>> a, b;
    auto fa = a.get_future(), fb = b.get_future();
    for (auto* p : {&a, &b}) {
        runtime::spawn([](CoreManager* m, std::promise<Result<ValidationOutcome>>* p) -> runtime::Task<void> {
            p->set_value(co_await m->update_config_with_force(true));
        }(manager.get(), p));
    }
    auto ra = fa.get(), rb = fb.get();
    ASSERT_TRUE(ra && rb);
    // Which of the two updates gets in first is open, and a multiset compares the pair without
    // regard to order.
    std::multiset<ValidationOutcome::Status> got{ra->status, rb->status};
    EXPECT_EQ(got, (std::multiset{ValidationOutcome::Status::Valid, ValidationOutcome::Status::Busy}));

    // Unforced right after an admitted update: skipped; once the interval passed: applied.
    auto skipped = run(manager->update_config_with_force(false));
    // No time has passed on the test's clock since the admitted update, so 0 ms stands against a
    // debounce of 80 ms. Being skipped is a result and not an error.
    ASSERT_TRUE(skipped);
    EXPECT_EQ(*skipped, ValidationOutcome::skipped(enhance::ValidationSkipReason::Debounced));
    *clock += std::chrono::steady_clock::duration(100ms).count();
    // The clock was moved by 100 ms, which is past the 80 ms, so the same unforced call is now let
    // through.
    auto applied = run(manager->update_config_with_force(false));
    ASSERT_TRUE(applied);
    EXPECT_TRUE(is_valid(*applied));
}

TEST_F(CoreManagerTest, AProfilesUpdateWhoseRollbackFailsReportsBothFailures) {
    auto manager = make_manager(quick_options());
    ASSERT_TRUE(run(manager->start_core_and_apply_proxy()));
    // The one document serves as the new and as the previous version below. What fails in this
    // test is getting it into a core, not its content.
    auto profiles = *run(config::Config::profiles()).committed();
    // The reload fails and so does every restart, the restore's too.
    set_behaviour("{reload-error: refused by the core, exit-before-ready: 3}");
    auto result = run(manager->update_config_forced_with_profiles(profiles, profiles));
    ASSERT_FALSE(result);
    // The change's failure stays in the chain under the rollback's.
    EXPECT_EQ(result.error().message().rfind("the rollback that followed also failed: ", 0), 0u)
        << result.error().render();
    // The cause is checked for being there before it is used, because the next line reads through
    // the pointer.
    ASSERT_NE(result.error().cause(), nullptr);
    EXPECT_EQ(result.error().cause()->message(), "failed to apply the configuration")
        << result.error().render();
    // A failed update gives the flag back itself. A committed one leaves it with the caller.
    EXPECT_FALSE(manager->update_in_progress());
}

TEST(MixedPortScan, TakesTheNextFreePortAboveThePreferredOneAndWrapsOnce) {
    struct Case {
        const char* name;
        std::uint16_t preferred;
        std::set<std::uint16_t> reserved;
        std::set<std::uint16_t> free;  // empty: every port is free
        bool none_free;
        std::optional<std::uint16_t> found;
        std::optional<std::uint16_t> first_tried;
    } cases[] = {
        {"next port above, past the reserved ones", 7897, {7898, 7899}, {}, false, 7900, 7900},
        {"the highest port starts again at the lowest", 65535, {}, {}, false, 1025, 1025},
        {"a port below the range starts at the lowest", 80, {}, {}, false, 1025, 1025},
        {"wraps from 65535 to 1025", 60000, {}, {2000}, false, 2000, 60001},
        {"the preferred port itself is never offered", 7897, {}, {7897}, false, std::nullopt, 7898},
        {"no free port", 7897, {7898}, {}, true, std::nullopt, 7899},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint16_t> tried;
        // The probe records its calls, so the path of the scan can be checked along with its
        // result. From 60000 with just 2000 free, it tries 60001 to 65535 and then 1025 to 2000,
        // which is 5535 and 976 ports, 6511 together.
        auto found = scan_free_mixed_port(c.preferred, c.reserved, [&](std::uint16_t port) {
            tried.push_back(port);
            // Has a switch of its own because an empty list of free ports means the opposite, that
            // each port asked about is free.
            if (c.none_free) return PortProbe::Conflict;
            return c.free.empty() || c.free.contains(port) ? PortProbe::Available : PortProbe::Conflict;
        });
        EXPECT_EQ(found, c.found);
        ASSERT_FALSE(tried.empty());
        EXPECT_EQ(tried.front(), c.first_tried);
        // The set drops repeated ports, so equal sizes prove that none was tried twice. It is
        // sorted as well, and its first element is the lowest port tried.
        std::set<std::uint16_t> once(tried.begin(), tried.end());
        EXPECT_EQ(once.size(), tried.size()) << "a port was tried twice";
        EXPECT_GE(*once.begin(), 1025);
        EXPECT_FALSE(once.contains(c.preferred));
        for (auto port : c.reserved) EXPECT_FALSE(once.contains(port)) << port;
        if (!found) {
            // Every other port of 1025..65535 was tried before giving up.
            const std::size_t skipped = 1 + c.reserved.size();
            // The range holds 64511 ports. With 7897 preferred and 7898 reserved, 64509 are tried;
            // with the preferred port alone left out, 64510.
            EXPECT_EQ(tried.size(), 65535u - 1025u + 1u - skipped);
        }
    }
}

// Who holds a busy port, as far as this account can see: each process once,
// by its program's name (escaped: its owner chose it), another account's by
// that account.
TEST(MixedPortHolders, AreNamedByProgramOrByAccount) {
    using platform::PortHolder;
    const std::uint32_t self = ::geteuid();
    // Takes the neighbouring number when the tests themselves run as 65534, so that the two
    // accounts differ in any case.
    const std::uint32_t other = self == 65534 ? 65533 : 65534;
    struct Case {
        std::string name;
        Result<std::vector<PortHolder>> holders;
        std::string named;
    };
    const std::string prefix = "mixed proxy port 7897 is held by ";
    // A holder is an account, a process number if it could be found, and a name. A missing number
    // is worded differently for this account, whose process must have gone or refused the look,
    // and for another account, whose processes it cannot see.
    const std::vector<Case> cases = {
        {"a process of this account", std::vector<PortHolder>{{self, 4242, "python3"}}, "python3 (PID 4242)"},
        {"one process on TCP and UDP, and another",
         std::vector<PortHolder>{{self, 4242, "python3"}, {self, 4242, "python3"}, {self, 77, "node"}},
         "python3 (PID 4242) and node (PID 77)"},
        {"another account's process", std::vector<PortHolder>{{other, std::nullopt, ""}},
         "a process of user " + sysinfo::user_name_or_id(other) + " (this account cannot see which one)"},
        {"a process of this account gone meanwhile", std::vector<PortHolder>{{self, std::nullopt, ""}},
         "a process of this account that ended or could not be looked into"},
        {"a name with a line end", std::vector<PortHolder>{{self, 5, "evil\nINFO forged"}},
         "evil\\nINFO forged (PID 5)"},
        {"no socket listed", std::vector<PortHolder>{},
         "another program that the system's socket tables do not name"},
        {"tables unreadable", fail("failed to read /proc/net/tcp"),
         "another program (the system's socket tables could not be read: failed to read /proc/net/tcp)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe_mixed_port_holders(7897, c.holders), prefix + c.named);
    }
}

TEST(MixedPortOwnership, OnlyALiveCoreOfThisUsersServiceKeepsTheBusyPort) {
    using Kind = OwnCoreQuery::Kind;
    // The answer that describes a running core of this user: code 0, active and with a process
    // number. Rows further down change one of these at a time to show that each is needed.
    const OwnCoreQuery live{Kind::Answered, std::nullopt, 0, true, 4242};
    struct Case {
        const char* name;
        ServiceState state;
        OwnCoreQuery own;
        Result<std::uint16_t> reported;
        bool kept;
    };
    const std::vector<Case> cases{
        {"service not installed", ServiceState::NotInstalled, live, 7897, false},
        {"no owner token", ServiceState::Ready, {Kind::NoOwner, Failure("no token")}, 7897, false},
        {"status request failed", ServiceState::Ready, {Kind::QueryFailed, Failure("refused")}, 7897, false},
        {"reply without status", ServiceState::Ready, {Kind::NoStatus}, 7897, false},
        {"owner displaced",
         ServiceState::Ready,
         {Kind::Answered, std::nullopt, 1006, true, 4242},
         7897,
         false},
        {"core inactive", ServiceState::Ready, {Kind::Answered, std::nullopt, 0, false, 4242}, 7897, false},
        {"core without pid",
         ServiceState::Ready,
         {Kind::Answered, std::nullopt, 0, true, std::nullopt},
         7897,
         false},
        {"our core serves the port", ServiceState::Ready, live, 7897, true},
        {"our core serves another port", ServiceState::Ready, live, 7898, false},
        {"our core cannot tell", ServiceState::Ready, live, fail("controller gone"), true},
    };
    for (const auto& c : cases) {
        int controller_asked = 0;
        // The probes count or return what the row says, so the test can also tell whether the
        // controller was asked in vain.
        OwnCoreProbe probe{
            .service_state = [&]() -> runtime::Task<ServiceStatus> {
                co_return ServiceStatus{c.state, {}};
            },
            .own_core = [&]() -> runtime::Task<OwnCoreQuery> { co_return c.own; },
            .core_mixed_port = [&]() -> runtime::Task<Result<std::uint16_t>> {
                ++controller_asked;
                co_return c.reported;
            },
        };
        // The port asked about is 7897 in each row. A core that reports 7898 does not keep it,
        // while one whose port could not be learned does, so a doubt does not move the port away
        // from our own core.
        EXPECT_EQ(run(mixed_port_held_by_own_core(probe, 7897)), c.kept) << c.name;
        // Only a core the service still tracks for us is asked for its port.
        const bool tracked = c.state == ServiceState::Ready && c.own.kind == Kind::Answered &&
                             c.own.code == 0 && c.own.active && c.own.pid.has_value();
        EXPECT_EQ(controller_asked, tracked ? 1 : 0) << c.name;
    }
}

TEST(RollbackFailureText, KeepsTheSystemProxyFailureOutermostOtherwiseTheChange) {
    const Failure plain("reload failed", Failure("socket closed"));
    const Failure proxy =
        sysproxy::make_failure(sysproxy::SystemProxyFailure::core_not_ready(), Failure("gone"));
    // The rollback's failure has a system-proxy kind, which must still be found from outside. The
    // earlier failure is written into the message with its whole chain of causes.
    auto a = describe_rollback_failure(plain, proxy);
    EXPECT_TRUE(sysproxy::find_system_proxy_failure_kind(a));
    EXPECT_EQ(a.message(), "this rollback followed an earlier failure: reload failed: socket closed");
    // Without such a kind the texts are chained, with the rollback's failure in front and the
    // cause of the change's failure at the end.
    auto b = describe_rollback_failure(plain, Failure("restore failed"));
    EXPECT_EQ(b.render(),
              "the rollback that followed also failed: restore failed: reload failed: socket closed");
    // This failure was made by hand and has no kind, yet its message has to stay outermost and
    // unchanged.
    auto c = describe_rollback_failure(
        plain,
        Failure("the system proxy was left partly applied; turning it off was attempted", Failure("x")));
    EXPECT_EQ(c.message(), "the system proxy was left partly applied; turning it off was attempted");
}

TEST(SidecarTun, IsSwitchedOffInPlaceOrAdded) {
    // Besides a mapping that has the switch on, the rows cover a missing entry, a null and a plain
    // scalar; the last two are replaced where they stand. The results are compared as text, so a
    // lost comment, a lost blank line or a changed order of keys would show.
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"a: 1\ntun:\n  stack: mixed\n  enable: true\nb: 2\n",
         "a: 1\ntun:\n  stack: mixed\n  enable: false\nb: 2\n"},
        {"# Generated by Norvane\n\na: 1\n", "# Generated by Norvane\n\na: 1\ntun:\n  enable: false\n"},
        {"tun: ~\nz: 0\n", "tun:\n  enable: false\nz: 0\n"},
        {"tun: on\n", "tun:\n  enable: false\n"},
    };
    for (const auto& c : cases) {
        auto out = disable_sidecar_tun(c.in);
        ASSERT_TRUE(out) << c.in;
        EXPECT_EQ(*out, c.out) << c.in;
    }
}

// A loopback TCP port held by a listener of the test's own (closed by the
// caller); its number goes to `port`. -1 when none could be held.
int hold_a_loopback_port(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address has port 0, which lets the system choose a free one. getsockname() then
    // reads back which it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The chain stops at the first call that fails, so nothing is done with a socket that was not
    // opened or not bound. The clean-up closes it only if it had been opened.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

TEST_F(CoreManagerTest, ABusyMixedPortMovesToAFreeOneForThisRun) {
    // Another program holds the configured mixed port.
    std::uint16_t busy = 0;
    const int holder = hold_a_loopback_port(busy);
    ASSERT_GE(holder, 0);
    set_base_mixed_port(busy);
    // The port set above is in the base configuration only. It has to be generated into the
    // runtime document and committed for the start to meet the busy port.
    ASSERT_TRUE(run(config::generate_runtime_config()));
    run(config::Config::runtime()).commit();

    // The port is moved before the start, so the core starts once; it gets
    // the usual readiness window, which a loaded machine may need.
    auto manager = make_manager(quick_options());
    auto started = run(manager->init());
    ::close(holder);
    ASSERT_TRUE(started) << started.error().render();
    EXPECT_EQ(manager->running_mode(), RunningMode::Sidecar);
    const std::uint16_t moved = config::mixed_port_override();
    // The fixture resets the override with 0, so anything else here means that a port was chosen
    // for this run.
    EXPECT_NE(moved, 0);
    EXPECT_NE(moved, busy);
    auto ready = journal("ready");
    ASSERT_FALSE(ready.empty());
    EXPECT_EQ(ready.back()["mixed"], moved);
    // The stored configuration keeps the user's port; the user is told of both.
    EXPECT_EQ(config::clash_mixed_port(*run(config::Config::clash()).committed()), busy);
    const std::pair<notify::NoticeStatus, std::string> told{notify::NoticeStatus::MixedPortFallback,
                                                            fmt::format("{},{}", busy, moved)};
    // The notice need not be out when init() returns, so the list is polled. Its text holds the
    // configured port and the new one with a comma between them.
    EXPECT_TRUE(wait_until([&] {
        auto n = notices();
        return std::find(n.begin(), n.end(), told) != n.end();
    }));
}

TEST_F(CoreManagerTest, TheFallbackWaitsForAnotherChangeOfTheRuntimeDocumentBounded) {
    std::uint16_t busy = 0;
    const int holder = hold_a_loopback_port(busy);
    ASSERT_GE(holder, 0);
    set_base_mixed_port(busy);
    auto runtime_doc = run(config::Config::runtime());

    struct Case {
        std::chrono::milliseconds wait;
        bool released;  // the other change ends while the fallback waits
    };
    // In the first round the other change stays open past the 50 ms the fallback is given, and the
    // fallback fails. In the second it has 10 s and the change ends after about 100 ms, so it goes
    // on and moves the port.
    for (const Case& c : {Case{50ms, false}, Case{10s, true}}) {
        SCOPED_TRACE(c.wait.count());
        set_mixed_port_runtime_wait(c.wait);
        config::set_mixed_port_override(0);
        // Stands for a change elsewhere that holds the runtime document. It is committed in the
        // second round alone.
        auto other = draft::run_checks_until_failure({&runtime_doc});
        ASSERT_TRUE(other);
        std::promise<Result<bool>> done;
        auto finished = done.get_future();
        runtime::spawn([](std::promise<Result<bool>>* p) -> runtime::Task<void> {
            p->set_value(co_await apply_mixed_port_fallback());
        }(&done));
        if (c.released) {
            // No result within 100 ms means that the fallback is held up by the other change,
            // which the test then ends.
            EXPECT_EQ(finished.wait_for(100ms), std::future_status::timeout) << "the fallback did not wait";
            other->commit();
        }
        ASSERT_EQ(finished.wait_for(20s), std::future_status::ready);
        auto moved = finished.get();
        if (c.released) {
            ASSERT_TRUE(moved) << moved.error().render();
            EXPECT_TRUE(*moved);
            EXPECT_NE(config::mixed_port_override(), 0);
            EXPECT_NE(config::mixed_port_override(), busy);
            // The move is told when a start ends; told here, no recorded move
            // is left for a later test's start to report.
            flush_mixed_port_fallback_notice();
            const std::pair<notify::NoticeStatus, std::string> told{
                notify::NoticeStatus::MixedPortFallback,
                fmt::format("{},{}", busy, config::mixed_port_override())};
            EXPECT_TRUE(wait_until([&] {
                auto n = notices();
                return std::find(n.begin(), n.end(), told) != n.end();
            }));
        } else {
            ASSERT_FALSE(moved);
            EXPECT_NE(moved.error().render().find("is being changed elsewhere"), std::string::npos);
            EXPECT_EQ(config::mixed_port_override(), 0);
        }
    }
    // The allowed wait belongs to the process and outlasts this test, so it does not stay at a
    // value meant for one round.
    set_mixed_port_runtime_wait(30s);
    ::close(holder);
}

TEST_F(CoreManagerTest, AFallbackPortTheCoreRejectsLeavesThePortAsItWas) {
    std::uint16_t busy = 0;
    const int holder = hold_a_loopback_port(busy);
    ASSERT_GE(holder, 0);
    set_base_mixed_port(busy);
    set_behaviour("{check: exit, check-stdout: 'level=error msg=\"port rule\"'}");

    // Called directly and without a manager, so the refused check is seen by itself and no start
    // comes in between.
    auto moved = run(apply_mixed_port_fallback());
    ::close(holder);
    ASSERT_FALSE(moved);
    // Searching backwards from position 0 can match at the very beginning only, so this tests for
    // a prefix. The checker's own words follow it and are left open.
    EXPECT_EQ(moved.error().render().rfind("runtime configuration with fallback port is invalid: ", 0), 0u)
        << moved.error().render();
    EXPECT_EQ(config::mixed_port_override(), 0);
}

// The program's core start runs once per process, so the test runs in a
// fresh one.
TEST_F(CoreManagerTest, WorkWaitingForTheCoreStartGoesOnOnceItEnded) {
    isolation::expect_in_fresh_process([this] {
        auto manager = make_manager(quick_options());
        EXPECT_FALSE(run(wait_for_core_startup(30ms))) << "the start had not run yet";
        std::promise<bool> done;
        auto finished = done.get_future();
        runtime::spawn([](std::promise<bool>* p) -> runtime::Task<void> {
            // The limit of a minute is far longer than the 10 s the test allows below, so a timely
            // result must come from the end of the start and not from the limit.
            p->set_value(co_await wait_for_core_startup(std::chrono::minutes(1)));
        }(&done));
        EXPECT_EQ(finished.wait_for(50ms), std::future_status::timeout);
        // Runs the start to its end on this thread. The waiting task is let go by that end and by
        // nothing else in this test.
        run(run_core_startup(manager));
        ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(finished.get());
        EXPECT_EQ(manager->running_mode(), RunningMode::Sidecar);
    });
}

TEST_F(CoreManagerTest, TheProxyPortInUseIsTheRunningCoresOtherwiseTheConfiguredOne) {
    auto manager = make_manager(quick_options());
    set_core_manager(manager);
    ASSERT_TRUE(run(manager->start_core_and_apply_proxy()));
    auto ready = journal("ready");
    ASSERT_FALSE(ready.empty());
    const std::uint16_t serving = ready.back()["mixed"];
    // The configured port moved on; the core still serves the old one.
    const std::uint16_t configured = free_port();
    // Moves the configured port while the running core keeps the one it was started with. The two
    // checks after it make sure the sources now differ, as equal ports would prove nothing.
    config::set_mixed_port_override(configured);
    ASSERT_EQ(run(config::configured_mixed_port()), configured);
    ASSERT_NE(serving, configured);
    // With a core running, its own port counts. After the stop below, the same call falls back to
    // the configured one.
    EXPECT_EQ(run(resolve_mixed_proxy_port()), serving);
    ASSERT_TRUE(run(manager->stop_core()));
    EXPECT_EQ(run(resolve_mixed_proxy_port()), configured);
    set_core_manager(nullptr);
}

TEST_F(CoreManagerTest, TheStartAtProgramStartWaitsForAnUpdateInsteadOfMovingThePort) {
    auto options = quick_options();
    options.startup_flag_wait = 2s;
    auto manager = make_manager(options);
    // Held before init() begins, so the start meets a busy flag at its first try and has to poll
    // for it.
    ASSERT_TRUE(manager->try_begin_update());
    std::promise<Status> done;
    auto finished = done.get_future();
    runtime::spawn([](CoreManager* m, std::promise<Status>* p) -> runtime::Task<void> {
        p->set_value(co_await m->init());
    }(manager.get(), &done));
    EXPECT_EQ(finished.wait_for(100ms), std::future_status::timeout) << "the start did not wait";
    manager->release_update_flag();
    ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(finished.get());
    EXPECT_EQ(manager->running_mode(), RunningMode::Sidecar);
    EXPECT_EQ(config::mixed_port_override(), 0);

    // A holder that never lets go: the start gives up with the busy text, the port stays.
    ASSERT_TRUE(run(manager->stop_core()));
    // make_manager() took the options by value, so this shortens the wait for the second manager
    // and leaves the first as it was.
    options.startup_flag_wait = 50ms;
    auto patient = make_manager(options);
    ASSERT_TRUE(patient->try_begin_update());
    auto refused = run(patient->init());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().render(), "configuration update is already running");
    EXPECT_EQ(config::mixed_port_override(), 0);
    patient->release_update_flag();
}

TEST_F(CoreManagerTest, TheServiceStartFallsBackToTheSidecarOnlyWhenItsRefusalAllowsIt) {
    // The two codes show opposite answers of the manager: 1004 ends the start, while 1003 lets the
    // sidecar take over. The last row has 1003 too, but the check for another running core
    // objects, and then the service's refusal stands as the failure.
    struct Case {
        std::uint16_t code;
        bool allow_sidecar;
        RunningMode mode;
        std::string_view failure;
    } cases[] = {
        {1004, true, RunningMode::NotRunning, "failed to start Service core at "},
        {1003, true, RunningMode::Sidecar, ""},
        {1003, false, RunningMode::NotRunning, "failed to start Service core at "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        service_->status = {ServiceState::Ready, {}};
        // The fake picks its answer by this count, so without the reset the second round would
        // look past the single refusal and succeed.
        service_->start_calls = 0;
        service_->start_answers = {ServiceStartRefusal{"", c.code, "refused"}};
        service_->allow_sidecar = c.allow_sidecar;
        auto manager = make_manager(quick_options());
        auto started = run(manager->start_core_and_apply_proxy());
        EXPECT_EQ(service_->start_calls, 1) << "a refusal is not retried";
        EXPECT_EQ(manager->running_mode(), c.mode);
        if (c.failure.empty()) {
            EXPECT_TRUE(started) << started.error().render();
            EXPECT_TRUE(manager->run_state().snapshot().sidecar_allowed);
            // Searched and not compared as a whole, since the list collects the notices of the
            // rounds before as well.
            auto n = notices();
            EXPECT_NE(std::find(n.begin(), n.end(),
                                std::pair{notify::NoticeStatus::ServiceCoreSidecarFallback, std::string()}),
                      n.end());
        } else {
            ASSERT_FALSE(started);
            EXPECT_NE(started.error().render().find(c.failure), std::string::npos)
                << started.error().render();
        }
        (void)run(manager->stop_core());
        manager->run_state().update([](RunStateSnapshot& f) { f = RunStateSnapshot{}; });
    }
}

// The owner session of a core the service started is watched only once the
// mode says Service: a watch that looked first would see no service core and end.
TEST_F(CoreManagerTest, AServiceCoresOwnerSessionIsWatchedOnceItIsMarkedRunning) {
    service_->status = {ServiceState::Ready, {}};
    auto manager = make_manager(quick_options());
    // A plain pointer on purpose: the manager's options hold the service, so a shared pointer in
    // the service's callback would close a ring in which neither is freed.
    service_->mode_now = [m = manager.get()] { return m->running_mode(); };
    ASSERT_TRUE(run(manager->start_core_and_apply_proxy()));
    EXPECT_EQ(manager->running_mode(), RunningMode::Service);
    // One entry and no more: the watch began once, and the mode already said Service at that
    // moment.
    EXPECT_EQ(service_->watched_in, std::vector<RunningMode>{RunningMode::Service});
    ASSERT_TRUE(run(manager->stop_core()));
    // The service object lives until the fixture ends, so the callback with its plain pointer is
    // taken out before the manager can go.
    service_->mode_now = nullptr;
}

TEST_F(CoreManagerTest, AServiceStartThatReachesNoServiceIsRetriedThenFallsBack) {
    // With two failed calls the third gets through, three calls in all. With five the tries are
    // used up, and since no service ever refused the core, the sidecar takes over and the start
    // still succeeds.
    struct Case {
        int transport_failures;
        int calls;
        RunningMode mode;
    } cases[] = {{2, 3, RunningMode::Service}, {5, 5, RunningMode::Sidecar}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.transport_failures);
        service_->status = {ServiceState::Ready, {}};
        service_->start_calls = 0;
        // Works together with the count reset above: the fake compares the two, so both have to be
        // set before the start.
        service_->transport_failures = c.transport_failures;
        auto manager = make_manager(quick_options());
        auto started = run(manager->start_core_and_apply_proxy());
        ASSERT_TRUE(started) << started.error().render();
        EXPECT_EQ(service_->start_calls, c.calls);
        EXPECT_EQ(manager->running_mode(), c.mode);
        (void)run(manager->stop_core());
        manager->run_state().update([](RunStateSnapshot& f) { f = RunStateSnapshot{}; });
    }
    service_->transport_failures = 0;
}

TEST_F(CoreManagerTest, AFinalRefusalBelongsToTheStartThatGotIt) {
    service_->status = {ServiceState::Ready, {}};
    service_->start_answers = {ServiceStartRefusal{"", 1004, "refused"}};
    auto manager = make_manager(quick_options());
    ASSERT_FALSE(run(manager->start_core_and_apply_proxy()));
    EXPECT_EQ(manager->running_mode(), RunningMode::NotRunning);

    // The next start fails before it asks the service: nothing refused it,
    // so it goes on with the sidecar.
    service_->socket_unknown = true;
    auto started = run(manager->start_core_and_apply_proxy());
    ASSERT_TRUE(started) << started.error().render();
    EXPECT_EQ(manager->running_mode(), RunningMode::Sidecar);
    // Still the one call of the first start. The second gave up on the unknown socket before it
    // asked the service, which is why the earlier refusal must not be held against it.
    EXPECT_EQ(service_->start_calls, 1);
}

TEST_F(CoreManagerTest, ServiceModeUpdatesAreRefusedOrReplaceTheCoreAsTheServiceAnswers) {
    using Kind = ServiceStageResult::Kind;
    service_->status = {ServiceState::Ready, {}};
    service_->staging = true;
    auto manager = make_manager(quick_options());
    ASSERT_TRUE(run(manager->start_core_and_apply_proxy()));
    ASSERT_EQ(manager->running_mode(), RunningMode::Service);

    service_->stage = {Kind::Refused, "runtime refused by the service"};
    // A refusal of the staged file comes back as the update's error. The core is not stopped for
    // it, as the unchanged stop count below shows.
    auto refused = run(manager->update_config_with_force(true));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().render(), "runtime refused by the service");
    EXPECT_EQ(service_->stop_calls, 0);

    // These three answers do not end the update: the service's core is replaced, which shows as
    // one more stop and a higher readiness generation, and the result is valid.
    for (Kind kind : {Kind::RestartRequired, Kind::Rejected, Kind::Failed}) {
        service_->stage = {kind, "because"};
        const auto generation = manager->readiness_generation();
        const int stops = service_->stop_calls;
        auto replaced = run(manager->update_config_with_force(true));
        ASSERT_TRUE(replaced) << replaced.error().render();
        EXPECT_TRUE(is_valid(*replaced));
        EXPECT_EQ(service_->stop_calls, stops + 1);
        EXPECT_GT(manager->readiness_generation(), generation);
        EXPECT_EQ(manager->running_mode(), RunningMode::Service);
    }
}

// The settings belong to the process, so the next start sees the change. Tests switch it off again
// themselves, and the fixture's destructor restores the earlier value if one ends before that.
void set_tun_setting(bool on) {
    auto settings = run(config::Config::pallow());
    settings.edit_draft([&](config::IPallow& doc) { doc.enable_tun_mode = on; });
    settings.commit();
}

TEST_F(CoreManagerTest, ContinuingWithTheSidecarFollowsTheModeAndTheServiceState) {
    struct Case {
        ServiceState state;
        bool service_mode;
        std::optional<std::string> refusal;
    } cases[] = {
        {ServiceState::Unavailable, false, std::nullopt},
        {ServiceState::Checking, false, "Sidecar continuation is not allowed from NotRunning / Checking"},
        {ServiceState::Ready, true, "Sidecar continuation is not allowed from Service / Ready"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(service_state_text(c.state));
        // A core can be brought into service mode only while the service is ready. The state under
        // test is therefore set after the start and not here.
        service_->status = {c.service_mode ? ServiceState::Ready : ServiceState::NotInstalled, {}};
        auto manager = make_manager(quick_options());
        if (c.service_mode) ASSERT_TRUE(run(manager->start_core_and_apply_proxy()));
        service_->status = {c.state, {}};
        auto continued = run(manager->continue_with_sidecar_exclusive(std::nullopt));
        if (!c.refusal) {
            ASSERT_TRUE(continued) << continued.error().render();
            EXPECT_EQ(manager->running_mode(), RunningMode::Sidecar);
            EXPECT_TRUE(manager->run_state().snapshot().sidecar_allowed);
            // The stored detail must agree with the result: no text after a success, and the very
            // text that was returned after a refusal.
            EXPECT_EQ(notify::pending_failure_store().sidecar_failure().detail, std::nullopt);
        } else {
            ASSERT_FALSE(continued);
            EXPECT_EQ(continued.error().render(), *c.refusal);
            EXPECT_EQ(notify::pending_failure_store().sidecar_failure().detail, *c.refusal);
        }
        EXPECT_FALSE(manager->update_in_progress());
        (void)run(manager->stop_core());
        manager->run_state().update([](RunStateSnapshot& f) { f = RunStateSnapshot{}; });
    }

    // Refused because another update runs: kept on one line with the reason.
    auto manager = make_manager(quick_options());
    ASSERT_TRUE(manager->try_begin_update());
    auto busy = run(manager->continue_with_sidecar_exclusive("code 1003"));
    // Released before the checks, so that a failed assertion does not leave the test with the flag
    // still held.
    manager->release_update_flag();
    ASSERT_FALSE(busy);
    EXPECT_EQ(
        notify::pending_failure_store().sidecar_failure().detail,
        "Service core rejected: code 1003; Sidecar fallback failed: configuration update is already running");
}

TEST_F(CoreManagerTest, RemovingTheServiceStartsASidecarInItsPlace) {
    service_->status = {ServiceState::Ready, {}};
    auto manager = make_manager(quick_options());
    ASSERT_TRUE(run(manager->start_core_and_apply_proxy()));
    ASSERT_EQ(manager->running_mode(), RunningMode::Service);
    // One call does the whole exchange. The counts below show one stop of the service's core and
    // one removal, and the mode shows the sidecar that followed.
    ASSERT_TRUE(run(manager->uninstall_service_and_start_sidecar()));
    EXPECT_EQ(service_->stop_calls, 1);
    EXPECT_EQ(service_->uninstalls, 1);
    EXPECT_EQ(manager->running_mode(), RunningMode::Sidecar);
    EXPECT_TRUE(manager->sidecar_pid());
}

TEST_F(CoreManagerTest, ASidecarStartedForTunHandsOverOnceTheServiceIsReady) {
    set_tun_setting(true);
    // With TUN on, this state lets a sidecar run for now, and the manager goes on watching for a
    // service that could take the core over.
    service_->status = {ServiceState::SidecarAllowed, {}};
    auto manager = make_manager(quick_options());
    ASSERT_TRUE(run(manager->start_core_and_apply_proxy()));
    ASSERT_EQ(manager->running_mode(), RunningMode::Sidecar);
    pid_t sidecar = *manager->sidecar_pid();
    // The sidecar never runs TUN without being elevated.
    EXPECT_NE(read_file(runtime_file()).find("enable: false"), std::string::npos);

    manager->run_state().update([](RunStateSnapshot& f) { f.service = notify::ServiceHealthKind::Ready; });
    service_->probe_ready = true;
    EXPECT_TRUE(wait_until([&] { return manager->running_mode() == RunningMode::Service; }));
    EXPECT_TRUE(wait_until([&] { return !process_alive(sidecar); }));
    EXPECT_EQ(service_->start_calls, 1);
    set_tun_setting(false);
}

TEST_F(CoreManagerTest, AStartThatMustWaitForTheServiceFallsBackOnlyWhenTheServiceIsBroken) {
    // TUN on, no service, not elevated: the start waits for the service.
    set_tun_setting(true);
    // An unknown health is not taken for a broken service, so nothing is started in its place. An
    // unavailable service or one of another version gives way to the sidecar, provided the check
    // for other cores agrees.
    struct Case {
        notify::ServiceHealthKind health;
        bool allow_sidecar;
        RunningMode mode;
    } cases[] = {
        {notify::ServiceHealthKind::Unknown, true, RunningMode::NotRunning},
        {notify::ServiceHealthKind::Unavailable, true, RunningMode::Sidecar},
        {notify::ServiceHealthKind::Unavailable, false, RunningMode::NotRunning},
        {notify::ServiceHealthKind::VersionMismatch, true, RunningMode::Sidecar},
    };
    auto options = quick_options();
    // Bounds how long the start waits for the service before it decides by the health, so the four
    // rounds stay short.
    options.service_wait_limit = 50ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.health));
        service_->status = {ServiceState::NotInstalled, {}};
        service_->allow_sidecar = c.allow_sidecar;
        auto manager = make_manager(options);
        manager->run_state().update([&](RunStateSnapshot& f) {
            f.service = c.health;
            f.unavailable_reason = "the service is broken";
        });
        auto started = run(manager->start_core_and_apply_proxy());
        // The start reports success in all four rows, including those that leave no core running.
        // Whether a core runs has to be read from the mode.
        ASSERT_TRUE(started) << started.error().render();
        EXPECT_EQ(manager->running_mode(), c.mode);
        EXPECT_EQ(service_->start_calls, 0);
        (void)run(manager->stop_core());
    }
    service_->allow_sidecar = true;
    set_tun_setting(false);
}

TEST_F(CoreManagerTest, AFailedHandoffWhoseSidecarRollbackFailsTellsBothFailures) {
    set_tun_setting(true);
    service_->status = {ServiceState::SidecarAllowed, {}};
    auto manager = make_manager(quick_options());
    ASSERT_TRUE(run(manager->start_core_and_apply_proxy()));
    ASSERT_EQ(manager->running_mode(), RunningMode::Sidecar);

    // The service refuses the core, and the sidecar started again ends before it answers.
    service_->start_answers = {ServiceStartRefusal{"", 1004, "refused by the service"}};
    // Changed only now, when the first sidecar is up, so it hits the sidecar that is started again
    // after the refusal. The refusal itself is the first answer the service gives, as it has not
    // been asked before.
    set_behaviour("exit-before-ready: 3");
    manager->run_state().update([](RunStateSnapshot& f) { f.service = notify::ServiceHealthKind::Ready; });
    service_->probe_ready = true;
    // The hand-over runs in the background and has no caller to return an error to. Its outcome is
    // seen in the failure the manager keeps, and later in the notice with the same text.
    ASSERT_TRUE(wait_until([&] { return manager->core_failure().has_value(); }, 60s));
    EXPECT_EQ(manager->running_mode(), RunningMode::NotRunning);
    const std::string detail = manager->core_failure()->detail;
    EXPECT_NE(detail.find("refused by the service"), std::string::npos) << detail;
    EXPECT_NE(detail.find("Mihomo API did not become ready"), std::string::npos) << detail;
    auto n = notices();
    EXPECT_NE(std::find(n.begin(), n.end(), std::pair{notify::NoticeStatus::CoreStartError, detail}),
              n.end());
    set_tun_setting(false);
}

TEST_F(CoreManagerTest, TheFirstRuntimeConfigurationFallsBackToTheBaseWhenTheCoreRejectsIt) {
    // The first line of the written file tells where it came from: a generation that was accepted,
    // or the base configuration put in its place.
    struct Case {
        std::string_view behaviour;
        std::string_view header;
    } cases[] = {
        {"{}", "# Generated by Norvane"},
        {"{check: exit, check-stdout: 'level=error msg=\"bad rule\"'}", "# Norvane Runtime"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        set_behaviour(c.behaviour);
        ASSERT_TRUE(run(prepare_startup_runtime(0ms)));
        EXPECT_EQ(read_file(runtime_file()).rfind(c.header, 0), 0u) << read_file(runtime_file());
        auto runtime_doc = run(config::Config::runtime());
        EXPECT_FALSE(runtime_doc.has_draft());
        EXPECT_TRUE(runtime_doc.committed()->config);
        // The document holds a configuration in both rows, the fall-back included, so this returns
        // at its first look and makes none anew.
        run(ensure_runtime_config(1ms, 1ms));
    }
}

// A profile the core refuses (any profile can be made to fail the check)
// leaves the core to run with the base configuration: it opens no TCP
// controller and no listener that the settings keep closed, and keeps the
// controller socket, as a generation has them.
TEST_F(CoreManagerTest, TheFallBackAfterARefusedCheckKeepsTheSettingsListenersAndController) {
    const std::string controller =
        config::external_controller_address(*run(config::Config::clash()).latest());
    struct Case {
        const char* name;
        std::optional<bool> controller_on, socks_on, http_on;
        std::string controller_written;  // the written "external-controller"
        bool socks_written, http_written;
    } cases[] = {
        {"settings that say nothing", std::nullopt, std::nullopt, std::nullopt, "", false, false},
        {"all switched off", false, false, false, "", false, false},
        {"all switched on", true, true, true, controller, true, true},
    };
    set_behaviour("{check: exit, check-stdout: 'level=error msg=\"bad rule\"'}");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = run(config::Config::pallow());
        settings.edit_draft([&](config::IPallow& doc) {
            // An unset value is tried beside false because a setting that was never made must not
            // open a listener either.
            doc.enable_external_controller = c.controller_on;
            doc.pallow_socks_enabled = c.socks_on;
            doc.pallow_http_enabled = c.http_on;
        });
        settings.commit();
        ASSERT_TRUE(run(prepare_startup_runtime(0ms)));

        const std::string text = read_file(runtime_file());
        ASSERT_EQ(text.rfind("# Norvane Runtime", 0), 0u) << text;
        auto written = values::parse_yaml_value(text);
        ASSERT_TRUE(written && written->is_mapping()) << text;
        const values::YamlMapping& file = written->as_mapping();
        const values::YamlValue* address = file.find("external-controller");
        ASSERT_NE(address, nullptr) << text;
        // The key is written in each case, so its value has to be compared. For the two listeners
        // below it is the presence of the key that counts.
        EXPECT_EQ(*address, values::YamlValue(c.controller_written)) << text;
        EXPECT_EQ(file.find("socks-port") != nullptr, c.socks_written) << text;
        EXPECT_EQ(file.find("port") != nullptr, c.http_written) << text;
        // The core started later writes the runtime document again: it holds the same.
        auto runtime_doc = run(config::Config::runtime());
        ASSERT_TRUE(runtime_doc.committed()->config);
        // Compared as mappings, so the header and the layout of the file play no part.
        EXPECT_EQ(*runtime_doc.committed()->config, file);

        // A generation with these settings has the same controller and socket.
        ASSERT_TRUE(run(config::generate_runtime_config()));
        // Copied out before the discard on the next line, which drops the draft that holds it. The
        // discard also lets the next round begin without an open draft.
        const values::YamlMapping generated = *runtime_doc.latest()->config;
        runtime_doc.discard();
        for (const char* key : {"external-controller", "external-controller-pipe", "secret"}) {
            const values::YamlValue* in_file = file.find(key);
            const values::YamlValue* in_generation = generated.find(key);
            ASSERT_NE(in_generation, nullptr) << key;
            ASSERT_NE(in_file, nullptr) << key << " in\n" << text;
            EXPECT_EQ(*in_file, *in_generation) << key << " in\n" << text;
        }
    }
}

TEST_F(CoreManagerTest, AnOverrideTheGenerationCouldNotApplyIsSwitchedOffSavedAndToldOnce) {
    auto settings = run(config::Config::pallow());
    settings.edit_draft([](config::IPallow& doc) {
        doc.enable_dns_settings = true;
        doc.profile_dns_settings.clear();
    });
    settings.commit();
    (void)config::take_dns_override_notice();
    // Writes a record into the runtime document and commits it, so the reconciliation finds what a
    // generation would have left without one having to fail for real.
    auto record_generation = [](config::DnsOverrideRecord record) {
        auto runtime_doc = run(config::Config::runtime());
        runtime_doc.edit_draft([&](config::IRuntime& doc) { doc.dns_override = record; });
        runtime_doc.commit();
    };
    auto dns_notices = [] {
        auto all = notices();
        return std::count_if(all.begin(), all.end(), [](const auto& n) {
            return n.first == notify::NoticeStatus::DnsOverrideAutoDisabled;
        });
    };
    const fs::path saved = home() / "pallow.yaml";
    // Removed so that a file found later can come only from the reconciliation having saved the
    // settings.
    fs::remove(saved);

    // The profile asked for the override, its unconfirmed policy kept it off.
    record_generation({"p1", "fp", std::nullopt, false, true});
    ASSERT_TRUE(run(config::reconcile_dns_override()));
    EXPECT_EQ(settings.committed()->profile_dns_settings.at("p1"),
              (config::ProfileDnsSettings{false, std::nullopt}));
    EXPECT_NE(read_file(saved).find("p1"), std::string::npos) << read_file(saved);
    EXPECT_EQ(dns_notices(), 1);
    EXPECT_TRUE(config::take_dns_override_notice());
    // Taking the notice also clears it, so the second call finds none.
    EXPECT_FALSE(config::take_dns_override_notice());

    // Settled: nothing is saved again and the user is not told twice.
    fs::remove(saved);
    ASSERT_TRUE(run(config::reconcile_dns_override()));
    EXPECT_FALSE(fs::exists(saved));
    EXPECT_EQ(dns_notices(), 1);

    // A change that switches nothing off is saved without a notice.
    record_generation({"p2", std::nullopt, std::nullopt, true, true});
    ASSERT_TRUE(run(config::reconcile_dns_override()));
    EXPECT_NE(read_file(saved).find("p2"), std::string::npos) << read_file(saved);
    EXPECT_EQ(dns_notices(), 1);
    EXPECT_FALSE(config::take_dns_override_notice());
}

TEST_F(CoreManagerTest, AMissingRuntimeConfigurationIsRetriedWithAGrowingPauseUntilOneIsMade) {
    auto runtime_doc = run(config::Config::runtime());
    runtime_doc.edit_draft([](config::IRuntime& doc) { doc.config.reset(); });
    runtime_doc.commit();
    // No configuration can be made while the current profile's file is a folder.
    fs::create_directories(home() / "profiles" / "Lbroken.yaml" / "in-the-way");
    auto profiles = run(config::Config::profiles());
    // A copy and not a reference, because the edit below replaces the document it is taken from.
    // It is put back at the end.
    const config::IProfiles kept = *profiles.committed();
    profiles.edit_draft([](config::IProfiles& doc) {
        doc.current = "Lbroken";
        doc.items = std::vector<config::PrfItem>{
            {.uid = "Lbroken", .itype = "local", .name = "broken", .file = "Lbroken.yaml"}};
    });
    profiles.commit();
    // Makes sure the fault works before it is relied on. If the generation succeeded here, the
    // pauses measured below would not happen.
    ASSERT_FALSE(run(config::generate_runtime_config())) << "the fault does not stop the generation";

    // Ten retries after the first attempt, pausing 2, 4, then at most 8 ms.
    {
        logging::RecordCapture capture;
        const auto began = std::chrono::steady_clock::now();
        run(ensure_runtime_config(2ms, 8ms));
        // The ten pauses are 2, 4 and eight times 8 ms, 70 ms together. A lower bound is enough,
        // since a busy machine can only make it longer.
        EXPECT_GE(std::chrono::steady_clock::now() - began, 2ms + 4ms + 8 * 8ms);
        auto records = capture.records();
        EXPECT_EQ(std::count_if(records.begin(), records.end(),
                                [](const auto& r) {
                                    return r.message.find("Config init verification failed: ") !=
                                           std::string::npos;
                                }),
                  1);
        // The attempts ran out without an error to the caller. What tells of it is the single
        // record above and the document that is still empty.
        EXPECT_FALSE(run(config::Config::runtime()).latest()->config);
    }

    // Once the fault is gone the next attempt makes one, and nothing is logged.
    fs::remove_all(home() / "profiles" / "Lbroken.yaml");
    std::ofstream(home() / "profiles" / "Lbroken.yaml") << "proxies: []\n";
    {
        logging::RecordCapture capture;
        run(ensure_runtime_config(2ms, 8ms));
        EXPECT_TRUE(run(config::Config::runtime()).latest()->config);
        // An attempt that succeeds must leave no trace of the earlier failures, so the records are
        // searched for the same text as before.
        for (const auto& r : capture.records())
            EXPECT_EQ(r.message.find("Config init verification"), std::string::npos);
    }
    profiles.edit_draft([&](config::IProfiles& doc) { doc = kept; });
    profiles.commit();
}

TEST_F(CoreManagerTest, AKeptStartFailureLastsUntilACoreRuns) {
    auto manager = make_manager(quick_options());
    // Recorded by hand while no core runs, as the start-up task does after a failed start. The
    // successful start below has to clear it.
    manager->record_core_failure({CoreFailure::Kind::StartFailed, "failed to start sidecar core: gone"});
    ASSERT_TRUE(manager->core_failure());
    EXPECT_EQ(core_failure_json(*manager->core_failure()),
              R"({"kind":"startFailed","detail":"failed to start sidecar core: gone"})");
    ASSERT_TRUE(run(manager->start_core_and_apply_proxy()));
    EXPECT_FALSE(manager->core_failure());
    // While a core runs there is nothing to explain.
    manager->record_core_failure({CoreFailure::Kind::ServiceCoreStopped, "late"});
    EXPECT_FALSE(manager->core_failure());
}

// Without a core that can run where the program looks, the start says that
// path and what fixes it, before it takes the core lock or writes anything
// for a core; the note the tray shows says the start is under way, then
// keeps its cause until the next start, and once the core is fixed the
// next start runs it.
TEST_F(CoreManagerTest, AStartWithoutARunnableCoreSaysWhatFixesItUntilItIsFixed) {
    const fs::path folder = tmp_.path() / "program";
    fs::create_directories(folder);
    validate::set_core_dir_provider([folder]() -> Result<fs::path> { return folder; });
    auto options = quick_options();
    std::atomic<int> locks{0};
    // Counts the requests and would grant them, so a count of zero at the end means that the lock
    // was not asked for and not that it was refused.
    options.acquire_core_lock = [&]() -> Result<std::shared_ptr<void>> {
        ++locks;
        return std::make_shared<int>(0);
    };
    auto manager = make_manager(options);
    std::mutex heard_mutex;
    std::vector<CoreStartNote> heard;
    // The listener is told of a change but not of its content, so it reads the note from the
    // manager and keeps the sequence. The notes may be set on another thread, hence the lock.
    manager->set_start_note_listener([&] {
        std::lock_guard lock(heard_mutex);
        heard.push_back(manager->start_note());
    });
    const fs::path core = folder / "pallow-mihomo";
    const std::string shown = "\"" + core.string() + "\"";
    const fs::path stand_in = fs::path(NORVANE_STUB_CORE_DIR) / "pallow-mihomo";
    struct Case {
        std::string name;
        std::function<void()> make;
        std::string cause;
    };
    const std::vector<Case> cases = {
        {"no file", [] {},
         "no core executable at " + shown + ": put a mihomo release binary there as an executable file"},
        {"unpacked without its execute permission",
         [&] {
             fs::copy_file(stand_in, core);
             fs::permissions(core, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
         },
         "the core file " + shown + " is not executable; make it so with: chmod +x '" + core.string() + "'"},
        {"an archive not unpacked",
         [&] {
             // The length is given because the fourth byte is zero, at which a string made from a
             // bare pointer would end.
             std::ofstream(core, std::ios::binary) << std::string("\x1f\x8b\x08\x00", 4) << "mihomo";
             // Made executable so that the case gets past the check of the permission and is
             // refused for its content.
             fs::permissions(core, fs::perms::owner_all, fs::perm_options::replace);
         },
         "the core file " + shown +
             " is not a program (it is a compressed archive, not unpacked): put the unpacked mihomo release "
             "binary there"},
    };
    const CoreStartNote starting{CoreStartNote::Kind::Starting, {}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case begins without a file, whatever the one before it left behind.
        fs::remove(core);
        c.make();
        {
            std::lock_guard lock(heard_mutex);
            heard.clear();
        }
        // The second attempt begins with the failed note still in place. It has to say that a
        // start is under way and then fail again, which gives the four notes compared below.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto started = run(manager->start_core_and_apply_proxy());
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error().render(), c.cause);
            EXPECT_EQ(manager->running_mode(), RunningMode::NotRunning);
        }
        const CoreStartNote failed{CoreStartNote::Kind::Failed, c.cause};
        EXPECT_EQ(manager->start_note(), failed);
        std::lock_guard lock(heard_mutex);
        EXPECT_EQ(heard, (std::vector<CoreStartNote>{starting, failed, starting, failed}));
    }
    EXPECT_EQ(locks.load(), 0);
    EXPECT_TRUE(journal("start").empty());

    fs::remove(core);
    fs::copy_file(stand_in, core);
    {
        std::lock_guard lock(heard_mutex);
        heard.clear();
    }
    ASSERT_TRUE(run(manager->start_core_and_apply_proxy()));
    EXPECT_EQ(manager->running_mode(), RunningMode::Sidecar);
    EXPECT_EQ(manager->start_note(), CoreStartNote{});
    std::lock_guard lock(heard_mutex);
    EXPECT_EQ(heard, (std::vector<CoreStartNote>{starting, CoreStartNote{}}));
}

// Holds `port` on 127.0.0.1 as another program would; -1 when it is taken.
int hold_loopback_port_at(std::uint16_t port) {
    // Closed on exec, because a core started while the port is held would otherwise inherit the
    // socket and keep the port busy after the test has closed it.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// Another program takes the core's port while no core runs, and a start
// follows, whatever asks for it: a restart from the tray or a command, a
// configuration update (which holds the runtime document's edit) or a
// settings change (which holds the configuration-update lock). Each moves
// the port for this run, runs the core on the new one, and the log names
// the held port and its holder; the fallback never waits on its caller.
TEST_F(CoreManagerTest, EveryStartOnAPortAnotherProgramHoldsMovesItAndNamesTheHolder) {
    enum class Caller { Restart, ConfigurationUpdate, SettingsChange };
    // The test process itself is the other program here. Its name is read from the link to its
    // executable, to be compared with the one in the log.
    const std::string self = fs::read_symlink("/proc/self/exe").filename().string();
    for (Caller caller : {Caller::Restart, Caller::ConfigurationUpdate, Caller::SettingsChange}) {
        SCOPED_TRACE(static_cast<int>(caller));
        // Undoes the move of the round before, so that each caller begins on the configured port.
        config::set_mixed_port_override(0);
        const std::uint16_t port = free_port();
        set_base_mixed_port(port);
        ASSERT_TRUE(run(config::generate_runtime_config()));
        run(config::Config::runtime()).commit();
        auto manager = make_manager(quick_options());
        ASSERT_TRUE(run(manager->start_core_and_apply_proxy()));
        ASSERT_EQ(journal("ready").back()["mixed"], port);
        ASSERT_TRUE(run(manager->stop_core()));
        // Taken only after the core has stopped and let go of the port; while it ran, the bind
        // would have failed.
        const int holder = hold_loopback_port_at(port);
        ASSERT_GE(holder, 0);

        logging::RecordCapture capture;
        Status started;
        switch (caller) {
            case Caller::Restart:
                started = run(manager->restart_core_exclusive());
                break;
            case Caller::ConfigurationUpdate:
                // No core answers the reload, so the update restarts it.
                started = run(manager->update_runtime_config());
                break;
            case Caller::SettingsChange:
                started = run([](CoreManager* m) -> runtime::Task<Status> {
                    // Kept in a local for the whole restart. A fallback that asked for the same
                    // lock would wait for its own caller and not return.
                    auto held = co_await config::lock_config_update();
                    co_return co_await m->restart_core_exclusive();
                }(manager.get()));
                break;
        }
        ::close(holder);
        ASSERT_TRUE(started) << started.error().render();
        EXPECT_EQ(manager->running_mode(), RunningMode::Sidecar);
        const std::uint16_t moved = config::mixed_port_override();
        EXPECT_NE(moved, 0);
        EXPECT_NE(moved, port);
        EXPECT_EQ(journal("ready").back()["mixed"], moved);
        // What runs is what the program reads, and the stored port stays the user's.
        auto committed = run(config::Config::runtime()).committed();
        ASSERT_TRUE(committed->config);
        EXPECT_EQ(config::clash_mixed_port(*committed->config), moved);
        EXPECT_EQ(config::clash_mixed_port(*run(config::Config::clash()).committed()), port);
        // Three warnings are looked for: who holds the port, where the core serves now, and the
        // first of at most three further tries. They are searched among the records, so others may
        // stand between them.
        const std::vector<std::string> told = {
            fmt::format("mixed proxy port {} is held by {} (PID {})", port, self, ::getpid()),
            fmt::format("Mixed proxy port {} is externally occupied; serving on {} for this session only",
                        port, moved),
            "Retrying core startup after mixed proxy port fallback (1/3): ",
        };
        const auto warnings = capture.messages(logging::Level::Warn);
        for (const std::string& line : told) {
            EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const std::string& m) {
                return m.find(line) != std::string::npos;
            })) << line;
        }
        EXPECT_EQ(manager->start_note(), CoreStartNote{});
        ASSERT_TRUE(run(manager->stop_core()));
    }
}

// The listener-port save runs the ports the user chose as they are: its
// restart on a port another program took meanwhile fails (the save reports
// the conflict itself) and moves nothing.
TEST_F(CoreManagerTest, TheListenerPortSavesRestartKeepsTheChosenPort) {
    std::uint16_t busy = 0;
    const int holder = hold_a_loopback_port(busy);
    ASSERT_GE(holder, 0);
    set_base_mixed_port(busy);
    ASSERT_TRUE(run(config::generate_runtime_config()));
    run(config::Config::runtime()).commit();
    auto manager = make_manager(quick_options());
    // The inner restart leaves the update flag to its caller, so the test takes it before the call
    // and gives it back after.
    ASSERT_TRUE(manager->try_begin_update());
    auto restarted = run(manager->restart_core_inner(BusyPort::Keep));
    manager->release_update_flag();
    ::close(holder);
    ASSERT_FALSE(restarted);
    EXPECT_EQ(restarted.error().message(), "Mihomo API did not become ready");
    EXPECT_EQ(manager->running_mode(), RunningMode::NotRunning);
    EXPECT_EQ(config::mixed_port_override(), 0);
    // A single start record means that the busy port was met once and the core was not tried again
    // on the same or another port.
    EXPECT_EQ(journal("start").size(), 1u) << "the start was tried again";
}

TEST_F(CoreManagerTest, ACoreLockHeldElsewhereRefusesTheStart) {
    // A refusal that names a running core process is shown as the translated text. Any other
    // reason, as in the second row, is passed on word for word.
    struct Case {
        std::string refusal;
        bool translated;
    } cases[] = {
        {"process pallow-mihomo-alpha (PID 42) is still running; refusing a second core", true},
        {"another Service or Sidecar owns core execution", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal);
        auto options = quick_options();
        options.acquire_core_lock = [&]() -> Result<std::shared_ptr<void>> { return fail(c.refusal); };
        auto manager = make_manager(options);
        auto started = run(manager->start_core_and_apply_proxy());
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().render(),
                  c.translated ? i18n::translate("core.alreadyRunning") : c.refusal);
        EXPECT_EQ(manager->running_mode(), RunningMode::NotRunning);
        EXPECT_TRUE(journal("start").empty()) << "a core was started";
    }
}

// A core an earlier run left running holds the mixed port and the data
// folder. One whose program has ended is ended by the start, which then
// runs its own core on the same port; one whose program still runs keeps
// the refusal and runs on.
TEST_F(CoreManagerTest, AStartEndsACoreOfAnEndedRunAndRefusesBesideAnyOther) {
    service_->look_for_cores = true;
    struct Case {
        const char* what;
        std::string program;
        bool ended;
    } cases[] = {
        {"its program has ended", service::testing::ended_program_stamp(), true},
        {"its program still runs", service::testing::running_program_stamp(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Holding the port the new core needs, and answering SIGTERM not at all.
        const std::string config = codec::base64_encode(fmt::format("mixed-port: {}\n", mixed_port_));
        service::testing::StartedProcess left(
            fs::path(NORVANE_STUB_CORE_DIR) / "pallow-mihomo",
            {"pallow-mihomo", "-d", home().string(), "-config", config},
            {"NORVANE_STUB_CORE={sigterm: ignore}",
             "NORVANE_STUB_CORE_JOURNAL=" + (tmp_.path() / "journal.jsonl").string(),
             std::string(service::kCoreProgramVariable) + "=" + c.program});
        // Its ready record says that the left-over core now serves the port, so the start that
        // follows really finds it taken.
        ASSERT_TRUE(wait_until([&] {
            for (const auto& j : journal("ready"))
                if (j["pid"] == left.pid()) return true;
            return false;
        }));
        auto options = quick_options();
        options.stop_wait = 300ms;
        auto manager = make_manager(options);
        logging::RecordCapture capture;
        auto started = run(manager->start_core_and_apply_proxy());
        bool told = false;
        for (const auto& m : capture.messages(logging::Level::Warn))
            told |= m.find(fmt::format(
                        "the earlier run's core PID {} did not end within 300 ms of SIGTERM; killed it",
                        left.pid())) != std::string::npos;
        if (c.ended) {
            ASSERT_TRUE(started) << started.error().render();
            EXPECT_TRUE(left.wait_end(5000ms)) << "the earlier run's core runs on";
            EXPECT_TRUE(told);
            EXPECT_EQ(signals_of(left.pid()), std::vector<int>{SIGTERM});
            const pid_t pid = *manager->sidecar_pid();
            // Stays at -1 if our own core wrote no ready record, and the comparison below then
            // fails.
            int port = -1;
            for (const auto& j : journal("ready"))
                if (j["pid"] == pid) port = j["mixed"];
            // The configured port and not a moved one: the left-over core was ended first, so the
            // port was free again when our own core needed it.
            EXPECT_EQ(port, mixed_port_);
            EXPECT_TRUE(run(manager->stop_core()));
        } else {
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error().render(), i18n::translate("core.alreadyRunning"));
            EXPECT_FALSE(told);
            // Nothing was sent to a core whose program still runs. It is left alone and not merely
            // spared the kill.
            EXPECT_TRUE(signals_of(left.pid()).empty());
            EXPECT_TRUE(left.running());
        }
    }
}

// The sidecar and a core of the service exclude each other through the
// lock files the settings name, here in this test's folder.
TEST_F(CoreManagerTest, TheCoreExecutionLockKeepsOneCoreAtATime) {
    ScopedEnv primary(std::string(service_ipc::kCoreLockFileSetting),
                      (tmp_.path() / "service.lock").string());
    ScopedEnv legacy(std::string(service_ipc::kLegacyCoreLockFileSetting),
                     (tmp_.path() / "legacy.lock").string());
    // Reads the paths from the settings on each call and tries the lock as an independent holder
    // would. The lock lasts as long as the returned value.
    auto take_lock = [] {
        service_ipc::CoreLockEnvironment env;
        env.paths = service_ipc::configured_core_lock_paths();
        return service_ipc::acquire_core_execution_lock(env);
    };
    auto manager = make_manager(quick_options());

    // Another holder (the service running its core) refuses the sidecar.
    {
        auto held = take_lock();
        ASSERT_TRUE(held) << held.error().render();
        auto refused = run(manager->start_core_and_apply_proxy());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().render(), service_ipc::kCoreLockBusy);
        EXPECT_EQ(manager->running_mode(), RunningMode::NotRunning);
        EXPECT_TRUE(journal("start").empty()) << "a core was started";
    }

    // Released, the sidecar starts and now holds it against everyone else.
    ASSERT_TRUE(run(manager->start_core_and_apply_proxy())) << "start";
    // The file of the older setting was made as well, so a holder that knows only that one is kept
    // out too.
    EXPECT_TRUE(fs::exists(tmp_.path() / "legacy.lock"));
    auto busy = take_lock();
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().render(), service_ipc::kCoreLockBusy);

    // A stop gives it back once the sidecar is gone.
    ASSERT_TRUE(run(manager->stop_core()));
    // The value is a temporary, so the lock taken here is given back at the end of the statement.
    EXPECT_TRUE(take_lock());
}

TEST_F(CoreManagerTest, AnElevatedStartWithTunOnAndNoServiceStartsTheSidecar) {
    set_tun_setting(true);
    auto options = quick_options();
    // An elevated program can run TUN in its own sidecar, so the start does not wait for a service
    // as it does without that right.
    options.is_admin = [] { return true; };
    auto manager = make_manager(options);
    auto started = run(manager->start_core_and_apply_proxy());
    // Switched off before the result is looked at, so a failed assertion cannot leave TUN on.
    set_tun_setting(false);
    ASSERT_TRUE(started) << started.error().render();
    EXPECT_EQ(manager->running_mode(), RunningMode::Sidecar);
}

TEST_F(CoreManagerTest, ACommittedProfilesUpdateHandsTheFlagToItsCaller) {
    auto options = quick_options();
    std::atomic<int> bumps{0};
    // Counts how often the manager asks for a new generation of the node choices, which a refused
    // update must not do.
    options.bump_selected_nodes_generation = [&] { ++bumps; };
    auto manager = make_manager(options);
    ASSERT_TRUE(run(manager->start_core_and_apply_proxy()));
    auto profiles = *run(config::Config::profiles()).committed();
    auto committed = run(manager->update_config_forced_with_profiles(profiles, profiles));
    ASSERT_TRUE(committed) << committed.error().render();
    EXPECT_TRUE(committed->committed);
    EXPECT_TRUE(fs::exists(home() / "profiles.yaml"));
    // Until the caller lets go, other updates are refused.
    EXPECT_TRUE(manager->update_in_progress());
    auto busy = run(manager->update_config_with_force(true));
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, ValidationOutcome::Status::Busy);
    // A refused profiles update leaves a running restore of the saved node choices alone.
    auto refused = run(manager->update_config_forced_with_profiles(profiles, profiles));
    // A refusal because of the held flag is a result that was not committed and not an error, so
    // the field has to be read.
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->committed);
    EXPECT_EQ(bumps.load(), 1);
    // The caller gives the flag back once it has finished with the committed update. Without this
    // call the next update would be refused like the one above.
    manager->release_update_flag();
    auto next = run(manager->update_config_forced_with_profiles(profiles, profiles));
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->committed);
    EXPECT_EQ(bumps.load(), 2);
    manager->release_update_flag();
}

TEST_F(CoreManagerTest, AProfilesUpdateCommitsTheDocumentItSavesOrPutsThePreviousBack) {
    auto manager = make_manager(quick_options());
    ASSERT_TRUE(run(manager->start_core_and_apply_proxy()));
    const auto previous = *run(config::Config::profiles()).committed();
    auto next = previous;
    config::PrfItem added;
    added.uid = "Ladded";
    added.itype = "local";
    added.name = "added";
    // The list is optional and may be missing in a fresh document, so it is made before something
    // is added to it.
    if (!next.items) next.items.emplace();
    next.items->push_back(added);

    // The save fails (a folder stands where the file goes): nothing of `next` stays.
    fs::create_directories(home() / "profiles.yaml" / "in-the-way");
    auto failed = run(manager->update_config_forced_with_profiles(next, previous));
    ASSERT_FALSE(failed);
    // The failure gives the flag back, and the checks below show the previous document in place
    // and the core still running.
    EXPECT_FALSE(manager->update_in_progress());
    EXPECT_EQ(*run(config::Config::profiles()).committed(), previous);
    EXPECT_EQ(manager->running_mode(), RunningMode::Sidecar);
    fs::remove_all(home() / "profiles.yaml");

    // Committed: the program reads what was saved and what runs.
    auto done = run(manager->update_config_forced_with_profiles(next, previous));
    ASSERT_TRUE(done) << done.error().render();
    ASSERT_TRUE(done->committed);
    manager->release_update_flag();
    // Compared as a whole document, so an entry lost or altered between the update and the commit
    // would show.
    EXPECT_EQ(*run(config::Config::profiles()).committed(), next);
    EXPECT_NE(read_file(home() / "profiles.yaml").find("Ladded"), std::string::npos);
}

TEST_F(CoreManagerTest, AConfigurationTheServiceStagedIsReloadedFromWhereItWasStaged) {
    // The service's core: a stand-in started here on the service's socket.
    auto staged_file = run(config::generate_runtime_file());
    ASSERT_TRUE(staged_file);
    service_->service_socket = tmp_.path() / "run" / "service-core.sock";
    // Takes the same arguments as a sidecar, but listens on the socket the fake service names. The
    // manager did not start it and so has no process of its own to stop.
    platform::ChildCommand command{fs::path(NORVANE_STUB_CORE_DIR) / "pallow-mihomo",
                                   {"-d", home().string(), "-f", staged_file->string(), "-ext-ctl-unix",
                                    service_->service_socket.string()},
                                   {}};
    auto service_core = platform::ChildProcess::spawn(command, {});
    ASSERT_TRUE(service_core);
    // The manager is made only after this core answers, since a start through the fake service
    // launches nothing and just expects a core on the socket.
    ASSERT_TRUE(wait_until([&] { return !journal("ready").empty(); }));

    service_->status = {ServiceState::Ready, {}};
    service_->staging = true;
    auto manager = make_manager(quick_options());
    ASSERT_TRUE(run(manager->start_core_and_apply_proxy()));
    ASSERT_EQ(manager->running_mode(), RunningMode::Service);
    const auto generation = manager->readiness_generation();

    // The service's copy, not the local file, is what the core loads.
    const fs::path copy = home() / "service-staged.yaml";
    fs::copy_file(*staged_file, copy);
    // The answer carries the path of the copy. The reload record is compared with this path below,
    // which tells it from a reload of the local file.
    service_->stage = {ServiceStageResult::Kind::Staged, copy.string()};
    auto updated = run(manager->update_config_with_force(true));
    ASSERT_TRUE(updated) << updated.error().render();
    EXPECT_TRUE(is_valid(*updated));
    ASSERT_FALSE(journal("reload").empty());
    EXPECT_EQ(journal("reload").back()["path"], copy.string());
    EXPECT_EQ(service_->stop_calls, 0);
    // No stop was asked for and the generation did not move, so the configuration went into the
    // core that was already running.
    EXPECT_EQ(manager->readiness_generation(), generation);
    (void)(*service_core)->kill();
}

}  // namespace
}  // namespace norvane::manager
