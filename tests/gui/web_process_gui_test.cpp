// The web processes of the pages end with an orderly end of the shell and of
// the program, also when a page no longer answers: a page whose script is
// busy would otherwise keep its process running for seconds after the end.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "libs/shell/app.hpp"
#include "libs/shell/gtk/gtk_backend.hpp"
#include "tests/gui/desktop_session.hpp"
#include "tests/gui/keyboard.hpp"
#include "tests/gui/process.hpp"

namespace norvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The X server must not reset when a test's program, its last other client, ends.
const bool g_display_held = (hold_display_during_tests(), true);

constexpr std::string_view kWebProcess = "WebKitWebProcess";

// Kills what a failed run left behind, so that the next run starts clean.
struct Leftovers {
    std::vector<pid_t> pids;
    ~Leftovers() {
        for (pid_t pid : pids)
            if (process_running(pid)) ::kill(pid, SIGKILL);
    }
};

bool none_running(const std::vector<pid_t>& pids) {
    return std::ranges::none_of(pids, process_running);
}

// Tells the application that its script runs, then loops for good.
constexpr std::string_view kBusyPage = R"html(<!doctype html>
<html><body><script>
window.__NORVANE_IPC__.invoke('busy');
for (;;) {}
</script></body></html>)html";

TEST(WebProcessAtTheEnd, TheShellEndsTheProcessOfABusyPageWhenASignalEndsIt) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    shell::AppContext context;
    context.assets = [](std::string_view path) -> std::optional<shell::Asset> {
        if (path != "/") return std::nullopt;
        return shell::Asset{"text/html", std::string(kBusyPage)};
    };
    Leftovers pages;
    shell::CommandHandler handler = [&](shell::CommandRequest& request) {
        if (request.key() != "busy") return false;
        request.responder().resolve(nullptr);
        pages.pids = child_processes(::getpid(), kWebProcess);
        // Held still, as its busy script holds it: left alone, it would not
        // notice the end at all.
        for (pid_t pid : pages.pids) ::kill(pid, SIGSTOP);
        // The end a session manager asks for.
        ::kill(::getpid(), SIGTERM);
        return true;
    };
    auto built =
        shell::Builder().command_handler(handler).build(shell::make_gtk_backend({}), std::move(context));
    ASSERT_TRUE(built) << built.error().render();
    auto app = *built;
    shell::WindowSettings settings;
    settings.label = "main";
    settings.title = "busy page";
    ASSERT_TRUE(app->create_window(settings));

    // A page that never calls must not hang the test.
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread watchdog([&, weak = std::weak_ptr<shell::App>(app)] {
        std::unique_lock lock(mutex);
        if (finished.wait_for(lock, 60s, [&] { return done; })) return;
        if (auto a = weak.lock()) a->exit(2);
    });
    int code = app->run([](shell::App&, shell::RunEvent&) {});
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    finished.notify_all();
    watchdog.join();

    ASSERT_EQ(code, 0) << "the page did not call";
    ASSERT_FALSE(pages.pids.empty()) << "no web process under this one";
    // Killed, not left to notice the closed connection (held still, it never would).
    EXPECT_TRUE(wait_until([&] { return none_running(pages.pids); }, 30s));
}

// The program ended in order while its page does not answer (its web process
// held still, as a busy script holds it): by a signal, as a session ends, and
// by the user's quit (here its hotkey). The web process ends with it.
TEST(WebProcessAtTheEnd, TheProgramLeavesNoWebProcessAfterAnOrderlyEnd) {
    if (!virtual_display()) GTEST_SKIP() << "needs a virtual display to type on (run under xvfb-run)";
    struct Case {
        const char* name;
        std::function<bool(Child&)> end;
    };
    const Case cases[] = {
        {"signal",
         [](Child& app) {
             app.send(SIGTERM);
             return true;
         }},
        {"quit",
         [](Child&) {
             return press_keys({"Control_L", "Shift_L", "x"});
         }},
    };
    for (const Case& c : cases) {
        ProgramHome home;
        PrivateSessionBus bus;
        ASSERT_TRUE(bus.started()) << bus.output;
        fs::create_directories(home.app_home());
        std::ofstream(home.app_home() / "pallow.yaml") << "language: en\n"
                                                          "app_log_level: debug\n"
                                                          "hotkeys:\n"
                                                          "  - quit,Ctrl+Shift+X\n";
        const auto env = home.env({
            {"GSETTINGS_BACKEND", "keyfile"},
            {"DBUS_SESSION_BUS_ADDRESS", bus.address},
            {"NORVANE_WEBVIEW_CONSOLE", "1"},
        });
        const fs::path program =
            install_program(home.path() / "bin", NORVANE_PROGRAM, fs::path(NORVANE_STUB_CORE_DIR));
        Child app(program, env, home.path() / "app.out", home.path() / "app.err");
        const fs::path log = home.app_home() / "logs" / "latest.log";
        auto diagnostics = [&] { return read_file(log) + read_file(home.path() / "app.err"); };
        // The page has answered (its web process runs) and the quit hotkey is in place.
        ASSERT_TRUE(wait_until(
            [&] {
                const std::string text = read_file(log);
                return text.find("app_info answered") != std::string::npos &&
                       text.find("Successfully registered hotkey Ctrl+Shift+X -> quit") != std::string::npos;
            },
            60s))
            << c.name << "\n"
            << diagnostics();
        Leftovers pages{child_processes(app.pid(), kWebProcess)};
        ASSERT_FALSE(pages.pids.empty()) << c.name << ": no web process under the program";
        for (pid_t pid : pages.pids) ::kill(pid, SIGSTOP);

        ASSERT_TRUE(c.end(app)) << c.name;
        EXPECT_EQ(app.wait_for(60s), 0) << c.name << "\n" << diagnostics();
        // Held still, a web process left alone would never end.
        EXPECT_TRUE(wait_until([&] { return none_running(pages.pids); }, 30s)) << c.name;
    }
}

}  // namespace
}  // namespace norvane::testing
