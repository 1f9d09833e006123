// The program on a display: the main window shows the embedded page, the
// page answers through the command bridge, and a second start hands over.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "src/platform/testing/desktop_settings.hpp"
#include "src/platform/testing/env_fixture.hpp"
#include "tests/gui/desktop_session.hpp"
#include "tests/gui/process.hpp"

namespace norvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The page's status line turns this colour once the application answered.
constexpr const char* kAnsweredColour = "#1f8a4c";

// How much of the screen shows the answered colour (0 when none).
double answered_colour_share(const fs::path& screenshot) {
    auto [status, out] = run_command("convert '" + screenshot.string() + "' -fill black -fuzz 12% +opaque '" +
                                     kAnsweredColour + "' -format '%[fx:mean]' info: 2>/dev/null");
    return status == 0 ? std::atof(out.c_str()) : 0.0;
}

// Processes whose command line names `text` (the test's own folder).
int processes_mentioning(const std::string& text) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string cmdline = read_file(entry.path() / "cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find(text) != std::string::npos) ++count;
    }
    return count;
}

TEST(MainWindow, ShowsThePageThatAnswersThroughTheBridgeAndHandsOverToASecondStart) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    ProgramHome tmp;
    const auto env = tmp.env({
        {"GSETTINGS_BACKEND", "keyfile"},
        {"NORVANE_WEBVIEW_CONSOLE", "1"},
    });

    const fs::path first_err = tmp.path() / "first.err";
    const fs::path app_log = tmp.path() / "data" / "com.norvane.pallow" / "logs" / "latest.log";
    // Installed with the stand-in cores beside it, as a user's program has its cores.
    const fs::path program =
        install_program(tmp.path() / "bin", NORVANE_PROGRAM, fs::path(NORVANE_STUB_CORE_DIR));
    Child first(program, env, tmp.path() / "first.out", first_err);
    // The page logs the answer it received through the bridge into the application log.
    const std::string answered = "INFO [Frontend] main console.info: app_info answered: Norvane 2.5.10";
    ASSERT_TRUE(wait_until([&] { return read_file(app_log).find(answered) != std::string::npos; }, 60s))
        << read_file(app_log) << read_file(first_err);
    // An empty first start is normal: no current profile, no shipped geo
    // databases. Nothing may be logged as a failure.
    std::string log_text = read_file(app_log);
    std::istringstream lines(log_text);
    for (std::string line; std::getline(lines, line);)
        EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;

    // The window shows the answer once it is painted.
    const fs::path shot = fs::path(NORVANE_SCREENSHOT_DIR) / "main_window.png";
    fs::remove(shot);
    bool painted = wait_until(
        [&] {
            run_command("import -window root '" + shot.string() + "' 2>/dev/null");
            return answered_colour_share(shot) > 0;
        },
        30s);
    EXPECT_TRUE(painted) << "screenshot: " << shot;

    // A second start while the first runs: handed over, code 0, no window.
    const fs::path second_err = tmp.path() / "second.err";
    Child second(program, env, tmp.path() / "second.out", second_err);
    EXPECT_EQ(second.wait_for(60s), 0);
    EXPECT_EQ(read_file(second_err), "");

    // The first instance is still there and ends with the session.
    EXPECT_EQ(first.wait_for(0ms), std::nullopt);
    first.send(SIGTERM);
    EXPECT_EQ(first.wait_for(60s), 0) << read_file(app_log) << read_file(first_err);
    // No core of this run is left behind.
    EXPECT_EQ(processes_mentioning(tmp.path().string()), 0);
}

// With silent start the program runs without a window until a second start
// asks for one.
TEST(MainWindow, ASilentStartShowsNoWindowUntilASecondStartAsksForIt) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    ProgramHome tmp;
    const auto env = tmp.env();
    const fs::path home = tmp.path() / "data" / "com.norvane.pallow";
    fs::create_directories(home);
    // A start-up script that takes a while: the start waits for it, and no
    // window may show meanwhile either.
    const fs::path script = tmp.path() / "slow-start.sh";
    std::ofstream(script) << "sleep 2\n";
    {
        std::ofstream settings(home / "pallow.yaml");
        settings << "enable_silent_start: true\nstartup_script: " << script.string() << "\n";
    }
    ASSERT_EQ(program_windows(), 0);
    const fs::path program =
        install_program(tmp.path() / "bin", NORVANE_PROGRAM, fs::path(NORVANE_STUB_CORE_DIR));
    Child first(program, env, tmp.path() / "first.out", tmp.path() / "first.err");
    const fs::path app_log = home / "logs" / "latest.log";
    bool shown = false;
    ASSERT_TRUE(wait_until(
        [&] {
            shown = shown || program_windows() > 0;
            return read_file(app_log).find("Silent updater initialized") != std::string::npos;
        },
        60s))
        << read_file(app_log) << read_file(tmp.path() / "first.err");
    EXPECT_FALSE(shown) << "a window showed during the start";
    EXPECT_FALSE(wait_until([] { return program_windows() > 0; }, 3s)) << "a window showed after the start";

    Child second(program, env, tmp.path() / "second.out", tmp.path() / "second.err");
    EXPECT_EQ(second.wait_for(60s), 0);
    EXPECT_TRUE(wait_until([] { return program_windows() > 0; }, 60s)) << read_file(app_log);

    first.send(SIGTERM);
    EXPECT_EQ(first.wait_for(60s), 0);
    // Its core has ended too: the machine runs one core at a time.
    EXPECT_TRUE(wait_until([&] { return processes_mentioning(tmp.path().string()) == 0; }, 10s));
}

// The main window's place on the screen ("WxH+X+Y"), or empty when none shows.
std::string main_window_place() {
    auto [status, out] = run_command(
        "xwininfo -root -tree 2>/dev/null | grep '\"Norvane\": (' | "
        "grep -oE ' ([3-9][0-9]{2}|[0-9]{4,})x[0-9]+\\+-?[0-9]+\\+-?[0-9]+' | head -1 | tr -d ' '");
    return out.substr(0, out.find('\n'));
}

// A window the user left at some place comes back there at the next start,
// and the place is written again when the session ends.
TEST(MainWindow, TheWindowComesBackWhereItWasLeft) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    ProgramHome tmp;
    const auto env = tmp.env();
    const fs::path home = tmp.path() / "data" / "com.norvane.pallow";
    fs::create_directories(home);
    {
        std::ofstream state(home / "window_state.json");
        // Written compactly: the program's own writing is told apart by its layout.
        state << R"({"main":{"x":120,"y":90,"width":700,"height":560,"maximized":false}})";
    }
    const fs::path program =
        install_program(tmp.path() / "bin", NORVANE_PROGRAM, fs::path(NORVANE_STUB_CORE_DIR));
    Child app(program, env, tmp.path() / "app.out", tmp.path() / "app.err");
    EXPECT_TRUE(wait_until([] { return main_window_place() == "700x560+120+90"; }, 60s))
        << main_window_place() << read_file(tmp.path() / "app.err");
    app.send(SIGTERM);
    EXPECT_EQ(app.wait_for(60s), 0);
    EXPECT_TRUE(wait_until([&] { return processes_mentioning(tmp.path().string()) == 0; }, 10s));
    const std::string saved = read_file(home / "window_state.json");
    EXPECT_NE(saved.find("\"x\": 120"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"width\": 700"), std::string::npos) << saved;
}

// A damaged or foreign state asking for a window larger than the screen
// gives a window that fits the screen it lands on.
TEST(MainWindow, AnOversizedSavedWindowIsFittedToTheScreen) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    ProgramHome tmp;
    const auto env = tmp.env();
    const fs::path home = tmp.path() / "data" / "com.norvane.pallow";
    fs::create_directories(home);
    std::ofstream(home / "window_state.json")
        << R"({"main":{"x":0,"y":0,"width":100000,"height":100000,"maximized":false}})";
    auto [status, geometry] = run_command("xwininfo -root 2>/dev/null | grep -oE 'geometry [0-9]+x[0-9]+'");
    int screen_w = 0, screen_h = 0;
    ASSERT_EQ(std::sscanf(geometry.c_str(), "geometry %dx%d", &screen_w, &screen_h), 2) << geometry;
    const fs::path program =
        install_program(tmp.path() / "bin", NORVANE_PROGRAM, fs::path(NORVANE_STUB_CORE_DIR));
    Child app(program, env, tmp.path() / "app.out", tmp.path() / "app.err");
    int w = 0, h = 0, x = 0, y = 0;
    EXPECT_TRUE(wait_until(
        [&] { return std::sscanf(main_window_place().c_str(), "%dx%d+%d+%d", &w, &h, &x, &y) == 4; }, 60s))
        << read_file(tmp.path() / "app.err");
    EXPECT_LE(w, screen_w) << main_window_place();
    EXPECT_LE(h, screen_h) << main_window_place();
    EXPECT_GE(x, 0);
    EXPECT_GE(y, 0);
    app.send(SIGTERM);
    EXPECT_EQ(app.wait_for(60s), 0);
}

// A copy of the program beside the stand-in core: started on a fresh home,
// it runs the core, and when the session ends the core ends with it.
TEST(ProgramWithCore, TheSessionEndLeavesNoCoreBehind) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    ProgramHome tmp;
    fs::create_directories(tmp.path() / "bin");
    fs::copy_file(NORVANE_PROGRAM, tmp.path() / "bin" / "norvane");
    fs::copy_file(fs::path(NORVANE_STUB_CORE_DIR) / "pallow-mihomo", tmp.path() / "bin" / "pallow-mihomo");
    const auto env = tmp.env({
        {"GSETTINGS_BACKEND", "keyfile"},
    });
    // The home is empty but for the free mixed port of its own.
    const std::string core = (tmp.path() / "bin" / "pallow-mihomo").string();
    Child program((tmp.path() / "bin" / "norvane").string(), env, tmp.path() / "out", tmp.path() / "err");
    ASSERT_TRUE(wait_until([&] { return processes_mentioning(core) > 0; }, 60s))
        << read_file(tmp.path() / "err")
        << read_file(tmp.path() / "data" / "com.norvane.pallow" / "logs" / "latest.log");
    program.send(SIGTERM);
    EXPECT_EQ(program.wait_for(60s), 0);
    EXPECT_EQ(processes_mentioning(core), 0);
}

// A private session bus with a tray host on it: the program registers its
// icon, whose title names it and whose image is one the program wrote, and
// the session end takes it away with no core left.
TEST(Tray, TheIconRegistersWithTheDesktopsTrayHost) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    ProgramHome tmp;
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.started()) << bus.output;
    const std::string& address = bus.address;

    const auto env = tmp.env({
        {"GSETTINGS_BACKEND", "keyfile"},
        {"DBUS_SESSION_BUS_ADDRESS", address},
    });
    Child host(NORVANE_SNI_HOST, env, tmp.path() / "host.out", tmp.path() / "host.err");
    ASSERT_TRUE(wait_until(
        [&] { return read_file(tmp.path() / "host.out").find("ready") != std::string::npos; }, 30s))
        << read_file(tmp.path() / "host.err");

    const fs::path program =
        install_program(tmp.path() / "bin", NORVANE_PROGRAM, fs::path(NORVANE_STUB_CORE_DIR));
    Child app(program, env, tmp.path() / "app.out", tmp.path() / "app.err");
    std::string name, path;
    ASSERT_TRUE(wait_for_tray_item(tmp.path() / "host.out", name, path)) << read_file(tmp.path() / "app.err");
    auto property = [&](const char* which) {
        return session_call(address, name,
                            "--object-path '" + path +
                                "' --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem " +
                                which);
    };
    EXPECT_TRUE(wait_until([&] { return property("Title").find("Norvane") != std::string::npos; }, 30s))
        << property("Title");
    // The state's image, written into the home folder's "tray" for the host to read.
    const std::string tray_dir = (tmp.path() / "data" / "com.norvane.pallow" / "tray").string();
    EXPECT_TRUE(wait_until([&] { return property("IconName").find(tray_dir) != std::string::npos; }, 30s))
        << property("IconName");

    app.send(SIGTERM);
    EXPECT_EQ(app.wait_for(60s), 0);
    EXPECT_EQ(processes_mentioning((tmp.path() / "bin").string()), 0);
    host.send(SIGTERM);
    host.wait_for(10s);
}

// A node chosen in the tray menu is stored in the current profile, so the
// next core start selects it again.
TEST(Tray, ANodeChosenInTheTrayIsRememberedInTheProfile) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    ProgramHome tmp;
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.started()) << bus.output;
    const std::string& address = bus.address;

    const fs::path home = tmp.path() / "data" / "com.norvane.pallow";
    fs::create_directories(home / "profiles");
    {
        std::ofstream(home / "profiles.yaml") << "current: Lnodes\nitems:\n  - uid: Lnodes\n    type: "
                                                 "local\n    name: Nodes\n    file: Lnodes.yaml\n";
        std::ofstream(home / "profiles" / "Lnodes.yaml")
            << "proxies:\n"
               "  - {name: alpha, type: http, server: 127.0.0.1, port: 1}\n"
               "  - {name: beta, type: http, server: 127.0.0.1, port: 2}\n"
               "proxy-groups:\n"
               "  - {name: Pick, type: select, proxies: [alpha, beta]}\n"
               "rules:\n  - MATCH,Pick\n";
    }
    const auto env = tmp.env({
        {"DBUS_SESSION_BUS_ADDRESS", address},
    });
    Child host(NORVANE_SNI_HOST, env, tmp.path() / "host.out", tmp.path() / "host.err");
    ASSERT_TRUE(wait_until(
        [&] { return read_file(tmp.path() / "host.out").find("ready") != std::string::npos; }, 30s))
        << read_file(tmp.path() / "host.err");
    const fs::path program =
        install_program(tmp.path() / "bin", NORVANE_PROGRAM, fs::path(NORVANE_STUB_CORE_DIR));
    Child app(program, env, tmp.path() / "app.out", tmp.path() / "app.err");
    std::string name, path;
    ASSERT_TRUE(wait_for_tray_item(tmp.path() / "host.out", name, path)) << read_file(tmp.path() / "app.err");
    auto gdbus = [&](const std::string& args) { return session_call(address, name, args); };
    std::string menu_path;
    ASSERT_TRUE(wait_until(
        [&] {
            std::string reply =
                gdbus("--object-path '" + path +
                      "' --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Menu");
            auto at = reply.find("objectpath '");
            if (at == std::string::npos) return false;
            menu_path = reply.substr(at + 12, reply.find('\'', at + 12) - at - 12);
            return true;
        },
        30s));
    // The full menu follows the core start; the group's nodes show in it.
    int beta = 0;
    std::string layout;
    ASSERT_TRUE(wait_until(
        [&] {
            layout = gdbus("--object-path '" + menu_path +
                           "' --method com.canonical.dbusmenu.GetLayout 0 'int32 -1' '@as []'");
            beta = menu_item_id(layout, "Pick", "beta");
            return beta > 0;
        },
        60s))
        << layout << read_file(home / "logs" / "latest.log");
    gdbus("--object-path '" + menu_path + "' --method com.canonical.dbusmenu.Event " + std::to_string(beta) +
          " clicked '<int32 0>' 0");
    EXPECT_TRUE(wait_until(
        [&] {
            std::string profiles = read_file(home / "profiles.yaml");
            return profiles.find("name: Pick") != std::string::npos &&
                   profiles.find("now: beta") != std::string::npos;
        },
        30s))
        << read_file(home / "profiles.yaml") << read_file(home / "logs" / "latest.log");

    app.send(SIGTERM);
    EXPECT_EQ(app.wait_for(60s), 0);
    EXPECT_TRUE(wait_until([&] { return processes_mentioning((tmp.path() / "bin").string()) == 0; }, 10s));
    host.send(SIGTERM);
    host.wait_for(10s);
}

// How often `text` occurs in `file`.
int occurrences(const fs::path& file, const std::string& text) {
    std::string content = read_file(file);
    int count = 0;
    for (auto at = content.find(text); at != std::string::npos; at = content.find(text, at + text.size()))
        ++count;
    return count;
}

// A proxy the user set by hand while the system proxy is off in the
// settings stays through the program's start, a core restart from the tray
// and the quit: the desktop's proxy settings are the user's.
TEST(SystemProxy, AHandMadeProxyStaysThroughTheStartACoreRestartAndTheQuit) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    ProgramHome tmp;
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.started()) << bus.output;
    const fs::path home = tmp.path() / "data" / "com.norvane.pallow";
    fs::create_directories(home);
    std::ofstream(home / "pallow.yaml") << "enable_system_proxy: false\nlanguage: en\n";
    const fs::path journal = tmp.path() / "journal.jsonl";
    const auto env = tmp.env({
        {"DBUS_SESSION_BUS_ADDRESS", bus.address},
        {"GSETTINGS_BACKEND", "keyfile"},
        {"NORVANE_STUB_CORE_JOURNAL", journal.string()},
    });

    // The run's own desktop settings, changed with the gsettings tool as the user would.
    platform::testing::ScopedEnv config_home("XDG_CONFIG_HOME", (tmp.path() / "config").string());
    platform::testing::ScopedEnv backend("GSETTINGS_BACKEND", "keyfile");
    const std::string root = "org.gnome.system.proxy";
    platform::testing::gsettings({"set", root + ".http", "host", "10.0.0.5"});
    platform::testing::gsettings({"set", root + ".http", "port", "3128"});
    platform::testing::gsettings({"set", root, "mode", "manual"});
    auto hand_made = [&] {
        return platform::testing::proxy_key(root, "mode") + " " +
               platform::testing::proxy_key(root + ".http", "host") + " " +
               platform::testing::proxy_key(root + ".http", "port");
    };
    const std::string expected = "'manual' '10.0.0.5' 3128";
    ASSERT_EQ(hand_made(), expected);

    Child host(NORVANE_SNI_HOST, env, tmp.path() / "host.out", tmp.path() / "host.err");
    ASSERT_TRUE(wait_until(
        [&] { return read_file(tmp.path() / "host.out").find("ready") != std::string::npos; }, 30s))
        << read_file(tmp.path() / "host.err");
    const fs::path program =
        install_program(tmp.path() / "bin", NORVANE_PROGRAM, fs::path(NORVANE_STUB_CORE_DIR));
    Child app(program, env, tmp.path() / "app.out", tmp.path() / "app.err");
    const fs::path log = home / "logs" / "latest.log";
    auto diagnostics = [&] { return read_file(log) + read_file(tmp.path() / "app.err"); };
    // The system-proxy step after the core start has run once its guard refresh is logged.
    const std::string proxy_step = "System proxy is disabled.";
    ASSERT_TRUE(wait_until([&] { return occurrences(log, proxy_step) >= 1; }, 90s)) << diagnostics();

    std::string name, path;
    ASSERT_TRUE(wait_for_tray_item(tmp.path() / "host.out", name, path)) << read_file(tmp.path() / "app.err");
    auto gdbus = [&](const std::string& args) { return session_call(bus.address, name, args); };
    std::string menu_path, layout;
    int restart = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            std::string reply =
                gdbus("--object-path '" + path +
                      "' --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Menu");
            auto at = reply.find("objectpath '");
            if (at == std::string::npos) return false;
            menu_path = reply.substr(at + 12, reply.find('\'', at + 12) - at - 12);
            layout = gdbus("--object-path '" + menu_path +
                           "' --method com.canonical.dbusmenu.GetLayout 0 'int32 -1' '@as []'");
            restart = menu_item_id(layout, "More", "Restart Clash Core");
            return restart > 0;
        },
        60s))
        << layout;
    // Read once the tray is up, so a write of the start has long landed.
    EXPECT_EQ(hand_made(), expected) << "after the start";
    const int steps = occurrences(log, proxy_step);
    gdbus("--object-path '" + menu_path + "' --method com.canonical.dbusmenu.Event " +
          std::to_string(restart) + " clicked '<int32 0>' 0");
    // The restart stops the core (the reset before a stop), starts a new one and runs the proxy step again.
    ASSERT_TRUE(wait_until(
        [&] { return occurrences(journal, "\"ready\"") >= 2 && occurrences(log, proxy_step) > steps; }, 60s))
        << read_file(journal) << diagnostics();
    EXPECT_EQ(hand_made(), expected) << "after a core restart";

    app.send(SIGTERM);
    EXPECT_EQ(app.wait_for(60s), 0);
    EXPECT_EQ(hand_made(), expected) << "after the quit";
    EXPECT_TRUE(wait_until([&] { return processes_mentioning((tmp.path() / "bin").string()) == 0; }, 10s));
    host.send(SIGTERM);
    host.wait_for(10s);
}

}  // namespace
}  // namespace norvane::testing
