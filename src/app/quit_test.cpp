/*
 * Drives the run-event handler and the clean-up functions against a headless shell, with hooks
 * that count calls instead of touching a real core. The fixture resets the process-wide state
 * before and after a test: the exiting flag, the lightweight state and the installed hooks. Quits
 * started through events or blocking calls have finished when the call returns, so their counts
 * can be checked at once. The session-end tests use real threads and therefore rely on promises
 * and polling.
 */
#include "src/app/quit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "libs/logging/capture.hpp"
#include "libs/shell/headless.hpp"
#include "src/app/setup.hpp"
#include "src/core/lightweight/lightweight_state.hpp"
#include "src/core/notify/exiting.hpp"
#include "src/feat/proxy/restart.hpp"
#include "src/platform/testing/env_fixture.hpp"
#include "src/utils/server/state.hpp"

namespace norvane::app {
namespace {

using namespace std::chrono_literals;
using shell::RunEvent;
using shell::WindowEventKind;

// Waits for what another thread does; the limit only matters when it never happens.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so one that already holds returns without
    // sleeping.
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

bool logged(const logging::RecordCapture& capture, std::string_view text) {
    for (const auto& r : capture.records()) {
        if (r.message.find(text) != std::string::npos) return true;
    }
    return false;
}

// What the quit reached, recorded by the hooks.
struct Calls {
    // Hooks may run on runtime or clean-up threads, hence atomic counters and a lock around
    // additions to the list of exit codes.
    std::atomic<int> saves{0};
    std::atomic<int> stops{0};
    std::atomic<int> server_shutdowns{0};
    std::atomic<int> stream_closes{0};
    std::vector<int> exits;
    std::mutex mutex;
};

class Quit : public ::testing::Test {
protected:
    void SetUp() override {
        notify::set_exiting(false);
        lightweight::store_lightweight_state(lightweight::LightweightState::Normal);
        auto owned = std::make_unique<shell::HeadlessBackend>();
        // The plain pointer is taken before ownership moves to the builder; the tests use it to
        // look at windows and must not delete it.
        backend_ = owned.get();
        auto built = shell::Builder().build(std::move(owned), shell::AppContext{});
        ASSERT_TRUE(built) << built.error().render();
        app_ = *built;
        shell::WindowSettings main;
        main.label = std::string(kMainWindowLabel);
        ASSERT_TRUE(app_->create_window(main));
        // A second window shows that the close handling is tied to the main window's label.
        shell::WindowSettings other;
        other.label = "about";
        ASSERT_TRUE(app_->create_window(other));
        install(stop_result_);
    }
    void TearDown() override {
        // The installed hooks capture the fixture, so they are dropped before it is destroyed.
        set_quit_hooks({});
        notify::set_exiting(false);
        lightweight::store_lightweight_state(lightweight::LightweightState::Normal);
    }

    // Installs hooks that record their calls. The stop gives the chosen result, after a pause if
    // one is asked for, which lets a test hold a quit open while something else happens.
    void install(Status stop_result, std::chrono::steady_clock::duration stop_takes = 0ms) {
        QuitHooks h;
        h.stop_core = [this, stop_result, stop_takes]() -> runtime::Task<Status> {
            ++calls_.stops;
            if (stop_takes > 0ms) co_await runtime::sleep_for(stop_takes);
            co_return stop_result;
        };
        h.save_all_configs = [this]() -> runtime::Task<void> {
            ++calls_.saves;
            co_return;
        };
        h.shutdown_embedded_server = [this] { ++calls_.server_shutdowns; };
        h.close_controller_streams = [this] { ++calls_.stream_closes; };
        h.exit_app = [this](int code) {
            std::lock_guard lock(calls_.mutex);
            calls_.exits.push_back(code);
        };
        // Limits a loaded machine never reaches: the tests of the session's
        // end that check a limit set their own.
        h.session_stop_limit = 30s;
        h.session_wait_limit = 30s;
        set_quit_hooks(h);
    }

    // Returns whether the handler held the event's default action back.
    bool dispatch(RunEvent event) {
        handle_run_event(*app_, event);
        return event.default_prevented();
    }

    Status stop_result_{};
    Calls calls_;
    shell::HeadlessBackend* backend_ = nullptr;
    std::shared_ptr<shell::App> app_;
};

TEST_F(Quit, ClosingTheMainWindowHidesItAndOtherWindowsAreLeftAlone) {
    ASSERT_TRUE(backend_->window("main")->show());
    EXPECT_TRUE(dispatch(RunEvent::window("main", WindowEventKind::CloseRequested)));
    EXPECT_FALSE(backend_->window("main")->is_visible());
    EXPECT_FALSE(dispatch(RunEvent::window("about", WindowEventKind::CloseRequested)));

    // While exiting, the close is no longer held back, so the window can really go. Neither case
    // starts a quit.
    notify::set_exiting(true);
    EXPECT_FALSE(dispatch(RunEvent::window("main", WindowEventKind::CloseRequested)));
    EXPECT_EQ(calls_.stops.load(), 0);
}

TEST_F(Quit, ExitRequestsFollowLightweightModeCodesAndTheExitingFlag) {
    struct Case {
        const char* name;
        bool lightweight;
        bool exiting;
        std::optional<int> code;
        bool prevented;
        int quits;
    };
    // Each row gives the state, the request's code, whether the exit is held back and how many
    // quits start. Code 3 outside lightweight mode passes untouched, but code 0 in lightweight
    // mode is held back, so the mode outranks the code until the program is exiting.
    const Case cases[] = {
        {"lightweight, no code", true, false, std::nullopt, true, 0},
        {"lightweight, with code", true, false, 0, true, 0},
        {"lightweight while exiting, with code", true, true, 0, false, 0},
        {"with code", false, false, 3, false, 0},
        {"no code while a quit runs", false, true, std::nullopt, true, 0},
        {"no code starts the quit", false, false, std::nullopt, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls_.stops = 0;
        // Set anew for each row, because the row that starts a quit leaves the flag set.
        notify::set_exiting(c.exiting);
        lightweight::store_lightweight_state(c.lightweight ? lightweight::LightweightState::Active
                                                           : lightweight::LightweightState::Normal);
        EXPECT_EQ(dispatch(RunEvent::exit_requested(c.code)), c.prevented);
        EXPECT_EQ(calls_.stops.load(), c.quits);
    }
}

TEST_F(Quit, AStoppedCoreEndsTheProgramAFailedStopKeepsItRunning) {
    logging::RecordCapture capture;
    runtime::global().block_on(quit_app());
    EXPECT_EQ(calls_.saves.load(), 1);
    EXPECT_EQ(calls_.server_shutdowns.load(), 1);
    EXPECT_EQ(calls_.stream_closes.load(), 1);
    EXPECT_EQ(calls_.exits, std::vector<int>{0});
    EXPECT_TRUE(notify::is_exiting());
    EXPECT_TRUE(logged(capture, "资源清理完成，退出代码: 0"));

    // The first quit left the flag set; without this reset the second would return at once and
    // never try the stop.
    notify::set_exiting(false);
    install(fail(Failure("stop refused", Failure("service busy"))));
    runtime::global().block_on(quit_app());
    EXPECT_FALSE(notify::is_exiting());
    // Both expectations still show the first quit's values, so the failed one neither shut the
    // server down nor asked for an exit, although code 1 appears in the log.
    EXPECT_EQ(calls_.server_shutdowns.load(), 1);
    EXPECT_EQ(calls_.exits, std::vector<int>{0});
    EXPECT_TRUE(logged(capture, "资源清理完成，退出代码: 1"));
    EXPECT_TRUE(logged(capture,
                       "Controlled core stop failed; interactive quit or restart must remain cancelled: stop "
                       "refused: service busy"));
}

// A restart runs the quit's clean-up but replaces the process instead of
// ending the loop; a failed stop cancels it, a failed replacement ends the program.
TEST_F(Quit, RestartUsesTheQuitCleanupAndReplacesTheProcess) {
    platform::testing::TempDir data;
    // Anything the restart keeps under the data home goes to the temporary folder while this
    // object lives.
    platform::testing::ScopedEnv home{"XDG_DATA_HOME", data.path().string()};
    struct Case {
        const char* name;
        Status stop;
        Status replace;
        int restarts, stream_closes, server_shutdowns;
        std::vector<int> exits;
        bool exiting;
    };
    // A refused stop leaves every count at 0 and clears the flag, so the program goes on. A failed
    // replacement comes after streams and server are down, so the counts are 1 and the exit code
    // is 1.
    const Case cases[] = {
        {"restarted", Status{}, Status{}, 1, 1, 1, {}, true},
        {"core stop refused", fail("stop refused"), Status{}, 0, 0, 0, {}, false},
        {"replacement failed", Status{}, fail("exec failed"), 1, 1, 1, {1}, true},
    };
    for (const auto& c : cases) {
        notify::set_exiting(false);
        calls_.stream_closes = 0;
        calls_.server_shutdowns = 0;
        calls_.exits.clear();
        install(c.stop);
        int restarts = 0;
        // Captures the loop's locals by reference, so it is valid only within this round; the next
        // round installs its own.
        install_restart_hooks([&] {
            ++restarts;
            return c.replace;
        });
        runtime::global().block_on(feat::restart_application());
        EXPECT_EQ(restarts, c.restarts) << c.name;
        EXPECT_EQ(calls_.stream_closes.load(), c.stream_closes) << c.name;
        EXPECT_EQ(calls_.server_shutdowns.load(), c.server_shutdowns) << c.name;
        EXPECT_EQ(calls_.exits, c.exits) << c.name;
        EXPECT_EQ(notify::is_exiting(), c.exiting) << c.name;
    }
    // Drops the last round's hook, whose references point to variables that no longer exist.
    feat::set_restart_hooks({});
}

TEST_F(Quit, ASecondQuitWaitsForTheFirstAndDoesNotRepeatIt) {
    // The stop takes 50 ms so that the other request arrives while the gate is held. It then finds
    // the flag set and returns, which leaves one stop and one exit.
    install(Status{}, 50ms);
    auto first =
        boost::asio::co_spawn(runtime::global().task_executor(), quit_app(), boost::asio::use_future);
    auto second =
        boost::asio::co_spawn(runtime::global().task_executor(), quit_app(), boost::asio::use_future);
    first.get();
    second.get();
    EXPECT_EQ(calls_.stops.load(), 1);
    EXPECT_EQ(calls_.exits, std::vector<int>{0});
}

TEST_F(Quit, SessionEndIsBoundedAndReportsWhatItDid) {
    auto stopped = run_session_ending_cleanup();
    ASSERT_TRUE(stopped) << stopped.error().render();
    EXPECT_TRUE(stopped->core_stopped && stopped->all_successful);
    EXPECT_EQ(calls_.stream_closes.load(), 1);

    // Starts after the first clean-up, so that one's closing line is not among the captured
    // records; the count of 2 below depends on this.
    logging::RecordCapture capture;
    // A stop that waits for a desktop call answering late: the stop's own
    // limit ends the wait, not the thread's; the stop is left to end by itself.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto hung_stop_ended = std::make_shared<std::atomic<bool>>(false);
    QuitHooks slow;
    slow.close_controller_streams = [] {};
    // Far below the 30 s of the thread's limit, so a return after about 100 ms can come only from
    // the stop's own limit.
    slow.session_stop_limit = 100ms;
    slow.session_wait_limit = 30s;
    slow.stop_core = [released, hung_stop_ended]() -> runtime::Task<Status> {
        co_await runtime::run_blocking([released] { released.wait_for(30s); });
        hung_stop_ended->store(true);
        co_return Status{};
    };
    set_quit_hooks(slow);
    const auto began = std::chrono::steady_clock::now();
    auto hung = run_session_ending_cleanup();
    const auto waited = std::chrono::steady_clock::now() - began;
    // The desktop call answers only now: had the cleanup waited for the
    // stop, the stop would have ended already.
    const bool ended_at_return = hung_stop_ended->load();
    // Released before the assertions, so that a failing one does not leave the stop blocked for
    // its full 30 s.
    release.set_value();
    ASSERT_TRUE(hung) << hung.error().render();
    EXPECT_FALSE(hung->core_stopped);
    EXPECT_GE(waited, 100ms);
    EXPECT_FALSE(ended_at_return) << "the limit did not end the wait for the stop";
    // 100 ms rounds down to 0 whole seconds in the message.
    EXPECT_TRUE(logged(capture, "Session-ending best-effort core stop timed out after 0 seconds"));
    EXPECT_TRUE(eventually([&] { return hung_stop_ended->load(); }));

    // The thread itself does not answer in time: its stop waits until the
    // test has seen the wait given up.
    std::promise<void> let_go;
    std::shared_future<void> let_go_seen = let_go.get_future().share();
    // A marker for the hooks' lifetime: the stop lambda holds a copy, and the weak pointer expires
    // once the last copy of that lambda is gone.
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> held = token;
    QuitHooks h;
    h.stop_core = [let_go_seen, token]() -> runtime::Task<Status> {
        co_await runtime::run_blocking([let_go_seen] { let_go_seen.wait_for(30s); });
        co_return Status{};
    };
    // Gives up the test's own reference, leaving only the copies inside the hooks.
    token.reset();
    h.close_controller_streams = [] {};
    // The limits are reversed here: 30 s for the stop and 50 ms for the thread, so the caller
    // gives up first and gets a failure instead of a report.
    h.session_stop_limit = 30s;
    h.session_wait_limit = 50ms;
    set_quit_hooks(h);
    auto abandoned = run_session_ending_cleanup();
    let_go.set_value();
    ASSERT_FALSE(abandoned);
    EXPECT_EQ(abandoned.error().render(), "still running after 50 ms");
    // The abandoned cleanup ends on its own; the test waits for its last line
    // and for its thread to let go of the hooks it copied, so that it does
    // not outlive the test and run into the end of the process.
    auto finished = [&] {
        int lines = 0;
        for (const auto& r : capture.records())
            if (r.message.find("Session-ending best-effort cleanup finished") != std::string::npos) ++lines;
        return lines;
    };
    // One closing line comes from the timed-out clean-up and one from the abandoned clean-up.
    EXPECT_TRUE(eventually([&] { return finished() == 2; }));
    EXPECT_EQ(finished(), 2);
    // Both the local and the installed hooks are cleared, so from here only the clean-up's thread
    // can still keep the marker alive.
    h = QuitHooks{};
    set_quit_hooks({});
    EXPECT_TRUE(eventually([&] { return held.expired(); })) << "the cleanup's thread kept its hooks";
}

TEST_F(Quit, TheFinalExitCleansUpOnlyWithoutAQuitAndReadinessNeedsTheFlagClear) {
    logging::RecordCapture capture;
    // With the flag set, as after a quit, the final exit stops nothing but still writes its last
    // line, and a readiness event does not mark the server ready.
    notify::set_exiting(true);
    dispatch(RunEvent::exit());
    EXPECT_EQ(calls_.stops.load(), 0);
    EXPECT_TRUE(logged(capture, "Application exited"));
    dispatch(RunEvent::ready());
    EXPECT_FALSE(server::app_ready());

    // The same event with the flag clear runs the session-end clean-up: one stop, and the flag is
    // set afterwards.
    notify::set_exiting(false);
    dispatch(RunEvent::exit());
    EXPECT_EQ(calls_.stops.load(), 1);
    EXPECT_TRUE(notify::is_exiting());
    EXPECT_TRUE(
        logged(capture, "Unpreventable session-ending best-effort cleanup returned - core stopped: true"));
}

}  // namespace
}  // namespace norvane::app
