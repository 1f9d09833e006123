// The system-proxy controller with the desktop layer the program installs:
// the settings reach GNOME's proxy settings (GSettings' keyfile backend in a
// temporary folder), read back with the gsettings tool as another program
// would; the guard restores a change made with `gsettings set`; quit takes
// back only what this process set.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "libs/sysproxy/settings.hpp"
#include "src/config/config.hpp"
#include "src/core/notify/notification_scope.hpp"
#include "src/core/sysopt/controller.hpp"
#include "src/core/sysopt/testing/settings.hpp"
#include "src/platform/desktop_proxy.hpp"
#include "src/platform/testing/desktop_settings.hpp"
#include "src/utils/server/state.hpp"

namespace norvane::sysopt {
namespace {

using namespace std::chrono_literals;
using platform::testing::gsettings;
using platform::testing::proxy_key;

constexpr std::uint16_t kServerPort = 33124;
const std::string kRoot(platform::desktop_proxy::kProxySchema);

class DesktopHome : public platform::testing::DesktopSettingsEnvironment {
public:
    void SetUp() override {
        DesktopSettingsEnvironment::SetUp();
        // GLib's own resolver of GNOME's settings, as a GTK browser on a
        // GNOME desktop uses it.
        ::setenv("GIO_USE_PROXY_RESOLVER", "gnome", 1);
        ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
        server::publish_embedded_server_port(kServerPort);
        sysproxy::install_windows_calls(platform::desktop_proxy::make_desktop_calls());
        SysproxyController::global().set_timings({2s, 1ms, 10ms});
    }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new DesktopHome);

using platform::testing::run;
using testing::set_settings;

void fixed_mode(config::IPallow& s) {
    s.enable_system_proxy = true;
    s.pallow_mixed_port = 7897;
    s.system_proxy_bypass = "*.lan";
}

// Polls the desktop's settings until `key` reads `value` (or ten seconds pass).
std::string wait_for_key(const std::string& schema, const std::string& key, const std::string& value) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    std::string now = proxy_key(schema, key);
    while (now != value && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        now = proxy_key(schema, key);
    }
    return now;
}

class DesktopSystemProxy : public ::testing::Test {
protected:
    void SetUp() override {
        run(stop_proxy_guard());
        set_settings([](config::IPallow&) {});
        ASSERT_TRUE(run(reset_system_proxy()));
        gsettings({"reset-recursively", kRoot});
    }
    void TearDown() override { run(stop_proxy_guard()); }

    Status apply() {
        return run(notify::run_in_notification_scope(notify::FailedOperation::SystemProxyEnable,
                                                     apply_system_proxy()));
    }
};

TEST_F(DesktopSystemProxy, SettingsTurnTheDesktopsProxyOnAsPacAndOff) {
    set_settings(fixed_mode);
    ASSERT_TRUE(apply());
    EXPECT_EQ(proxy_key(kRoot, "mode"), "'manual'");
    EXPECT_EQ(proxy_key(kRoot + ".http", "host"), "'127.0.0.1'");
    EXPECT_EQ(proxy_key(kRoot + ".http", "port"), "7897");
    EXPECT_EQ(proxy_key(kRoot + ".socks", "port"), "7897");
    EXPECT_EQ(proxy_key(kRoot, "ignore-hosts"), "['*.lan']");

    set_settings([](config::IPallow& s) {
        fixed_mode(s);
        s.proxy_auto_config = true;
    });
    ASSERT_TRUE(apply());
    EXPECT_EQ(proxy_key(kRoot, "mode"), "'auto'");
    EXPECT_EQ(proxy_key(kRoot, "autoconfig-url"),
              "'http://127.0.0.1:" + std::to_string(kServerPort) + "/commands/pac'");

    set_settings([](config::IPallow&) {});
    ASSERT_TRUE(apply());
    EXPECT_EQ(proxy_key(kRoot, "mode"), "'none'");
}

TEST_F(DesktopSystemProxy, TheGuardRestoresAChangeMadeWithGsettings) {
    set_settings([](config::IPallow& s) {
        fixed_mode(s);
        s.enable_proxy_guard = true;
        s.proxy_guard_duration = 1;
    });
    ASSERT_TRUE(apply());
    ASSERT_TRUE(run(reapply_system_proxy_and_guard()));
    ASSERT_EQ(SysproxyController::global().read_monitor([](sysproxy::GuardMonitor& m) { return m.state(); }),
              sysproxy::GuardState::Running);

    gsettings({"set", kRoot, "mode", "none"});
    EXPECT_EQ(wait_for_key(kRoot, "mode", "'manual'"), "'manual'");
    gsettings({"set", kRoot + ".http", "port", "3128"});
    EXPECT_EQ(wait_for_key(kRoot + ".http", "port", "7897"), "7897");
}

TEST_F(DesktopSystemProxy, QuitTakesBackOnlyWhatThisProcessSet) {
    // Another program's proxy stays when this process never set one.
    ASSERT_TRUE(run(record_applied_proxies(SysproxyController::global(), {})));
    gsettings({"set", kRoot, "mode", "manual"});
    run(release_system_proxy_on_quit());
    EXPECT_EQ(proxy_key(kRoot, "mode"), "'manual'");

    set_settings(fixed_mode);
    ASSERT_TRUE(run(apply_proxy_after_core_start()));
    EXPECT_FALSE(run(applied_proxies(SysproxyController::global())).empty());
    run(release_system_proxy_on_quit());
    EXPECT_EQ(proxy_key(kRoot, "mode"), "'none'");
}

// What a desktop client would use for `url`: glib-networking's GNOME
// resolver, made afresh so it reads the settings as they are now.
std::string resolve(const std::string& url) {
    GProxyResolver* shared = g_proxy_resolver_get_default();  // loads GIO's modules
    if (std::string(G_OBJECT_TYPE_NAME(shared)) != "GProxyResolverGnome")
        return std::string("no GNOME resolver but ") + G_OBJECT_TYPE_NAME(shared);
    GIOExtension* gnome = g_io_extension_point_get_extension_by_name(
        g_io_extension_point_lookup(G_PROXY_RESOLVER_EXTENSION_POINT_NAME), "gnome");
    auto* resolver = static_cast<GProxyResolver*>(g_object_new(g_io_extension_get_type(gnome), nullptr));
    GError* error = nullptr;
    gchar** proxies = g_proxy_resolver_lookup(resolver, url.c_str(), nullptr, &error);
    std::string out = proxies && proxies[0] ? proxies[0] : (error ? error->message : "nothing");
    g_strfreev(proxies);
    if (error) g_error_free(error);
    g_object_unref(resolver);
    return out;
}

TEST_F(DesktopSystemProxy, WithTheBuiltInBypassListLanAddressesGoDirect) {
    set_settings([](config::IPallow& s) {
        fixed_mode(s);
        s.use_default_bypass = true;
        s.system_proxy_bypass = "*.lan;100.64.*";
    });
    ASSERT_TRUE(apply());
    struct Case {
        const char* url;
        const char* proxy;
    };
    const Case cases[] = {
        {"http://192.168.1.10/", "direct://"},
        {"http://10.1.2.3/", "direct://"},
        {"https://172.20.0.1/", "direct://"},
        {"http://printer.local/", "direct://"},
        {"http://localhost:8080/", "direct://"},
        {"http://127.0.0.1/", "direct://"},
        {"http://nas.lan/", "direct://"},
        {"http://100.64.1.1/", "direct://"},
        {"http://172.32.0.1/", "http://127.0.0.1:7897"},
        {"http://example.com/", "http://127.0.0.1:7897"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve(c.url), c.proxy) << c.url;

    // What reads back is still what this program set, so a stop takes it off.
    auto now = sysproxy::read_system_proxy();
    ASSERT_TRUE(now);
    EXPECT_TRUE(sysproxy::same_stored_proxy(SysproxyController::global().cached_sysproxy(), *now))
        << now->bypass;
    ASSERT_TRUE(run(reset_system_proxy_with_retry()));
    EXPECT_EQ(proxy_key(kRoot, "mode"), "'none'");
    EXPECT_EQ(resolve("http://example.com/"), "direct://");
}

// The user's own proxy, set by hand while the program runs.
void set_hand_made_proxy() {
    gsettings({"set", kRoot + ".http", "host", "10.0.0.5"});
    gsettings({"set", kRoot + ".http", "port", "3128"});
    gsettings({"set", kRoot, "mode", "manual"});
}

void expect_hand_made_proxy(const std::string& after) {
    EXPECT_EQ(wait_for_key(kRoot, "mode", "'manual'"), "'manual'") << after;
    EXPECT_EQ(proxy_key(kRoot + ".http", "host"), "'10.0.0.5'") << after;
    EXPECT_EQ(proxy_key(kRoot + ".http", "port"), "3128") << after;
}

// A proxy the user set by hand stays through a start with the system proxy
// off, a core stop or restart (the reset before it) and the quit.
TEST_F(DesktopSystemProxy, AHandMadeProxyStaysWhenThisProgramNeverSetOne) {
    set_hand_made_proxy();
    // The layer reads on its own thread; the change reaches it through the backend's file monitor.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!sysproxy::read_system_proxy().value().enable && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);

    set_settings([](config::IPallow& s) { s.enable_system_proxy = false; });
    ASSERT_TRUE(run(apply_proxy_after_core_start()));
    expect_hand_made_proxy("after a start with the system proxy off");
    ASSERT_TRUE(run(reset_system_proxy_with_retry()));
    expect_hand_made_proxy("after a core stop");
    run(release_system_proxy_on_quit());
    expect_hand_made_proxy("after quit");
}

// Once the user changed what this program set, it is the user's.
TEST_F(DesktopSystemProxy, AStopTakesOffOnlyWhatIsStillThisProgramsOwn) {
    set_settings(fixed_mode);
    ASSERT_TRUE(run(apply_proxy_after_core_start()));
    ASSERT_TRUE(run(reset_system_proxy_with_retry()));
    EXPECT_EQ(proxy_key(kRoot, "mode"), "'none'");

    ASSERT_TRUE(run(apply_proxy_after_core_start()));
    set_hand_made_proxy();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (sysproxy::read_system_proxy().value().host != "10.0.0.5" &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(run(reset_system_proxy_with_retry()));
    expect_hand_made_proxy("after a core stop");
    EXPECT_TRUE(run(applied_proxies(SysproxyController::global())).empty());
    // Turning the setting off leaves it too.
    set_settings([](config::IPallow& s) { s.enable_system_proxy = false; });
    ASSERT_TRUE(apply());
    expect_hand_made_proxy("after the setting was turned off");
}

}  // namespace
}  // namespace norvane::sysopt
