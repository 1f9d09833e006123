// The program's own tray on a private session bus with a tray host: every
// fixed menu item clicked through the menu's D-Bus protocol, the icon's
// left click (StatusNotifierItem Activate) for each `tray_event`, and a
// profile imported by deep link showing in the tray without a restart.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "src/platform/testing/env_fixture.hpp"
#include "src/platform/testing/free_port.hpp"
#include "src/platform/testing/stamped_process.hpp"
#include "tests/gui/desktop_session.hpp"
#include "tests/gui/process.hpp"

namespace norvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Pids of the stand-in cores started from `bin`.
std::set<pid_t> cores_under(const fs::path& bin) {
    std::set<pid_t> pids;
    const std::string core = (bin / "pallow-mihomo").string();
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string cmdline = read_file(entry.path() / "cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.rfind(core + " ", 0) == 0) pids.insert(std::atoi(entry.path().filename().c_str()));
    }
    return pids;
}

// Whether the journal shows the stand-in core process `pid` asked to end
// (SIGTERM) and ending by itself with code 0.
bool asked_and_ended(const fs::path& journal, pid_t pid) {
    const std::string tail = ",\"pid\":" + std::to_string(pid) + ",";
    bool asked = false, ended = false;
    std::ifstream in(journal);
    for (std::string line; std::getline(in, line);) {
        if (line.find(tail) == std::string::npos) continue;
        asked |= line.find("\"event\":\"signal\",\"signal\":15,\"role\":\"core\"") != std::string::npos;
        ended |= line.find("\"event\":\"exit\",\"mode\":\"run\",\"code\":0") != std::string::npos;
    }
    return asked && ended;
}

// The controller sockets of the stand-in cores from `bin` that run (not
// the ones that only check a file), by pid.
std::map<pid_t, fs::path> running_cores_under(const fs::path& bin) {
    std::map<pid_t, fs::path> cores;
    for (pid_t pid : cores_under(bin)) {
        std::string cmdline = read_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
        std::vector<std::string> args;
        for (std::size_t at = 0; at < cmdline.size();) {
            std::size_t end = cmdline.find('\0', at);
            if (end == std::string::npos) end = cmdline.size();
            args.push_back(cmdline.substr(at, end - at));
            at = end + 1;
        }
        auto flag = std::ranges::find(args, "-ext-ctl-unix");
        if (flag != args.end() && flag + 1 != args.end()) cores[pid] = *(flag + 1);
    }
    return cores;
}

// Kills the stand-in core that runs from `bin` through a pidfd, opened on
// it and then checked to be that core, so that no other process can get
// the signal. False when there was none to kill.
bool kill_running_core(const fs::path& bin) {
    for (const auto& [pid, socket] : running_cores_under(bin)) {
        int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0) continue;
        bool sent = running_cores_under(bin).contains(pid) &&
                    ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0;
        ::close(fd);
        if (sent) return true;
    }
    return false;
}

// Another program holding a loopback port the test chose: `sleep`, given a
// listening socket of the port as its descriptor 3. Killed and collected
// with the object; as an unreaped child of the test, its pid is never
// another process's.
class PortHolder {
public:
    PortHolder() {
        int fd = listen_loopback(&port_);
        if (fd < 0) return;
        if (fd <= 3) {
            // A descriptor moved onto itself would keep its close-on-exec flag.
            int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
            ::close(fd);
            fd = high;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fd, 3);
        char sleep_name[] = "sleep";
        char seconds[] = "600";
        char* argv[] = {sleep_name, seconds, nullptr};
        if (::posix_spawnp(&pid_, "sleep", &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fd);
    }
    ~PortHolder() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    bool holds() const { return pid_ > 0; }
    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// The mixed ports the stand-in cores reported ready on, in order.
std::vector<int> ready_mixed_ports(const fs::path& journal) {
    static const std::regex ready(R"re("event":"ready".*"mixed":(\d+))re");
    std::vector<int> ports;
    std::ifstream in(journal);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, ready)) ports.push_back(std::stoi(m[1]));
    }
    return ports;
}

// The toggle state (0 or 1) of the menu item labelled `label`; -1 when it has none.
int toggle_state(const std::string& layout, const std::string& label) {
    auto at = layout.find("'label': <'" + label + "'>");
    if (at == std::string::npos) return -1;
    auto open = layout.rfind("<(", at);
    auto close = layout.find('}', at);
    auto state = layout.find("'toggle-state': <", open);
    if (state == std::string::npos || state > close) return -1;
    return std::atoi(layout.c_str() + state + 17);
}

// One run of the program in a home of its own, with a tray host on a private bus.
class TrayProgram {
public:
    TrayProgram() {
        fs::create_directories(tmp_.path() / "run");
        fs::permissions(tmp_.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
        write_own_mixed_port(home());
        fs::create_directories(home() / "profiles");
        // The desktop's opener, as a user's desktop would run it: it writes down what it was given.
        fs::create_directories(tmp_.path() / "opener");
        std::ofstream(tmp_.path() / "opener" / "xdg-open")
            << "#!/bin/sh\necho \"$1\" >> '" << opened_file().string() << "'\n";
        fs::permissions(tmp_.path() / "opener" / "xdg-open", fs::perms::owner_all);
    }

    fs::path home() const { return tmp_.path() / "data" / "com.norvane.pallow"; }
    fs::path bin() const { return tmp_.path() / "bin"; }
    fs::path opened_file() const { return tmp_.path() / "opened.txt"; }
    fs::path journal() const { return tmp_.path() / "journal.jsonl"; }
    std::string log() const { return read_file(home() / "logs" / "latest.log"); }
    std::string diagnostics() const { return log() + read_file(tmp_.path() / "app.err"); }

    std::map<std::string, std::optional<std::string>> env() const {
        const char* path = std::getenv("PATH");
        std::map<std::string, std::optional<std::string>> vars = {
            {"XDG_DATA_HOME", (tmp_.path() / "data").string()},
            {"XDG_CONFIG_HOME", (tmp_.path() / "config").string()},
            {"XDG_RUNTIME_DIR", (tmp_.path() / "run").string()},
            {"GSETTINGS_BACKEND", "keyfile"},
            {"DBUS_SESSION_BUS_ADDRESS", bus_.address},
            // What the stand-in core was asked, one JSON line per request.
            {"NORVANE_STUB_CORE_JOURNAL", journal().string()},
            {"PATH", (tmp_.path() / "opener").string() + ":" + (path ? path : "/usr/bin:/bin")}};
        for (const auto& [name, value] : desktop_env_) vars[name] = value;
        return vars;
    }

    // A mixed port of the run's own: another program may hold the default one.
    void use_own_mixed_port() const { set_mixed_port(platform::testing::free_loopback_port()); }
    // The folder this run keeps its files in.
    fs::path root() const { return tmp_.path(); }
    // An environment variable of the program's own (nullopt: unset); the
    // stand-in core takes its behaviour from some.
    void set_env(const std::string& name, std::optional<std::string> value) {
        desktop_env_[name] = std::move(value);
    }

    // A desktop with neither GNOME's proxy settings (their schema is not
    // installed) nor KDE's: the system proxy cannot be set on it.
    void without_proxy_settings() {
        fs::create_directories(tmp_.path() / "no-schemas");
        desktop_env_ = {{"XDG_DATA_DIRS", (tmp_.path() / "no-schemas").string()},
                        {"GSETTINGS_SCHEMA_DIR", std::nullopt},
                        {"XDG_CURRENT_DESKTOP", "GNOME"}};
    }

    // The desktop's proxy mode as another program reads it.
    std::string proxy_mode() const {
        auto [status, out] =
            run_command("XDG_CONFIG_HOME='" + (tmp_.path() / "config").string() +
                        "' GSETTINGS_BACKEND=keyfile gsettings get org.gnome.system.proxy mode");
        return out.substr(0, out.find('\n'));
    }

    // Starts the host, then the program, and waits for its tray item.
    ::testing::AssertionResult start(const std::vector<std::string>& args = {}) {
        if (auto host = start_host(); !host) return host;
        start_program(args);
        return wait_item(1);
    }

    // Starts the desktop's tray host on the bus and waits until it is ready.
    ::testing::AssertionResult start_host() {
        if (!bus_.started()) return ::testing::AssertionFailure() << bus_.output;
        host_ = std::make_unique<Child>(NORVANE_SNI_HOST, env(), tmp_.path() / "host.out",
                                        tmp_.path() / "host.err");
        if (!wait_until(
                [&] { return read_file(tmp_.path() / "host.out").find("ready") != std::string::npos; }, 30s))
            return ::testing::AssertionFailure() << read_file(tmp_.path() / "host.err");
        return ::testing::AssertionSuccess();
    }

    // A first run: the program's folder holds no core.
    void without_core() { with_core_ = false; }
    // The mixed port of the program's settings: the test's own, as another
    // program may hold the default one.
    void set_mixed_port(std::uint16_t port) const {
        std::ofstream(home() / "config.yaml") << "mixed-port: " << port << "\n";
    }

    // Installs the program on its first call; a later one starts it again.
    void start_program(const std::vector<std::string>& args = {}) {
        const fs::path program =
            fs::exists(bin() / "norvane")
                ? bin() / "norvane"
                : install_program(bin(), NORVANE_PROGRAM,
                                  with_core_ ? std::optional<fs::path>(NORVANE_STUB_CORE_DIR) : std::nullopt);
        app_ =
            std::make_unique<Child>(program, env(), tmp_.path() / "app.out", tmp_.path() / "app.err", args);
    }
    bool bus_started() const { return bus_.started(); }

    ::testing::AssertionResult wait_item(int nth) {
        if (!wait_for_tray_item(tmp_.path() / "host.out", name_, path_, nth))
            return ::testing::AssertionFailure() << "no tray item " << nth << "\n" << diagnostics();
        return ::testing::AssertionSuccess();
    }

    std::string call(const std::string& args) const { return session_call(bus_.address, name_, args); }
    std::string item_property(const std::string& which) const {
        return call("--object-path '" + path_ + "' --method org.freedesktop.DBus.Properties.Get " +
                    "org.kde.StatusNotifierItem " + which);
    }
    std::string menu_path() const {
        std::string reply = item_property("Menu");
        auto at = reply.find("objectpath '");
        if (at == std::string::npos) return {};
        return reply.substr(at + 12, reply.find('\'', at + 12) - at - 12);
    }
    std::string layout() const {
        std::string menu = menu_path();
        if (menu.empty()) return {};
        return call("--object-path '" + menu +
                    "' --method com.canonical.dbusmenu.GetLayout 0 'int32 -1' '@as []'");
    }
    // The image of the icon as the host finds it (IconName names its file).
    std::string icon_image() const {
        std::string reply = item_property("IconName");
        auto at = reply.find('\'');
        if (at == std::string::npos) return {};
        return read_file(reply.substr(at + 1, reply.find('\'', at + 1) - at - 1));
    }
    // Waits until the menu item, the tooltip and the icon all show the
    // system proxy `on` (or off).
    ::testing::AssertionResult shows_system_proxy(bool on) const {
        const std::string tooltip = std::string("System Proxy: ") + (on ? "on" : "off");
        const std::string icon =
            read_file(fs::path(NORVANE_TRAY_ICONS) / (on ? "sysproxy.png" : "common.png"));
        std::string shown, title;
        bool icon_matches = false;
        if (wait_until(
                [&] {
                    shown = layout();
                    title = item_property("Title");
                    icon_matches = !icon.empty() && icon_image() == icon;
                    return toggle_state(shown, "System Proxy") == (on ? 1 : 0) &&
                           title.find(tooltip) != std::string::npos && icon_matches;
                },
                30s))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "the system proxy does not show " << (on ? "on" : "off") << ": item state "
               << toggle_state(shown, "System Proxy") << ", tooltip " << title << ", icon "
               << (icon_matches ? "matches" : "does not match") << "\n"
               << diagnostics();
    }
    // Waits until the item shows, then clicks it as a tray host does; the
    // clicks are spaced beyond the tray's click gate.
    ::testing::AssertionResult click(const std::string& group, const std::string& label) {
        int id = 0;
        std::string shown;
        if (!wait_until(
                [&] {
                    shown = layout();
                    id = menu_item_id(shown, group, label);
                    return id > 0;
                },
                60s))
            return ::testing::AssertionFailure() << "no item " << group << "/" << label << "\n" << shown;
        auto since = std::chrono::steady_clock::now() - last_click_;
        if (since < 400ms) std::this_thread::sleep_for(400ms - since);
        call("--object-path '" + menu_path() + "' --method com.canonical.dbusmenu.Event " +
             std::to_string(id) + " clicked '<int32 0>' 0");
        last_click_ = std::chrono::steady_clock::now();
        return ::testing::AssertionSuccess();
    }
    // The host's primary activation of the icon (a left click).
    std::string activate() {
        auto since = std::chrono::steady_clock::now() - last_click_;
        if (since < 400ms) std::this_thread::sleep_for(400ms - since);
        last_click_ = std::chrono::steady_clock::now();
        return call("--object-path '" + path_ + "' --method org.kde.StatusNotifierItem.Activate 0 0");
    }

    // Once the start has run to its end and the core runs: the tray's full
    // menu is up and no configuration update holds the settings.
    bool started_fully() const {
        return wait_until(
            [&] {
                std::string text = log();
                return text.find("Silent updater initialized") != std::string::npos &&
                       text.find("Core running mode changed: NotRunning -> Sidecar") != std::string::npos;
            },
            60s);
    }

    Child& app() { return *app_; }
    void stop_host() {
        if (host_) {
            host_->send(SIGTERM);
            host_->wait_for(10s);
        }
    }
    ~TrayProgram() { stop_host(); }

private:
    platform::testing::TempDir tmp_;
    PrivateSessionBus bus_;
    std::unique_ptr<Child> host_;
    std::unique_ptr<Child> app_;
    std::map<std::string, std::optional<std::string>> desktop_env_;
    bool with_core_ = true;
    std::string name_, path_;
    std::chrono::steady_clock::time_point last_click_{};
};

const char* kNodesProfile =
    "proxies:\n"
    "  - {name: alpha, type: http, server: 127.0.0.1, port: 1}\n"
    "  - {name: beta, type: http, server: 127.0.0.1, port: 2}\n"
    "proxy-groups:\n"
    "  - {name: Pick, type: select, proxies: [alpha, beta]}\n"
    "rules:\n  - MATCH,Pick\n";

// Every fixed item of the menu, one profile and one node, each with its effect.
TEST(TrayMenu, EveryItemDoesWhatItSays) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    TrayProgram run;
    {
        std::ofstream(run.home() / "pallow.yaml") << "language: en\ntray_inline_outbound_modes: true\n";
        std::ofstream(run.home() / "profiles.yaml")
            << "current: Lnodes\nitems:\n"
               "  - uid: Lnodes\n    type: local\n    name: Nodes\n    file: Lnodes.yaml\n"
               "  - uid: Lother\n    type: local\n    name: Other\n    file: Lother.yaml\n";
        std::ofstream(run.home() / "profiles" / "Lnodes.yaml") << kNodesProfile;
        std::ofstream(run.home() / "profiles" / "Lother.yaml") << kNodesProfile;
    }
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.started_fully()) << run.diagnostics();
    auto config_mode = [&] { return read_file(run.home() / "config.yaml"); };

    // The three outbound modes: sent to the core, then written to "config.yaml".
    for (const auto& [label, mode] : std::vector<std::pair<std::string, std::string>>{
             {"Global Mode", "global"}, {"Direct Mode", "direct"}, {"Rule Mode", "rule"}}) {
        ASSERT_TRUE(run.click("", label));
        const std::string sent = R"(\"mode\":\")" + mode + R"(\")";
        EXPECT_TRUE(wait_until([&] { return read_file(run.journal()).find(sent) != std::string::npos; }, 30s))
            << label << "\n"
            << read_file(run.journal());
        EXPECT_TRUE(wait_until([&] { return config_mode().find("mode: " + mode) != std::string::npos; }, 30s))
            << label << "\n"
            << config_mode() << run.diagnostics();
    }

    // The system proxy, as the desktop's settings show it.
    ASSERT_TRUE(run.click("", "System Proxy"));
    EXPECT_TRUE(wait_until([&] { return run.proxy_mode() == "'manual'"; }, 30s)) << run.proxy_mode();
    ASSERT_TRUE(run.click("", "System Proxy"));
    EXPECT_TRUE(wait_until([&] { return run.proxy_mode() == "'none'"; }, 30s)) << run.proxy_mode();

    // TUN: with administrator rights it is switched on and the core runs it.
    if (::geteuid() == 0) {
        ASSERT_TRUE(run.click("", "TUN Mode"));
        EXPECT_TRUE(wait_until(
            [&] {
                return read_file(run.home() / "pallow.yaml").find("enable_tun_mode: true") !=
                       std::string::npos;
            },
            30s))
            << run.diagnostics();
        ASSERT_TRUE(run.click("", "TUN Mode"));
        EXPECT_TRUE(wait_until(
            [&] {
                return read_file(run.home() / "pallow.yaml").find("enable_tun_mode: false") !=
                       std::string::npos;
            },
            30s))
            << run.diagnostics();
    }
    EXPECT_EQ(run.diagnostics().find("is being changed elsewhere"), std::string::npos) << run.diagnostics();
    EXPECT_EQ(run.diagnostics().find("toggle tun mode failed"), std::string::npos) << run.diagnostics();

    // A node, then another profile.
    ASSERT_TRUE(run.click("Pick", "beta"));
    EXPECT_TRUE(wait_until(
        [&] { return read_file(run.home() / "profiles.yaml").find("now: beta") != std::string::npos; }, 30s))
        << read_file(run.home() / "profiles.yaml");
    ASSERT_TRUE(run.click("Profiles", "Other"));
    EXPECT_TRUE(wait_until(
        [&] { return read_file(run.home() / "profiles.yaml").find("current: Lother") != std::string::npos; },
        30s))
        << read_file(run.home() / "profiles.yaml") << run.diagnostics();

    // Lightweight mode closes the window and the menu shows it; the item again leaves it.
    EXPECT_TRUE(wait_until([] { return program_windows() > 0; }, 30s));
    ASSERT_TRUE(run.click("", "Lightweight Mode"));
    EXPECT_TRUE(wait_until([&] { return toggle_state(run.layout(), "Lightweight Mode") == 1; }, 30s))
        << run.layout();
    EXPECT_TRUE(wait_until([] { return program_windows() == 0; }, 30s));
    ASSERT_TRUE(run.click("", "Lightweight Mode"));
    EXPECT_TRUE(wait_until([&] { return toggle_state(run.layout(), "Lightweight Mode") == 0; }, 30s))
        << run.layout();
    EXPECT_TRUE(wait_until([] { return program_windows() > 0; }, 30s));

    // The folder items hand their place to the desktop's opener.
    auto last_opened = [&] {
        std::string text = read_file(run.opened_file());
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    };
    struct Folder {
        const char* label;
        std::function<bool(const fs::path&)> expected;
    };
    const Folder folders[] = {
        {"Configuration Directory", [&](const fs::path& p) { return p == run.home(); }},
        {"Core Directory", [&](const fs::path& p) { return p == run.bin(); }},
        {"Log Directory", [&](const fs::path& p) { return p == run.home() / "logs"; }},
        // A copy of the log, not the file being written.
        {"Application Log",
         [&](const fs::path& p) {
             return p.string().starts_with((run.home() / "logs").string()) && p.filename() != "latest.log" &&
                    fs::is_regular_file(p);
         }},
        {"Core Log",
         [&](const fs::path& p) { return fs::is_regular_file(p) && p.filename() != "sidecar_latest.log"; }},
    };
    for (const Folder& f : folders) {
        std::size_t before = read_file(run.opened_file()).size();
        ASSERT_TRUE(run.click("Open Directory", f.label));
        EXPECT_TRUE(wait_until([&] { return read_file(run.opened_file()).size() > before; }, 30s)) << f.label;
        EXPECT_TRUE(f.expected(last_opened())) << f.label << ": " << last_opened();
    }

    // Copying the environment text works without a failure.
    ASSERT_TRUE(run.click("More", "Copy Environment Variables"));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(run.diagnostics().find("Failed to copy proxy environment variables"), std::string::npos)
        << run.diagnostics();

    // Restarting the core: another core process runs; the one before was
    // asked to end (SIGTERM) and ended by itself.
    std::set<pid_t> before = cores_under(run.bin());
    ASSERT_FALSE(before.empty());
    std::vector<pid_t> running_before;
    for (const auto& [pid, socket] : running_cores_under(run.bin())) running_before.push_back(pid);
    ASSERT_TRUE(run.click("More", "Restart Clash Core"));
    EXPECT_TRUE(wait_until(
        [&] {
            auto now = cores_under(run.bin());
            return !now.empty() && std::ranges::none_of(now, [&](pid_t p) { return before.contains(p); });
        },
        30s))
        << run.diagnostics();
    for (pid_t pid : running_before)
        EXPECT_TRUE(asked_and_ended(run.journal(), pid)) << read_file(run.journal());

    // Restarting the application: the same process starts anew and registers its icon again.
    ASSERT_TRUE(run.click("More", "Restart Application"));
    ASSERT_TRUE(run.wait_item(2));
    EXPECT_EQ(run.app().wait_for(0ms), std::nullopt);

    // Exit ends the program with code 0 and takes the core with it, asked to end first.
    std::vector<pid_t> running_at_exit;
    // The restarted program starts its own core.
    ASSERT_TRUE(wait_until([&] { return !running_cores_under(run.bin()).empty(); }, 60s))
        << run.diagnostics();
    for (const auto& [pid, socket] : running_cores_under(run.bin())) running_at_exit.push_back(pid);
    ASSERT_TRUE(run.click("", "Exit"));
    EXPECT_EQ(run.app().wait_for(60s), 0) << run.diagnostics();
    EXPECT_TRUE(wait_until([&] { return cores_under(run.bin()).empty(); }, 10s));
    for (pid_t pid : running_at_exit)
        EXPECT_TRUE(asked_and_ended(run.journal(), pid)) << read_file(run.journal());
    EXPECT_EQ(run.diagnostics().find("has no action"), std::string::npos) << run.diagnostics();
}

// The core that the tray's restart starts runs the outbound mode chosen in
// the tray before it, the one "config.yaml" keeps.
TEST(TrayMenu, ARestartedCoreRunsTheModeChosenInTheTray) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    TrayProgram run;
    std::ofstream(run.home() / "pallow.yaml") << "language: en\ntray_inline_outbound_modes: true\n";
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.started_fully()) << run.diagnostics();

    for (const auto& [label, mode] : std::vector<std::pair<std::string, std::string>>{
             {"Global Mode", "global"}, {"Direct Mode", "direct"}}) {
        ASSERT_TRUE(run.click("", label));
        EXPECT_TRUE(wait_until(
            [&] { return read_file(run.home() / "config.yaml").find("mode: " + mode) != std::string::npos; },
            30s))
            << label << run.diagnostics();

        const auto before = running_cores_under(run.bin());
        ASSERT_TRUE(run.click("More", "Restart Clash Core"));
        fs::path socket;
        ASSERT_TRUE(wait_until(
            [&] {
                for (const auto& [pid, path] : running_cores_under(run.bin())) {
                    if (before.contains(pid)) continue;
                    socket = path;
                    return true;
                }
                return false;
            },
            30s))
            << label << run.diagnostics();
        // What the new core itself says it runs.
        std::string configs;
        EXPECT_TRUE(wait_until(
            [&] {
                configs = unix_socket_get(socket, "/configs");
                return configs.find("\"mode\":") != std::string::npos;
            },
            30s))
            << label << run.diagnostics();
        EXPECT_NE(configs.find("\"mode\":\"" + mode + "\""), std::string::npos) << label << "\n" << configs;
    }
    run.app().send(SIGTERM);
    EXPECT_EQ(run.app().wait_for(60s), 0);
}

// A left click on the icon (the host's Activate) does what `tray_event` says.
TEST(TrayIcon, ALeftClickFollowsTheTrayEventSetting) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    struct Case {
        const char* name;
        std::string settings;
        std::function<bool(TrayProgram&)> effect;
    };
    const Case cases[] = {
        // Unset means the main window; a silent start has none until then.
        {"unset", "enable_silent_start: true\n", [](TrayProgram&) { return program_windows() > 0; }},
        {"main_window", "enable_silent_start: true\ntray_event: main_window\n",
         [](TrayProgram&) { return program_windows() > 0; }},
        {"system_proxy", "tray_event: system_proxy\n",
         [](TrayProgram& run) { return run.proxy_mode() == "'manual'"; }},
        {"tun_mode", "tray_event: tun_mode\n",
         [](TrayProgram& run) {
             return read_file(run.home() / "pallow.yaml").find("enable_tun_mode: true") != std::string::npos;
         }},
        {"other text", "tray_event: Main_Window\n",
         [](TrayProgram& run) {
             return run.log().find("invalid tray event: Main_Window") != std::string::npos;
         }},
    };
    for (const Case& c : cases) {
        if (std::string(c.name) == "tun_mode" && ::geteuid() != 0) continue;
        TrayProgram run;
        std::ofstream(run.home() / "pallow.yaml") << "language: en\n" << c.settings;
        ASSERT_TRUE(run.start()) << c.name;
        ASSERT_TRUE(run.started_fully()) << c.name << run.diagnostics();
        if (c.settings.find("enable_silent_start") != std::string::npos)
            EXPECT_EQ(program_windows(), 0) << c.name;
        EXPECT_EQ(run.item_property("ItemIsMenu").find("true"), std::string::npos) << c.name;
        run.activate();
        EXPECT_TRUE(wait_until([&] { return c.effect(run); }, 30s)) << c.name << "\n" << run.diagnostics();
        run.app().send(SIGTERM);
        EXPECT_EQ(run.app().wait_for(60s), 0) << c.name;
        EXPECT_TRUE(wait_until([] { return program_windows() == 0; }, 10s));
    }

    // "tray_menu": the host opens the menu itself; a click that still arrives changes nothing.
    TrayProgram run;
    std::ofstream(run.home() / "pallow.yaml")
        << "language: en\nenable_silent_start: true\ntray_event: tray_menu\n";
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.started_fully()) << run.diagnostics();
    EXPECT_NE(run.item_property("ItemIsMenu").find("true"), std::string::npos)
        << run.item_property("ItemIsMenu");
    const std::string settings = read_file(run.home() / "pallow.yaml");
    run.activate();
    EXPECT_FALSE(wait_until([] { return program_windows() > 0; }, 2s));
    EXPECT_EQ(read_file(run.home() / "pallow.yaml"), settings);
    EXPECT_EQ(run.log().find("invalid tray event"), std::string::npos);
    run.app().send(SIGTERM);
    EXPECT_EQ(run.app().wait_for(60s), 0);
}

// A session without a tray host (stock GNOME Shell has none) gets no icon;
// the log says so once, and the icon shows when a host appears later.
TEST(TrayIcon, WithoutATrayHostTheLogSaysWhyThereIsNoIcon) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    TrayProgram run;
    ASSERT_TRUE(run.bus_started());
    std::ofstream(run.home() / "pallow.yaml") << "language: en\n";
    run.start_program();
    const std::string line =
        "WARN [Tray] the tray icon is not shown: no tray host (org.kde.StatusNotifierWatcher) is registered "
        "on the session bus";
    ASSERT_TRUE(wait_until([&] { return run.log().find(line) != std::string::npos; }, 60s))
        << run.diagnostics();
    ASSERT_TRUE(run.start_host());
    ASSERT_TRUE(run.wait_item(1));
    run.app().send(SIGTERM);
    EXPECT_EQ(run.app().wait_for(60s), 0);
    // Neither the host's arrival nor the program's end repeats it.
    const std::string log = run.log();
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
}

// The tray shows the system proxy on only while the desktop holds it. On a
// desktop without proxy settings the settings keep the user's choice, but
// the item, the tooltip and the icon show it off; a click asks for what the
// item shows it would do (on), keeps the choice and says why the desktop
// cannot take it in the start's own words. On a desktop that takes it they
// follow it both ways, also when the core's end takes it off.
TEST(TrayMenu, TheSystemProxyShowsOnOnlyWhileTheDesktopHoldsIt) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    struct Case {
        const char* name;
        bool proxy_settings;
    };
    for (const Case& c : {Case{"without proxy settings", false}, Case{"with proxy settings", true}}) {
        SCOPED_TRACE(c.name);
        TrayProgram run;
        if (!c.proxy_settings) run.without_proxy_settings();
        std::ofstream(run.home() / "pallow.yaml") << "language: en\nenable_system_proxy: true\n";
        auto stored = [&] { return read_file(run.home() / "pallow.yaml"); };
        ASSERT_TRUE(run.start());
        ASSERT_TRUE(run.started_fully()) << run.diagnostics();
        if (c.proxy_settings) {
            ASSERT_TRUE(wait_until([&] { return run.proxy_mode() == "'manual'"; }, 30s)) << run.proxy_mode();
        } else {
            ASSERT_TRUE(wait_until(
                [&] {
                    return run.log().find("the core runs, but the system proxy could not be set") !=
                           std::string::npos;
                },
                60s))
                << run.diagnostics();
        }
        EXPECT_TRUE(run.shows_system_proxy(c.proxy_settings));
        EXPECT_NE(stored().find("enable_system_proxy: true"), std::string::npos) << stored();

        if (!c.proxy_settings) {
            // The start's reason, as its line gives it.
            const std::string start_line = "the core runs, but the system proxy could not be set: ";
            std::string log = run.log();
            const auto at = log.find(start_line) + start_line.size();
            const std::string why = log.substr(at, log.find('\n', at) - at);
            ASSERT_FALSE(why.empty()) << log;
            // Each click asks for "on", as the unchecked item says; the choice
            // stays stored and every click says why, in the same words.
            for (int click = 1; click <= 2; ++click) {
                SCOPED_TRACE(click);
                ASSERT_TRUE(run.click("", "System Proxy"));
                const std::string line = "toggle system proxy failed: " + why + "\n";
                EXPECT_TRUE(wait_until(
                    [&] {
                        log = run.log();
                        int lines = 0;
                        for (auto p = log.find(line); p != std::string::npos; p = log.find(line, p + 1))
                            ++lines;
                        return lines == click;
                    },
                    30s))
                    << "reason at the start: " << why << "\n"
                    << run.diagnostics();
                EXPECT_TRUE(run.shows_system_proxy(false));
                EXPECT_NE(stored().find("enable_system_proxy: true"), std::string::npos) << stored();
            }
            run.app().send(SIGTERM);
            EXPECT_EQ(run.app().wait_for(60s), 0);
            continue;
        }

        // Off by a click, then on again.
        ASSERT_TRUE(run.click("", "System Proxy"));
        EXPECT_TRUE(
            wait_until([&] { return stored().find("enable_system_proxy: false") != std::string::npos; }, 30s))
            << stored() << run.diagnostics();
        EXPECT_TRUE(wait_until([&] { return run.proxy_mode() == "'none'"; }, 30s)) << run.proxy_mode();
        EXPECT_TRUE(run.shows_system_proxy(false));
        ASSERT_TRUE(run.click("", "System Proxy"));
        EXPECT_TRUE(wait_until([&] { return run.proxy_mode() == "'manual'"; }, 30s)) << run.proxy_mode();
        EXPECT_TRUE(run.shows_system_proxy(true));
        EXPECT_NE(stored().find("enable_system_proxy: true"), std::string::npos) << stored();
        // A core that ends on its own takes the proxy with it, without a
        // settings change: the tray follows, and the choice stays saved.
        ASSERT_TRUE(kill_running_core(run.bin()));
        EXPECT_TRUE(wait_until([&] { return run.proxy_mode() == "'none'"; }, 30s)) << run.proxy_mode();
        EXPECT_TRUE(run.shows_system_proxy(false));
        EXPECT_NE(stored().find("enable_system_proxy: true"), std::string::npos) << stored();
        run.app().send(SIGTERM);
        EXPECT_EQ(run.app().wait_for(60s), 0);
    }
}

// A start that finds no core it can run: the log gives `cause` as the
// start's failure and the tooltip shows `in_title` of it (the bus's reply
// escapes the title's double quotes); after `fix`, a restart of the core
// from the tray runs the core and the tooltip's line goes.
void expect_core_named_then_running(TrayProgram& run, const std::string& cause, const std::string& in_title,
                                    const std::function<void()>& fix) {
    EXPECT_TRUE(wait_until(
        [&] {
            return run.log().find("ERROR [Setup] core manager initialization failed: " + cause + "\n") !=
                   std::string::npos;
        },
        60s))
        << run.diagnostics();
    EXPECT_TRUE(wait_until(
        [&] {
            const std::string title = run.item_property("Title");
            return title.find("Core did not start: ") != std::string::npos &&
                   title.find(in_title) != std::string::npos;
        },
        30s))
        << run.item_property("Title") << run.diagnostics();
    fix();
    ASSERT_TRUE(run.click("More", "Restart Clash Core"));
    EXPECT_TRUE(wait_until(
        [&] {
            return run.log().find("Core running mode changed: NotRunning -> Sidecar") != std::string::npos &&
                   run.item_property("Title").find("Core did not start") == std::string::npos;
        },
        60s))
        << run.item_property("Title") << run.diagnostics();
    run.app().send(SIGTERM);
    EXPECT_EQ(run.app().wait_for(60s), 0);
}

// The line naming the document link `link` that leads into `folder`, which
// is not there, as a refused change gives it.
std::string missing_folder_line(const fs::path& link, const fs::path& folder) {
    return "\"" + link.string() + "\" is a link that leads to " + (folder / link.filename()).string() +
           ", whose folder " + folder.string() +
           " is not there: the file is not written through it, and the link is kept; make " +
           folder.string() + " (or mount what belongs there), or remove the link";
}

// "pallow.yaml" kept elsewhere through a link of the user's whose folder is
// not there yet (a dotfiles checkout not made): a click on System Proxy is
// refused with the one line naming the link, and the desktop's proxy, the
// item, the tooltip and the icon stay off. Once the folder is there, the
// click turns the proxy on and is saved where the link leads, the link
// staying; the next start runs what the tray showed.
TEST(TrayMenu, ASystemProxyClickNoSaveCanKeepIsRefusedUntilTheLinkCanBeWrittenThrough) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    TrayProgram run;
    // Without a settings file of its own the program speaks the locale's language.
    run.set_env("LC_ALL", "en_US.UTF-8");
    run.use_own_mixed_port();
    const fs::path folder = run.root() / "dotfiles" / "norvane";
    const fs::path settings = run.home() / "pallow.yaml";
    fs::create_symlink(folder / "pallow.yaml", settings);
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.started_fully()) << run.diagnostics();
    ASSERT_TRUE(run.shows_system_proxy(false));

    const std::string line = "toggle system proxy failed: " + missing_folder_line(settings, folder) + "\n";
    ASSERT_TRUE(run.click("", "System Proxy"));
    EXPECT_TRUE(wait_until([&] { return run.log().find(line) != std::string::npos; }, 30s))
        << run.diagnostics();
    EXPECT_EQ(run.proxy_mode(), "'none'");
    EXPECT_TRUE(run.shows_system_proxy(false));
    EXPECT_FALSE(fs::exists(folder));

    fs::create_directories(folder);
    fs::permissions(run.root() / "dotfiles", fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_TRUE(run.click("", "System Proxy"));
    EXPECT_TRUE(wait_until([&] { return run.proxy_mode() == "'manual'"; }, 30s))
        << run.proxy_mode() << run.diagnostics();
    EXPECT_TRUE(run.shows_system_proxy(true));
    EXPECT_TRUE(wait_until(
        [&] {
            return read_file(folder / "pallow.yaml").find("enable_system_proxy: true") != std::string::npos;
        },
        30s))
        << read_file(folder / "pallow.yaml") << run.diagnostics();
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(settings)));
    const std::string log = run.log();
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;

    run.app().send(SIGTERM);
    EXPECT_EQ(run.app().wait_for(60s), 0);
    run.start_program();
    ASSERT_TRUE(run.wait_item(2));
    EXPECT_TRUE(wait_until([&] { return run.proxy_mode() == "'manual'"; }, 60s))
        << run.proxy_mode() << run.diagnostics();
    EXPECT_TRUE(run.shows_system_proxy(true));
    run.app().send(SIGTERM);
    EXPECT_EQ(run.app().wait_for(60s), 0);
}

// "profiles.yaml" kept elsewhere through a link of the user's whose folder
// is not there yet: a subscription link handed over by a second start is
// refused with the one line naming the link; the tray shows no new profile
// and the core runs none. Once the folder is there, the same link is
// imported, shown as current, run by the core and saved where the link
// leads, the link staying; the next start shows it still current.
TEST(TrayMenu, AnImportByDeepLinkNoSaveCanKeepIsRefusedUntilTheLinkCanBeWrittenThrough) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    TrayProgram run;
    std::ofstream(run.home() / "pallow.yaml") << "language: en\n";
    run.use_own_mixed_port();
    const fs::path folder = run.root() / "dotfiles" / "norvane";
    const fs::path list = run.home() / "profiles.yaml";
    fs::create_symlink(folder / "profiles.yaml", list);
    SubscriptionServer subscription(
        "proxies:\n  - name: linked-node\n    type: socks5\n    server: 127.0.0.1\n    port: 1080\n"
        "proxy-groups:\n  - {name: Linked-Pick, type: select, proxies: [linked-node]}\n"
        "rules:\n  - MATCH,Linked-Pick\n");
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.started_fully()) << run.diagnostics();
    const std::string link = "quorvel://install-config?url=http%3A%2F%2F127.0.0.1%3A" +
                             std::to_string(subscription.port()) + "%2Fsub&name=Linked";
    int second_starts = 0;
    auto hand_over = [&] {
        const fs::path out = run.root() / fmt::format("second-{}", ++second_starts);
        Child second(run.bin() / "norvane", run.env(), out.string() + ".out", out.string() + ".err", {link});
        return second.wait_for(60s);
    };
    auto runs_linked = [&] {
        return read_file(run.home() / "quorvel.yaml").find("linked-node") != std::string::npos;
    };

    const std::string line = "failed to import subscription url: " + missing_folder_line(list, folder) + "\n";
    EXPECT_EQ(hand_over(), 0);
    EXPECT_TRUE(wait_until([&] { return run.log().find(line) != std::string::npos; }, 60s))
        << run.diagnostics();
    // Nor does the menu built anew show it.
    ASSERT_TRUE(run.click("", "Lightweight Mode"));
    EXPECT_TRUE(wait_until([&] { return toggle_state(run.layout(), "Lightweight Mode") == 1; }, 30s))
        << run.layout();
    EXPECT_EQ(run.item_property("Title").find("Linked"), std::string::npos) << run.item_property("Title");
    EXPECT_EQ(menu_item_id(run.layout(), "Profiles", "Linked"), 0) << run.layout();
    EXPECT_FALSE(runs_linked()) << read_file(run.home() / "quorvel.yaml");
    EXPECT_FALSE(fs::exists(folder));

    fs::create_directories(folder);
    fs::permissions(run.root() / "dotfiles", fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    EXPECT_EQ(hand_over(), 0);
    std::string layout;
    EXPECT_TRUE(wait_until(
        [&] {
            layout = run.layout();
            return run.item_property("Title").find("Linked") != std::string::npos &&
                   toggle_state(layout, "Linked") == 1 && runs_linked();
        },
        60s))
        << run.item_property("Title") << layout << run.diagnostics();
    EXPECT_NE(read_file(folder / "profiles.yaml").find("name: Linked"), std::string::npos)
        << read_file(folder / "profiles.yaml");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(list)));
    const std::string log = run.log();
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;

    run.app().send(SIGTERM);
    EXPECT_EQ(run.app().wait_for(60s), 0);
    run.start_program();
    ASSERT_TRUE(run.wait_item(2));
    EXPECT_TRUE(wait_until(
        [&] {
            layout = run.layout();
            return run.item_property("Title").find("Linked") != std::string::npos &&
                   toggle_state(layout, "Linked") == 1;
        },
        60s))
        << run.item_property("Title") << layout << run.diagnostics();
    run.app().send(SIGTERM);
    EXPECT_EQ(run.app().wait_for(60s), 0);
}

// A first run without a core: the log and the tooltip say the exact path
// where the core goes, and nothing else; once it is there, a restart of the
// core from the tray runs it and the tooltip's line goes.
TEST(TrayTooltip, WithoutACoreTheLogAndTheTooltipSayWhereItGoes) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    TrayProgram run;
    run.without_core();
    std::ofstream(run.home() / "pallow.yaml") << "language: en\n";
    run.set_mixed_port(platform::testing::free_loopback_port());
    ASSERT_TRUE(run.start());
    const fs::path core = run.bin() / "pallow-mihomo";
    expect_core_named_then_running(
        run,
        "no core executable at \"" + core.string() +
            "\": put a mihomo release binary there as an executable file",
        core.string() + "\": put a mihomo release binary there as an executable file",
        [&] { fs::copy_file(fs::path(NORVANE_STUB_CORE_DIR) / "pallow-mihomo", core); });
}

// A core unpacked without its execute permission: the log and the tooltip
// name the file and the command that fixes it; once it is run, a restart
// of the core from the tray runs the core and the tooltip's line goes.
TEST(TrayTooltip, ACoreThatCannotRunIsNamedWithItsFix) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    TrayProgram run;
    run.without_core();
    std::ofstream(run.home() / "pallow.yaml") << "language: en\n";
    run.set_mixed_port(platform::testing::free_loopback_port());
    ASSERT_TRUE(run.start_host());
    // A copy of its own: the installed cores may be links to the build's.
    const fs::path core = run.bin() / "pallow-mihomo";
    fs::create_directories(run.bin());
    fs::copy_file(fs::path(NORVANE_STUB_CORE_DIR) / "pallow-mihomo", core);
    fs::permissions(core, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    run.start_program();
    ASSERT_TRUE(run.wait_item(1));
    const std::string fix = " is not executable; make it so with: chmod +x '" + core.string() + "'";
    expect_core_named_then_running(run, "the core file \"" + core.string() + "\"" + fix, fix, [&] {
        auto [status, out] = run_command("chmod +x '" + core.string() + "'");
        EXPECT_EQ(status, 0) << out;
    });
}

// A first run without a core while another program holds the mixed port of
// the settings: once the core is in place, "Restart Clash Core" runs it on
// another port for this run, and the log names the held port and its holder.
TEST(TrayMenu, ARestartOnAPortAnotherProgramHoldsRunsTheCoreOnAnotherPort) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    PortHolder holder;
    ASSERT_TRUE(holder.holds());
    TrayProgram run;
    run.without_core();
    std::ofstream(run.home() / "pallow.yaml") << "language: en\n";
    run.set_mixed_port(holder.port());
    ASSERT_TRUE(run.start());
    EXPECT_TRUE(wait_until(
        [&] {
            return run.log().find("ERROR [Setup] core manager initialization failed: ") != std::string::npos;
        },
        60s))
        << run.diagnostics();

    fs::copy_file(fs::path(NORVANE_STUB_CORE_DIR) / "pallow-mihomo", run.bin() / "pallow-mihomo");
    ASSERT_TRUE(run.click("More", "Restart Clash Core"));
    ASSERT_TRUE(wait_until(
        [&] {
            return run.log().find("Core running mode changed: NotRunning -> Sidecar") != std::string::npos;
        },
        60s))
        << run.diagnostics();
    const std::vector<int> ready = ready_mixed_ports(run.journal());
    ASSERT_EQ(ready.size(), 1u) << run.diagnostics();
    const int moved = ready.front();
    EXPECT_NE(moved, 0);
    EXPECT_NE(moved, holder.port());
    const std::string log = run.log();
    const std::string held = "mixed proxy port " + std::to_string(holder.port()) + " is held by sleep (PID " +
                             std::to_string(holder.pid()) + ")";
    EXPECT_NE(log.find(held), std::string::npos) << log;
    EXPECT_NE(
        log.find("Mixed proxy port " + std::to_string(holder.port()) +
                 " is externally occupied; serving on " + std::to_string(moved) + " for this session only"),
        std::string::npos)
        << log;
    EXPECT_NE(read_file(run.home() / "quorvel.yaml").find("mixed-port: " + std::to_string(moved) + "\n"),
              std::string::npos);
    EXPECT_TRUE(wait_until([&] { return run.item_property("Title").find("Core") == std::string::npos; }, 30s))
        << run.item_property("Title") << run.diagnostics();
    run.app().send(SIGTERM);
    EXPECT_EQ(run.app().wait_for(60s), 0);
}

// While the core starts and has not yet answered, the tray has its own
// items, Exit among them, and the tooltip says the core is starting; once
// the core answers, the line goes.
TEST(TrayMenu, WhileTheCoreStartsTheTrayHasItsItemsAndSaysSo) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    TrayProgram run;
    std::ofstream(run.home() / "pallow.yaml") << "language: en\n";
    run.set_mixed_port(platform::testing::free_loopback_port());
    const fs::path release = run.home().parent_path() / "release-core";
    run.set_env("NORVANE_STUB_CORE", "{ready-when-file: '" + release.string() + "'}");
    ASSERT_TRUE(run.start());
    std::string layout, title;
    EXPECT_TRUE(wait_until(
        [&] {
            layout = run.layout();
            title = run.item_property("Title");
            return menu_item_id(layout, "", "Exit") > 0 &&
                   menu_item_id(layout, "More", "Restart Clash Core") > 0 &&
                   title.find("Core: starting") != std::string::npos;
        },
        60s))
        << layout << "\n"
        << title << "\n"
        << run.diagnostics();
    EXPECT_TRUE(ready_mixed_ports(run.journal()).empty()) << "the core answered before it was released";

    std::ofstream(release) << "";
    EXPECT_TRUE(wait_until(
        [&] {
            return run.log().find("Core running mode changed: NotRunning -> Sidecar") != std::string::npos &&
                   run.item_property("Title").find("Core: starting") == std::string::npos;
        },
        60s))
        << run.item_property("Title") << run.diagnostics();
    run.app().send(SIGTERM);
    EXPECT_EQ(run.app().wait_for(60s), 0);
}

// A profile imported by deep link while the program runs shows in the
// tray's tooltip and profile menu, with its nodes, without a restart.
TEST(TrayMenu, ADeepLinkImportShowsInTheTrayWithoutARestart) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    TrayProgram run;
    std::ofstream(run.home() / "pallow.yaml") << "language: en\n";
    SubscriptionServer subscription(
        "proxies:\n  - name: linked-node\n    type: socks5\n    server: 127.0.0.1\n    port: 1080\n"
        "proxy-groups:\n  - {name: Linked-Pick, type: select, proxies: [linked-node]}\n"
        "rules:\n  - MATCH,Linked-Pick\n");
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.started_fully()) << run.diagnostics();
    EXPECT_EQ(run.item_property("Title").find("Linked"), std::string::npos);

    const std::string link = "quorvel://install-config?url=http%3A%2F%2F127.0.0.1%3A" +
                             std::to_string(subscription.port()) + "%2Fsub&name=Linked";
    const fs::path program = run.bin() / "norvane";
    Child second(program, run.env(), run.home().parent_path().parent_path() / "second.out",
                 run.home().parent_path().parent_path() / "second.err", {link});
    EXPECT_EQ(second.wait_for(60s), 0);

    EXPECT_TRUE(
        wait_until([&] { return run.item_property("Title").find("Linked") != std::string::npos; }, 60s))
        << run.item_property("Title") << run.diagnostics();
    std::string layout;
    EXPECT_TRUE(wait_until(
        [&] {
            layout = run.layout();
            return menu_item_id(layout, "Profiles", "Linked") > 0 &&
                   menu_item_id(layout, "Linked-Pick", "linked-node") > 0;
        },
        60s))
        << layout << run.diagnostics();
    run.app().send(SIGTERM);
    EXPECT_EQ(run.app().wait_for(60s), 0);
}

// The forms users write to start a helper from their start-up script. Each
// lets the start go on as soon as the script's own process has ended (long
// before the script's 120 s limit), and each helper runs on after the
// program ends, by the tray's Exit, in order on SIGTERM, or by a kill.
TEST(ProgramStartupScript, WhatTheScriptStartedRunsOnAndTheCoreStartsOnceTheScriptHasEnded) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    using platform::testing::StampedProcess;
    const std::vector<std::string> helpers = {"nohup", "background", "session", "daemon"};
    enum class End { TrayExit, Term, Kill };
    for (End end : {End::TrayExit, End::Term, End::Kill}) {
        SCOPED_TRACE(end == End::TrayExit ? "tray Exit" : end == End::Term ? "SIGTERM" : "SIGKILL");
        platform::testing::TempDir scripts;
        // Stamps itself in the file named by its argument, then runs on as a helper does.
        std::ofstream(scripts.path() / "helper")
            << "#!/bin/sh\n"
            << platform::testing::kStampFunction << "stamp $$ \"$1\"\nexec sleep 300\n";
        fs::permissions(scripts.path() / "helper", fs::perms::owner_all);
        std::ofstream(scripts.path() / "start.sh") << platform::testing::kStampFunction
                                                   << "stamp $$ script\n"
                                                      "nohup ./helper nohup &\n"
                                                      "./helper background &\n"
                                                      "setsid -f ./helper session\n"
                                                      // A daemon: forked twice, in a session of its own,
                                                      // keeping the streams it was given.
                                                      "( setsid ./helper daemon & )\n";
        TrayProgram run;
        std::ofstream(run.home() / "pallow.yaml")
            << "language: en\nstartup_script: " << (scripts.path() / "start.sh").string() << "\n";
        ASSERT_TRUE(run.bus_started());
        ASSERT_TRUE(run.start_host());
        run.start_program();
        std::optional<StampedProcess> script;
        ASSERT_TRUE(wait_until(
            [&] { return (script = StampedProcess::from_file(scripts.path() / "script")).has_value(); }, 60s))
            << run.diagnostics();
        ASSERT_TRUE(script->wait_ended(30s));
        // A few seconds on a loaded machine; the 120 s of a start that
        // waits for what holds the script's output are far off.
        EXPECT_TRUE(wait_until(
            [&] {
                return run.log().find("Core running mode changed: NotRunning -> Sidecar") !=
                       std::string::npos;
            },
            30s))
            << run.diagnostics();
        std::map<std::string, StampedProcess> started;
        for (const auto& name : helpers) {
            std::optional<StampedProcess> helper;
            EXPECT_TRUE(wait_until(
                [&] { return (helper = StampedProcess::from_file(scripts.path() / name)).has_value(); }, 10s))
                << name;
            if (helper) started.emplace(name, std::move(*helper));
        }
        ASSERT_EQ(started.size(), helpers.size());
        for (const auto& [name, helper] : started) ASSERT_FALSE(helper.ended()) << name;
        if (end == End::TrayExit) {
            ASSERT_TRUE(run.wait_item(1));
            ASSERT_TRUE(run.click("", "Exit"));
        } else {
            run.app().send(end == End::Term ? SIGTERM : SIGKILL);
        }
        EXPECT_EQ(run.app().wait_for(60s), end == End::Kill ? 128 + SIGKILL : 0) << run.diagnostics();
        for (const auto& [name, helper] : started)
            EXPECT_FALSE(helper.wait_ended(200ms)) << name << " ended with the program";
        EXPECT_EQ(run.log().find("did not end within"), std::string::npos) << run.diagnostics();
        // The stamps end what the test started as they go.
    }
}

}  // namespace
}  // namespace norvane::testing
