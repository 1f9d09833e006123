// The desktop shell with a real web view: a test page calls commands, gets
// refused where it has no grant, receives channel messages and an event, and
// reports what it saw through the bridge.

#include "libs/shell/gtk/gtk_backend.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "libs/shell/app.hpp"
#include "libs/shell/command_task.hpp"
#include "libs/shell/gtk/gtk_services.hpp"
#include "libs/shell/run_event.hpp"

namespace norvane::shell {
namespace {

using nlohmann::json;

// The page logs each result into `seen` in order and sends the list back through `report`.
// `attempt` turns a refusal into an entry, so an expected rejection never reaches the outer catch,
// which would report `error`. The ping listener is registered before the first call, so the later
// event finds it. The wait polls 500 times at 10 ms, roughly five seconds, then reports anyway: a
// lost event shows as a missing entry.
constexpr std::string_view kPage = R"html(<!doctype html>
<html><body><p id="state">running</p><script>
(async function () {
  const ipc = window.__NORVANE_IPC__;
  const seen = [];
  ipc.listen('test://ping', function (e) { seen.push('event:' + JSON.stringify(e.payload)); });
  async function attempt(name, cmd) {
    try { seen.push(name + ' answered:' + JSON.stringify(await ipc.invoke(cmd))); }
    catch (e) { seen.push(name + ':' + e); }
  }
  try {
    const info = await ipc.invoke('plugin:app|app_info');
    seen.push('info:' + info.name + ' ' + info.version);
    await attempt('acl', 'plugin:app|forbidden');
    await attempt('missing', 'nope');
    const channel = new ipc.Channel(function (m) { seen.push('channel:' + JSON.stringify(m)); });
    seen.push('stream:' + await ipc.invoke('stream', { onEvent: channel, count: 3 }));
    await ipc.invoke('emit_now');
    for (let i = 0; i < 500 && !seen.some(function (s) { return s.startsWith('event:'); }); ++i) {
      await new Promise(function (r) { setTimeout(r, 10); });
    }
    await ipc.invoke('report', { seen: seen });
  } catch (e) {
    await ipc.invoke('report', { error: String(e), seen: seen });
  }
})();
</script></body></html>)html";

// Events reach the page as evaluated script, so the text holds what breaks careless quoting:
// quotes, a closing script tag, a backslash and U+2028, which older JavaScript takes for a line
// end inside a string literal.
const json kTrickyPayload = {{"text", "\"quoted\" </script> \\ back\u2028slash"}};

TEST(DesktopShell, PageTalksToTheApplicationThroughTheBridge) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";

    AppContext context;
    context.product_name = "Norvane";
    context.version = "2.5.10";
    context.identifier = "com.norvane.pallow.test";
    // Only `plugin:app|app_info` is granted, so `plugin:app|forbidden` must be refused. The plain
    // commands `stream`, `emit_now` and `report` are not listed, yet the page expects answers to
    // them.
    context.capabilities = {{"main", {"main"}, {"plugin:app|app_info"}}};
    context.assets = [](std::string_view path) -> std::optional<Asset> {
        if (path != "/") return std::nullopt;
        return Asset{"text/html", std::string(kPage)};
    };

    json report;
    std::thread::id main_thread = std::this_thread::get_id();
    // Written on another thread before the `stream` reply. The page reports only after receiving
    // that reply, so the value is settled when the test reads it after the loop.
    bool stream_replied_off_main = false;
    CommandHandler handler = [&](CommandRequest& request) {
        if (request.key() == "stream") {
            auto channel = request.channel(request.args().at("onEvent").get<std::string>());
            if (!channel) {
                // The rejection is the answer, so the handler still returns true. In the page it
                // throws out of the `stream` call and ends up as `error` in the report.
                request.responder().reject_message(channel.error().render());
                return true;
            }
            // The request moves into the task and must not be used here afterwards. The channel is
            // captured by value because the local one dies when the handler returns; the
            // references name locals of the test, which outlive the loop.
            spawn_command(std::move(request),
                          [&, channel = *channel](CommandRequest& r) -> runtime::Task<CommandReply> {
                              // With count 3 this sends {"i":0}, {"i":1} and {"i":2}. Send results
                              // are dropped, since a lost message would show as a gap in the
                              // expected list.
                              for (int i = 0; i < r.args().at("count").get<int>(); ++i) {
                                  (void)channel.send(json{{"i", i}});
                              }
                              stream_replied_off_main = std::this_thread::get_id() != main_thread;
                              co_return reply_value("done");
                          });
            return true;
        }
        if (request.key() == "emit_now") {
            auto window = request.app()->get_window("main");
            auto sent = window->emit("test://ping", kTrickyPayload);
            request.responder().resolve(sent.has_value());
            return true;
        }
        if (request.key() == "report") {
            report = request.args();
            request.responder().resolve(nullptr);
            request.app()->exit(0);
            return true;
        }
        // Reached for `nope`, which the page must then see rejected as not found.
        return false;
    };

    // Default options name no data folder, so the backend uses ephemeral web storage and nothing
    // from an earlier run can affect the page.
    auto built = Builder().command_handler(handler).build(make_gtk_backend({}), std::move(context));
    ASSERT_TRUE(built) << built.error().render();
    auto app = *built;
    WindowSettings settings;
    settings.label = "main";
    settings.title = "bridge test";
    // Checked before the watchdog starts: a failed ASSERT returns from the test, and destroying a
    // thread not yet joined would terminate the process.
    ASSERT_TRUE(app->create_window(settings));

    // A page that never reports must not hang the test.
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    // The weak pointer keeps the thread from prolonging the application's life. Exit code 2 tells
    // a timeout from the page's own exit with 0, and `done` covers a notification sent before the
    // wait begins.
    std::thread watchdog([&, weak = std::weak_ptr<App>(app)] {
        std::unique_lock lock(mutex);
        if (finished.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) return;
        if (auto app = weak.lock()) app->exit(2);
    });
    int code = app->run([](App&, RunEvent&) {});
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    finished.notify_all();
    watchdog.join();

    ASSERT_EQ(code, 0) << "the page did not report";
    ASSERT_FALSE(report.contains("error")) << report.dump();
    // The order is fixed because the page awaits each call: channel messages must arrive before
    // the `stream` reply, and the ping is emitted only after it.
    std::vector<std::string> expected = {
        "info:Norvane 2.5.10",
        "acl:Command plugin:app|forbidden not allowed by ACL",
        "missing:Command nope not found",
        R"(channel:{"i":0})",
        R"(channel:{"i":1})",
        R"(channel:{"i":2})",
        "stream:done",
        "event:" + kTrickyPayload.dump(),
    };
    EXPECT_EQ(report.at("seen").get<std::vector<std::string>>(), expected);
    EXPECT_TRUE(stream_replied_off_main);
}

// Before the loop runs, the main thread is still setting up: work a worker
// hands to the desktop waits for the loop instead of running on the worker,
// beside the main thread's own GTK calls.
TEST(DesktopShell, WorkersCallingTheDesktopBeforeTheLoopRunsWaitForIt) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    auto built = Builder().build(make_gtk_backend({}), AppContext{});
    ASSERT_TRUE(built) << built.error().render();
    auto app = *built;
    auto shortcuts = make_gtk_shortcuts();
    auto early = std::async(std::launch::async, [&] { return shortcuts->is_registered("<Ctrl>F1"); });
    // A timeout is the pass here: an answer within 200 ms would mean the lookup ran without the
    // loop.
    EXPECT_EQ(early.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(app->run([](App& a, RunEvent& event) {
        if (event.kind() == RunEvent::Kind::Ready) a.exit(0);
    }),
              0);
    ASSERT_EQ(early.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(early.get());
}

// Work posted once the loop has ended never runs; the shell's end frees it,
// so that a worker waiting for its result is released.
TEST(DesktopShell, WorkPostedAsTheLoopEndsIsDroppedAndItsWaiterReleased) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    auto built = Builder().build(make_gtk_backend({}), AppContext{});
    ASSERT_TRUE(built) << built.error().render();
    auto app = *built;
    auto ran = std::make_shared<bool>(false);
    std::future<void> late;
    EXPECT_EQ(app->run([&](App& a, RunEvent& event) {
        if (event.kind() == RunEvent::Kind::Ready) a.exit(0);
        if (event.kind() == RunEvent::Kind::Exit) {
            // Once this callback returns, the posted closure holds the last reference to the
            // promise. Destroying its source therefore breaks the promise and makes `late` ready.
            auto done = std::make_shared<std::promise<void>>();
            late = done->get_future();
            EXPECT_TRUE(a.post([done, ran] {
                *ran = true;
                done->set_value();
            }));
        }
    }),
              0);
    // Still invalid if the Exit event never came, and waiting on an invalid future is undefined.
    ASSERT_TRUE(late.valid());
    // A zero wait, because the work must already be freed when `run` returns.
    ASSERT_EQ(late.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_THROW(late.get(), std::future_error);
    EXPECT_FALSE(*ran);
    EXPECT_FALSE(app->post([] {}));
}

// Work that a worker hands to the main thread while the program ends must
// not wait for a loop that will never run again: the exit would hang on the
// worker for good.
TEST(DesktopShell, WorkersCallingTheDesktopAfterTheLoopEndedAreAnsweredAtOnce) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    auto built = Builder().build(make_gtk_backend({}), AppContext{});
    ASSERT_TRUE(built) << built.error().render();
    auto app = *built;
    auto tray = make_gtk_tray("norvane-test", std::filesystem::temp_directory_path());
    EXPECT_EQ(app->run([](App& a, RunEvent& event) {
        if (event.kind() == RunEvent::Kind::Ready) a.exit(0);
    }),
              0);
    auto late = std::async(std::launch::async, [&] { return tray->set_tooltip("late"); });
    ASSERT_EQ(late.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto answer = late.get();
    ASSERT_FALSE(answer);
    // The exact text shows that the call was refused because the loop had ended, not for some
    // failure of the tray itself.
    EXPECT_EQ(answer.error().render(), "the desktop shell has stopped");
}

}  // namespace
}  // namespace norvane::shell
