// The program on a display: the main window shows the embedded page, the
// page answers through the command bridge, and a second start hands over.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "src/platform/testing/env_fixture.hpp"
#include "src/platform/testing/free_port.hpp"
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

// One run's folders in a temporary folder (data, configuration and a private
// runtime folder) and the environment that points the program at them;
// `extra` adds variables.
struct ProgramHome {
    platform::testing::TempDir tmp;
    ProgramHome() {
        fs::create_directories(tmp.path() / "run");
        fs::permissions(tmp.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
    }
    const fs::path& path() const { return tmp.path(); }
    std::map<std::string, std::optional<std::string>> env(
        std::map<std::string, std::optional<std::string>> extra = {}) const {
        extra.emplace("XDG_DATA_HOME", (path() / "data").string());
        extra.emplace("XDG_CONFIG_HOME", (path() / "config").string());
        extra.emplace("XDG_RUNTIME_DIR", (path() / "run").string());
        return extra;
    }
};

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

// The program's main windows on the screen: titled "Norvane" and of a
// usable size (the toolkit's own hidden helper windows are tiny).
int program_windows() {
    auto [status, out] = run_command(
        "xwininfo -root -tree 2>/dev/null | grep '\"Norvane\": (' | "
        "grep -cE ' ([3-9][0-9]{2}|[0-9]{4,})x[0-9]+\\+'");
    return std::atoi(out.c_str());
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
    // Empty but for a free mixed port of its own: the default one may be
    // taken by any other program (or test) on the machine.
    const fs::path home = tmp.path() / "data" / "com.norvane.pallow";
    fs::create_directories(home);
    std::ofstream(home / "config.yaml") << "mixed-port: " << platform::testing::free_loopback_port() << "\n";
    const std::string core = (tmp.path() / "bin" / "pallow-mihomo").string();
    Child program((tmp.path() / "bin" / "norvane").string(), env, tmp.path() / "out", tmp.path() / "err");
    ASSERT_TRUE(wait_until([&] { return processes_mentioning(core) > 0; }, 60s))
        << read_file(tmp.path() / "err")
        << read_file(tmp.path() / "data" / "com.norvane.pallow" / "logs" / "latest.log");
    program.send(SIGTERM);
    EXPECT_EQ(program.wait_for(60s), 0);
    EXPECT_EQ(processes_mentioning(core), 0);
}

// A private session bus for one test, stopped with it.
struct PrivateSessionBus {
    std::string address;
    pid_t pid = 0;
    std::string output;

    PrivateSessionBus() {
        auto [status, out] = run_command("dbus-daemon --session --fork --print-address=1 --print-pid=1");
        output = out;
        if (status != 0) return;
        std::istringstream lines(out);
        lines >> address >> pid;
    }
    ~PrivateSessionBus() {
        if (pid > 0) ::kill(pid, SIGTERM);
    }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;
    bool started() const { return pid > 0 && !address.empty(); }
};

// Waits for the first item the tray host reports and gives its bus name and
// object path.
bool wait_for_tray_item(const fs::path& host_out, std::string& name, std::string& path) {
    return wait_until(
        [&] {
            std::string out = read_file(host_out);
            auto at = out.find("item ");
            if (at == std::string::npos) return false;
            std::istringstream parts(out.substr(at + 5, out.find('\n', at) - at - 5));
            parts >> name >> path;
            return true;
        },
        60s);
}

// A method call to `dest` on the private session bus at `address`; the reply
// or the error as gdbus prints it.
std::string session_call(const std::string& address, const std::string& dest, const std::string& args) {
    return run_command("DBUS_SESSION_BUS_ADDRESS='" + address + "' gdbus call --session --dest '" + dest +
                       "' " + args + " 2>&1")
        .second;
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

// The dbusmenu id of the item labelled `label` inside the submenu labelled
// `group`, from the text of a GetLayout reply; 0 when there is none.
int menu_item_id(const std::string& layout, const std::string& group, const std::string& label) {
    const std::string group_key = "'label': <'" + group + "'>";
    auto at = layout.find(group_key);
    if (at == std::string::npos) return 0;
    auto item = layout.find("'label': <'" + label, at + group_key.size());
    if (item == std::string::npos) return 0;
    auto open = layout.rfind("<(", item);
    if (open == std::string::npos) return 0;
    return std::atoi(layout.c_str() + open + 2);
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

}  // namespace
}  // namespace norvane::testing
