/*
 * Tests the planner as a table of inputs and expected plans, and the activator by running real
 * tasks on a runtime. The activation tests start several runs close together and use the recorded
 * events, counters and one-shot results to show that runs do not overlap, that a newer start stops
 * an older one, and that a stale start skips its body. They need the runtime registered before
 * they begin.
 */
#include "src/enhance/chain/activation_plan.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace norvane::chain {
namespace {

using namespace std::chrono_literals;
using config::PrfSelected;

// A namespace-scope constant, so its initialiser registers the runtime before the tests run. The
// signals and tasks of the activator take their executor from runtime::global().
const bool kRuntime = [] {
    return runtime::register_runtime(std::make_shared<runtime::Runtime>(runtime::RuntimeSettings{2, 4}))
        .has_value();
}();

controller::Proxy group(std::string_view type, std::vector<std::string> all, std::optional<std::string> now) {
    controller::Proxy p;
    p.type = controller::ProxyType::from_text(type);
    p.all = std::move(all);
    p.now = std::move(now);
    return p;
}

PrfSelected rec(std::optional<std::string> name, std::optional<std::string> now) {
    return {std::move(name), std::move(now)};
}

// `earlier` tells no earlier read (nullopt) from a read that found nothing (an empty map). The
// planner treats them differently: a vanished group is kept in the first case and dropped in the
// second.
struct PlanCase {
    std::string name;
    std::vector<PrfSelected> records;
    std::optional<ProxyMap> earlier;
    ProxyMap current;
    SelectedNodesPlan plan;
};

TEST(SelectedNodesPlan, Table) {
    const ProxyMap g_ab_a = {{"G", group("Selector", {"A", "B"}, "A")}};
    const ProxyMap g_ab_none = {{"G", group("Selector", {"A", "B"}, std::nullopt)}};
    // Each plan lists the kept records, the activations and the repaired count. In the first case
    // G→A and G→B leave one record, G→B; the core is on A, so B is also activated, and the lost
    // duplicate makes the count 1.
    const std::vector<PlanCase> cases = {
        {"last record of a group wins",
         {rec("G", "A"), rec("G", "B")},
         std::nullopt,
         g_ab_a,
         {{rec("G", "B")}, {{"G", "B"}}, 1}},
        {"records without name or node are dropped",
         {rec(std::nullopt, "A"), rec("G", std::nullopt)},
         std::nullopt,
         g_ab_a,
         {{}, {}, 2}},
        {"member not chosen yet is activated",
         {rec("G", "B")},
         std::nullopt,
         g_ab_a,
         {{rec("G", "B")}, {{"G", "B"}}, 0}},
        {"member already chosen", {rec("G", "A")}, std::nullopt, g_ab_a, {{rec("G", "A")}, {}, 0}},
        {"unknown node, no earlier read", {rec("G", "C")}, std::nullopt, g_ab_a, {{rec("G", "C")}, {}, 0}},
        {"unknown node, earlier read without it", {rec("G", "C")}, g_ab_a, g_ab_a, {{rec("G", "A")}, {}, 1}},
        {"unknown node, earlier read without it, no current choice",
         {rec("G", "C")},
         g_ab_a,
         g_ab_none,
         {{}, {}, 1}},
        {"unknown node, earlier read had it",
         {rec("G", "C")},
         ProxyMap{{"G", group("Selector", {"A", "B", "C"}, "A")}},
         g_ab_a,
         {{rec("G", "C")}, {}, 0}},
        {"unknown node, earlier group empty",
         {rec("G", "C")},
         ProxyMap{{"G", group("Selector", {}, std::nullopt)}},
         g_ab_a,
         {{rec("G", "C")}, {}, 0}},
        {"group gone, no earlier read", {rec("G", "A")}, std::nullopt, ProxyMap{}, {{rec("G", "A")}, {}, 0}},
        {"group gone, earlier read had it",
         {rec("G", "A")},
         g_ab_a,
         ProxyMap{{"H", group("Selector", {"A"}, "A")}},
         {{rec("G", "A")}, {}, 0}},
        {"group gone, earlier read without it",
         {rec("G", "A")},
         ProxyMap{{"H", group("Selector", {"A"}, "A")}},
         ProxyMap{},
         {{}, {}, 1}},
        {"group gone, earlier read empty", {rec("G", "A")}, ProxyMap{}, ProxyMap{}, {{}, {}, 1}},
        {"relay follows the core",
         {rec("G", "B")},
         std::nullopt,
         ProxyMap{{"G", group("Relay", {"A", "B"}, "A")}},
         {{rec("G", "A")}, {}, 1}},
        {"unknown type follows the core",
         {rec("G", "B")},
         std::nullopt,
         ProxyMap{{"G", group("Brandnew", {"A", "B"}, "A")}},
         {{rec("G", "A")}, {}, 1}},
        {"other type without a current choice keeps a member",
         {rec("G", "B")},
         std::nullopt,
         ProxyMap{{"G", group("Relay", {"A", "B"}, std::nullopt)}},
         {{rec("G", "B")}, {}, 0}},
        {"other type without any usable node",
         {rec("G", "C")},
         std::nullopt,
         ProxyMap{{"G", group("Relay", {"A", "B"}, "X")}},
         {{}, {}, 1}},
        {"empty member list leaves the record",
         {rec("G", "Z")},
         std::nullopt,
         ProxyMap{{"G", group("Selector", {}, std::nullopt)}},
         {{rec("G", "Z")}, {}, 0}},
        {"url-test and load-balance are selectable",
         {rec("U", "B"), rec("L", "B")},
         std::nullopt,
         ProxyMap{{"U", group("URLTest", {"A", "B"}, "A")}, {"L", group("LoadBalance", {"A", "B"}, "A")}},
         {{rec("U", "B"), rec("L", "B")}, {{"U", "B"}, {"L", "B"}}, 0}},
    };
    for (const auto& c : cases) {
        // The optional becomes a pointer here, since the planner takes nullptr to mean that there
        // is no earlier read.
        auto plan = plan_selected_nodes_activation(c.records, c.earlier ? &*c.earlier : nullptr, c.current);
        EXPECT_EQ(plan, c.plan) << c.name << ": " << debug_text(plan);
    }
}

TEST(SelectedNodesPlan, DebugText) {
    // The quotes inside the node name show that text is printed escaped, and the differing
    // activation shows that both lists are printed from their own data.
    SelectedNodesPlan plan{{rec("G", "A \"x\"")}, {{"G", "A"}}, 2};
    EXPECT_EQ(
        debug_text(plan),
        "SelectedNodesPlan { selected: [PrfSelected { name: Some(\"G\"), now: Some(\"A \\\"x\\\"\") }], "
        "activations: [(\"G\", \"A\")], repaired_count: 2 }");
}

TEST(SelectedNodesActivation, OnlyTheNewestStartWorksAndStartsDoNotOverlap) {
    std::mutex mutex;
    std::vector<std::string> events;
    std::atomic<int> running{0};
    std::atomic<int> overlap{0};
    auto log = [&](std::string e) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
    };
    SelectedNodesActivator activator([&](ActivationRun& run) -> runtime::Task<Status> {
        // A non-zero count before the addition means another body is still between its start and
        // its fetch_sub, which is the overlap being tested for.
        if (running.fetch_add(1) != 0) overlap.fetch_add(1);
        log("begin " + std::to_string(run.generation()));
        // The first start works until the second replaces it (seconds at
        // most, for a loaded machine); the second works a short while.
        const int steps = run.generation() == 1 ? 2000 : 20;
        // is_current() is asked before each short sleep, so the first run stops within about one
        // step of being replaced. Left alone it would go on for 2000 steps of 5 ms, about 10
        // seconds.
        for (int step = 0; step < steps && run.is_current(); ++step) co_await runtime::sleep_for(5ms);
        log((run.is_current() ? "finished " : "stopped ") + std::to_string(run.generation()));
        if (run.waiting()) run.signal_done();
        running.fetch_sub(1);
        co_return Status{};
    });
    auto first = activator.spawn(false);
    // The second start must come after the first body has begun; otherwise the first would find
    // itself stale and never log 'begin 1'. The deadline keeps a run that never begins from
    // hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (running.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    auto second = activator.spawn(true);
    EXPECT_EQ(activator.generation(), 2u);
    // The waiting start is told once its first pass is over; the other one's
    // signal closes without firing.
    EXPECT_TRUE(runtime::global().block_on(second.wait()));
    // The first run was not a waiting one, so its body never fires the signal, and the receiver
    // sees it close when the task ends.
    EXPECT_FALSE(runtime::global().block_on(first.wait()));
    std::vector<std::string> expected = {"begin 1", "stopped 1", "begin 2", "finished 2"};
    // Read without the mutex: the second run logs its last event before it signals, and the first
    // had ended before the second began, so nothing is appended after the waits above.
    EXPECT_EQ(events, expected);
    EXPECT_EQ(overlap.load(), 0);
}

TEST(SelectedNodesActivation, AStaleStartNeverRunsItsBody) {
    std::atomic<int> bodies{0};
    std::promise<void> release;
    auto released = release.get_future().share();
    SelectedNodesActivator activator([&](ActivationRun& run) -> runtime::Task<Status> {
        bodies.fetch_add(1);
        // Only the first run holds on until the test releases it, which leaves time to queue two
        // more behind it. Sleeping between the checks gives the runtime thread back rather than
        // blocking it.
        if (run.generation() == 1) {
            while (released.wait_for(0s) != std::future_status::ready) co_await runtime::sleep_for(2ms);
        }
        co_return fail("nothing to select");
    });
    auto a = activator.spawn(true);
    // The first body must be running before the next start, or it would be stale too and the final
    // count would be 1.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (bodies.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    auto b = activator.spawn(true);  // waits behind the first, then finds itself stale
    auto c = activator.spawn(true);
    // From here the runs end in order: the first body returns, the second start finds generation 3
    // and only signals, and the third runs its body, which returns an error without signalling.
    release.set_value();
    // A stale start fires its signal without working.
    EXPECT_TRUE(runtime::global().block_on(b.wait()));
    // Waiting for this signal and the next to close also makes sure that both bodies have returned
    // before the locals they capture by reference go away.
    EXPECT_FALSE(runtime::global().block_on(c.wait()));  // the body never signalled
    EXPECT_FALSE(runtime::global().block_on(a.wait()));
    // The first and the third start ran their bodies; the second did not.
    EXPECT_EQ(bodies.load(), 2);
}

}  // namespace
}  // namespace norvane::chain
