// The desktop layer of the proxy calls against GSettings' keyfile backend in
// a temporary folder, with the gsettings tool as the outside reader.

#include <gio/gio.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "libs/sysproxy/error.hpp"
#include "libs/sysproxy/settings.hpp"
#include "libs/sysproxy/writer.hpp"
#include "src/platform/desktop_proxy.hpp"
#include "src/platform/testing/desktop_settings.hpp"
#include "src/platform/testing/private_bus.hpp"
#include "src/platform/testing/silent_bus.hpp"
#include "tests/support/test-isolation/held_folders.hpp"

namespace norvane::platform::desktop_proxy {
namespace {

using testing::gsettings;
using ::testing::HasSubstr;
using testing::proxy_key;
using testing::ScopedEnv;
using testing::SilentBus;
using namespace std::chrono_literals;

// Held as a std::string so that a suffix such as ".http" can be appended to name a child schema.
const std::string kRoot(kProxySchema);

// Registered by a static initializer, before main runs, so the environment also exists in the
// fresh copies of the program that the death tests start. GoogleTest owns the object; g_env only
// borrows it to reach the temporary folder.
auto* const g_env = static_cast<testing::DesktopSettingsEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new testing::DesktopSettingsEnvironment));

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Servers are listed as http, https, socks. A text without a scheme fills all three, and three
// equal servers fold back into that short form. Scheme names match in any case, blanks after a
// semicolon are skipped and ftp is dropped, so the text read back can differ from the input.
TEST(DesktopProxyText, ServerTextsMapToEachScheme) {
    struct Case {
        std::string text;
        Servers servers;
        std::string back;
    };
    const Endpoint local{"127.0.0.1", 7897};
    const Case cases[] = {
        {"127.0.0.1:7897", {local, local, local}, "127.0.0.1:7897"},
        {"[::1]:7897", {{"::1", 7897}, {"::1", 7897}, {"::1", 7897}}, "[::1]:7897"},
        {"", {}, ""},
        {"http=127.0.0.1:7897;https=127.0.0.1:7897;socks=127.0.0.1:7897",
         {local, local, local},
         "127.0.0.1:7897"},
        {"HTTP=a:1; socks=b:2;ftp=c:3", {{"a", 1}, {}, {"b", 2}}, "http=a:1;socks=b:2"},
        {"https=a:1", {{}, {"a", 1}, {}}, "https=a:1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(servers_from_text(c.text), c.servers) << c.text;
        EXPECT_EQ(text_from_servers(c.servers), c.back) << c.text;
    }
}

// "<local>" stands for three loopback entries and folds back only when they follow each other in
// that order. With "localhost;127.*;...;<local>" two of the three are already listed, so "<local>"
// adds just "::1", and the scattered entries come back spelled out.
TEST(DesktopProxyText, BypassListsMapToIgnoreHostsAndBack) {
    using Hosts = std::vector<std::string>;
    struct Case {
        std::string bypass;
        Hosts hosts;
        std::string back;
    };
    const Case cases[] = {
        {"", {}, ""},
        {"localhost;*.lan", {"localhost", "*.lan"}, "localhost;*.lan"},
        {"a;<local>;b", {"a", "localhost", "127.0.0.0/8", "::1", "b"}, "a;<local>;b"},
        {"<local>", {"localhost", "127.0.0.0/8", "::1"}, "<local>"},
        // Empty entries and repeats mean nothing to the desktop.
        {"a;;b; ;a", {"a", "b"}, "a;b"},
        {"localhost;127.*;192.168.*;*.local;<local>",
         {"localhost", "127.0.0.0/8", "192.168.0.0/16", "*.local", "::1"},
         "localhost;127.0.0.0/8;192.168.0.0/16;*.local;::1"},
        // An entry the desktop cannot match is left out.
        {"a;*.x.*;b", {"a", "b"}, "a;b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ignore_hosts_from_bypass(c.bypass), c.hosts) << c.bypass;
        EXPECT_EQ(bypass_from_ignore_hosts(c.hosts), c.back) << c.bypass;
        // What is read back writes the same entries again.
        EXPECT_EQ(ignore_hosts_from_bypass(c.back), c.hosts) << c.bypass;
    }
    // The loopback names out of their order are not "<local>".
    EXPECT_EQ(bypass_from_ignore_hosts({"::1", "localhost", "127.0.0.0/8"}), "::1;localhost;127.0.0.0/8");
}

// Each octet before a final ".*" adds 8 bits to the prefix: "10.*" has one and becomes /8,
// "192.168.1.*" has three and becomes /24. Octets are read as decimal, so "010" is 10 and 256 is
// out of range. Text without a trailing wildcard passes through with only the outer blanks
// removed.
TEST(DesktopProxyText, WindowsBypassEntriesTakeTheDesktopsForm) {
    struct Case {
        std::string entry;
        std::optional<std::string> host;
    };
    const Case cases[] = {
        {"10.*", "10.0.0.0/8"},
        {"192.168.*", "192.168.0.0/16"},
        {"172.31.*", "172.31.0.0/16"},
        {"192.168.1.*", "192.168.1.0/24"},
        {"010.*", "10.0.0.0/8"},
        {"*.local", "*.local"},
        {" *.corp.example ", "*.corp.example"},
        {"localhost", "localhost"},
        {"10.0.0.5", "10.0.0.5"},
        {"10.0.0.0/8", "10.0.0.0/8"},
        {"[::1]:443", "[::1]:443"},
        // No desktop form: wildcards inside, at the end of a name, or over four octets.
        {"*", std::nullopt},
        {"*.", std::nullopt},
        {"*.corp.*", std::nullopt},
        {"corp.*", std::nullopt},
        {"192.168.*.5", std::nullopt},
        {"1.2.3.4.*", std::nullopt},
        {"256.*", std::nullopt},
        {"1..*", std::nullopt},
        {"ex*ample.com", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(desktop_bypass_entry(c.entry), c.host) << c.entry;
}

// The old httpProxy and ProxyType lines must go, or the group would hold two values for one key,
// while AuthMode and the other groups have to survive.
TEST(DesktopProxyText, KioslavercKeepsWhatIsNotOurs) {
    DesktopProxy proxy{"manual", {{"127.0.0.1", 7897}, {"127.0.0.1", 7897}, {"::1", 1080}}, {"a", "b"}, ""};
    auto text = kioslaverc_with_proxy(
        "[General]\nx=1\n\n[Proxy Settings]\nAuthMode=0\nProxyType=0\nhttpProxy=http://old "
        "1\n\n[Other]\ny=2\n",
        proxy);
    ASSERT_TRUE(text) << text.error().render();
    // The new keys are added at the end of their group, after the blank line that used to close
    // it, so they stand directly before [Other]. Host and port are parted by a space, and an IPv6
    // host gets brackets.
    EXPECT_EQ(*text,
              "[General]\nx=1\n\n[Proxy Settings]\nAuthMode=0\n\nNoProxyFor=a,b\nProxy Config Script=\n"
              "ProxyType=1\nhttpProxy=http://127.0.0.1 7897\nhttpsProxy=http://127.0.0.1 7897\n"
              "socksProxy=socks://[::1] 1080\n[Other]\ny=2\n");
    EXPECT_EQ(proxy_from_kioslaverc(*text), proxy);

    // An empty file has no [Proxy Settings] group yet, so the writer has to add one that the
    // reader then finds.
    auto fresh = kioslaverc_with_proxy("", DesktopProxy{"auto", {}, {}, "http://127.0.0.1:1/pac"});
    ASSERT_TRUE(fresh);
    EXPECT_EQ(proxy_from_kioslaverc(*fresh), (DesktopProxy{"auto", {}, {}, "http://127.0.0.1:1/pac"}));
    // Without the group there is no answer at all, which differs from a proxy that is switched
    // off.
    EXPECT_EQ(proxy_from_kioslaverc("[General]\nx=1\n"), std::nullopt);
    // Older files hold "host:port"; a line break never reaches the file.
    EXPECT_EQ(proxy_from_kioslaverc("[Proxy Settings]\nhttpProxy=http://h:81\n")->servers.http,
              (Endpoint{"h", 81}));
    // Written as it stands, this entry would end the NoProxyFor line and start a ProxyType line of
    // its own.
    EXPECT_FALSE(kioslaverc_with_proxy("", DesktopProxy{"manual", {}, {"a\nProxyType=0"}, ""}));
}

// Puts the desktop's calls behind the sysproxy functions for one test. They are installed for the
// whole process, so TearDown takes them out again before the next test.
class DesktopProxyLayer : public ::testing::Test {
protected:
    void SetUp() override {
        sysproxy::install_windows_calls(make_desktop_calls());
        // The tests share one settings store, so values left by an earlier test are put back to
        // the schema's defaults first.
        gsettings({"reset-recursively", kRoot});
    }
    void TearDown() override { sysproxy::install_windows_calls(nullptr); }
};

// Goes from fixed proxy to PAC to off without a reset in between, so each step also has to undo
// the one before. A single "mode" key decides which kind is on, which is why enabling one makes
// the other read as disabled.
TEST_F(DesktopProxyLayer, FixedPacAndOffReachTheDesktopsSettings) {
    ASSERT_TRUE(sysproxy::set_system_proxy({"127.0.0.1", "*.lan;<local>", 7897, true}));
    // The gsettings tool prints GVariant text: strings carry single quotes, integers such as the
    // port do not.
    EXPECT_EQ(proxy_key(kRoot, "mode"), "'manual'");
    for (const char* scheme : {".http", ".https", ".socks"}) {
        EXPECT_EQ(proxy_key(kRoot + scheme, "host"), "'127.0.0.1'") << scheme;
        EXPECT_EQ(proxy_key(kRoot + scheme, "port"), "7897") << scheme;
    }
    // "<local>" was stored as its three loopback entries; the read below must fold them back to
    // give the same bypass text.
    EXPECT_EQ(proxy_key(kRoot, "ignore-hosts"), "['*.lan', 'localhost', '127.0.0.0/8', '::1']");
    EXPECT_EQ(sysproxy::read_system_proxy().value(),
              (sysproxy::Sysproxy{"127.0.0.1", "*.lan;<local>", 7897, true}));
    EXPECT_FALSE(sysproxy::read_auto_proxy().value().enable);

    ASSERT_TRUE(sysproxy::set_auto_proxy("http://127.0.0.1:33211/commands/pac"));
    EXPECT_EQ(proxy_key(kRoot, "mode"), "'auto'");
    EXPECT_EQ(proxy_key(kRoot, "autoconfig-url"), "'http://127.0.0.1:33211/commands/pac'");
    EXPECT_EQ(sysproxy::read_auto_proxy().value(),
              (sysproxy::Autoproxy{"http://127.0.0.1:33211/commands/pac", true}));
    EXPECT_FALSE(sysproxy::read_system_proxy().value().enable);

    ASSERT_TRUE(sysproxy::unset_system_proxy());
    EXPECT_EQ(proxy_key(kRoot, "mode"), "'none'");
    // Once the proxy is off, the PAC address reads as empty too and does not linger beside a
    // cleared flag.
    EXPECT_EQ(sysproxy::read_auto_proxy().value(), (sysproxy::Autoproxy{"", false}));
    EXPECT_FALSE(sysproxy::read_system_proxy().value().enable);
    // No dial-up or VPN entries to write besides.
    EXPECT_EQ(sysproxy::list_ras_entry_names().value(), std::vector<std::string>{});
}

// A Sysproxy holds one host and port, while the desktop keeps a pair for each scheme. Here http
// and socks differ and https is left alone; the http pair is the one expected.
TEST_F(DesktopProxyLayer, ReadsWhatAnotherProgramSet) {
    gsettings({"set", kRoot, "mode", "manual"});
    gsettings({"set", kRoot + ".http", "host", "10.0.0.1"});
    gsettings({"set", kRoot + ".http", "port", "3128"});
    gsettings({"set", kRoot + ".socks", "host", "10.0.0.2"});
    gsettings({"set", kRoot + ".socks", "port", "1080"});
    gsettings({"set", kRoot, "ignore-hosts", "['localhost', '127.0.0.0/8', '::1', '*.corp']"});
    // The layer reads on its own thread; the change reaches it through the
    // backend's file monitor.
    sysproxy::Sysproxy expected{"10.0.0.1", "<local>;*.corp", 3128, true};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The changes come from separate gsettings runs and can arrive one by one, so the loop waits
    // for the whole expected value, not for the first difference. On a timeout the check below
    // prints what was read last.
    while (sysproxy::read_system_proxy().value() != expected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(sysproxy::read_system_proxy().value(), expected);
}

TEST_F(DesktopProxyLayer, OnKdeTheSettingsAlsoGoToKioslavercAndKdeIsTold) {
    // Declared before the variables that point to it, so the environment is restored before the
    // bus goes away.
    testing::PrivateBus session("session");
    ASSERT_TRUE(session.ready());
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", session.address());
    ScopedEnv desktop("XDG_CURRENT_DESKTOP", "KDE");
    auto rc = g_env->dir() / "config" / "kioslaverc";
    std::filesystem::create_directories(rc.parent_path());
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the layer reads it.
    std::ofstream(rc) << "[General]\nkeep=1\n";

    // A listener on the private session bus, as KDE's programs are.
    GMainContext* context = g_main_context_new();
    // GDBus delivers signals to the context that was the thread's default at the time of
    // subscribing. With its own context pushed first, the callback runs only while this test
    // iterates it, on this thread, and the counter needs no lock.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    // MESSAGE_BUS_CONNECTION makes the connection greet the bus with Hello, without which the bus
    // would not treat it as a client.
    GDBusConnection* listener = g_dbus_connection_new_for_address_sync(
        session.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_TRUE(listener) << (error ? error->message : "");
    int told = 0;
    // The null sender accepts the signal from any connection, as the layer's unique bus name is
    // not known here.
    g_dbus_connection_signal_subscribe(
        listener, nullptr, "org.kde.KIO.Scheduler", "reparseSlaveConfiguration", "/KIO/Scheduler", nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer n) {
            ++*static_cast<int*>(n);
        },
        &told, nullptr);

    ASSERT_TRUE(sysproxy::set_system_proxy({"127.0.0.1", "localhost", 7897, true}));
    // FALSE keeps each iteration from blocking, so the deadline still ends the loop when no signal
    // comes.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (told == 0 && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(context, FALSE);
    EXPECT_EQ(told, 1);
    g_dbus_connection_close_sync(listener, nullptr, nullptr);
    g_object_unref(listener);
    // Popped on the thread that pushed it, and before the last reference is dropped.
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);

    EXPECT_EQ(proxy_key(kRoot, "mode"), "'manual'");
    std::string text = slurp(rc);
    EXPECT_THAT(text, HasSubstr("[General]\nkeep=1\n"));
    EXPECT_THAT(text, HasSubstr("ProxyType=1\nhttpProxy=http://127.0.0.1 7897\n"));
    struct stat st {};
    ASSERT_EQ(::stat(rc.c_str(), &st), 0);
    // The stream above created the file with the mode the umask allows, usually readable by
    // others, so 0600 shows that the write sets the mode itself.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(rc.parent_path()),
                            std::filesystem::directory_iterator()),
              2);  // kioslaverc and GLib's folder, no temporary file left

    // Switching off has to reach KDE's file too, or KDE's programs would keep using the old proxy.
    ASSERT_TRUE(sysproxy::unset_system_proxy());
    EXPECT_EQ(proxy_from_kioslaverc(slurp(rc))->mode, "none");
}

// The inner block limits the silent bus and its variables to the failing write; the call after it
// runs with the former environment.
TEST_F(DesktopProxyLayer, ASessionBusThatNeverAnswersFailsTheWriteWithinTheBound) {
    {
        SilentBus silent(g_env->dir() / "silent-bus");
        ASSERT_TRUE(silent.ready());
        ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", silent.address());
        ScopedEnv desktop("XDG_CURRENT_DESKTOP", "KDE");
        // Whole seconds are printed as such: 1000 ms appears as "1 s" in the message, while the
        // 300 ms used further down stays "300 ms".
        set_answer_limit(1000ms);
        auto started = std::chrono::steady_clock::now();
        auto written = sysproxy::set_system_proxy({"127.0.0.1", "localhost", 7897, true});
        auto took = std::chrono::steady_clock::now() - started;
        // Put back before the first ASSERT, which leaves the test on failure and would pass the
        // short limit on to later tests.
        set_answer_limit(5s);
        ASSERT_FALSE(written);
        EXPECT_THAT(written.error().render(),
                    HasSubstr("telling KDE to reread its proxy settings over the session bus did not finish "
                              "within 1 s"));
        // The calls are installed through install_windows_calls, yet the error the user sees must
        // not speak of Windows.
        EXPECT_THAT(written.error().render(), ::testing::Not(HasSubstr("Windows")));
        EXPECT_EQ(sysproxy::sysproxy_error_kind(written.error()), sysproxy::SysproxyErrorKind::SystemCall);
        // Unbounded, the call would wait for the bus's own limit (25 s).
        EXPECT_LT(took, 10s);
    }
    // The stopped wait ended the bus calls: the layer answers again.
    ASSERT_TRUE(sysproxy::unset_system_proxy());
    EXPECT_EQ(proxy_key(kRoot, "mode"), "'none'");
}

// Runs in a fresh copy of the test program, so that GLib starts without the schema.
void start_without_gnome_schema() {
    ::setenv("XDG_DATA_DIRS", (g_env->dir() / "no-schemas").c_str(), 1);
    ::unsetenv("GSETTINGS_SCHEMA_DIR");
    // The variables have to be set before this, because GLib builds its default schema source once
    // per process, on first use.
    sysproxy::install_windows_calls(make_desktop_calls());
}

// Runs in the child process of a death test, so the result travels in the exit code: 0 when both
// calls failed in the expected way, else 1.
[[noreturn]] void expect_unsupported_without_any_desktop() {
    start_without_gnome_schema();
    auto written = sysproxy::set_system_proxy({"127.0.0.1", "", 7897, true});
    auto read = sysproxy::read_system_proxy();
    // The order matters: error() may be read only after "!written && !read" has shown that both
    // results hold one.
    bool ok = !written && !read &&
              sysproxy::sysproxy_error_kind(written.error()) == sysproxy::SysproxyErrorKind::NotSupport &&
              written.error().render().find("org.gnome.system.proxy is not installed") != std::string::npos &&
              sysproxy::sysproxy_error_kind(read.error()) == sysproxy::SysproxyErrorKind::NotSupport;
    // The parent matches its pattern against the child's stderr, so the message has to be printed
    // there.
    std::fprintf(stderr, "%s\n", written ? "written" : written.error().render().c_str());
    std::exit(ok ? 0 : 1);
}

[[noreturn]] void expect_kde_alone_to_work() {
    // With the schema gone, kioslaverc is the only place left to hold the settings, so the values
    // read back below must come from it.
    start_without_gnome_schema();
    ::setenv("XDG_CURRENT_DESKTOP", "ubuntu:KDE", 1);
    // The variable is a colon-separated list, and KDE has to be found in "ubuntu:KDE" although it
    // is not the first name.
    bool ok = sysproxy::set_system_proxy({"127.0.0.1", "a;b", 7897, true}).has_value() &&
              sysproxy::read_system_proxy().value() == sysproxy::Sysproxy{"127.0.0.1", "a;b", 7897, true};
    ok = ok && sysproxy::set_auto_proxy("http://127.0.0.1:1/pac").has_value() &&
         sysproxy::read_auto_proxy().value() == sysproxy::Autoproxy{"http://127.0.0.1:1/pac", true};
    std::exit(ok ? 0 : 1);
}

// dconf takes a write and drops it when its service cannot be reached.
[[noreturn]] void expect_a_dropped_write_to_fail() {
    ::setenv("GSETTINGS_BACKEND", "dconf", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (g_env->dir() / "no-bus").string()).c_str(), 1);
    // The bus address names a socket that is not there. Backend and address are set first because
    // GLib chooses its settings backend once per process.
    sysproxy::install_windows_calls(make_desktop_calls());
    auto written = sysproxy::set_system_proxy({"127.0.0.1", "", 7897, true});
    std::fprintf(stderr, "%s\n", written ? "written" : written.error().render().c_str());
    // Besides the error, the read must show the proxy as off: a dropped change may not look as if
    // it were in force.
    std::exit(!written && sysproxy::read_system_proxy().value().enable == false ? 0 : 1);
}

// dconf behind a session bus that never answers keeps its write waiting.
[[noreturn]] void expect_a_silent_dconf_to_fail_in_time() {
    SilentBus silent(g_env->dir() / "silent-dconf-bus");
    ::setenv("GSETTINGS_BACKEND", "dconf", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", silent.address().c_str(), 1);
    // A short limit keeps the test quick and lies far below the 10 s allowed for the whole call.
    set_answer_limit(300ms);
    sysproxy::install_windows_calls(make_desktop_calls());
    auto started = std::chrono::steady_clock::now();
    auto written = sysproxy::set_system_proxy({"127.0.0.1", "", 7897, true});
    auto took = std::chrono::steady_clock::now() - started;
    std::fprintf(stderr, "%s\n", written ? "written" : written.error().render().c_str());
    std::fflush(stderr);
    // Unbounded, the write would wait for the bus's own limit (25 s). The
    // exit skips what waits on the bus; the test's folders go first.
    isolation::remove_held_folders();
    // _Exit runs no exit handlers or static destructors and need not flush streams, hence the
    // flush and the folder removal just before it.
    std::_Exit(!written && took < 10s ? 0 : 1);
}

TEST(DesktopProxySilentDconf, FailsWithItsCauseWithinTheBound) {
    // The "threadsafe" style starts the test program anew instead of only forking. GLib's worker
    // threads would not survive a fork, and its backend choice would already be made.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is a regular expression, so the parentheses around GSettings are escaped to
    // match literally.
    EXPECT_EXIT(expect_a_silent_dconf_to_fail_in_time(), ::testing::ExitedWithCode(0),
                "GNOME's proxy settings \\(GSettings\\) did not finish within 300 ms");
}

TEST(DesktopProxyDroppedWrite, IsAFailureNotASuccess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(expect_a_dropped_write_to_fail(), ::testing::ExitedWithCode(0),
                "dconf did not keep the change to the desktop's proxy settings");
}

// Each EXPECT_EXIT gets its own process, so the variables changed in one reach neither the other
// nor this program.
TEST(DesktopProxyWithoutGnome, KdeAloneOrNothingAtAll) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(expect_unsupported_without_any_desktop(), ::testing::ExitedWithCode(0),
                "failed to set proxy for this environment: the desktop has no proxy settings");
    // The empty pattern matches any output; only the exit code counts here.
    EXPECT_EXIT(expect_kde_alone_to_work(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norvane::platform::desktop_proxy
