#include "libs/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

namespace norvane::runtime {
namespace {

TEST(RuntimeSettings, ClampsWorkersAndDoublesBlockingPool) {
    struct Case {
        unsigned processors, workers, blocking;
    };
    for (Case c : {Case{0, 1, 2}, Case{1, 1, 2}, Case{2, 2, 4}, Case{4, 4, 8}, Case{16, 4, 8}}) {
        auto s = RuntimeSettings::for_processors(c.processors);
        EXPECT_EQ(s.workers, c.workers) << c.processors;
        EXPECT_EQ(s.blocking_threads, c.blocking) << c.processors;
    }
}

TEST(Failure, RendersCauseChainOutermostFirst) {
    Failure f = Failure("permission denied").context("failed to open startup log").context("startup log /x");
    EXPECT_EQ(f.render(), "startup log /x: failed to open startup log: permission denied");
    EXPECT_EQ(f.root_cause().message(), "permission denied");
    EXPECT_EQ(f.chain().size(), 3u);
}

TEST(Failure, KeepsOperatingSystemCodeThroughContext) {
    Failure f = Failure::from_errno(ENOENT).context("failed to read");
    EXPECT_EQ(f.code(), std::errc::no_such_file_or_directory);
    Result<int> r = fail(f);
    auto wrapped = with_context(std::move(r), "outer");
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error().chain().front(), "outer");
}

TEST(Runtime, BlockingWorkRunsOnPoolAndResumesTask) {
    Runtime rt(RuntimeSettings{2, 2});
    auto result = rt.block_on([&]() -> Task<std::string> {
        auto name = co_await run_blocking([] { return current_thread_name(); });
        co_return name;
    }());
    EXPECT_EQ(result.rfind("quorvel-runtime-", 0), 0u) << result;
}

TEST(Runtime, ThreadNamesComeFromOneCounter) {
    Runtime rt(RuntimeSettings{3, 3});
    std::set<std::string> names;
    for (int i = 0; i < 50; ++i) {
        names.insert(rt.block_on([]() -> Task<std::string> { co_return current_thread_name(); }()));
    }
    for (const auto& n : names) EXPECT_EQ(n.rfind("quorvel-runtime-", 0), 0u);
    EXPECT_FALSE(rt.on_runtime_thread());
}

TEST(Runtime, TimeoutCancelsSlowTask) {
    Runtime rt(RuntimeSettings{1, 1});
    auto slow = rt.block_on([]() -> Task<bool> {
        auto r = co_await with_timeout(sleep_for(std::chrono::hours(1)), std::chrono::milliseconds(5));
        co_return r.has_value();
    }());
    EXPECT_FALSE(slow);
    auto fast = rt.block_on([]() -> Task<int> {
        auto r = co_await with_timeout([]() -> Task<int> { co_return 7; }(), std::chrono::hours(1));
        co_return r.value_or(-1);
    }());
    EXPECT_EQ(fast, 7);
}

// Races two timers that end at the same moment, round after round; answers
// the number of rounds.
Task<int> race_short_operations(int rounds) {
    int won = 0;
    for (int i = 0; i < rounds; ++i) {
        using namespace asio::experimental::awaitable_operators;
        auto ex = co_await asio::this_coro::executor;
        auto at = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
        asio::steady_timer a(ex, at), b(ex, at);
        co_await (a.async_wait(asio::use_awaitable) || b.async_wait(asio::use_awaitable));
        ++won;
    }
    co_return won;
}

Task<void> add_race_outcome(std::shared_ptr<std::atomic<int>> total, int rounds) {
    *total += co_await race_short_operations(rounds);
}

// Racing two operations cancels the loser through its cancellation slot,
// which is only safe while a task's operations never run on two threads at
// once: here both end together, on different worker threads if allowed.
TEST(Runtime, RacingOperationsOnManyThreadsEndCleanly) {
    Runtime rt(RuntimeSettings{4, 4});
    auto total = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 16; ++i) rt.spawn(add_race_outcome(total, 200), "race");
    EXPECT_EQ(rt.block_on(race_short_operations(200)), 200);
    while (total->load() < 16 * 200) std::this_thread::yield();
}

// Gives up on blocking work started by `start` after about as long as the
// work takes, round after round, so that the time limit and the work's end
// meet.
template <class Start>
Task<int> give_up_on_blocking_work(Start start, int rounds) {
    int ended = 0;
    for (int i = 0; i < rounds; ++i) {
        auto r = co_await with_timeout(start([] {
                                           auto until = std::chrono::steady_clock::now() +
                                                        std::chrono::microseconds(100);
                                           while (std::chrono::steady_clock::now() < until) {
                                           }
                                           return 1;
                                       }),
                                       std::chrono::microseconds(100));
        ended += r.value_or(1);
    }
    co_return ended;
}

const auto kWaitForTheJob = [](auto f) { return run_blocking(std::move(f)); };
const auto kAbandonTheJob = [](auto f) { return run_blocking_abandonable(std::move(f)); };

template <class Start>
Task<void> add_given_up(Start start, std::shared_ptr<std::atomic<int>> total, int rounds) {
    *total += co_await give_up_on_blocking_work(start, rounds);
}

// A caller that gives up waits for its blocking work to end; the work's end
// never meets a cancellation sent to it after the fact.
TEST(Runtime, GivingUpOnBlockingWorkAsItEndsIsSafe) {
    Runtime rt(RuntimeSettings{4, 4});
    auto total = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 8; ++i) rt.spawn(add_given_up(kWaitForTheJob, total, 300), "give up");
    EXPECT_EQ(rt.block_on(give_up_on_blocking_work(kWaitForTheJob, 300)), 300);
    while (total->load() < 8 * 300) std::this_thread::yield();
}

template <class Start>
Task<bool> job_ran_on(Start start, Runtime& expected) {
    co_return co_await start([&expected] { return expected.on_runtime_thread(); });
}

// Blocking work runs on its caller's own runtime: a pool thread of another
// runtime still touches the caller's executor after the caller has resumed,
// when the caller's runtime may be gone already. A caller on a loop of no
// runtime hands its work to the process-wide one.
TEST(Runtime, BlockingWorkRunsOnThePoolOfTheCallersRuntime) {
    Runtime rt(RuntimeSettings{1, 1});
    EXPECT_TRUE(rt.block_on(job_ran_on(kWaitForTheJob, rt))) << "waited for";
    EXPECT_TRUE(rt.block_on(job_ran_on(kAbandonTheJob, rt))) << "abandonable";

    asio::io_context loop(1);
    auto on_global = asio::co_spawn(loop, job_ran_on(kWaitForTheJob, global()), asio::use_future);
    loop.run();
    EXPECT_TRUE(on_global.get()) << "from a loop of no runtime";
}

// A time limit around blocking work ends the caller's wait at the limit; the
// job, held here on a latch until the end of the test, ends on its own.
// The callers run on the process-wide runtime, which outlives every job
// left to end on its own (a job's end is handed to its caller's executor).
TEST(Runtime, TimeLimitAroundBlockingWorkEndsTheWaitAtTheLimit) {
    Runtime& rt = global();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto ended = std::make_shared<std::promise<void>>();
    auto ended_future = ended->get_future();
    constexpr auto limit = std::chrono::milliseconds(100);
    auto start = std::chrono::steady_clock::now();
    auto outcome = rt.block_on(with_timeout(run_blocking_abandonable([released, ended] {
                                                released.wait();
                                                ended->set_value();
                                                return 7;
                                            }),
                                            limit));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(outcome);
    EXPECT_GE(waited, limit);
    // The job ends only once released, after this: any return is the
    // limit's; the bound catches a limit taken many times over, with room for
    // a loaded machine's scheduling.
    EXPECT_LT(waited, 20 * limit);
    release.set_value();
    ended_future.wait();

    // A job that ends first answers its own value, its own failure or throw.
    auto seven = rt.block_on(with_timeout(run_blocking_abandonable([] { return 7; }), std::chrono::hours(1)));
    ASSERT_TRUE(seven);
    EXPECT_EQ(*seven, 7);
    auto failed = rt.block_on(with_timeout(
        run_blocking_abandonable([]() -> Result<int> { return fail("job failed"); }), std::chrono::hours(1)));
    ASSERT_TRUE(failed);
    ASSERT_FALSE(*failed);
    EXPECT_EQ(failed->error().render(), "job failed");
    EXPECT_THROW(rt.block_on(run_blocking_abandonable([]() -> int { throw std::runtime_error("boom"); })),
                 std::runtime_error);
    rt.block_on(run_blocking_abandonable([] {}));
}

// A limit that runs out just as the job ends, on many threads at once.
TEST(Runtime, AbandoningBlockingWorkAsItEndsIsSafe) {
    Runtime& rt = global();
    auto total = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 8; ++i) rt.spawn(add_given_up(kAbandonTheJob, total, 300), "abandon");
    EXPECT_EQ(rt.block_on(give_up_on_blocking_work(kAbandonTheJob, 300)), 300);
    while (total->load() < 8 * 300) std::this_thread::yield();
}

// A limit around a task bounds its caller's wait, also while the task waits
// for blocking work (held here on a latch); the task is not cut off but runs
// to its end. A caller on a loop of its own thread (as the session end's
// clean-up runs) keeps that loop running until the task has ended.
TEST(Runtime, ALimitAroundATaskBoundsTheWaitAndLeavesTheTaskToRunToItsEnd) {
    constexpr auto limit = std::chrono::milliseconds(100);
    struct Waited {
        bool timed_out = false;
        std::chrono::steady_clock::duration waited{};
    };
    auto wait_limited = [limit](std::shared_future<void> released,
                                std::shared_ptr<std::atomic<bool>> finished) -> Task<Waited> {
        auto start = std::chrono::steady_clock::now();
        auto outcome = co_await run_within(
            [](std::shared_future<void> released, std::shared_ptr<std::atomic<bool>> finished) -> Task<int> {
                int value = co_await run_blocking([released] {
                    released.wait();
                    return 7;
                });
                finished->store(true);
                co_return value;
            }(released, finished),
            limit);
        co_return Waited{!outcome, std::chrono::steady_clock::now() - start};
    };
    for (bool own_loop : {false, true}) {
        SCOPED_TRACE(own_loop ? "a loop of its own" : "the process-wide runtime");
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        auto finished = std::make_shared<std::atomic<bool>>(false);
        Waited waited;
        std::thread loop_thread;
        std::promise<void> loop_ended;
        std::promise<Waited> answer;
        if (own_loop) {
            auto answered = answer.get_future();
            loop_thread = std::thread([&, finished] {
                asio::io_context context(1);
                asio::co_spawn(context, wait_limited(released, finished),
                               [&](std::exception_ptr, Waited w) { answer.set_value(w); });
                context.run();
                // The loop ends only once the task it waited for has ended.
                EXPECT_TRUE(finished->load());
                loop_ended.set_value();
            });
            waited = answered.get();
        } else {
            waited = global().block_on(wait_limited(released, finished));
        }
        EXPECT_TRUE(waited.timed_out);
        EXPECT_GE(waited.waited, limit);
        // The task ends only once released, after this (as in the test above).
        EXPECT_LT(waited.waited, 20 * limit);
        EXPECT_FALSE(finished->load());
        release.set_value();
        if (own_loop) {
            loop_ended.get_future().wait();
            loop_thread.join();
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!finished->load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(finished->load());
    }

    // A task that ends first answers its own value or throw.
    auto seven = global().block_on(run_within([]() -> Task<int> { co_return 7; }(), std::chrono::hours(1)));
    ASSERT_TRUE(seven);
    EXPECT_EQ(*seven, 7);
    EXPECT_THROW(global().block_on(run_within(
                     []() -> Task<void> {
                         throw std::runtime_error("boom");
                         co_return;
                     }(),
                     std::chrono::hours(1))),
                 std::runtime_error);
}

TEST(Runtime, FaultEscapingTaskReachesHook) {
    std::promise<std::string> seen;
    set_fault_hook([&](std::string_view where, std::string_view what) {
        seen.set_value(std::string(where) + "|" + std::string(what));
    });
    {
        Runtime rt(RuntimeSettings{1, 1});
        rt.spawn(
            []() -> Task<void> {
                throw std::runtime_error("boom");
                co_return;
            }(),
            "probe");
        EXPECT_EQ(seen.get_future().get(), "probe|boom");
    }
    set_fault_hook(nullptr);
}

TEST(Runtime, SecondRegistrationFails) {
    // Make sure one is registered (other tests may have created the default one).
    (void)register_runtime(std::make_shared<Runtime>(RuntimeSettings{1, 1}));
    EXPECT_TRUE(global_shared());
    auto second = register_runtime(std::make_shared<Runtime>(RuntimeSettings{1, 1}));
    EXPECT_FALSE(second);
}

}  // namespace
}  // namespace norvane::runtime

namespace norvane::runtime {
namespace {

// A job that owns memory must be destroyed exactly once (a compiler fault
// once freed the captures twice).
TEST(Runtime, BlockingJobWithOwnedCapturesCompletes) {
    for (int i = 0; i < 200; ++i) {
        std::string payload(1000, 'x');
        auto n = global().block_on([payload]() -> Task<std::size_t> {
            std::string copy = payload;
            auto size = co_await run_blocking([copy] { return copy.size(); });
            co_return size;
        }());
        EXPECT_EQ(n, 1000u);
        global().block_on(run_blocking([payload] { (void)payload.size(); }));
    }
}

// At exit the global runtime goes while its own threads still ask for it:
// the process must end cleanly, not with the runtime destroyed twice or
// from one of its own threads.
TEST(Runtime, ExitWhileItsThreadsStillUseTheGlobalRuntime) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int round = 0; round < 10; ++round) {
        EXPECT_EXIT(
            {
                for (int i = 0; i < 8; ++i) {
                    spawn([]() -> Task<void> {
                        for (;;) {
                            co_await run_blocking([] { (void)global().settings(); });
                        }
                    }());
                }
                global().block_on(run_blocking([] {}));
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "")
            << round;
    }
}

}  // namespace
}  // namespace norvane::runtime
