/*
 * Drives the port-saving transaction against a temporary home directory and a stub core, then
 * checks both the returned answer and what is left on disk. The fixture commits and writes a
 * starting configuration and keeps the text of three files, which the failure tests compare with
 * the files afterwards. Core lifecycle calls are replaced through set_port_core_hooks. The hooks,
 * the running mode and the mixed-port override are process-wide, so SetUp resets them before each
 * test. A last test without the fixture covers the wording of a failure combined with its failed
 * rollback.
 */
#include "src/feat/listener/proxy_ports.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "libs/sysproxy/failure_kind.hpp"
#include "libs/values/yaml.hpp"
#include "src/config/config.hpp"
#include "src/enhance/runtime/mixed_port_override.hpp"
#include "src/enhance/runtime/runtime_file.hpp"
#include "src/core/validate/core_binary.hpp"
#include "src/platform/testing/env_fixture.hpp"
#include "src/utils/dirs/dirs.hpp"
#include "src/utils/runstate/running_mode.hpp"

namespace norvane::feat {
namespace {

namespace fs = std::filesystem;
using platform::testing::ScopedEnv;

// Points the XDG directories at a temporary tree before the first test runs, so the application
// home resolves inside it. tmp_ is a member so that the tree lives as long as the environment
// object, across all tests.
class HomeEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", (tmp_.path() / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (tmp_.path() / "config").c_str(), 1);
        ::unsetenv("NORVANE_STUB_CORE");
        ::unsetenv("NORVANE_STUB_CORE_FILE");
        // The core check finds its binary in the stub directory given at build time. The two stub
        // variables are unset above so that values from the calling shell cannot change how it
        // behaves.
        validate::set_core_dir_provider([]() -> Result<fs::path> { return fs::path(NORVANE_STUB_CORE_DIR); });
        fs::create_directories(tmp_.path() / "data" / "com.norvane.pallow");
    }

private:
    platform::testing::TempDir tmp_;
};
// Registered during static initialization because gtest runs SetUp of its environments at the
// start of RUN_ALL_TESTS. gtest takes ownership of the object, so it must not be deleted here.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new HomeEnvironment);

template <class T>
T block(runtime::Task<T> task) {
    return runtime::global().block_on(std::move(task));
}

std::string read_file(const fs::path& path) {
    // A file that cannot be opened gives an empty string, not an error, so a missing file compares
    // equal to an empty one in the snapshots.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

fs::path home() {
    return dirs::app_home_dir().value();
}

// Binds 127.0.0.1 on a free port and listens, as another program would.
class HeldPort {
public:
    HeldPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // sin_port stays zero, which asks the kernel to pick a free port. bind does not write the
        // choice back into sa, so getsockname has to fetch it.
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(fd_, 1);
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
    }
    ~HeldPort() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_;
};

// A free port: bound once, then let go.
std::uint16_t free_port() {
    HeldPort p;
    return p.port();
}

// SOCKS is enabled and the other three toggles are off. redir and tproxy still get non-zero ports,
// because a zero port is refused even for a disabled listener.
ProxyPortSettings ports(std::uint16_t mixed, std::uint16_t socks, std::uint16_t http) {
    return {mixed, {true, socks}, {false, http}, {false, 7895}, {false, 7896}};
}

class ProxyPortsTransaction : public ::testing::Test {
protected:
    void SetUp() override {
        set_port_core_hooks({});
        runstate::set_running_mode(runstate::RunningMode::NotRunning);
        config::set_mixed_port_override(0);
        // A running configuration to start from, committed and written.
        block([]() -> runtime::Task<void> {
            const config::Config* store = co_await config::global_config();
            auto generated = co_await config::generate_runtime_config();
            EXPECT_TRUE(generated) << generated.error().render();
            // Committing leaves no runtime draft behind, so a draft found after a save was left by
            // that save.
            auto runtime_doc = store->runtime_draft();
            runtime_doc.commit();
            auto text = co_await config::serialize_runtime_config();
            EXPECT_TRUE(text);
            EXPECT_TRUE(co_await config::write_runtime_file(*text));
            EXPECT_TRUE(co_await config::save_clash_config(*store->clash_draft().committed()));
        }());
        // Taken after both writes, so it holds exactly what a refused or rolled-back save has to
        // leave on disk.
        before_ = files();
    }

    std::vector<std::string> files() {
        return {read_file(home() / "config.yaml"), read_file(home() / "pallow.yaml"),
                read_file(home() / "quorvel.yaml")};
    }
    const config::Config* store() { return block(config::global_config()); }

    std::vector<std::string> before_;
};

TEST_F(ProxyPortsTransaction, RefusesZeroPortsBeforeTakingAnyLock) {
    struct Case {
        ProxyPortSettings settings;
        std::string message;
    };
    // Both mixed and tproxy are zero here and the expected message names mixed, which pins the
    // order of the checks.
    ProxyPortSettings tproxy_and_mixed = ports(0, 1, 2);
    tproxy_and_mixed.tproxy.port = 0;
    // Turning SOCKS off does not excuse its port: 0 is refused all the same.
    ProxyPortSettings socks_off = ports(7897, 0, 2);
    socks_off.socks.enabled = false;
    ProxyPortSettings redir = ports(7897, 1, 2);
    redir.redir.port = 0;
    const Case cases[] = {
        {tproxy_and_mixed, "mixed proxy port must be between 1 and 65535"},
        {socks_off, "SOCKS proxy port must be between 1 and 65535"},
        {redir, "redir proxy port must be between 1 and 65535"},
    };
    // Holding the configuration lock proves the order: if the ports were checked after taking it,
    // the calls below would wait on this guard and never return.
    auto held = block(config::lock_config_update());
    for (const auto& c : cases) {
        auto saved = block(apply_proxy_port_settings(c.settings));
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().render(), c.message);
    }
}

TEST_F(ProxyPortsTransaction, ABusyUpdateChangesNothing) {
    // The claim fails as if another update held the flag. The ports themselves are valid, so the
    // refusal cannot come from the range check.
    set_port_core_hooks({.claim_update = [] { return false; }});
    auto saved = block(apply_proxy_port_settings(ports(free_port(), free_port(), free_port())));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().render(), "configuration update is already running");
    EXPECT_EQ(files(), before_);
}

TEST_F(ProxyPortsTransaction, SavesWithTheCoreStoppedThroughTheCoreCheck) {
    std::uint16_t mixed = free_port(), socks = free_port(), http = free_port();
    // Starts from a non-zero override to show that a successful save resets it to 0; after a
    // conflict it has to survive.
    config::set_mixed_port_override(40001);
    auto saved = block(apply_proxy_port_settings(ports(mixed, socks, http)));
    ASSERT_TRUE(saved) << saved.error().render();
    EXPECT_EQ(*saved, SaveProxyPortsOutcome{PortsSaved{}});
    EXPECT_EQ(config::mixed_port_override(), 0);

    auto base = values::parse_yaml_value(read_file(home() / "config.yaml")).value();
    EXPECT_EQ(base.as_mapping().find("mixed-port")->as_uint(), mixed);
    EXPECT_EQ(base.as_mapping().find("socks-port")->as_uint(), socks);
    // The HTTP port reaches the base configuration although its listener is disabled; the enabled
    // flag is kept in the settings.
    EXPECT_EQ(base.as_mapping().find("port")->as_uint(), http);
    auto settings = store()->pallow_draft().committed();
    EXPECT_EQ(settings->pallow_mixed_port, mixed);
    EXPECT_EQ(settings->pallow_socks_enabled, true);
    EXPECT_EQ(settings->pallow_http_enabled, false);
    EXPECT_NE(read_file(home() / "pallow.yaml").find(fmt::format("pallow_socks_port: {}", socks)),
              std::string::npos);
    auto runtime_text = read_file(home() / "quorvel.yaml");
    EXPECT_NE(runtime_text.find(fmt::format("mixed-port: {}", mixed)), std::string::npos);
    EXPECT_FALSE(store()->clash_draft().has_draft());
}

TEST_F(ProxyPortsTransaction, ATakenPortIsAnAnswerAndChangesNothing) {
    // Keeps listening until the test ends, so the probe meets a real TCP conflict. The outcome is
    // still a value, which is why saved must be true below.
    HeldPort held;
    config::set_mixed_port_override(40002);
    auto saved = block(apply_proxy_port_settings(ports(held.port(), free_port(), free_port())));
    ASSERT_TRUE(saved) << saved.error().render();
    EXPECT_EQ(save_outcome_json(*saved),
              fmt::format(R"({{"status":"conflict","port":{},"transport":"tcp"}})", held.port()));
    EXPECT_EQ(config::mixed_port_override(), 40002);
    EXPECT_EQ(files(), before_);
    EXPECT_FALSE(store()->pallow_draft().has_draft());

    // Equal mixed and SOCKS ports conflict without a socket being opened.
    std::uint16_t same = free_port();
    saved = block(apply_proxy_port_settings(ports(same, same, free_port())));
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved,
              (SaveProxyPortsOutcome{listener::ProbeConflict{same, listener::ListenerTransport::Tcp}}));
}

TEST_F(ProxyPortsTransaction, AFailingCoreCheckRollsTheDocumentsBack) {
    // Makes the stub's configuration check fail. By then the edits sit in drafts but no file has
    // been written, so the drafts must be dropped and the files must be unchanged.
    ScopedEnv behaviour("NORVANE_STUB_CORE", "{check: exit, check-stdout: 'level=error msg=\"port clash\"'}");
    // Copied by value, so the comparison at the end uses the settings as they were before the
    // save.
    auto settings_before = *store()->pallow_draft().committed();
    auto saved = block(apply_proxy_port_settings(ports(free_port(), free_port(), free_port())));
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().render().starts_with("candidate proxy port configuration is invalid: "))
        << saved.error().render();
    EXPECT_EQ(files(), before_);
    EXPECT_FALSE(store()->clash_draft().has_draft());
    EXPECT_FALSE(store()->pallow_draft().has_draft());
    EXPECT_FALSE(store()->runtime_draft().has_draft());
    EXPECT_EQ(store()->pallow_draft().committed()->pallow_mixed_port, settings_before.pallow_mixed_port);
}

TEST_F(ProxyPortsTransaction, AFailedRestartPutsFilesAndCoreBack) {
    // With a running mode set, activation goes through restart_core; the stopped-core test saves
    // with no hooks installed.
    runstate::set_running_mode(runstate::RunningMode::Sidecar);
    int restarts = 0;
    set_port_core_hooks({.restart_core = [&]() -> runtime::Task<Status> {
        // The new configuration fails; the previous one comes back.
        if (++restarts == 1) co_return fail("core did not become ready after restart");
        co_return Status{};
    }});
    auto saved = block(apply_proxy_port_settings(ports(free_port(), free_port(), free_port())));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().render(),
              "failed to activate the proxy port configuration: core did not become ready after restart");
    // One restart tries the new configuration and the second brings back the previous one during
    // the rollback.
    EXPECT_EQ(restarts, 2);
    EXPECT_EQ(files(), before_);

    restarts = 0;
    // Now each restart fails, so the rollback fails too and the message carries both causes, the
    // rollback's before the original. The files must be restored even then.
    set_port_core_hooks({.restart_core = [&]() -> runtime::Task<Status> {
        ++restarts;
        co_return fail("core did not become ready after restart");
    }});
    saved = block(apply_proxy_port_settings(ports(free_port(), free_port(), free_port())));
    ASSERT_FALSE(saved);
    EXPECT_EQ(
        saved.error().render(),
        "failed to activate the proxy port configuration: the rollback that followed also failed: failed to "
        "restore the previous core: core did not become ready after restart: core did not become ready after "
        "restart");
    EXPECT_EQ(files(), before_);
    runstate::set_running_mode(runstate::RunningMode::NotRunning);
}

TEST(RollbackFailure, TellsBothAndPutsASystemProxyRollbackFirst) {
    Failure first = Failure("cause").context("first");
    Failure rollback("rollback");
    EXPECT_EQ(describe_rollback_failure(first, rollback).render(),
              "the rollback that followed also failed: rollback: first: cause");
    // Only the rollback is a system proxy failure here, so the wording changes: the earlier
    // failure moves in front and the proxy failure's own text ends the message.
    Failure proxy = sysproxy::make_failure(sysproxy::SystemProxyFailure::core_not_ready());
    EXPECT_EQ(
        describe_rollback_failure(first, proxy).render(),
        "this rollback followed an earlier failure: first: cause: the core is not ready, so the system proxy "
        "was not enabled");
    // With system proxy failures on both sides the ordinary wording returns. Its prefix is 39
    // characters long with the colon, so substr compares just that part.
    EXPECT_EQ(describe_rollback_failure(proxy, proxy).message().substr(0, 39),
              "the rollback that followed also failed:");
}

}  // namespace
}  // namespace norvane::feat
