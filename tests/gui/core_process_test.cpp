// The program runs the core it finds beside itself: started with an empty
// home it starts the core and stops it on quit; without a core beside it,
// it logs the failed start and keeps running.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "src/platform/testing/access_list.hpp"
#include "src/platform/testing/desktop_settings.hpp"
#include "src/platform/testing/env_fixture.hpp"
#include "src/platform/testing/free_port.hpp"
#include "src/platform/testing/scratch_accounts.hpp"
#include "src/platform/testing/stamped_process.hpp"
#include "tests/gui/desktop_session.hpp"
#include "tests/gui/process.hpp"
#include "tests/support/systemd-stand-in/systemd_under_test.hpp"

namespace norvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProgramCore : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
        fs::create_directories(tmp_.path() / "run");
        fs::permissions(tmp_.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
        // A mixed port of the test's own: another program may hold the default one.
        mixed_port_ = platform::testing::free_loopback_port();
        set_mixed_port(mixed_port_);
    }

    void set_mixed_port(std::uint16_t port) const {
        const fs::path home = tmp_.path() / "data" / "com.norvane.pallow";
        fs::create_directories(home);
        std::ofstream(home / "config.yaml") << "mixed-port: " << port << "\n";
    }

    std::map<std::string, std::optional<std::string>> env() const {
        return {{"XDG_DATA_HOME", (tmp_.path() / "data").string()},
                // The system-proxy writes go to desktop settings of the test's own.
                {"XDG_CONFIG_HOME", (tmp_.path() / "config").string()},
                {"GSETTINGS_BACKEND", "keyfile"},
                {"XDG_RUNTIME_DIR", (tmp_.path() / "run").string()},
                {"NORVANE_STUB_CORE_JOURNAL", journal().string()},
                {"NORVANE_STUB_CORE", std::nullopt},
                {"NORVANE_STUB_CORE_FILE", std::nullopt}};
    }
    fs::path journal() const { return tmp_.path() / "journal.jsonl"; }
    fs::path app_log() const { return tmp_.path() / "data" / "com.norvane.pallow" / "logs" / "latest.log"; }

    // The pid of the first run-mode core that reported itself ready.
    std::optional<pid_t> ready_core() const {
        std::ifstream in(journal());
        static const std::regex ready(R"re("event":"ready".*"pid":(\d+)|"pid":(\d+).*"event":"ready")re");
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            if (std::regex_search(line, m, ready)) return std::stoi(m[1].matched ? m[1].str() : m[2].str());
        }
        return std::nullopt;
    }

    platform::testing::TempDir tmp_;
    std::uint16_t mixed_port_ = 0;
};

TEST_F(ProgramCore, AFirstStartWithALinkAndABusyMixedPortRunsTheCoreOnAnotherPortWithTheProfile) {
    // Another program holds the configured mixed port.
    std::uint16_t busy = 0;
    int holder = listen_loopback(&busy);
    ASSERT_GE(holder, 0);
    const fs::path home = tmp_.path() / "data" / "com.norvane.pallow";
    fs::create_directories(home);
    std::ofstream(home / "config.yaml") << "mixed-port: " << busy << "\n";
    SubscriptionServer subscription(
        "proxies:\n  - name: linked-node\n    type: socks5\n    server: 127.0.0.1\n"
        "    port: 1080\n");
    const std::string link = "quorvel://install-config?url=http%3A%2F%2F127.0.0.1%3A" +
                             std::to_string(subscription.port()) + "%2Fsub&name=Linked";

    fs::path program = install_program(tmp_.path() / "bin", NORVANE_PROGRAM, fs::path(NORVANE_STUB_CORE_DIR));
    Child app(program, env(), tmp_.path() / "out", tmp_.path() / "err", {link});
    auto diagnostics = [&] { return read_file(app_log()) + read_file(tmp_.path() / "err"); };
    // The core runs on a port of its own, and the link's profile is current and in the running configuration.
    std::regex port_line(R"re(mixed-port: (\d+))re");
    auto runtime_port = [&]() -> int {
        std::smatch m;
        std::string text = read_file(home / "quorvel.yaml");
        return std::regex_search(text, m, port_line) ? std::stoi(m[1]) : 0;
    };
    ASSERT_TRUE(wait_until(
        [&] {
            return ready_core().has_value() &&
                   read_file(home / "quorvel.yaml").find("linked-node") != std::string::npos;
        },
        90s))
        << diagnostics();
    EXPECT_NE(runtime_port(), 0);
    EXPECT_NE(runtime_port(), busy);
    EXPECT_EQ(::kill(*ready_core(), 0), 0);
    EXPECT_NE(read_file(home / "profiles.yaml").find("Linked"), std::string::npos);
    EXPECT_EQ(diagnostics().find("is being changed elsewhere"), std::string::npos) << diagnostics();
    EXPECT_EQ(diagnostics().find("core manager initialization failed"), std::string::npos) << diagnostics();

    app.send(SIGTERM);
    EXPECT_EQ(app.wait_for(60s), 0);
    ::close(holder);
}

TEST_F(ProgramCore, ACoreKilledUnderTheProgramTakesTheSystemProxyOffWithIt) {
    const fs::path home = tmp_.path() / "data" / "com.norvane.pallow";
    fs::create_directories(home);
    std::ofstream(home / "pallow.yaml") << "enable_system_proxy: true\n";
    // The desktop's proxy settings the program writes, read with the gsettings tool as
    // another program would.
    platform::testing::ScopedEnv config_home("XDG_CONFIG_HOME", (tmp_.path() / "config").string());
    platform::testing::ScopedEnv backend("GSETTINGS_BACKEND", "keyfile");
    auto proxy_on = [] {
        return platform::testing::proxy_key("org.gnome.system.proxy", "mode") == "'manual'";
    };

    fs::path program = install_program(tmp_.path() / "bin", NORVANE_PROGRAM, fs::path(NORVANE_STUB_CORE_DIR));
    Child app(program, env(), tmp_.path() / "out", tmp_.path() / "err");
    auto diagnostics = [&] { return read_file(app_log()) + read_file(tmp_.path() / "err"); };
    ASSERT_TRUE(wait_until([&] { return ready_core().has_value() && proxy_on(); }, 60s)) << diagnostics();

    ::kill(*ready_core(), SIGKILL);
    EXPECT_TRUE(wait_until([&] { return !proxy_on(); }, 30s))
        << "the system proxy still points at the dead core";
    EXPECT_TRUE(wait_until(
        [&] { return read_file(app_log()).find("the core stopped on its own (") != std::string::npos; }, 30s))
        << diagnostics();
    // No restart loop: the program keeps running without a core.
    EXPECT_EQ(app.wait_for(500ms), std::nullopt);
    app.send(SIGTERM);
    EXPECT_EQ(app.wait_for(60s), 0);
}

TEST_F(ProgramCore, TheQuitTakesOffTheSystemProxyItSet) {
    const fs::path home = tmp_.path() / "data" / "com.norvane.pallow";
    fs::create_directories(home);
    std::ofstream(home / "pallow.yaml") << "enable_system_proxy: true\n";
    platform::testing::ScopedEnv config_home("XDG_CONFIG_HOME", (tmp_.path() / "config").string());
    platform::testing::ScopedEnv backend("GSETTINGS_BACKEND", "keyfile");
    auto mode = [] { return platform::testing::proxy_key("org.gnome.system.proxy", "mode"); };

    fs::path program = install_program(tmp_.path() / "bin", NORVANE_PROGRAM, fs::path(NORVANE_STUB_CORE_DIR));
    Child app(program, env(), tmp_.path() / "out", tmp_.path() / "err");
    ASSERT_TRUE(wait_until([&] { return ready_core().has_value() && mode() == "'manual'"; }, 60s))
        << read_file(app_log()) << read_file(tmp_.path() / "err");
    pid_t core = *ready_core();
    app.send(SIGTERM);
    EXPECT_EQ(app.wait_for(60s), 0);
    EXPECT_EQ(mode(), "'none'");
    // The next test's core finds the mixed port free again.
    EXPECT_TRUE(wait_until([&] { return ::kill(core, 0) != 0; }, 10s)) << "the core outlived the program";
}

// The X server goes away under the running program, as many X11 logouts end
// a session: the program ends in order, as on SIGTERM. Its core is stopped
// (not merely left to die with it), the desktop's proxy it set is off, and the
// process of its page, held still as a busy script holds it, is ended.
TEST_F(ProgramCore, ALostDisplayEndsTheProgramInOrder) {
    const fs::path home = tmp_.path() / "data" / "com.norvane.pallow";
    std::ofstream(home / "pallow.yaml") << "enable_system_proxy: true\n"
                                           "app_log_level: debug\n";
    platform::testing::ScopedEnv config_home("XDG_CONFIG_HOME", (tmp_.path() / "config").string());
    platform::testing::ScopedEnv backend("GSETTINGS_BACKEND", "keyfile");
    auto mode = [] { return platform::testing::proxy_key("org.gnome.system.proxy", "mode"); };

    OwnXServer x_server(tmp_.path());
    ASSERT_FALSE(x_server.display().empty()) << read_file(tmp_.path() / "xvfb.err");
    auto environment = env();
    environment["DISPLAY"] = x_server.display();
    environment["NORVANE_WEBVIEW_CONSOLE"] = "1";
    fs::path program = install_program(tmp_.path() / "bin", NORVANE_PROGRAM, fs::path(NORVANE_STUB_CORE_DIR));
    Child app(program, environment, tmp_.path() / "out", tmp_.path() / "err");
    auto diagnostics = [&] { return read_file(app_log()) + read_file(tmp_.path() / "err"); };
    ASSERT_TRUE(wait_until(
        [&] {
            return ready_core().has_value() && mode() == "'manual'" &&
                   read_file(app_log()).find("app_info answered") != std::string::npos;
        },
        60s))
        << diagnostics();
    const pid_t core = *ready_core();
    const std::vector<pid_t> pages = child_processes(app.pid(), "WebKitWebProcess");
    ASSERT_FALSE(pages.empty()) << "no web process under the program";
    for (pid_t pid : pages) ::kill(pid, SIGSTOP);

    x_server.process().send(SIGKILL);
    ASSERT_TRUE(x_server.process().wait_for(10s).has_value());
    const auto lost = std::chrono::steady_clock::now();
    ASSERT_TRUE(app.wait_for(30s).has_value()) << diagnostics();
    // Within the end's own deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - lost, 10s);
    EXPECT_EQ(mode(), "'none'") << "the desktop's proxy still points at the program's port\n"
                                << diagnostics();
    EXPECT_TRUE(wait_until([&] { return ::kill(core, 0) != 0; }, 10s)) << "the core outlived the program";
    EXPECT_TRUE(wait_until([&] { return std::ranges::none_of(pages, process_running); }, 1s))
        << "the page's process outlived the program";
    for (pid_t pid : pages)
        if (process_running(pid)) ::kill(pid, SIGKILL);
    const std::string log = read_file(app_log());
    EXPECT_NE(log.find("the display connection is lost"), std::string::npos) << log;
    EXPECT_NE(log.find("cleanup finished - core stopped: true"), std::string::npos)
        << "the core was not stopped by the program\n"
        << log;
    EXPECT_NE(log.find("Application exited"), std::string::npos) << log;
}

// A desktop with neither GNOME's proxy settings (no schema) nor KDE's: the
// system proxy the settings ask for cannot be set. The log says so once,
// naming the system proxy; the core runs and is stopped at the end, and
// nothing reports it as failed.
TEST_F(ProgramCore, OnADesktopWithoutProxySettingsOnlyTheSystemProxyIsReportedAsFailed) {
    const fs::path home = tmp_.path() / "data" / "com.norvane.pallow";
    fs::create_directories(home);
    fs::create_directories(tmp_.path() / "no-schemas");
    std::ofstream(home / "pallow.yaml") << "enable_system_proxy: true\n";
    auto environment = env();
    environment["XDG_DATA_DIRS"] = (tmp_.path() / "no-schemas").string();
    environment["GSETTINGS_SCHEMA_DIR"] = std::nullopt;
    environment["XDG_CURRENT_DESKTOP"] = "GNOME";

    fs::path program = install_program(tmp_.path() / "bin", NORVANE_PROGRAM, fs::path(NORVANE_STUB_CORE_DIR));
    Child app(program, environment, tmp_.path() / "out", tmp_.path() / "err");
    auto diagnostics = [&] { return read_file(app_log()) + read_file(tmp_.path() / "err"); };
    const std::string proxy_line =
        "the core runs, but the system proxy could not be set: failed to set proxy "
        "for this environment";
    // The start has ended once it reported the system proxy, whichever way.
    auto start_reported = [&] {
        const std::string log = read_file(app_log());
        return log.find(proxy_line) != std::string::npos ||
               log.find("core manager initialization failed") != std::string::npos;
    };
    ASSERT_TRUE(wait_until([&] { return ready_core().has_value() && start_reported(); }, 60s))
        << diagnostics();
    pid_t core = *ready_core();
    app.send(SIGTERM);
    EXPECT_EQ(app.wait_for(60s), 0);
    EXPECT_TRUE(wait_until([&] { return ::kill(core, 0) != 0; }, 10s)) << "the core outlived the program";

    const std::string log = read_file(app_log());
    EXPECT_NE(log.find(proxy_line), std::string::npos) << log;
    EXPECT_EQ(log.find(proxy_line), log.rfind(proxy_line)) << log;
    for (const char* wrong :
         {"core manager initialization failed", "failed to stop the core", "core stopped: false",
          "core stop failed", "failed to turn the system proxy off", "failed to turn the global proxy off",
          "failed to turn the PAC off"})
        EXPECT_EQ(log.find(wrong), std::string::npos) << wrong << "\n" << log;
    EXPECT_NE(log.find("core stopped: true"), std::string::npos) << log;
}

// The pids of the run-mode cores that reported themselves ready, in order.
std::vector<pid_t> ready_cores_in(const fs::path& journal) {
    std::vector<pid_t> out;
    std::ifstream in(journal);
    static const std::regex ready(R"re("event":"ready".*"pid":(\d+)|"pid":(\d+).*"event":"ready")re");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, ready))
            out.push_back(std::stoi(m[1].matched ? m[1].str() : m[2].str()));
    }
    return out;
}

// A run killed (SIGKILL) leaves the system proxy it set behind; the next
// start, with the setting off, takes it off, and it stays off after that
// run's quit. A proxy the user set by hand, between the runs or before them
// while the setting is off, stays through the same sequence.
struct LeftProxyCase {
    const char* name;
    bool first_run_sets_proxy;
    bool hand_set_before;
    bool hand_set_between;
};

void PrintTo(const LeftProxyCase& c, std::ostream* os) {
    *os << c.name;
}

class ProgramCoreLeftProxy : public ProgramCore, public ::testing::WithParamInterface<LeftProxyCase> {};

TEST_P(ProgramCoreLeftProxy, TheNextStartTakesOffOnlyWhatTheKilledRunSet) {
    const LeftProxyCase& c = GetParam();
    const fs::path home = tmp_.path() / "data" / "com.norvane.pallow";
    const std::string root = "org.gnome.system.proxy";
    platform::testing::ScopedEnv config_home("XDG_CONFIG_HOME", (tmp_.path() / "config").string());
    platform::testing::ScopedEnv backend("GSETTINGS_BACKEND", "keyfile");
    using platform::testing::gsettings;
    using platform::testing::proxy_key;
    auto set_by_hand = [&] {
        gsettings({"set", root + ".http", "host", "10.0.0.5"});
        gsettings({"set", root + ".http", "port", "3128"});
        gsettings({"set", root, "mode", "manual"});
    };
    auto desktop = [&] {
        return proxy_key(root, "mode") + " " + proxy_key(root + ".http", "host") + " " +
               proxy_key(root + ".http", "port");
    };
    const bool hand_set = c.hand_set_before || c.hand_set_between;
    const std::string expected =
        hand_set ? "'manual' '10.0.0.5' 3128" : "'none' '127.0.0.1' " + std::to_string(mixed_port_);
    fs::path program = install_program(tmp_.path() / "bin", NORVANE_PROGRAM, fs::path(NORVANE_STUB_CORE_DIR));
    auto diagnostics = [&] { return read_file(app_log()) + read_file(tmp_.path() / "err"); };
    // A run has applied the system proxy once its guard was refreshed after the core start.
    auto applied = [&](int runs) {
        std::string log = read_file(app_log());
        int seen = 0;
        for (std::size_t at = log.find("Refreshing system proxy guard"); at != std::string::npos;
             at = log.find("Refreshing system proxy guard", at + 1))
            ++seen;
        return static_cast<int>(ready_cores_in(journal()).size()) >= runs && seen >= runs;
    };

    if (c.hand_set_before) set_by_hand();
    std::ofstream(home / "pallow.yaml")
        << "enable_system_proxy: " << (c.first_run_sets_proxy ? "true" : "false") << "\n";
    {
        Child first(program, env(), tmp_.path() / "out", tmp_.path() / "err");
        ASSERT_TRUE(wait_until([&] { return applied(1); }, 60s)) << diagnostics();
        if (c.first_run_sets_proxy) {
            ASSERT_EQ(desktop(), "'manual' '127.0.0.1' " + std::to_string(mixed_port_));
        }
        first.send(SIGKILL);
        ASSERT_EQ(first.wait_for(10s), 128 + SIGKILL);
    }
    // Its core dies with it; the next run's core needs the port.
    pid_t first_core = ready_cores_in(journal()).front();
    ASSERT_TRUE(wait_until([&] { return ::kill(first_core, 0) != 0; }, 10s))
        << "the core outlived the program";
    if (c.first_run_sets_proxy)
        EXPECT_EQ(proxy_key(root, "mode"), "'manual'") << "nothing was left to take off";
    if (c.hand_set_between) set_by_hand();

    std::ofstream(home / "pallow.yaml") << "enable_system_proxy: false\n";
    Child second(program, env(), tmp_.path() / "out", tmp_.path() / "err");
    ASSERT_TRUE(wait_until([&] { return applied(2); }, 60s)) << diagnostics();
    EXPECT_EQ(desktop(), expected) << "during the next run\n" << diagnostics();
    second.send(SIGTERM);
    EXPECT_EQ(second.wait_for(60s), 0);
    EXPECT_EQ(desktop(), expected) << "after its quit\n" << diagnostics();
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ProgramCoreLeftProxy,
    ::testing::Values(LeftProxyCase{"LeftByTheKilledRun", true, false, false},
                      LeftProxyCase{"SetByHandBetweenTheRuns", true, false, true},
                      LeftProxyCase{"SetByHandBeforeARunWithTheSettingOff", false, true, false}),
    [](const ::testing::TestParamInfo<LeftProxyCase>& info) { return std::string(info.param.name); });

TEST_F(ProgramCore, StartsTheCoreBesideItAndStopsItOnQuit) {
    fs::path program = install_program(tmp_.path() / "bin", NORVANE_PROGRAM, fs::path(NORVANE_STUB_CORE_DIR));
    Child app(program, env(), tmp_.path() / "out", tmp_.path() / "err");
    ASSERT_TRUE(wait_until([&] { return ready_core().has_value(); }, 60s))
        << read_file(app_log()) << read_file(tmp_.path() / "err");
    pid_t core = *ready_core();
    EXPECT_EQ(::kill(core, 0), 0);
    EXPECT_TRUE(fs::exists(tmp_.path() / "data" / "com.norvane.pallow" / "quorvel.yaml"));
    EXPECT_EQ(read_file(app_log()).find("core manager initialization failed"), std::string::npos)
        << read_file(app_log());

    app.send(SIGTERM);
    EXPECT_EQ(app.wait_for(60s), 0);
    EXPECT_TRUE(wait_until([&] { return ::kill(core, 0) != 0; }, 10s)) << "the core outlived the program";
    // The global Merge and Script items are the program's own templates, not
    // an unfinished import that the next start would have to look at.
    EXPECT_FALSE(fs::exists(tmp_.path() / "data" / "com.norvane.pallow" / "profile-imports.pending"))
        << read_file(tmp_.path() / "data" / "com.norvane.pallow" / "profile-imports.pending");
}

// What the journal says one stand-in core process received and how it ended
// on its own: its signals, its exit codes (none when it was killed).
struct CoreEnd {
    std::vector<int> signals;
    std::vector<int> codes;
};
CoreEnd core_end_of(const fs::path& journal, pid_t pid) {
    CoreEnd end;
    const std::string tail = ",\"pid\":" + std::to_string(pid) + ",";
    static const std::regex signal(R"re("event":"signal","signal":(\d+),"role":"core")re");
    static const std::regex exit(R"re("event":"exit","mode":"run","code":(\d+))re");
    std::ifstream in(journal);
    for (std::string line; std::getline(in, line);) {
        if (line.find(tail) == std::string::npos) continue;
        std::smatch m;
        if (std::regex_search(line, m, signal)) end.signals.push_back(std::stoi(m[1]));
        if (std::regex_search(line, m, exit)) end.codes.push_back(std::stoi(m[1]));
    }
    return end;
}

// However the program ends, its core is asked to end first: on SIGTERM the
// program sends it SIGTERM, waits for its end and kills it only when it does
// not end in time; a program killed outright leaves the system to send it
// SIGTERM (its parent-death signal), so it still ends in order.
TEST_F(ProgramCore, HoweverTheProgramEndsItsCoreIsAskedToEndFirst) {
    struct Case {
        const char* what;
        int program_signal;
        const char* core_behaviour;
        bool core_ends_itself;
        // The program is killed while its core takes its time to end.
        bool killed_during_the_stop = false;
    } cases[] = {
        {"SIGTERM, a core that ends", SIGTERM, "{sigterm-exit-delay-ms: 300}", true},
        {"SIGTERM, a core that ignores it", SIGTERM, "{sigterm: ignore}", false},
        {"SIGKILL, a core that ends", SIGKILL, "{sigterm-exit-delay-ms: 300}", true},
        {"SIGKILL during the stop's wait", SIGTERM, "{sigterm-exit-delay-ms: 1500}", true, true},
        // The core has left its group for the program's own: it is reached all the same.
        {"SIGTERM, a core in the program's group that ignores it", SIGTERM,
         "{parent-group: true, sigterm: ignore}", false},
        {"SIGTERM, a core in the program's group that ends", SIGTERM,
         "{parent-group: true, sigterm-exit-delay-ms: 300}", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::testing::TempDir bin;
        fs::remove(journal());
        // Each case's log tells of its own run alone.
        fs::remove(app_log());
        auto environment = env();
        environment["NORVANE_STUB_CORE"] = c.core_behaviour;
        environment["NORVANE_CORE_STOP_WAIT_MS"] = "1000";
        fs::path program = install_program(bin.path(), NORVANE_PROGRAM, fs::path(NORVANE_STUB_CORE_DIR));
        Child app(program, environment, tmp_.path() / "out", tmp_.path() / "err");
        auto diagnostics = [&] { return read_file(app_log()) + read_file(tmp_.path() / "err"); };
        ASSERT_TRUE(wait_until([&] { return ready_core().has_value(); }, 60s)) << diagnostics();
        const pid_t pid = *ready_core();
        // Taken while the program holds its core unreaped: the pidfd is that core's.
        platform::testing::StampedProcess core(pid, platform::testing::start_ticks_of(pid).value_or(0));
        ASSERT_FALSE(core.ended());
        if (std::string_view(c.core_behaviour).find("parent-group") != std::string_view::npos) {
            ASSERT_EQ(::getpgid(pid), ::getpgid(app.pid()));
        }
        app.send(c.program_signal);
        if (c.killed_during_the_stop) {
            ASSERT_TRUE(wait_until([&] { return !core_end_of(journal(), pid).signals.empty(); }, 60s))
                << diagnostics();
            app.send(SIGKILL);
        }
        const bool orderly = c.program_signal == SIGTERM && !c.killed_during_the_stop;
        EXPECT_EQ(app.wait_for(60s), orderly ? 0 : 128 + SIGKILL) << diagnostics();
        EXPECT_TRUE(core.wait_ended(20s)) << "the core outlived the program";
        CoreEnd end = core_end_of(journal(), pid);
        if (orderly) {
            EXPECT_EQ(end.signals, std::vector<int>{SIGTERM}) << read_file(journal());
        } else {
            // The system sends the parent-death signal each time the core is
            // handed on to another of the dying program's threads, so it may
            // come more than once; only SIGTERM ever comes, and the core's own
            // end (begun on the first, or on the stop's) goes on as it was.
            EXPECT_FALSE(end.signals.empty()) << read_file(journal());
            EXPECT_TRUE(std::ranges::all_of(end.signals, [](int s) { return s == SIGTERM; }))
                << read_file(journal());
        }
        const std::vector<int> own_end{0};
        EXPECT_EQ(end.codes, c.core_ends_itself ? own_end : std::vector<int>{}) << read_file(journal());
        if (orderly) {
            const std::string log = read_file(app_log());
            EXPECT_EQ(log.find("did not end within 1000 ms of SIGTERM; killing it") != std::string::npos,
                      !c.core_ends_itself)
                << log;
        }
    }
}

// The mixed port the stand-in core `pid` opened, as its journal tells; 0 when it told none.
int mixed_port_of(const fs::path& journal, pid_t pid) {
    const std::string tail = ",\"pid\":" + std::to_string(pid) + ",";
    static const std::regex mixed(R"re("event":"ready".*"mixed":(\d+))re");
    std::ifstream in(journal);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (line.find(tail) != std::string::npos && std::regex_search(line, m, mixed)) return std::stoi(m[1]);
    }
    return 0;
}

// A run killed outright leaves its core running when the core ignores the
// SIGTERM the system then sends it, or waits for a helper nobody asked to
// end: it holds the mixed port and the controller socket. The next start
// ends it as a stop ends a core, says so in the log, and runs its own core
// on the port of the settings.
TEST_F(ProgramCore, TheNextStartEndsTheCoreAKilledRunLeftAndRunsItsOwn) {
    struct Case {
        const char* what;
        const char* core_behaviour;
        bool helper;
    } cases[] = {
        {"a core that ignores SIGTERM", "{sigterm: ignore}", false},
        {"a core that waits for its helper", "{group-child: true, group-child-sigterm: exit}", true},
        // Ended by itself: the group it moved into is the program's (here the test's), never signalled.
        {"a core in the program's group that ignores SIGTERM", "{parent-group: true, sigterm: ignore}",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(journal());
        fs::remove(app_log());
        auto environment = env();
        environment["NORVANE_STUB_CORE"] = c.core_behaviour;
        environment["NORVANE_CORE_STOP_WAIT_MS"] = "1000";
        platform::testing::TempDir bin;
        fs::path program = install_program(bin.path(), NORVANE_PROGRAM, fs::path(NORVANE_STUB_CORE_DIR));
        auto diagnostics = [&] { return read_file(app_log()) + read_file(tmp_.path() / "err"); };

        std::optional<platform::testing::StampedProcess> left;
        std::optional<platform::testing::StampedProcess> helper;
        {
            Child first(program, environment, tmp_.path() / "out", tmp_.path() / "err");
            ASSERT_TRUE(wait_until([&] { return ready_core().has_value(); }, 60s)) << diagnostics();
            const pid_t pid = *ready_core();
            left.emplace(pid, platform::testing::start_ticks_of(pid).value_or(0));
            if (c.helper) {
                static const std::regex forked(
                    R"re("event":"group-child","parent":(\d+),"start":(\d+).*"pid":(\d+))re");
                // The helper tells of itself on its own time, after its fork.
                ASSERT_TRUE(wait_until(
                    [&] {
                        std::ifstream in(journal());
                        for (std::string line; std::getline(in, line);) {
                            std::smatch m;
                            if (std::regex_search(line, m, forked) && std::stoi(m[1]) == pid)
                                helper.emplace(std::stoi(m[3]), std::stoull(m[2]));
                        }
                        return helper.has_value();
                    },
                    30s))
                    << read_file(journal());
                ASSERT_FALSE(helper->ended());
            }
            first.send(SIGKILL);
            ASSERT_EQ(first.wait_for(10s), 128 + SIGKILL);
        }
        // What the issue found: the core outlives its program.
        ASSERT_FALSE(left->wait_ended(1s)) << "the core ended with its program";

        Child second(program, environment, tmp_.path() / "out", tmp_.path() / "err");
        auto own_core = [&]() -> std::optional<pid_t> {
            for (pid_t p : ready_cores_in(journal()))
                if (p != left->pid()) return p;
            return std::nullopt;
        };
        ASSERT_TRUE(wait_until([&] { return own_core().has_value(); }, 60s)) << diagnostics();
        EXPECT_TRUE(left->wait_ended(10s)) << "the earlier run's core runs on";
        if (helper) EXPECT_TRUE(helper->wait_ended(10s)) << "its helper runs on";
        EXPECT_EQ(mixed_port_of(journal(), *own_core()), mixed_port_) << read_file(journal());
        // Asked with SIGTERM by the next start (and before by the system, on the program's end), never killed
        // while it still answered.
        const CoreEnd end = core_end_of(journal(), left->pid());
        EXPECT_GE(end.signals.size(), 1u) << read_file(journal());
        EXPECT_TRUE(std::ranges::all_of(end.signals, [](int s) { return s == SIGTERM; }))
            << read_file(journal());
        platform::testing::StampedProcess own(*own_core(),
                                              platform::testing::start_ticks_of(*own_core()).value_or(0));

        second.send(SIGTERM);
        EXPECT_EQ(second.wait_for(60s), 0) << diagnostics();
        EXPECT_TRUE(own.wait_ended(10s));
        // Its log, whole once it has ended, says what became of the earlier core.
        const std::string log = read_file(app_log());
        EXPECT_NE(log.find(fmt::format(
                      "a core left running by an earlier run of this program holds its data folder "
                      "(PID {}",
                      left->pid())),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("core manager initialization failed"), std::string::npos) << log;
    }
}

// Every entry under `dir`, links not followed, with its mode.
std::vector<std::pair<std::string, mode_t>> entries_with_modes(const fs::path& dir) {
    std::vector<std::pair<std::string, mode_t>> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0) out.emplace_back(it->path().string(), st.st_mode);
    }
    return out;
}

// A session's usual umask would leave settings with proxy passwords and the
// controller socket open to other local users.
TEST_F(ProgramCore, UnderAWideUmaskEverythingItWritesIsTheUsersAlone) {
    fs::path program = install_program(tmp_.path() / "bin", NORVANE_PROGRAM, fs::path(NORVANE_STUB_CORE_DIR));
    const fs::path home = tmp_.path() / "data" / "com.norvane.pallow";
    const mode_t old_mask = ::umask(022);
    Child app(program, env(), tmp_.path() / "out", tmp_.path() / "err");
    ::umask(old_mask);
    ASSERT_TRUE(wait_until([&] { return ready_core().has_value(); }, 60s))
        << read_file(app_log()) << read_file(tmp_.path() / "err");
    ASSERT_TRUE(wait_until([&] { return fs::exists(home / "dns_config.yaml"); }, 10s));
    auto listed = entries_with_modes(tmp_.path() / "data");
    auto running = entries_with_modes(tmp_.path() / "run");
    listed.insert(listed.end(), running.begin(), running.end());
    app.send(SIGTERM);
    EXPECT_EQ(app.wait_for(60s), 0);
    // What the quit wrote, too.
    for (auto& e : entries_with_modes(tmp_.path() / "data")) listed.push_back(e);

    std::string listing;
    bool saw_settings = false, saw_socket = false;
    for (const auto& [path, mode] : listed) {
        listing += fmt::format("{:06o} {}\n", mode, path);
        saw_settings |= path == (home / "quorvel.yaml").string();
        saw_socket |= S_ISSOCK(mode);
        if (S_ISLNK(mode)) continue;  // a link's own mode means nothing
        // The core makes its socket 0666 itself; the folder it is in keeps
        // others out.
        if (S_ISSOCK(mode)) {
            struct stat folder {};
            ASSERT_EQ(::stat(fs::path(path).parent_path().c_str(), &folder), 0);
            EXPECT_EQ(folder.st_mode & 077, 0u) << "the socket's folder is open to others: " << path;
            continue;
        }
        EXPECT_EQ(mode & 077, 0u) << path << " is open to others: " << fmt::format("{:o}", mode & 07777);
    }
    std::cout << "written under umask 022:\n" << listing;
    EXPECT_TRUE(saw_settings) << listing;
    EXPECT_TRUE(saw_socket) << listing;
}

// The pid of the first run-mode core that reported itself ready in `journal`.
std::optional<pid_t> ready_core_in(const fs::path& journal) {
    std::ifstream in(journal);
    static const std::regex ready(R"re("event":"ready".*"pid":(\d+)|"pid":(\d+).*"event":"ready")re");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, ready)) return std::stoi(m[1].matched ? m[1].str() : m[2].str());
    }
    return std::nullopt;
}

// A Unix socket that takes every connection and never says a word, like a
// bus that hangs; the connections stay open until it is dropped.
class SilentSocket {
public:
    explicit SilentSocket(const fs::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 64) == 0;
        thread_ = std::thread([this] {
            while (true) {
                int conn = ::accept(fd_, nullptr, nullptr);
                if (conn < 0) return;
                std::lock_guard lock(mutex_);
                held_.push_back(conn);
            }
        });
    }
    ~SilentSocket() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        for (int conn : held_) ::close(conn);
    }
    bool ok() const { return ok_; }
    std::size_t connections() {
        std::lock_guard lock(mutex_);
        return held_.size();
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::mutex mutex_;
    std::vector<int> held_;
    std::thread thread_;
};

// A system or session bus that accepts the connection and never answers:
// the program still shows its window and runs its core, and ends cleanly on
// SIGTERM.
class ProgramCoreSilentBus : public ProgramCore, public ::testing::WithParamInterface<const char*> {};

TEST_P(ProgramCoreSilentBus, StopsNeitherTheWindowNorTheCore) {
    SilentSocket bus(tmp_.path() / "silent-bus");
    ASSERT_TRUE(bus.ok());
    auto environment = env();
    environment[GetParam()] = "unix:path=" + (tmp_.path() / "silent-bus").string();
    fs::path program = install_program(tmp_.path() / "bin", NORVANE_PROGRAM, fs::path(NORVANE_STUB_CORE_DIR));
    const auto started = std::chrono::steady_clock::now();
    Child app(program, environment, tmp_.path() / "out", tmp_.path() / "err");
    auto diagnostics = [&] { return read_file(app_log()) + read_file(tmp_.path() / "err"); };
    ASSERT_TRUE(wait_until(
        [&] {
            return ready_core().has_value() &&
                   read_file(app_log()).find("新窗口创建成功") != std::string::npos;
        },
        40s))
        << diagnostics();
    // Within the bound of one bus step, not a wait per question to the bus.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << diagnostics();
    EXPECT_GE(bus.connections(), 1u) << "the program never asked the bus";
    app.send(SIGTERM);
    EXPECT_EQ(app.wait_for(30s), 0) << diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Buses, ProgramCoreSilentBus,
                         ::testing::Values("DBUS_SYSTEM_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS"),
                         [](const auto& info) {
                             return std::string(info.param) == "DBUS_SYSTEM_BUS_ADDRESS" ? "System"
                                                                                         : "Session";
                         });

// The pids of the cores of `core` checking a configuration (check mode, "-t").
std::vector<pid_t> checking_cores(const std::string& core) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = read_file(entry.path() / "cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.starts_with(core + " ") && cmdline.find(" -t ") != std::string::npos)
            found.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return found;
}

// The program killed while its core checks the configuration: the checking
// core ends with it, not seconds later.
TEST_F(ProgramCore, AProgramKilledDuringAConfigurationCheckLeavesNoCheckingCore) {
    auto environment = env();
    environment["NORVANE_STUB_CORE"] = "{check: hang}";
    fs::path program = install_program(tmp_.path() / "bin", NORVANE_PROGRAM, fs::path(NORVANE_STUB_CORE_DIR));
    const std::string core = (tmp_.path() / "bin" / "pallow-mihomo").string();
    Child app(program, environment, tmp_.path() / "out", tmp_.path() / "err");
    ASSERT_TRUE(wait_until([&] { return !checking_cores(core).empty(); }, 60s))
        << read_file(app_log()) << read_file(tmp_.path() / "err");
    app.send(SIGKILL);
    ASSERT_TRUE(app.wait_for(10s).has_value());
    const auto killed = std::chrono::steady_clock::now();
    bool gone = false;
    // A hanging check never ends by itself: seconds tell its end by the
    // program's death from none, whatever the load.
    while (!gone && std::chrono::steady_clock::now() - killed < 10s) {
        gone = checking_cores(core).empty();
        if (!gone) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(gone) << "a checking core outlived the program";
    for (pid_t left : checking_cores(core)) ::kill(left, SIGKILL);
}

// Root is the administrator: with TUN on and no service, its own sidecar runs TUN.
TEST_F(ProgramCore, AsRootWithTunOnAndNoServiceTheCoreRunsWithTun) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const fs::path home = tmp_.path() / "data" / "com.norvane.pallow";
    std::ofstream(home / "pallow.yaml") << "enable_tun_mode: true\n";
    auto environment = env();
    // No system bus: no service is installed.
    environment["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (tmp_.path() / "no-system-bus").string();
    fs::path program = install_program(tmp_.path() / "bin", NORVANE_PROGRAM, fs::path(NORVANE_STUB_CORE_DIR));
    Child app(program, environment, tmp_.path() / "out", tmp_.path() / "err");
    auto diagnostics = [&] { return read_file(app_log()) + read_file(tmp_.path() / "err"); };
    ASSERT_TRUE(wait_until([&] { return ready_core().has_value(); }, 60s)) << diagnostics();
    static const std::regex tun_on(R"re(\ntun:\n(?:[ \t]+.*\n)*?[ \t]+enable: true\n)re");
    std::string runtime = read_file(home / "quorvel.yaml");
    EXPECT_TRUE(std::regex_search(runtime, tun_on)) << runtime;
    EXPECT_NE(read_file(home / "pallow.yaml").find("enable_tun_mode: true"), std::string::npos);
    app.send(SIGTERM);
    EXPECT_EQ(app.wait_for(60s), 0);
}

// Two ordinary accounts run the program at the same time, sharing the
// machine's temporary folder, where a third has planted and holds the legacy
// lock file: each gets its own core.
TEST_F(ProgramCore, TwoAccountsAtOnceEachRunTheirOwnCore) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two accounts";
    const char* xauthority = std::getenv("XAUTHORITY");
    fs::permissions(tmp_.path(),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
    const fs::path shared = tmp_.path() / "shared-tmp";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
    fs::path program = install_program(tmp_.path() / "bin", NORVANE_PROGRAM, fs::path(NORVANE_STUB_CORE_DIR));
    // A third account got there first: it made the legacy lock file 0600 and
    // left it write-locked by a holder whose starter has exited.
    const fs::path legacy = shared / "quorvel-service.core-execution.lock";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t starter = ::fork();
    if (starter == 0) {
        ::close(ready[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
        int fd = ::open(legacy.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &lock) != 0) ::_exit(1);
        const pid_t holder = ::fork();
        if (holder == 0) {
            // Holds the lock through the inherited open file until killed.
            const pid_t self = ::getpid();
            (void)::write(ready[1], &self, sizeof self);
            ::pause();
            ::_exit(0);
        }
        ::_exit(holder > 0 ? 0 : 1);
    }
    ::close(ready[1]);
    int started = -1;
    ASSERT_EQ(::waitpid(starter, &started, 0), starter);
    ASSERT_TRUE(WIFEXITED(started) && WEXITSTATUS(started) == 0);
    pid_t holder = 0;
    ASSERT_EQ(::read(ready[0], &holder, sizeof holder), static_cast<ssize_t>(sizeof holder));
    ::close(ready[0]);
    struct Stop {
        pid_t pid;
        ~Stop() { ::kill(pid, SIGKILL); }
    } stop_holder{holder};
    ASSERT_EQ(fs::status(legacy).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    struct Account {
        uid_t uid;
        fs::path root;
        std::unique_ptr<Child> app;
    };
    std::vector<Account> accounts;
    for (uid_t uid : {65532u, 65533u})
        accounts.push_back({uid, tmp_.path() / fmt::format("user-{}", uid), {}});
    for (auto& a : accounts) {
        for (const char* sub : {"data/com.norvane.pallow", "config", "run", "home"})
            fs::create_directories(a.root / sub);
        std::ofstream(a.root / "data" / "com.norvane.pallow" / "config.yaml")
            << "mixed-port: " << platform::testing::free_loopback_port() << "\n";
        std::map<std::string, std::optional<std::string>> environment = {
            {"XDG_DATA_HOME", (a.root / "data").string()},
            {"XDG_CONFIG_HOME", (a.root / "config").string()},
            {"XDG_RUNTIME_DIR", (a.root / "run").string()},
            {"HOME", (a.root / "home").string()},
            {"GSETTINGS_BACKEND", "keyfile"},
            {"NORVANE_STUB_CORE_JOURNAL", (a.root / "journal.jsonl").string()},
            {"NORVANE_STUB_CORE", std::nullopt},
            {"NORVANE_STUB_CORE_FILE", std::nullopt},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (a.root / "no-session-bus").string()},
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (a.root / "no-system-bus").string()},
            // The machine's places, here in the test's folder: the service's
            // lock in a folder of root's, the legacy one in a shared sticky folder.
            {"NORVANE_SERVICE_LOCK_FILE", (tmp_.path() / "service" / "core-execution.lock").string()},
            {"NORVANE_SERVICE_LEGACY_LOCK_FILE", (shared / "quorvel-service.core-execution.lock").string()},
            // These accounts have no entry in the password database, so no
            // home folder for their own lock: each keeps it in its private
            // runtime folder.
            {"NORVANE_CORE_USER_LOCK_FILE", (a.root / "run" / "norvane-core-execution.lock").string()}};
        if (xauthority != nullptr && *xauthority != '\0') {
            fs::copy_file(xauthority, a.root / "Xauthority", fs::copy_options::overwrite_existing);
            environment["XAUTHORITY"] = (a.root / "Xauthority").string();
        }
        std::ofstream(a.root / "journal.jsonl").flush();
        auto [status, out] = run_command(fmt::format("chown -R {0}:{0} '{1}'", a.uid, a.root.string()));
        ASSERT_EQ(status, 0) << out;
        fs::permissions(a.root / "run", fs::perms::owner_all, fs::perm_options::replace);
        a.app = std::make_unique<Child>(
            "/usr/bin/setpriv", environment, a.root / "out", a.root / "err",
            std::vector<std::string>{fmt::format("--reuid={}", a.uid), fmt::format("--regid={}", a.uid),
                                     "--clear-groups", "--", program.string()});
    }
    for (auto& a : accounts) {
        SCOPED_TRACE(fmt::format("uid {}", a.uid));
        const fs::path log = a.root / "data" / "com.norvane.pallow" / "logs" / "latest.log";
        ASSERT_TRUE(wait_until([&] { return ready_core_in(a.root / "journal.jsonl").has_value(); }, 60s))
            << read_file(log) << read_file(a.root / "err");
    }
    for (auto& a : accounts) {
        pid_t core = *ready_core_in(a.root / "journal.jsonl");
        EXPECT_EQ(::kill(core, 0), 0);
        struct stat st {};
        ASSERT_EQ(::stat(fmt::format("/proc/{}", core).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, a.uid);
    }
    for (auto& a : accounts) a.app->send(SIGTERM);
    for (auto& a : accounts) EXPECT_EQ(a.app->wait_for(60s), 0);
}

// A document the user keeps elsewhere through a link of theirs that no save
// can write through: its folder is not there yet (a dotfiles checkout not
// made, a synced folder not mounted), or the user may not write it. The start
// still makes the other documents and the default items and runs the core on
// the settings it has; one line names the link, where it leads and what to
// do. The link stays, and nothing appears where it leads.
TEST_F(ProgramCore, ADocumentLinkNoSaveCanWriteThroughStopsNothingElseAndIsNamedOnce) {
    // Permission bits refuse root nothing: as root an ordinary account runs the program.
    const bool as_root = ::geteuid() == 0;
    const uid_t user = as_root ? 65531 : ::geteuid();
    const char* xauthority = std::getenv("XAUTHORITY");
    fs::permissions(tmp_.path(),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
    fs::path program = install_program(tmp_.path() / "bin", NORVANE_PROGRAM, fs::path(NORVANE_STUB_CORE_DIR));
    const char* const documents[] = {"pallow.yaml", "profiles.yaml", "config.yaml"};
    int n = 0;
    for (const char* name : documents) {
        for (const bool folder_missing : {true, false}) {
            SCOPED_TRACE(fmt::format("{} into a {} folder", name, folder_missing ? "missing" : "read-only"));
            const fs::path root = tmp_.path() / fmt::format("case-{}", n++);
            const fs::path home = root / "data" / "com.norvane.pallow";
            for (const fs::path& sub : {home, root / "config", root / "run", root / "home"})
                fs::create_directories(sub);
            const fs::path folder = root / "dotfiles" / "norvane";
            if (!folder_missing) fs::create_directories(folder);
            const fs::path target = folder / name;
            fs::create_symlink(target, home / name);
            if (std::string_view(name) != "config.yaml")
                std::ofstream(home / "config.yaml")
                    << "mixed-port: " << platform::testing::free_loopback_port() << "\n";
            std::map<std::string, std::optional<std::string>> environment = {
                {"XDG_DATA_HOME", (root / "data").string()},
                {"XDG_CONFIG_HOME", (root / "config").string()},
                {"XDG_RUNTIME_DIR", (root / "run").string()},
                {"HOME", (root / "home").string()},
                {"GSETTINGS_BACKEND", "keyfile"},
                {"NORVANE_STUB_CORE_JOURNAL", (root / "journal.jsonl").string()},
                {"NORVANE_STUB_CORE", std::nullopt},
                {"NORVANE_STUB_CORE_FILE", std::nullopt},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "no-session-bus").string()},
                {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (root / "no-system-bus").string()},
                {"NORVANE_SERVICE_LOCK_FILE", (root / "service" / "core-execution.lock").string()},
                {"NORVANE_SERVICE_LEGACY_LOCK_FILE", (root / "run" / "legacy-core-execution.lock").string()},
                {"NORVANE_CORE_USER_LOCK_FILE", (root / "run" / "norvane-core-execution.lock").string()}};
            if (xauthority != nullptr && *xauthority != '\0') {
                fs::copy_file(xauthority, root / "Xauthority", fs::copy_options::overwrite_existing);
                environment["XAUTHORITY"] = (root / "Xauthority").string();
            }
            std::ofstream(root / "journal.jsonl").flush();
            if (as_root) {
                auto [status, out] =
                    run_command(fmt::format("chown -R -h {0}:{0} '{1}'", user, root.string()));
                ASSERT_EQ(status, 0) << out;
            }
            fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
            if (!folder_missing) fs::permissions(folder, fs::perms(0500), fs::perm_options::replace);

            const fs::path log = home / "logs" / "latest.log";
            std::unique_ptr<Child> app =
                as_root ? std::make_unique<Child>(
                              "/usr/bin/setpriv", environment, root / "out", root / "err",
                              std::vector<std::string>{fmt::format("--reuid={}", user),
                                                       fmt::format("--regid={}", user), "--clear-groups",
                                                       "--", program.string()})
                        : std::make_unique<Child>(program, environment, root / "out", root / "err");
            const std::string link = fmt::format("\"{}\" is a link that ", (home / name).string());
            const std::string why =
                folder_missing
                    ? fmt::format(
                          "leads to {0}, whose folder {1} is not there: the file is not written through "
                          "it, and the link is kept; make {1} (or mount what belongs there), or remove "
                          "the link",
                          target.string(), folder.string())
                    : fmt::format(
                          "leads to {0}, in {1}, which this user cannot write (Permission denied): the "
                          "file is not written through it, and the link is kept; make {1} writable (or "
                          "mount it writable), or remove the link",
                          target.string(), folder.string());
            auto naming = [&] {
                std::vector<std::string> lines;
                std::istringstream in(read_file(log));
                for (std::string line; std::getline(in, line);)
                    if (line.find(link) != std::string::npos) lines.push_back(line);
                return lines;
            };
            const bool profiles_made = std::string_view(name) != "profiles.yaml";
            auto diagnostics = [&] {
                return read_file(log) + read_file(root / "err") + "profiles.yaml:\n" +
                       read_file(home / "profiles.yaml") + "journal:\n" + read_file(root / "journal.jsonl");
            };
            ASSERT_TRUE(wait_until(
                [&] {
                    // The default items' files; the list names them from its next save on.
                    return ready_core_in(root / "journal.jsonl").has_value() && !naming().empty() &&
                           (!profiles_made || (fs::exists(home / "profiles" / "Merge.yaml") &&
                                               fs::exists(home / "profiles" / "Script.js")));
                },
                60s))
                << diagnostics();
            auto lines = naming();
            ASSERT_EQ(lines.size(), 1u) << diagnostics();
            EXPECT_TRUE(lines[0].ends_with(link + why)) << lines[0];
            for (const char* other : documents) {
                if (std::string_view(other) == name) continue;
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(home / other))) << other;
                // The test wrote the core configuration's port; the program made the rest.
                if (std::string_view(other) != "config.yaml")
                    EXPECT_TRUE(read_file(home / other).starts_with("# Norvane\n\n")) << other;
            }

            app->send(SIGTERM);
            EXPECT_EQ(app->wait_for(60s), 0) << diagnostics();
            EXPECT_EQ(naming().size(), 1u) << diagnostics();
            EXPECT_EQ(fs::read_symlink(home / name), target);
            if (folder_missing) {
                EXPECT_FALSE(fs::exists(root / "dotfiles"));
            } else {
                EXPECT_TRUE(fs::is_empty(folder));
            }
        }
    }
}

// The service is registered but stopped, its own lock file gone with it, and
// another account has put a file of its own at the legacy lock's place in the
// shared temporary folder, left unlocked or held locked: the program, finding
// the service stopped, still runs its core beside itself.
TEST_F(ProgramCore, AStoppedServiceAndALegacyLockFileAnotherAccountPlantedLeaveTheCoreRunning) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a file as another account";
    SystemdUnderTest systemd;
    ASSERT_TRUE(systemd.ready());
    systemd.set_unit("quorvel-service.service", "inactive", 0);
    fs::permissions(tmp_.path(),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
    const fs::path shared = tmp_.path() / "shared-tmp";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
    const fs::path legacy = shared / "quorvel-service.core-execution.lock";
    fs::path program = install_program(tmp_.path() / "bin", NORVANE_PROGRAM, fs::path(NORVANE_STUB_CORE_DIR));
    auto environment = env();
    // The service's lock file would be in a folder of root's that the stopped service took away.
    environment["NORVANE_SERVICE_LOCK_FILE"] = (tmp_.path() / "service" / "core-execution.lock").string();
    environment["NORVANE_SERVICE_LEGACY_LOCK_FILE"] = legacy.string();
    // This user's own lock in the test's folder, not in the real home folder.
    environment["NORVANE_CORE_USER_LOCK_FILE"] =
        (tmp_.path() / "run" / "norvane-core-execution.lock").string();

    for (bool locked : {false, true}) {
        SCOPED_TRACE(locked ? "planted file locked" : "planted file unlocked");
        fs::remove(legacy);
        fs::remove(journal());
        // The other account makes the file and, in one variant, keeps it
        // write-locked from a process that lives until the test ends it.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t planter = ::fork();
        if (planter == 0) {
            ::close(ready[0]);
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
            int fd = ::open(legacy.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            if (fd < 0 || (locked && ::fcntl(fd, F_OFD_SETLK, &lock) != 0)) ::_exit(1);
            char ok = 'y';
            (void)!::write(ready[1], &ok, 1);
            if (locked) ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char ok = 'n';
        ASSERT_EQ(::read(ready[0], &ok, 1), 1);
        ::close(ready[0]);
        struct Stop {
            pid_t pid;
            ~Stop() {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        } stop_planter{planter};
        struct stat st {};
        ASSERT_EQ(::stat(legacy.c_str(), &st), 0);
        ASSERT_EQ(st.st_uid, 65534u);

        Child app(program, environment, tmp_.path() / "out", tmp_.path() / "err");
        auto diagnostics = [&] { return read_file(app_log()) + read_file(tmp_.path() / "err"); };
        ASSERT_TRUE(wait_until([&] { return ready_core().has_value(); }, 60s)) << diagnostics();
        EXPECT_EQ(::kill(*ready_core(), 0), 0);
        EXPECT_EQ(diagnostics().find("legacy core execution lock is unavailable"), std::string::npos)
            << diagnostics();
        app.send(SIGTERM);
        EXPECT_EQ(app.wait_for(60s), 0);
    }
}

// An account whose home folder in the password database is missing has no
// core lock of its own, and no service is installed: the legacy lock file in
// the shared temporary folder is all there is. Another account has put its
// own file there (0644 or 0600), or a link to one, and holds that file
// locked: the program, warned that it goes on without it, runs its core, as
// it does with the account's own lock, and leaves what the other account
// made as it was.
TEST_F(ProgramCore, ALegacyLockFileAnotherAccountPlantedKeepsNoCoreOutWithOrWithoutTheAccountsOwnLock) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make an account and plant a file as another";
    constexpr uid_t kOther = 65534;
    const char* xauthority = std::getenv("XAUTHORITY");
    fs::permissions(tmp_.path(),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
    const fs::path account_home = tmp_.path() / "account-home";
    const std::string tag = fmt::format("nv-ll-{}", ::getpid());
    platform::testing::ScratchGroup group(tag, "");
    platform::testing::ScratchAccount account(tag, group.gid(), account_home.string());
    ASSERT_GE(account.uid(), 0) << "groupadd or useradd failed";
    const auto uid = static_cast<uid_t>(account.uid());
    const auto gid = static_cast<gid_t>(group.gid());
    const fs::path shared = tmp_.path() / "shared-tmp";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
    const fs::path legacy = shared / "quorvel-service.core-execution.lock";
    const fs::path target = shared / "other.lock";
    fs::path program = install_program(tmp_.path() / "bin", NORVANE_PROGRAM, fs::path(NORVANE_STUB_CORE_DIR));

    enum class Shape { File, LinkByOther, LinkByRoot };
    struct Case {
        const char* name;
        Shape shape;
        mode_t mode;  // of the other account's file
    } cases[] = {
        {"other account's file 0644", Shape::File, 0644},
        {"other account's file 0600", Shape::File, 0600},
        {"other account's link to its own file", Shape::LinkByOther, 0644},
        {"root's link to the other account's file", Shape::LinkByRoot, 0600},
    };
    int run_number = 0;
    for (bool own_lock : {false, true}) {
        // The account's own lock goes below its home folder, which it has or not.
        fs::remove_all(account_home);
        if (own_lock) {
            fs::create_directories(account_home);
            ASSERT_EQ(::chown(account_home.c_str(), uid, gid), 0);
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(
                fmt::format("{}, {}", c.name, own_lock ? "with the account's own lock" : "without it"));
            fs::remove(legacy);
            fs::remove(target);
            const fs::path file = c.shape == Shape::File ? legacy : target;
            std::ofstream(file).flush();
            ASSERT_EQ(::chown(file.c_str(), kOther, kOther), 0);
            ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
            if (c.shape != Shape::File) {
                fs::create_symlink(target, legacy);
                if (c.shape == Shape::LinkByOther) ASSERT_EQ(::lchown(legacy.c_str(), kOther, kOther), 0);
            }
            // The other account holds its file write-locked until the test ends it.
            int ready[2];
            ASSERT_EQ(::pipe(ready), 0);
            const pid_t planter = ::fork();
            if (planter == 0) {
                ::close(ready[0]);
                if (::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(1);
                int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
                struct flock lock {};
                lock.l_type = F_WRLCK;
                lock.l_whence = SEEK_SET;
                if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &lock) != 0) ::_exit(1);
                char ok = 'y';
                (void)!::write(ready[1], &ok, 1);
                ::pause();
                ::_exit(0);
            }
            ::close(ready[1]);
            char ok = 'n';
            ASSERT_EQ(::read(ready[0], &ok, 1), 1);
            ::close(ready[0]);
            struct Stop {
                pid_t pid;
                ~Stop() {
                    ::kill(pid, SIGKILL);
                    ::waitpid(pid, nullptr, 0);
                }
            } stop_planter{planter};
            struct stat before {};
            ASSERT_EQ(::lstat(legacy.c_str(), &before), 0);

            const fs::path root = tmp_.path() / fmt::format("run-{}", ++run_number);
            for (const char* sub : {"data/com.norvane.pallow", "config", "cache", "home", "run"})
                fs::create_directories(root / sub);
            std::ofstream(root / "data" / "com.norvane.pallow" / "config.yaml")
                << "mixed-port: " << platform::testing::free_loopback_port() << "\n";
            const fs::path journal = root / "journal.jsonl";
            std::ofstream(journal).flush();
            std::map<std::string, std::optional<std::string>> environment = {
                {"XDG_DATA_HOME", (root / "data").string()},
                {"XDG_CONFIG_HOME", (root / "config").string()},
                {"XDG_CACHE_HOME", (root / "cache").string()},
                {"XDG_RUNTIME_DIR", (root / "run").string()},
                {"HOME", (root / "home").string()},
                {"GSETTINGS_BACKEND", "keyfile"},
                {"NORVANE_STUB_CORE_JOURNAL", journal.string()},
                {"NORVANE_STUB_CORE", std::nullopt},
                {"NORVANE_STUB_CORE_FILE", std::nullopt},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "no-session-bus").string()},
                {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (root / "no-system-bus").string()},
                // No service installed, its lock file in a folder of root's
                // that does not exist; the legacy one in the shared folder;
                // the account's own where the program puts it.
                {"NORVANE_SERVICE_LOCK_FILE", (tmp_.path() / "service" / "core-execution.lock").string()},
                {"NORVANE_SERVICE_LEGACY_LOCK_FILE", legacy.string()},
                {"NORVANE_CORE_USER_LOCK_FILE", std::nullopt}};
            if (xauthority != nullptr && *xauthority != '\0') {
                fs::copy_file(xauthority, root / "Xauthority", fs::copy_options::overwrite_existing);
                environment["XAUTHORITY"] = (root / "Xauthority").string();
            }
            auto [status, out] = run_command(fmt::format("chown -R {}:{} '{}'", uid, gid, root.string()));
            ASSERT_EQ(status, 0) << out;
            fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
            Child app("/usr/bin/setpriv", environment, root / "out", root / "err",
                      std::vector<std::string>{fmt::format("--reuid={}", uid), fmt::format("--regid={}", gid),
                                               "--clear-groups", "--", program.string()});
            const fs::path log = root / "data" / "com.norvane.pallow" / "logs" / "latest.log";
            auto diagnostics = [&] { return read_file(log) + read_file(root / "err"); };
            // A start that has given up ends the wait at once.
            wait_until(
                [&] {
                    return ready_core_in(journal).has_value() ||
                           read_file(log).find("core manager initialization failed") != std::string::npos;
                },
                60s);
            ASSERT_TRUE(ready_core_in(journal).has_value()) << diagnostics();
            EXPECT_EQ(::kill(*ready_core_in(journal), 0), 0);
            // The log says what was passed over, after what it had to do without.
            const std::string passed_over =
                "core execution lock " + legacy.string() + " belongs to user nobody";
            const std::string link = "core execution lock " + legacy.string() + " is not a regular file";
            ASSERT_TRUE(wait_until(
                [&] {
                    auto text = diagnostics();
                    return text.find(c.shape == Shape::File ? passed_over : link) != std::string::npos;
                },
                30s))
                << diagnostics();
            EXPECT_NE(diagnostics().find("going on without it"), std::string::npos) << diagnostics();
            EXPECT_EQ(diagnostics().find("no private folder for this user's core execution lock") ==
                          std::string::npos,
                      own_lock)
                << diagnostics();
            app.send(SIGTERM);
            EXPECT_EQ(app.wait_for(60s), 0);
            struct stat after {};
            ASSERT_EQ(::lstat(legacy.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_uid, before.st_uid);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(fs::file_size(file), 0u);
        }
    }
}

// The service is registered and running but does not answer on its socket,
// so nothing tells that it has no core session of its own: the program runs
// no core beside it and says why.
TEST_F(ProgramCore, ARunningServiceThatDoesNotAnswerKeepsTheSidecarOut) {
    SystemdUnderTest systemd;
    ASSERT_TRUE(systemd.ready());
    systemd.set_unit("quorvel-service.service", "active", static_cast<std::uint32_t>(::getpid()));
    fs::path program = install_program(tmp_.path() / "bin", NORVANE_PROGRAM, fs::path(NORVANE_STUB_CORE_DIR));
    auto environment = env();
    environment["NORVANE_SERVICE_SOCKET"] = (tmp_.path() / "no-service.sock").string();

    Child app(program, environment, tmp_.path() / "out", tmp_.path() / "err");
    auto diagnostics = [&] { return read_file(app_log()) + read_file(tmp_.path() / "err"); };
    ASSERT_TRUE(wait_until(
        [&] {
            return diagnostics().find("Sidecar fallback requires a stopped service") != std::string::npos;
        },
        // The start asks the silent service several times before it gives up on it.
        120s))
        << diagnostics();
    EXPECT_FALSE(ready_core().has_value()) << read_file(journal());
    app.send(SIGTERM);
    EXPECT_EQ(app.wait_for(60s), 0);
}

// Settings of the user's that another account may write, through the group
// or through an access list entry, hold what that account may have put in
// them, a start-up script among it: the start refuses the data folder,
// naming the file and the way, leaves the settings as they were, and the
// script never runs.
TEST_F(ProgramCore, SettingsAnotherAccountMayWriteAreRefusedAndTheirStartupScriptNeverRuns) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a group and an access list entry to another account";
    // nobody (65534) is the other account, the one member of the group.
    platform::testing::ScratchGroup group(fmt::format("nv-prog-{}-w", ::getpid()), "nobody");
    ASSERT_GE(group.gid(), 0) << "groupadd failed";
    const gid_t g = static_cast<gid_t>(group.gid());
    const fs::path home = tmp_.path() / "data" / "com.norvane.pallow";
    const fs::path settings = home / "pallow.yaml";
    const fs::path scripts = tmp_.path() / "scripts";
    fs::create_directories(scripts);
    const fs::path ran = scripts / "ran";
    std::ofstream(scripts / "start.sh") << "touch " << ran.string() << "\n";
    const std::string text = "startup_script: " + (scripts / "start.sh").string() + "\n";
    struct Case {
        const char* what;
        gid_t group;
        mode_t mode;
        std::string access_list;  // empty: none beyond the mode
        std::string way;
    };
    const Case cases[] = {
        {"the group holds another account", g, 0660, "",
         fmt::format("group {0} may change (mode 0660) and group {0} holds user nobody", group.name())},
        {"an access list entry of another account", 0, 0600, "u::rw-,g::---,o::---,u:65534:rw-,m::rw-",
         "user nobody may change through its access list (mode 0660)"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(settings) << text;
        ASSERT_EQ(::chown(settings.c_str(), 0, c.group), 0);
        ASSERT_EQ(::chmod(settings.c_str(), c.mode), 0);
        if (!c.access_list.empty()) ASSERT_TRUE(platform::testing::set_access_list(settings, c.access_list));
        ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
        struct stat before {};
        ASSERT_EQ(::lstat(settings.c_str(), &before), 0);

        const fs::path err = tmp_.path() / fmt::format("err-{}", n++);
        Child app(NORVANE_PROGRAM, env(), tmp_.path() / "out", err);
        const std::string refusal = fmt::format(
            "application data folder {0} holds {1}, which {2}; a program running as user root does not "
            "use a file another account may have written: take that access away (chmod go-w '{1}') "
            "or remove the file",
            home.string(), settings.string(), c.way);
        // Either the refusal, the start's first step, or the script's run.
        ASSERT_TRUE(wait_until(
            [&] { return fs::exists(ran) || read_file(err).find(refusal) != std::string::npos; }, 60s))
            << read_file(err);
        EXPECT_FALSE(fs::exists(ran));
        EXPECT_NE(read_file(err).find(refusal), std::string::npos) << read_file(err);
        // The refusal waits in its message box for a click.
        app.send(SIGKILL);
        app.wait_for(60s);
        EXPECT_EQ(read_file(settings), text);
        struct stat after {};
        ASSERT_EQ(::lstat(settings.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
        EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
        fs::remove(ran);
    }
}

// A helper a start-up script starts: it stamps itself in the file named by
// its argument, then runs on as a helper does.
void write_helper(const fs::path& file) {
    std::ofstream(file) << "#!/bin/sh\n"
                        << platform::testing::kStampFunction << "stamp $$ \"$1\"\nexec sleep 300\n";
    fs::permissions(file, fs::perms::owner_all);
}

// The user's start-up script is still running when the program ends, in
// order or by a kill: the script ends with the program, and so does what is
// still in its process group; a helper it started in a session of its own
// is the user's and runs on.
TEST_F(ProgramCore, AStartupScriptStillRunningAtTheProgramsEndEndsWithItsGroup) {
    const fs::path home = tmp_.path() / "data" / "com.norvane.pallow";
    const fs::path scripts = tmp_.path() / "scripts";
    fs::create_directories(scripts);
    write_helper(scripts / "helper");
    std::ofstream(home / "pallow.yaml") << "startup_script: " << (scripts / "start.sh").string() << "\n";
    std::ofstream(scripts / "start.sh") << platform::testing::kStampFunction
                                        << "stamp $$ script\n"
                                           "sleep 300 &\nstamp $! groupmate\n"
                                           "setsid -f ./helper session\n"
                                           "until [ -e session ]; do sleep 0.01; done\n"
                                           "stamp $$ waiting\n"
                                           "sleep 300\n";
    fs::path program = install_program(tmp_.path() / "bin", NORVANE_PROGRAM, fs::path(NORVANE_STUB_CORE_DIR));
    using platform::testing::StampedProcess;
    for (int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal == SIGTERM ? "orderly end" : "killed");
        for (const char* stamp : {"script", "groupmate", "session", "waiting"}) fs::remove(scripts / stamp);
        Child app(program, env(), tmp_.path() / "out", tmp_.path() / "err");
        auto diagnostics = [&] { return read_file(app_log()) + read_file(tmp_.path() / "err"); };
        ASSERT_TRUE(wait_until([&] { return fs::exists(scripts / "waiting"); }, 60s)) << diagnostics();
        auto script = StampedProcess::from_file(scripts / "script");
        auto groupmate = StampedProcess::from_file(scripts / "groupmate");
        auto session = StampedProcess::from_file(scripts / "session");
        ASSERT_TRUE(script && groupmate && session);
        ASSERT_FALSE(script->ended());
        ASSERT_FALSE(groupmate->ended());
        ASSERT_FALSE(session->ended());
        app.send(signal);
        ASSERT_EQ(app.wait_for(60s), signal == SIGTERM ? 0 : 128 + SIGKILL) << diagnostics();
        EXPECT_TRUE(script->wait_ended(10s)) << "the start-up script outlived the program";
        EXPECT_TRUE(groupmate->wait_ended(10s)) << "what is in the script's group outlived the program";
        EXPECT_FALSE(session->wait_ended(200ms)) << "the helper in its own session ended with the program";
        // The stamps end what the test started as they go.
    }
}

// A script whose own process is still running at its limit is ended with
// its process group; the failure names the script and where a long-running
// helper belongs, and the start goes on to run the core. A helper in a
// session of its own runs on.
TEST_F(ProgramCore, AStartupScriptStillRunningAtItsLimitIsEndedAndTheStartGoesOn) {
    const fs::path home = tmp_.path() / "data" / "com.norvane.pallow";
    const fs::path scripts = tmp_.path() / "scripts";
    fs::create_directories(scripts);
    write_helper(scripts / "helper");
    const fs::path start = scripts / "start.sh";
    std::ofstream(home / "pallow.yaml") << "startup_script: " << start.string() << "\n";
    std::ofstream(start) << platform::testing::kStampFunction
                         << "stamp $$ script\n"
                            "sleep 300 &\nstamp $! groupmate\n"
                            "setsid -f ./helper session\n"
                            "sleep 300\n";
    fs::path program = install_program(tmp_.path() / "bin", NORVANE_PROGRAM, fs::path(NORVANE_STUB_CORE_DIR));
    auto vars = env();
    vars["NORVANE_STARTUP_SCRIPT_LIMIT_MS"] = "3000";
    Child app(program, vars, tmp_.path() / "out", tmp_.path() / "err");
    auto diagnostics = [&] { return read_file(app_log()) + read_file(tmp_.path() / "err"); };
    const std::string failure = "[[Setup]] startup script \"" + start.string() +
                                "\": its process did not end within 3000 ms and was ended with its process "
                                "group; start a long-running helper in the background (\"helper &\") so that "
                                "the script can end";
    ASSERT_TRUE(wait_until([&] { return ready_core().has_value(); }, 90s)) << diagnostics();
    // The log file is written a moment after the record.
    EXPECT_TRUE(wait_until([&] { return read_file(app_log()).find(failure) != std::string::npos; }, 30s))
        << diagnostics();
    using platform::testing::StampedProcess;
    auto script = StampedProcess::from_file(scripts / "script");
    auto groupmate = StampedProcess::from_file(scripts / "groupmate");
    std::optional<StampedProcess> session;
    EXPECT_TRUE(wait_until(
        [&] { return (session = StampedProcess::from_file(scripts / "session")).has_value(); }, 10s));
    ASSERT_TRUE(script && groupmate && session) << "the script had not started all within its limit";
    EXPECT_TRUE(script->wait_ended(10s));
    EXPECT_TRUE(groupmate->wait_ended(10s));
    EXPECT_FALSE(session->ended()) << "the helper in its own session was ended at the limit";
    app.send(SIGTERM);
    EXPECT_EQ(app.wait_for(60s), 0) << diagnostics();
    EXPECT_FALSE(session->wait_ended(200ms)) << "the helper in its own session ended with the program";
}

// Without a runtime folder of the session, another account made the
// predictable folder under the shared temporary folder first. The program
// still gets a private folder, and a second program of this account, with
// data, cache and home folders of its own in its environment and started
// with a runtime folder of a session (so its sockets go elsewhere), shares
// the account's core lock with it: the lock is under the home folder of the
// account's entry in the password database, and the second runs no core
// beside the first.
TEST_F(ProgramCore, TwoProgramsOfOneAccountShareTheCoreLockWhateverTheirEnvironment) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make an account and hand a folder to another";
    const char* xauthority = std::getenv("XAUTHORITY");
    fs::permissions(tmp_.path(),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
    const fs::path account_home = tmp_.path() / "account-home";
    const std::string tag = fmt::format("nv-cp-{}", ::getpid());
    platform::testing::ScratchGroup group(tag, "");
    platform::testing::ScratchAccount account(tag, group.gid(), account_home.string());
    ASSERT_GE(account.uid(), 0) << "groupadd or useradd failed";
    const auto uid = static_cast<uid_t>(account.uid());
    const auto gid = static_cast<gid_t>(group.gid());
    fs::create_directories(account_home);
    ASSERT_EQ(::chown(account_home.c_str(), uid, gid), 0);
    const fs::path shared = tmp_.path() / "shared-tmp";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
    const fs::path planted = shared / fmt::format("norvane-runtime-{}", uid);
    fs::create_directory(planted);
    ASSERT_EQ(::chmod(planted.c_str(), 0700), 0);
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
    fs::path program = install_program(tmp_.path() / "bin", NORVANE_PROGRAM, fs::path(NORVANE_STUB_CORE_DIR));

    struct Run {
        fs::path root;
        std::unique_ptr<Child> app;
        fs::path journal() const { return root / "journal.jsonl"; }
        fs::path log() const { return root / "data" / "com.norvane.pallow" / "logs" / "latest.log"; }
        std::string diagnostics() const { return read_file(log()) + read_file(root / "err"); }
    };
    auto start = [&](const std::string& name, bool session_runtime) {
        Run run{tmp_.path() / name, nullptr};
        for (const char* sub : {"data/com.norvane.pallow", "config", "cache", "home", "run"})
            fs::create_directories(run.root / sub);
        std::ofstream(run.root / "data" / "com.norvane.pallow" / "config.yaml")
            << "mixed-port: " << platform::testing::free_loopback_port() << "\n";
        std::ofstream(run.journal()).flush();
        std::map<std::string, std::optional<std::string>> environment = {
            {"XDG_DATA_HOME", (run.root / "data").string()},
            {"XDG_CONFIG_HOME", (run.root / "config").string()},
            {"GSETTINGS_BACKEND", "keyfile"},
            {"XDG_RUNTIME_DIR",
             session_runtime ? std::optional<std::string>((run.root / "run").string()) : std::nullopt},
            {"XDG_CACHE_HOME", (run.root / "cache").string()},
            {"TMPDIR", shared.string()},
            {"HOME", (run.root / "home").string()},
            {"NORVANE_STUB_CORE_JOURNAL", run.journal().string()},
            {"NORVANE_STUB_CORE", std::nullopt},
            {"NORVANE_STUB_CORE_FILE", std::nullopt},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (run.root / "no-session-bus").string()},
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (run.root / "no-system-bus").string()},
            // No service here, and a legacy lock of each program's own: only
            // the account's own lock can keep the second core out.
            {"NORVANE_SERVICE_LOCK_FILE", (tmp_.path() / "service" / "core-execution.lock").string()},
            {"NORVANE_SERVICE_LEGACY_LOCK_FILE", (run.root / "legacy.lock").string()},
            {"NORVANE_CORE_USER_LOCK_FILE", std::nullopt}};
        if (xauthority != nullptr && *xauthority != '\0') {
            fs::copy_file(xauthority, run.root / "Xauthority", fs::copy_options::overwrite_existing);
            environment["XAUTHORITY"] = (run.root / "Xauthority").string();
        }
        auto [status, out] = run_command(fmt::format("chown -R {}:{} '{}'", uid, gid, run.root.string()));
        EXPECT_EQ(status, 0) << out;
        fs::permissions(run.root / "run", fs::perms::owner_all, fs::perm_options::replace);
        run.app = std::make_unique<Child>(
            "/usr/bin/setpriv", environment, run.root / "out", run.root / "err",
            std::vector<std::string>{fmt::format("--reuid={}", uid), fmt::format("--regid={}", gid),
                                     "--clear-groups", "--", program.string()});
        return run;
    };

    Run first = start("first", false);
    ASSERT_TRUE(wait_until([&] { return ready_core_in(first.journal()).has_value(); }, 60s))
        << first.diagnostics();
    const fs::path private_dir = account_home / ".cache" / fmt::format("norvane-runtime-{}", uid);
    EXPECT_TRUE(fs::exists(private_dir / "norvane-core-execution.lock"));
    struct stat st {};
    ASSERT_EQ(::lstat(private_dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The first program's sockets went to its own cache folder.
    EXPECT_TRUE(fs::is_directory(first.root / "cache" / fmt::format("norvane-runtime-{}", uid)));

    Run second = start("second", true);
    ASSERT_TRUE(wait_until(
        [&] { return second.diagnostics().find("core manager initialization failed") != std::string::npos; },
        60s))
        << second.diagnostics();
    EXPECT_NE(second.diagnostics().find("another Service or Sidecar owns core execution"), std::string::npos)
        << second.diagnostics();
    EXPECT_FALSE(ready_core_in(second.journal()).has_value()) << read_file(second.journal());
    EXPECT_EQ(::kill(*ready_core_in(first.journal()), 0), 0);
    // What the other account made is left as it was.
    EXPECT_TRUE(fs::is_empty(planted));
    ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);

    for (Run* run : {&second, &first}) run->app->send(SIGTERM);
    for (Run* run : {&second, &first}) EXPECT_EQ(run->app->wait_for(60s), 0);
}

// With the configured mixed port free or held by another program, the log
// names where the missing core goes: moving the port cannot help a core that
// is not there.
TEST_F(ProgramCore, WithoutACoreBesideItLogsTheFailedStartAndKeepsRunning) {
    fs::path program = install_program(tmp_.path() / "bin", NORVANE_PROGRAM, std::nullopt);
    for (bool port_busy : {false, true}) {
        SCOPED_TRACE(port_busy ? "mixed port busy" : "mixed port free");
        fs::remove_all(tmp_.path() / "data");
        std::uint16_t busy = 0;
        int holder = -1;
        if (port_busy) {
            holder = listen_loopback(&busy);
            ASSERT_GE(holder, 0);
            set_mixed_port(busy);
        } else {
            set_mixed_port(platform::testing::free_loopback_port());
        }
        Child app(program, env(), tmp_.path() / "out", tmp_.path() / "err");
        auto diagnostics = [&] { return read_file(app_log()) + read_file(tmp_.path() / "err"); };
        // The start's outcome, whatever it is: a start refused for another
        // reason (a core or lock of someone else's, a busy service) shows at
        // once what it found, instead of a wait for a line that never comes.
        const std::string outcome = "ERROR [Setup] core manager initialization failed: ";
        // The exact path where the core goes, and nothing else.
        const std::string failed = outcome + "no core executable at \"" +
                                   (tmp_.path() / "bin" / "pallow-mihomo").string() +
                                   "\": put a mihomo release binary there as an executable file\n";
        ASSERT_TRUE(wait_until([&] { return read_file(app_log()).find(outcome) != std::string::npos; }, 60s))
            << "the start logged no outcome within 60 s\n"
            << diagnostics();
        ASSERT_TRUE(wait_until([&] { return read_file(app_log()).find(failed) != std::string::npos; }, 2s))
            << "the start failed for another reason than the missing core\n"
            << diagnostics();
        EXPECT_EQ(read_file(app_log()).find("with fallback port"), std::string::npos) << read_file(app_log());
        EXPECT_EQ(app.wait_for(500ms), std::nullopt) << "the program ended after the failed core start";
        app.send(SIGTERM);
        EXPECT_EQ(app.wait_for(60s), 0);
        if (holder >= 0) ::close(holder);
    }
}

}  // namespace
}  // namespace norvane::testing
