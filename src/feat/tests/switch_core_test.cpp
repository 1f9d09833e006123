// Profile changes applied by the core manager to the stand-in core: a
// profile the core accepts becomes current and its node choice is put back;
// one the core rejects leaves the previous profile current; a refreshed
// current profile the core cannot run leaves the previous file, document and
// core in place.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "libs/controller/mihomo.hpp"
#include "src/config/config.hpp"
#include "src/core/manager/core_manager.hpp"
#include "src/core/validate/core_binary.hpp"
#include "src/enhance/runtime/runtime_file.hpp"
#include "src/feat/hooks.hpp"
#include "src/feat/profile_refresh.hpp"
#include "src/feat/profile_switch.hpp"
#include "src/feat/selected_nodes.hpp"
#include "src/platform/testing/env_fixture.hpp"
#include "src/platform/testing/free_port.hpp"
#include "src/utils/net/tests/test_servers.hpp"

namespace norvane::feat {
namespace {

namespace fs = std::filesystem;
using platform::testing::TempDir;

// Drives a task to its end on the global runtime and hands back its result, so the test bodies
// stay plain sequential code: each step has finished before the next one starts.
template <class T>
T run(runtime::Task<T> task) {
    return runtime::global().block_on(std::move(task));
}

std::uint16_t free_port() {
    return platform::testing::free_loopback_port();
}

// Polls `done` every 5 ms until it holds or the limit has passed. The condition is tried before
// the clock is looked at, so it runs at least once even with a limit of zero. The limit is not a
// hard one: a call to `done` that is under way is not interrupted.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The choice the first test stores is n2, the second entry of the group, so a group simply left at
// its first entry cannot pass for a restored one.
constexpr std::string_view kNodes =
    "proxies:\n"
    "  - {name: n1, type: http, server: 127.0.0.1, port: 1}\n"
    "  - {name: n2, type: http, server: 127.0.0.1, port: 2}\n"
    "proxy-groups:\n"
    "  - {name: Proxy, type: select, proxies: [n1, n2]}\n";

// Starts the core on La, then switches to Lbad and to Lb. The rejected switch comes first, so the
// accepted one also shows that a rejection leaves the manager able to take the next change.
TEST(SwitchThroughTheCore, AcceptedProfilesBecomeCurrentWithTheirNodeChoices) {
    TempDir tmp;
    ::setenv("XDG_DATA_HOME", (tmp.path() / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (tmp.path() / "run").c_str(), 1);
    ::unsetenv("NORVANE_STUB_CORE");
    fs::path home = tmp.path() / "data" / "com.norvane.pallow";
    fs::create_directories(home / "profiles");
    fs::create_directories(tmp.path() / "run");
    // `replace` sets the mode to exactly 0700 whatever the umask left, which is what the XDG
    // specification asks of a runtime directory.
    fs::permissions(tmp.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
    // Each stream is a temporary, so the file is flushed and closed at the end of its statement,
    // before the core or the configuration code can read it.
    std::ofstream(home / "profiles" / "La.yaml") << "proxies: []\n";
    std::ofstream(home / "profiles" / "Lb.yaml") << kNodes;
    std::ofstream(home / "profiles" / "Lbad.yaml") << "proxies: []\nstub-core:\n  check: exit\n";
    validate::set_core_dir_provider([]() -> Result<fs::path> { return fs::path(NORVANE_STUB_CORE_DIR); });

    controller::ControllerPluginOptions controller_options;
    // The same socket path is given to the manager below. The two must agree, or the client would
    // ask at a path where the started core does not listen.
    controller_options.socket_path = (tmp.path() / "run" / "core.sock").string();
    controller_options.home_dir = [home]() -> Result<fs::path> { return home; };
    auto mihomo = *controller::Mihomo::create(std::move(controller_options));
    manager::CoreManagerOptions options;
    // Short probes, but a window of seconds for a core started on a busy machine.
    options.probe_interval = std::chrono::milliseconds(10);
    // 1000 attempts 10 ms apart make a window of about 10 seconds; a core that is ready earlier
    // ends the wait earlier.
    options.readiness_attempts = 1000;
    options.controller = [mihomo] { return mihomo; };
    options.sidecar_socket = [&tmp]() -> Result<fs::path> { return tmp.path() / "run" / "core.sock"; };
    options.is_admin = [] { return false; };
    manager::set_core_manager(manager::CoreManager::create(std::move(options)));

    ProfileHooks hooks;
    // The manager is looked up at each call instead of being captured, so the hook holds no
    // reference that would keep it alive after the test takes it down.
    hooks.update_config_with_force = [](bool force) -> runtime::Task<Result<ValidationOutcome>> {
        co_return co_await manager::core_manager()->update_config_with_force(force);
    };
    // The controller client has its own error type; the hooks speak in the general failure type,
    // so errors are converted here and in the next hook.
    hooks.request_proxies = [mihomo]() -> runtime::Task<Result<controller::Proxies>> {
        auto proxies = co_await mihomo->request_proxies();
        if (!proxies) co_return std::unexpected(proxies.error().to_failure());
        co_return std::move(*proxies);
    };
    hooks.request_select_node = [mihomo](std::string group, std::string node) -> runtime::Task<Status> {
        auto selected = co_await mihomo->request_select_node(std::move(group), std::move(node));
        if (!selected) co_return std::unexpected(selected.error().to_failure());
        co_return Status{};
    };
    set_profile_hooks(hooks);
    install_selected_nodes_restore();
    // The pauses are cut to milliseconds to keep the test short. A late retry window of 100 ms
    // with pauses of 10 ms leaves room for roughly ten retries.
    set_restore_timings({.proxies_pause = std::chrono::milliseconds(10),
                         .confirm_pause = std::chrono::milliseconds(10),
                         .late_retry_window = std::chrono::milliseconds(100),
                         .late_retry_pause = std::chrono::milliseconds(10)});

    // Edits go to a draft and count only after `commit`. The handle is kept because it shares its
    // state with the program's profiles: the checks below read through it what the switches
    // committed.
    auto draft = run(config::Config::profiles());
    draft.edit_draft([](config::IProfiles& doc) {
        config::PrfItem b{.uid = "Lb", .itype = "local", .name = "B", .file = "Lb.yaml"};
        // Only Lb carries a stored choice. La, the profile in use at first, has none, so n2 can
        // reach the core only by way of the switch to Lb.
        b.selected = std::vector<config::PrfSelected>{{"Proxy", "n2"}};
        doc.current = "La";
        doc.items = std::vector<config::PrfItem>{
            {.uid = "La", .itype = "local", .name = "A", .file = "La.yaml"},
            b,
            {.uid = "Lbad", .itype = "local", .name = "Bad", .file = "Lbad.yaml"}};
    });
    draft.commit();
    // A free mixed port, and the first runtime configuration as the program's start makes it.
    auto clash = run(config::Config::clash());
    clash.edit_draft([](config::IClashTemp& doc) {
        doc.insert(values::YamlValue(std::string("mixed-port")),
                   values::YamlValue(std::uint64_t{free_port()}));
    });
    clash.commit();
    // The result is checked before the commit, so a configuration that could not be generated is
    // never made the current one. The core is started only after that commit.
    auto generated = run(config::generate_runtime_config());
    ASSERT_TRUE(generated) << generated.error().render();
    run(config::Config::runtime()).commit();
    auto started = run(manager::core_manager()->start_core_and_apply_proxy());
    ASSERT_TRUE(started) << started.error().render();

    // A rejection by the core is an outcome, not an error: the call succeeds and carries the
    // status Invalid. An error here would mean that the switch itself could not be carried out.
    auto rejected = run(switch_current_profile("Lbad"));
    ASSERT_TRUE(rejected) << rejected.error().render();
    EXPECT_EQ(rejected->status, ValidationOutcome::Status::Invalid);
    EXPECT_EQ(draft.committed()->current, "La");

    auto accepted = run(switch_current_profile("Lb"));
    ASSERT_TRUE(accepted) << accepted.error().render();
    EXPECT_EQ(accepted->status, ValidationOutcome::Status::Valid)
        << ipc::display_validation_outcome(*accepted);
    EXPECT_EQ(draft.committed()->current, "Lb");
    // Polled because the node choice need not be in place when the switch returns. A failed
    // request or a group without a current node counts as not yet, and the order of the tests
    // keeps either from being dereferenced.
    EXPECT_TRUE(eventually([&] {
        auto group = run(mihomo->request_group("Proxy"));
        return group && group->now && *group->now == "n2";
    }));

    (void)run(manager::core_manager()->stop_core());
    // The core is stopped while its manager is still installed. The manager, the hooks and the
    // directory provider are process-wide, so they are cleared to keep them out of the next test.
    manager::set_core_manager(nullptr);
    set_profile_hooks({});
    validate::set_core_dir_provider(nullptr);
}

// Reads the bytes unchanged, so texts can be compared exactly. A file that cannot be opened reads
// as empty, which never equals the profile text expected below.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Refreshes the running profile with a text that downloads well and passes the check but cannot be
// run, then compares file, document and core with what was there before.
TEST(SwitchThroughTheCore, ARefreshOfTheCurrentProfileThatCannotRunPutsEverythingBack) {
    TempDir tmp;
    ::setenv("XDG_DATA_HOME", (tmp.path() / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (tmp.path() / "run").c_str(), 1);
    ::unsetenv("NORVANE_STUB_CORE");
    ::setenv("NORVANE_STUB_CORE_JOURNAL", (tmp.path() / "journal.jsonl").c_str(), 1);
    fs::path home = tmp.path() / "data" / "com.norvane.pallow";
    fs::create_directories(home / "profiles");
    fs::create_directories(tmp.path() / "run");
    fs::permissions(tmp.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
    const std::string old_text = std::string(kNodes);
    std::ofstream(home / "profiles" / "Rsub.yaml") << old_text;
    validate::set_core_dir_provider([]() -> Result<fs::path> { return fs::path(NORVANE_STUB_CORE_DIR); });

    // The new subscription passes the check, but the core does not reload it
    // (it reloads nothing) and does not start with it.
    std::ofstream(tmp.path() / "faults.yaml") << "reload-error: refused\n";
    ::setenv("NORVANE_STUB_CORE_FILE", (tmp.path() / "faults.yaml").c_str(), 1);
    // The old text plus a section that makes the core exit early. This fault travels with the
    // profile, so a core given the old text can still start, while the refused reload set through
    // the environment holds for both texts.
    const std::string new_text = std::string(kNodes) + "stub-core:\n  exit-before-ready: 3\n";
    using namespace net::testing;
    // Answers each request with the new text, whatever its path. The handler refers to `new_text`,
    // which is declared first and therefore outlives the server.
    TestServer server(TlsMode::None, nullptr,
                      [&](const SeenRequest&) { return Answer{http_response(200, "OK", new_text, {})}; });

    controller::ControllerPluginOptions controller_options;
    controller_options.socket_path = (tmp.path() / "run" / "core.sock").string();
    controller_options.home_dir = [home]() -> Result<fs::path> { return home; };
    auto mihomo = *controller::Mihomo::create(std::move(controller_options));
    manager::CoreManagerOptions options;
    // Short probes, but a window of seconds for a core started on a busy machine.
    options.probe_interval = std::chrono::milliseconds(10);
    options.readiness_attempts = 1000;
    options.controller = [mihomo] { return mihomo; };
    options.sidecar_socket = [&tmp]() -> Result<fs::path> { return tmp.path() / "run" / "core.sock"; };
    options.is_admin = [] { return false; };
    manager::set_core_manager(manager::CoreManager::create(std::move(options)));
    ProfileHooks hooks;
    hooks.update_config_with_force = [](bool force) -> runtime::Task<Result<ValidationOutcome>> {
        co_return co_await manager::core_manager()->update_config_with_force(force);
    };
    // Hands the manager both documents and the undo step, so it has what it needs to go back when
    // the new configuration fails. Its error is passed on as it is; only a success is repacked
    // into the feature's own type.
    hooks.update_config_forced_with_profiles =
        [](config::IProfiles next, config::IProfiles previous,
           ProfilesUndo undo) -> runtime::Task<Result<ProfilesUpdate>> {
        auto done = co_await manager::core_manager()->update_config_forced_with_profiles(
            std::move(next), std::move(previous), std::move(undo));
        if (!done) co_return std::unexpected(std::move(done.error()));
        co_return ProfilesUpdate{done->committed, done->outcome};
    };
    // Releasing the update flag is a hook of its own, apart from the update above, so the one who
    // asked for the update decides when it is over. The test ends by checking that the flag is not
    // left set.
    hooks.end_profiles_update = [] { manager::core_manager()->release_update_flag(); };
    set_profile_hooks(hooks);

    auto draft = run(config::Config::profiles());
    draft.edit_draft([&](config::IProfiles& doc) {
        doc.current = "Rsub";
        doc.items = std::vector<config::PrfItem>{{.uid = "Rsub",
                                                  .itype = "remote",
                                                  .name = "Sub",
                                                  .file = "Rsub.yaml",
                                                  .url = server.origin() + "/sub",
                                                  .updated = 1}};
    });
    draft.commit();
    auto clash = run(config::Config::clash());
    clash.edit_draft([](config::IClashTemp& doc) {
        doc.insert(values::YamlValue(std::string("mixed-port")),
                   values::YamlValue(std::uint64_t{free_port()}));
    });
    clash.commit();
    ASSERT_TRUE(run(config::generate_runtime_config()));
    run(config::Config::runtime()).commit();
    auto started = run(manager::core_manager()->start_core_and_apply_proxy());
    ASSERT_TRUE(started) << started.error().render();

    // A copy of the whole document, taken before the refresh. Comparing all of it later also
    // catches a change to a single field, such as `updated` or `url`.
    const config::IProfiles before = *draft.committed();
    auto refreshed = run(refresh_remote_profile("Rsub", std::nullopt, true));
    // Unlike the rejected switch in the test above, this comes back as an error: the new text got
    // past the check and failed only when it was applied.
    ASSERT_FALSE(refreshed);
    EXPECT_NE(refreshed.error().render().find("failed to apply the configuration"), std::string::npos)
        << refreshed.error().render();
    // One download in all: the failure to apply it does not make the refresh fetch the
    // subscription again.
    EXPECT_EQ(server.requests().size(), 1u);
    // The old file, the old document, and a core running the old configuration.
    EXPECT_EQ(read_text(home / "profiles" / "Rsub.yaml"), old_text);
    EXPECT_EQ(*draft.committed(), before);
    // The mode is the manager's own view; the version request after it shows that a core really
    // answers on the socket.
    EXPECT_EQ(manager::core_manager()->running_mode(), manager::RunningMode::Sidecar);
    EXPECT_TRUE(run(mihomo->request_core_version()));
    EXPECT_EQ(read_text(home / "quorvel.yaml").find("reload-error"), std::string::npos);
    EXPECT_FALSE(manager::core_manager()->update_in_progress());

    (void)run(manager::core_manager()->stop_core());
    manager::set_core_manager(nullptr);
    set_profile_hooks({});
    validate::set_core_dir_provider(nullptr);
    ::unsetenv("NORVANE_STUB_CORE_FILE");
}

}  // namespace
}  // namespace norvane::feat
