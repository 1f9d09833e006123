/*
 * Tests the shell against HeadlessBackend, with the test's own thread acting as the main thread.
 * Most event tests build a Loop with one window, queue a script as the first work, run the loop
 * and compare the recorded event strings, so order and absence both count. The lost-display cases
 * end their process and therefore run as death tests. The remaining tests call the App, the
 * Builder or a headless window directly, without entering the loop.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "libs/runtime/runtime.hpp"
#include "libs/shell/app.hpp"
#include "libs/shell/headless.hpp"

namespace norvane::shell {
namespace {

using namespace std::chrono_literals;

// Turns an event into the text the expected lists use: a request with code 5 reads "exit-requested
// 5", one without a code just "exit-requested".
std::string describe(const RunEvent& e) {
    switch (e.kind()) {
        case RunEvent::Kind::Ready:
            return "ready";
        case RunEvent::Kind::Resumed:
            return "resumed";
        case RunEvent::Kind::Exit:
            return "exit";
        case RunEvent::Kind::ExitRequested:
            return e.exit_code() ? "exit-requested " + std::to_string(*e.exit_code()) : "exit-requested";
        case RunEvent::Kind::Window:
            switch (e.window_event()) {
                case WindowEventKind::CloseRequested:
                    return e.window_label() + " close-requested";
                case WindowEventKind::Destroyed:
                    return e.window_label() + " destroyed";
                case WindowEventKind::Focused:
                    return e.window_label() + (e.focused() ? " focused" : " unfocused");
            }
    }
    return "?";
}

struct Loop {
    HeadlessBackend* backend = nullptr;
    std::shared_ptr<App> app;

    Loop() {
        auto owned = std::make_unique<HeadlessBackend>();
        // The raw pointer is taken before ownership moves into the App; it stays valid as long as
        // app keeps its backend.
        backend = owned.get();
        AppContext context;
        context.product_name = "Norvane";
        app = *Builder().build(std::move(owned), std::move(context));
        WindowSettings main;
        main.label = "main";
        main.visible = false;
        EXPECT_TRUE(app->create_window(main));
    }
};

// Runs the loop with a handler that records every event and applies `policy`,
// after queueing `script` as the first piece of main-thread work.
int run_recorded(Loop& loop, std::vector<std::string>& seen, std::function<void()> script,
                 std::function<void(RunEvent&)> policy = {}) {
    // Posted before run() queues Ready, so whatever the script triggers directly is recorded ahead
    // of "ready".
    EXPECT_TRUE(loop.app->post(std::move(script)));
    return loop.app->run([&](App&, RunEvent& e) {
        // Recorded before the policy runs, so prevented events show up in the list too.
        seen.push_back(describe(e));
        if (policy) policy(e);
    });
}

TEST(RunEvents, ClosingTheLastWindowAsksToExitWithoutCode) {
    Loop loop;
    std::vector<std::string> seen;
    // A false result means that the close was not prevented. The whole chain, from destroying the
    // last window to quitting with 0, happens inside this one piece of work, so the loop ends
    // before the queued Ready runs and "ready" is missing below.
    int code = run_recorded(loop, seen, [&] { EXPECT_FALSE(loop.backend->close_window("main")); });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(seen,
              (std::vector<std::string>{"main close-requested", "main destroyed", "exit-requested", "exit"}));
    // The headless backend still hands out the window after the App has dropped it, which lets the
    // test look at its final state.
    EXPECT_TRUE(loop.backend->window("main")->destroyed());
}

TEST(RunEvents, PreventedCloseKeepsTheWindowAndPreventedExitKeepsTheLoop) {
    Loop loop;
    std::vector<std::string> seen;
    int code = run_recorded(
        loop, seen,
        [&] {
            EXPECT_TRUE(loop.backend->close_window("main"));
            // Queued behind Ready, while the prevented close above was handled on the spot. The
            // work then runs as Ready, request 5 (prevented), the lambda below, and finally
            // request 7, which ends the loop.
            loop.app->exit(5);
            // Runs after the prevented exit request.
            (void)loop.app->post([&] { loop.app->exit(7); });
        },
        [](RunEvent& e) {
            bool close =
                e.kind() == RunEvent::Kind::Window && e.window_event() == WindowEventKind::CloseRequested;
            bool exit5 = e.kind() == RunEvent::Kind::ExitRequested && e.exit_code() == 5;
            if (close || exit5) e.prevent_default();
        });
    EXPECT_EQ(code, 7);
    EXPECT_EQ(seen, (std::vector<std::string>{"main close-requested", "ready", "exit-requested 5",
                                              "exit-requested 7", "exit"}));
    // The loop has ended, yet the window was never closed: the prevented close left it alone, and
    // so did the shutdown at the end of run().
    EXPECT_FALSE(loop.backend->window("main")->destroyed());
}

TEST(RunEvents, SessionEndSkipsTheExitRequest) {
    Loop loop;
    std::vector<std::string> seen;
    // The policy prevents every event it sees. The loop ends all the same, because end_session()
    // asks nobody and preventing the exit event has no effect.
    int code = run_recorded(
        loop, seen, [&] { loop.backend->end_session(0); }, [](RunEvent& e) { e.prevent_default(); });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"exit"}));
}

// Runs a loop in which the display connection goes away; the process ends there.
void lose_the_display_in_the_loop(LostDisplayEnd end) {
    auto app = *Builder().lost_display_end(std::move(end)).build(std::make_unique<HeadlessBackend>(), {});
    (void)app->post([&] { app->display_lost(); });
    app->run([](App&, RunEvent& e) {
        if (e.kind() == RunEvent::Kind::Exit) std::fprintf(stderr, "exit event\n");
    });
    // Printed only if run() came back; the helper would then return as well, which EXPECT_EXIT
    // counts as a failure.
    std::fprintf(stderr, "the loop returned\n");
}

// The display gone under the loop: the loop never returns, the program ends as
// after an ended loop (the exit event first) and its finish gets the lost
// display's code; a finish that never ends is cut off at the deadline.
TEST(RunEvents, ALostDisplayEndsAsAnEndedLoopDoesWithinTheDeadline) {
    // The threadsafe style starts the test binary afresh for each death test instead of continuing
    // in a forked copy, which suits code that starts a thread of its own, as display_lost() does
    // for its deadline.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        std::function<void(int)> finish;
        // An end that comes by itself gets all the time a loaded machine
        // needs; one that never comes, enough for its first steps to print.
        std::chrono::milliseconds deadline;
        // The 7 can only come from the finish itself. The 1 comes from the deadline thread when
        // the finish hangs, and from the last line of display_lost() when there is no finish.
        int exit_code;
        const char* output;
    };
    const Case cases[] = {
        {"a finish that ends the process",
         [](int code) {
             std::fprintf(stderr, "finish %d\n", code);
             std::_Exit(7);
         },
         30s, 7, "exit event\nfinish 1"},
        {"a finish that never ends",
         [](int) {
             std::fprintf(stderr, "finish\n");
             while (true) std::this_thread::sleep_for(1h);
         },
         500ms, kLostDisplayExitCode, "exit event\nfinish"},
        {"no finish", {}, 30s, kLostDisplayExitCode, "exit event"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The output is a pattern searched for in the child's stderr. "exit event\nfinish 1"
        // therefore proves both the order of the two steps and the code handed to the finish.
        EXPECT_EXIT(lose_the_display_in_the_loop({c.finish, c.deadline}), ::testing::ExitedWithCode(c.exit_code),
                    c.output);
    }
}

TEST(RunEvents, FocusAndWindowRequestsReachTheHandler) {
    Loop loop;
    std::vector<std::string> seen;
    int code = run_recorded(loop, seen, [&] {
        // Focus changes reach the handler directly and so come before "ready"; the window's
        // request_close() is queued and comes after it.
        loop.backend->focus_window("main", true);
        loop.backend->focus_window("main", false);
        // A close requested by the program goes through the loop like the user's.
        EXPECT_TRUE(loop.app->get_window("main")->request_close());
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(seen,
              (std::vector<std::string>{"main focused", "main unfocused", "ready", "main close-requested",
                                        "main destroyed", "exit-requested", "exit"}));
}

TEST(App, MainThreadWorkIsQueuedFromOtherThreads) {
    Loop loop;
    std::thread::id ran_on;
    bool direct = false;
    // Already on the main thread, so the function has run by the time the call returns and no loop
    // is needed.
    ASSERT_TRUE(loop.app->run_on_main_thread([&] { direct = true; }));
    EXPECT_TRUE(direct);
    std::thread worker(
        [&] { ASSERT_TRUE(loop.app->run_on_main_thread([&] { ran_on = std::this_thread::get_id(); })); });
    worker.join();
    // A default-constructed id stands for no thread: the worker has finished, but its function is
    // still waiting in the queue.
    EXPECT_EQ(ran_on, std::thread::id());
    // Exactly one piece of work is pending, since the direct call above queued nothing and run(),
    // which would add Ready, was never called.
    EXPECT_EQ(loop.backend->run_pending(), 1u);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(App, WindowsAreCreatedOnTheMainThreadWithUniqueLabels) {
    Loop loop;
    WindowSettings again;
    again.label = "main";
    auto duplicate = loop.app->create_window(again);
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().render(), "a window labelled main exists already");
    std::thread worker([&] {
        WindowSettings other;
        other.label = "other";
        auto created = loop.app->create_window(other);
        ASSERT_FALSE(created);
        // The thread check comes first in create_window(), so the new, valid label makes no
        // difference here.
        EXPECT_EQ(created.error().render(), "windows are created on the main thread");
    });
    worker.join();
    EXPECT_EQ(loop.app->window_labels(), std::vector<std::string>{"main"});
}

TEST(App, KeepsStateByType) {
    Loop loop;
    struct Counter {
        int n = 0;
    };
    // The type itself is the key, so asking before anything was stored gives null rather than a
    // default Counter.
    EXPECT_EQ(loop.app->state<Counter>(), nullptr);
    loop.app->manage(std::make_shared<Counter>(Counter{3}));
    ASSERT_NE(loop.app->state<Counter>(), nullptr);
    EXPECT_EQ(loop.app->state<Counter>()->n, 3);
    EXPECT_EQ(loop.app->tray(), nullptr);
}

TEST(Builder, RunsPluginSetupsInOrderThenTheHook) {
    std::vector<std::string> order;
    auto plugin = [&](std::string name, bool ok) {
        Plugin p;
        p.name = name;
        // The setup outlives this factory call, so name and ok are captured by value; only order,
        // which belongs to the test, is held by reference.
        p.setup = [&order, name, ok](App&) -> Status {
            order.push_back(name);
            if (!ok) return fail("no socket_path");
            return {};
        };
        return p;
    };
    auto hook = [&](App&) -> Status {
        order.push_back("hook");
        return {};
    };

    auto built = Builder()
                     .plugin(plugin("first", true))
                     .plugin(plugin("second", true))
                     .setup(hook)
                     .build(std::make_unique<HeadlessBackend>(), {});
    ASSERT_TRUE(built);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "hook"}));

    order.clear();
    auto failed = Builder()
                      .plugin(plugin("first", false))
                      .plugin(plugin("second", true))
                      .setup(hook)
                      .build(std::make_unique<HeadlessBackend>(), {});
    ASSERT_FALSE(failed);
    // The plugin's own message follows the context that start() puts in front of it.
    EXPECT_EQ(failed.error().render(), "failed to set up plugin first: no socket_path");
    // The first failure stops the build: neither the second plugin nor the hook has run.
    EXPECT_EQ(order, std::vector<std::string>{"first"});

    // Two plugins with the same name, then the name the shell keeps for itself. The size printed
    // on failure, 2 or 1, tells which case it was.
    for (auto names : {std::vector<std::string>{"x", "x"}, std::vector<std::string>{"app"}}) {
        Builder b;
        for (auto& n : names) b.plugin(plugin(n, true));
        EXPECT_FALSE(b.build(std::make_unique<HeadlessBackend>(), {})) << names.size();
    }
}

TEST(Windows, PageLoadHandlerSeesEveryLoad) {
    Loop loop;
    std::vector<PageLoadEvent> loads;
    WindowSettings s;
    s.label = "page";
    s.on_page_load = [&](Window& w, std::string_view, PageLoadEvent e) {
        loads.push_back(e);
        // The window acts only when loading has finished, so two load events lead to a single show
        // and a single set_focus in the recorded operations.
        if (e == PageLoadEvent::Finished) {
            (void)w.show();
            (void)w.set_focus();
        }
    };
    ASSERT_TRUE(loop.app->create_window(s));
    auto window = loop.backend->window("page");
    // load_page() calls the handler directly, so the loop does not have to run.
    window->load_page(PageLoadEvent::Started);
    window->load_page(PageLoadEvent::Finished);
    EXPECT_EQ(loads, (std::vector<PageLoadEvent>{PageLoadEvent::Started, PageLoadEvent::Finished}));
    EXPECT_EQ(window->operations(), (std::vector<std::string>{"show", "set_focus"}));
    EXPECT_TRUE(window->is_visible());
}

}  // namespace
}  // namespace norvane::shell
