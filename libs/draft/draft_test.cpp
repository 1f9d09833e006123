/*
 * Exercises documents through all their ways of change: draft edits on the test thread,
 * asynchronous steps run as tasks, and commit groups. start() puts a task on one shared runtime
 * and returns its future, so get() both waits for the step and brings back its result. Pointer
 * comparisons of snapshots tell an unchanged value from an equal copy, and the inside/overlap
 * counters catch two steps running under one edit lock.
 */
#include "libs/draft/draft.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace norvane::draft {
namespace {

namespace asio = boost::asio;
using runtime::Task;
using Doc = std::vector<int>;

runtime::Runtime& test_runtime() {
    static runtime::Runtime rt(runtime::RuntimeSettings{4, 4});
    return rt;
}

// The task starts at once, without waiting for get(); an exception it throws comes out of get().
template <class T>
std::future<T> start(Task<T> task) {
    return asio::co_spawn(test_runtime().task_executor(), std::move(task), asio::use_future);
}

// Posting to the task's own executor suspends it and queues it behind work already there, giving
// other tasks a turn.
Task<void> yield_now() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(DraftTest, ReadersSeeCommittedOrDraft) {
    Draft<Doc> d(Doc{1});
    auto c0 = d.committed();
    EXPECT_EQ(d.latest().get(), c0.get());

    // The committed slot and c0 still hold the value, so this edit copies {1} into a new draft.
    d.edit_draft([](Doc& v) { v.push_back(2); });
    auto draft = d.latest();
    EXPECT_NE(draft.get(), c0.get());
    EXPECT_EQ(*draft, (Doc{1, 2}));
    EXPECT_EQ(*d.committed(), Doc{1});

    // A reader's snapshot keeps its contents; the next edit works on a copy.
    d.edit_draft([](Doc& v) { v.push_back(3); });
    EXPECT_EQ(*draft, (Doc{1, 2}));
    EXPECT_EQ(*d.latest(), (Doc{1, 2, 3}));

    d.commit();
    EXPECT_EQ(*d.committed(), (Doc{1, 2, 3}));
    EXPECT_FALSE(d.has_draft());
    // c0 outlives the commit: installing swaps a pointer and never writes to the old value.
    EXPECT_EQ(*c0, Doc{1});
}

TEST(DraftTest, UnsharedDraftIsEditedInPlace) {
    Draft<Doc> d(Doc{});
    d.edit_draft([](Doc& v) { v.push_back(1); });
    const Doc* first = nullptr;
    // No snapshot is out, so the draft slot is the sole holder, the count is 1 and the edit reuses
    // the same object.
    d.edit_draft([&](Doc& v) { first = &v; });
    const Doc* second = nullptr;
    d.edit_draft([&](Doc& v) {
        second = &v;
        return 0;
    });
    EXPECT_EQ(first, second);
    EXPECT_EQ(d.edit_draft([](Doc& v) { return v.size(); }), 1u);
}

// A reader that lets go of a draft snapshot on another thread must be done
// with it before an in-place edit writes to it (proved under the thread
// sanitizer; without it, the values read stay whole).
TEST(DraftTest, InPlaceEditWaitsForReadersThatLetGoOnOtherThreads) {
    Draft<Doc> d(Doc(64, 0));
    // Makes the draft before the readers start, so latest() hands them the very object that later
    // edits may write in place.
    d.edit_draft([](Doc& v) { v.assign(64, 0); });
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                auto snapshot = d.latest();
                // Every edit writes one value to all elements.
                int first = (*snapshot)[0];
                // Only a write into a snapshot still being read could leave unequal elements here.
                for (int x : *snapshot) torn.fetch_add(x != first ? 1 : 0, std::memory_order_relaxed);
            }
        });
    }
    // An edit copies while a reader holds the draft and writes in place once the count is 1, so
    // both paths get mixed.
    for (int i = 1; i <= 20000; ++i) {
        d.edit_draft([i](Doc& v) { std::fill(v.begin(), v.end(), i); });
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
}

TEST(DraftTest, CommitWithoutDraftAndDiscard) {
    Draft<Doc> d(Doc{7});
    auto before = d.committed();
    d.commit();
    // Same address, so a commit without a draft leaves the committed value in place rather than
    // installing null.
    EXPECT_EQ(d.committed().get(), before.get());

    d.edit_draft([](Doc& v) { v.clear(); });
    d.discard();
    EXPECT_FALSE(d.has_draft());
    EXPECT_EQ(d.latest().get(), before.get());
}

TEST(DraftTest, CopiesShareOneDocument) {
    Draft<Doc> a(Doc{});
    Draft<Doc> b = a;
    b.edit_draft([](Doc& v) { v.push_back(5); });
    // The commit through a installs the draft made through b, since both handles point to one
    // inner document.
    a.commit();
    EXPECT_EQ(*b.committed(), Doc{5});
}

TEST(DraftTest, ModifyInstallsResultOrReturnsStepFailure) {
    Draft<Doc> d(Doc{1});
    auto ok = start(d.with_data_modify([](Doc v) -> Task<Result<Doc>> {
                  v.push_back(2);
                  co_return v;
              })).get();
    ASSERT_TRUE(ok);
    EXPECT_EQ(*d.committed(), (Doc{1, 2}));

    auto before = d.committed();
    auto bad =
        start(d.with_data_modify([](Doc) -> Task<Result<Doc>> { co_return fail("step broke"); })).get();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().render(), "step broke");
    EXPECT_EQ(d.committed().get(), before.get());
}

TEST(DraftTest, ModifyLeavesPendingDraftAlone) {
    Draft<Doc> d(Doc{1});
    d.edit_draft([](Doc& v) { v.push_back(9); });
    ASSERT_TRUE(start(d.with_data_modify([](Doc v) -> Task<Result<Doc>> {
                    v.push_back(2);
                    co_return v;
                })).get());
    EXPECT_EQ(*d.committed(), (Doc{1, 2}));
    // The draft was built from {1} and stays {1, 9}; committing it now would replace {1, 2}
    // without any check.
    EXPECT_EQ(*d.latest(), (Doc{1, 9}));
}

TEST(DraftTest, ModifyReturningGivesStepValue) {
    Draft<Doc> d(Doc{1, 2, 3});
    auto n =
        start(d.with_data_modify_returning<std::size_t>([](Doc v)
                                                            -> Task<Result<std::pair<Doc, std::size_t>>> {
            std::size_t size = v.size();
            v.clear();
            co_return std::pair{std::move(v), size};
        })).get();
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 3u);
    EXPECT_TRUE(d.committed()->empty());
}

// The Optimistic lock failure of a step during which another writer commits
// through the draft, whether that writer runs inside the step or on another
// thread.
TEST(DraftTest, CommitDuringModifyFailsTheModify) {
    Draft<Doc> d(Doc{});
    // d is captured by value as a second handle to the document; mutable is needed because
    // edit_draft and commit are not const.
    auto result = start(d.with_data_modify([d](Doc v) mutable -> Task<Result<Doc>> {
                      // Another writer commits on a separate thread meanwhile.
                      std::thread([d]() mutable {
                          // The step holds the edit lock but not the slot lock, so this thread
                          // gets through; join() makes its commit land before the step returns.
                          d.edit_draft([](Doc& x) { x.push_back(100); });
                          d.commit();
                      }).join();
                      v.push_back(1);
                      co_return v;
                  })).get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().render(), kOptimisticLockFailed);
    EXPECT_EQ(*d.committed(), Doc{100});
}

// Two modifications of one document run one after the other; neither fails
// the identity check because of the other. A commit while the second one
// runs makes only the second fail.
TEST(DraftTest, TwoModifiesSerialiseAndACommitBetweenFailsTheSecond) {
    Draft<Doc> d(Doc{});
    std::promise<void> first_entered;
    std::promise<void> release_first;
    auto release = release_first.get_future().share();
    std::atomic<int> inside{0};
    std::atomic<int> overlap{0};

    auto first = start(d.with_data_modify([&](Doc v) -> Task<Result<Doc>> {
        if (inside.fetch_add(1) != 0) overlap.fetch_add(1);
        first_entered.set_value();
        // Keeps the first step inside the edit lock until release_first is set.
        co_await runtime::run_blocking([release] { release.wait(); });
        v.push_back(1);
        inside.fetch_sub(1);
        co_return v;
    }));
    first_entered.get_future().wait();

    std::promise<void> second_entered;
    auto second = start(d.with_data_modify([&, d](Doc v) mutable -> Task<Result<Doc>> {
        if (inside.fetch_add(1) != 0) overlap.fetch_add(1);
        second_entered.set_value();
        // The commit in between, from another thread.
        co_await runtime::run_blocking([d]() mutable {
            d.edit_draft([](Doc& x) { x.push_back(50); });
            d.commit();
        });
        v.push_back(2);
        inside.fetch_sub(1);
        co_return v;
    }));
    auto second_started = second_entered.get_future();
    // The second step cannot be entered while the first holds the edit lock, so this wait has to
    // run out.
    EXPECT_EQ(second_started.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release_first.set_value();

    auto r1 = first.get();
    auto r2 = second.get();
    ASSERT_TRUE(r1);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().render(), kOptimisticLockFailed);
    EXPECT_EQ(overlap.load(), 0);
    // The first step installs {1}; the second copies {1}, the commit in between makes it {1, 50},
    // and the second's {1, 2} is refused because the committed pointer has moved on.
    EXPECT_EQ(*d.committed(), (Doc{1, 50}));
}

TEST(DraftTest, ThousandConcurrentModifiesAllLand) {
    Draft<Doc> d(Doc{});
    constexpr int kCount = 1000;
    std::atomic<int> inside{0};
    std::atomic<int> overlap{0};
    std::vector<std::future<Status>> results;
    results.reserve(kCount);
    for (int i = 0; i < kCount; ++i) {
        results.push_back(start(d.with_data_modify([i, &inside, &overlap](Doc v) -> Task<Result<Doc>> {
            if (inside.fetch_add(1) != 0) overlap.fetch_add(1);
            co_await yield_now();  // let others run while the lock is held
            v.push_back(i);
            inside.fetch_sub(1);
            co_return v;
        })));
    }
    int failed = 0;
    for (auto& r : results) failed += r.get() ? 0 : 1;
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(overlap.load(), 0);
    auto doc = d.committed();
    ASSERT_EQ(doc->size(), static_cast<std::size_t>(kCount));
    // As many distinct numbers as steps: each one copied the result of the step before it, so none
    // was lost or added twice.
    EXPECT_EQ(std::set<int>(doc->begin(), doc->end()).size(), static_cast<std::size_t>(kCount));
}

TEST(DraftTest, EditLockWaiterThatIsCancelledLeavesTheQueue) {
    Draft<Doc> d(Doc{});
    // The guard lives in the test thread, so the lock stays taken after the task that acquired it
    // has finished.
    auto held = start(d.acquire_edit_lock()).get();
    auto timed =
        start(runtime::with_timeout(acquire_draft_edit_lock(d), std::chrono::milliseconds(20))).get();
    EXPECT_FALSE(timed.has_value());
    { auto drop = std::move(held); }
    auto again = start(runtime::with_timeout(acquire_draft_edit_lock(d), std::chrono::seconds(5))).get();
    EXPECT_TRUE(again.has_value());
}

// ----------------------------------------------------------- commit groups

struct GroupDocs {
    // Explicit names give the busy-document failure a fixed text to compare with.
    Draft<Doc> settings{Doc{1}, "app::Settings"};
    Draft<Doc> runtime{Doc{2}, "app::Runtime"};
};

TEST(CommitGroupTest, CommitInstallsEveryDraftAndFreesTheFlags) {
    GroupDocs docs;
    docs.settings.edit_draft([](Doc& v) { v.push_back(10); });
    docs.runtime.edit_draft([](Doc& v) { v.push_back(20); });
    {
        auto group = run_checks_until_failure({&docs.settings, &docs.runtime});
        ASSERT_TRUE(group);
        group->commit();
    }
    EXPECT_EQ(*docs.settings.committed(), (Doc{1, 10}));
    EXPECT_EQ(*docs.runtime.committed(), (Doc{2, 20}));
    // Success shows that both flags are free again; the temporary group releases them at the end
    // of the statement.
    EXPECT_TRUE(run_checks_until_failure({&docs.settings, &docs.runtime}));
}

TEST(CommitGroupTest, DroppedGroupDiscardsAllDrafts) {
    GroupDocs docs;
    auto s0 = docs.settings.committed();
    auto r0 = docs.runtime.committed();
    docs.settings.edit_draft([](Doc& v) { v.push_back(10); });
    docs.runtime.edit_draft([](Doc& v) { v.push_back(20); });
    {
        // Left uncommitted, so its destructor runs at the closing brace and drops both drafts.
        auto group = run_checks_until_failure({&docs.settings, &docs.runtime});
        ASSERT_TRUE(group);
    }
    EXPECT_FALSE(docs.settings.has_draft());
    EXPECT_FALSE(docs.runtime.has_draft());
    EXPECT_EQ(docs.settings.committed().get(), s0.get());
    EXPECT_EQ(docs.runtime.committed().get(), r0.get());
    EXPECT_TRUE(run_checks_until_failure({&docs.settings}));
}

TEST(CommitGroupTest, BusyDocumentFailsWithItsTypeNameAndReleasesEarlierFlags) {
    GroupDocs docs;
    // Keeps the runtime flag taken until the test ends.
    auto holder = run_checks_until_failure({&docs.runtime});
    ASSERT_TRUE(holder);
    docs.settings.edit_draft([](Doc& v) { v.push_back(10); });

    // Takes the settings flag first, then meets the busy runtime and gives settings back without
    // touching its draft.
    auto busy = run_checks_until_failure({&docs.settings, &docs.runtime});
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().render(), "app::Runtime");
    EXPECT_TRUE(docs.settings.has_draft());
    EXPECT_TRUE(docs.settings.try_begin_commit());
    docs.settings.end_commit();
}

TEST(CommitGroupTest, EmptyGroupDoesNothing) {
    auto group = run_checks_until_failure({});
    ASSERT_TRUE(group);
    // With no steps the checks pass and both commit loops run zero times.
    group->commit();
}

TEST(CommitGroupTest, DefaultTypeNameIsTheDocumentType) {
    Draft<Doc> d(Doc{});
    // Matches only the beginning, leaving the allocator argument of the demangled name open.
    EXPECT_NE(std::string(d.type_name()).find("std::vector<int"), std::string::npos);
}

}  // namespace
}  // namespace norvane::draft
