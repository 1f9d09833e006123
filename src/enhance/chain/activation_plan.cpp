/*
 * Decides which saved node choices to restore and runs the restoring tasks one after another. The
 * planner is a pure function that compares the saved records with one or two reads of the core's
 * proxies. The activator gives each start a generation number and chains it to the end signal of
 * the start before it, so a task first waits, then checks whether it is still the newest, and only
 * then calls the body. One-shot signals carry both the end of a task and the message to a waiting
 * starter.
 */
#include "src/enhance/chain/activation_plan.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "libs/logging/log.hpp"

namespace norvane::chain {

namespace asio = boost::asio;
using config::PrfSelected;

// `fired` holds the answer and the channel only wakes the receiver. Its single buffer slot lets
// fire() come before wait() without the wake-up being lost.
struct OneShot::State {
    explicit State(asio::any_io_executor ex) : channel(std::move(ex), 1) {}
    std::atomic<bool> fired{false};
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

std::pair<OneShot::Sender, OneShot::Receiver> OneShot::make() {
    auto state = std::make_shared<State>(runtime::global().executor());
    return {Sender(state), Receiver(state)};
}

// Closing wakes a receiver that would otherwise wait forever. A moved-from sender has no state and
// closes nothing.
OneShot::Sender::~Sender() {
    if (state_) state_->channel.close();
}

// The exchange lets only the first call through. The flag is set before the send, so a receiver
// woken by the message already reads true.
void OneShot::Sender::fire() {
    if (state_ && !state_->fired.exchange(true, std::memory_order_acq_rel)) {
        state_->channel.try_send(boost::system::error_code{});
    }
}

// The outcome of the receive is ignored, since a message and a closed channel both just end the
// wait; as_tuple turns the close into a value instead of an exception. The flag then tells the two
// apart.
runtime::Task<bool> OneShot::Receiver::wait() {
    if (!state_) co_return false;
    if (!state_->fired.load(std::memory_order_acquire)) {
        (void)co_await state_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    }
    co_return state_->fired.load(std::memory_order_acquire);
}

namespace {

// Only groups of these kinds get a saved choice pushed into the core; for the others the plan
// follows what the core reports.
bool is_selectable(const controller::ProxyType& type) {
    using K = controller::ProxyKind;
    K k = type.kind();
    return k == K::Selector || k == K::Fallback || k == K::URLTest || k == K::LoadBalance;
}

bool is_member(const controller::Proxy& group, const std::string& name) {
    return group.all && std::find(group.all->begin(), group.all->end(), name) != group.all->end();
}

bool has_members(const controller::Proxy& group) {
    return group.all && !group.all->empty();
}

std::string debug_option(const std::optional<std::string>& v) {
    return v ? fmt::format("Some({:?})", *v) : "None";
}

// `run` is declared after `end_signal` and so is destroyed first: the starter's receiver is
// released before the next task may go on. The parameters live in the coroutine frame, which keeps
// the counter behind `source` alive for as long as `run` refers to it.
runtime::Task<void> run_activation(ActivationBody body, std::shared_ptr<std::atomic<std::uint64_t>> source,
                                   std::uint64_t generation, bool waiting, OneShot::Sender done,
                                   std::shared_ptr<OneShot::State> previous, OneShot::Sender end) {
    // Whatever happens, `end` tells the next start that this one is over.
    OneShot::Sender end_signal = std::move(end);
    // End signals are never fired, only closed when their task is over, so the result says nothing
    // and is dropped.
    if (previous) (void)co_await OneShot::Receiver(std::move(previous)).wait();
    ActivationRun run(*source, generation, waiting, std::move(done));
    // Checked after the wait, because newer starts may have raised the generation meanwhile. The
    // signal is fired so that the starter of a stale run is told true and not left with a dropped
    // signal.
    if (!run.is_current()) {
        run.signal_done();
        co_return;
    }
    if (body) {
        Status status = co_await body(run);
        if (!status) NV_LOG_ERROR(Config, "failed to activate selected nodes: {}", status.error().render());
    }
    NV_LOG_DEBUG(Config, "activating selected nodes done!");
}

std::mutex g_body_mutex;
ActivationBody g_body;

}  // namespace

std::string debug_text(const SelectedNodesPlan& plan) {
    std::string out = "SelectedNodesPlan { selected: [";
    for (std::size_t i = 0; i < plan.selected.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("PrfSelected {{ name: {}, now: {} }}", debug_option(plan.selected[i].name),
                           debug_option(plan.selected[i].now));
    }
    out += "], activations: [";
    for (std::size_t i = 0; i < plan.activations.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("({:?}, {:?})", plan.activations[i].first, plan.activations[i].second);
    }
    out += fmt::format("], repaired_count: {} }}", plan.repaired_count);
    return out;
}

// Each kept record ends in one of three ways: stored as it is, corrected to the core's current
// choice, or dropped. The last two raise repaired_count by one. The function only computes;
// selecting and storing are left to the caller.
SelectedNodesPlan plan_selected_nodes_activation(const std::vector<PrfSelected>& records,
                                                 const ProxyMap* earlier, const ProxyMap& current) {
    SelectedNodesPlan plan;
    // One record per group, the last one wins.
    std::vector<const PrfSelected*> kept;
    // The views point into `records`, which outlives the set. Walking backwards makes the first
    // sighting of a name its last record, and the reversal below restores input order.
    std::set<std::string_view> seen;
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        if (it->name && seen.insert(*it->name).second) kept.push_back(&*it);
    }
    std::reverse(kept.begin(), kept.end());
    // Counts nameless and superseded records: with G→A, G→B and one record without a name, one is
    // kept and the count starts at 2.
    plan.repaired_count = records.size() - kept.size();

    auto keep = [&](const std::string& group, const std::string& node) {
        plan.selected.push_back({group, node});
    };
    for (const PrfSelected* record : kept) {
        const std::string& name = *record->name;
        if (!record->now) {
            ++plan.repaired_count;
            continue;
        }
        const std::string& node = *record->now;
        auto found = current.find(name);
        if (found == current.end()) {
            // A group missing from the current read is given up only if an earlier read exists and
            // lacks it too. With no earlier read, or one that had it, the group may still come
            // back.
            bool stays = earlier == nullptr || (!earlier->empty() && earlier->contains(name));
            if (stays) {
                keep(name, node);
            } else {
                ++plan.repaired_count;
            }
            continue;
        }
        const controller::Proxy& group = found->second;
        if (!has_members(group)) {
            keep(name, node);
            continue;
        }
        if (is_selectable(group.type)) {
            if (is_member(group, node)) {
                keep(name, node);
                // A node the core already uses is kept without a needless selection.
                if (!(group.now && *group.now == node)) plan.activations.emplace_back(name, node);
                continue;
            }
            const controller::Proxy* before = nullptr;
            if (earlier != nullptr) {
                auto e = earlier->find(name);
                if (e != earlier->end()) before = &e->second;
            }
            // The group's content may not have arrived yet: nothing to judge by.
            if (before == nullptr || !has_members(*before) || is_member(*before, node)) {
                keep(name, node);
                continue;
            }
            // The earlier read had members and lacked the node as well, so it is taken as gone.
            // With members A and B, current choice A and saved C, the record becomes A; without a
            // usable current choice it is dropped.
            ++plan.repaired_count;
            if (group.now && is_member(group, *group.now)) keep(name, *group.now);
            continue;
        }
        // For kinds that are not selectable the core's current choice beats the saved node, which
        // counts only if the current one is missing or no member. No activation is added on this
        // path.
        std::optional<std::string> chosen;
        if (group.now && is_member(group, *group.now)) {
            chosen = *group.now;
        } else if (is_member(group, node)) {
            chosen = node;
        }
        if (!chosen) {
            ++plan.repaired_count;
            continue;
        }
        if (*chosen != node) ++plan.repaired_count;
        keep(name, *chosen);
    }
    return plan;
}

OneShot::Receiver SelectedNodesActivator::spawn(bool waiting) {
    NV_LOG_DEBUG(Config, "starting activating selected nodes");
    // One lock covers both the new generation number and the swap of `slot_`, so the order in
    // which tasks wait for each other matches their numbers. Taken apart, a newer task could end
    // up ahead of an older one.
    std::lock_guard lock(mutex_);
    std::uint64_t generation = generation_->fetch_add(1, std::memory_order_acq_rel) + 1;
    std::shared_ptr<OneShot::State> previous = std::exchange(slot_, nullptr);
    auto [done_tx, done_rx] = OneShot::make();
    auto end_state = std::make_shared<OneShot::State>(runtime::global().executor());
    slot_ = end_state;
    runtime::spawn(run_activation(body_, generation_, generation, waiting, std::move(done_tx),
                                  std::move(previous), OneShot::Sender(end_state)),
                   "selected nodes activation");
    return std::move(done_rx);
}

void set_selected_nodes_activation_body(ActivationBody body) {
    std::lock_guard lock(g_body_mutex);
    g_body = std::move(body);
}

OneShot::Receiver spawn_selected_nodes_activation(bool waiting) {
    // The activator is created once, on first use, but its body looks up g_body on each run, so a
    // body installed later is still picked up. The copy lets the mutex go before the co_await;
    // holding it across a suspension would block set_selected_nodes_activation_body.
    static SelectedNodesActivator activator([](ActivationRun& run) -> runtime::Task<Status> {
        ActivationBody body;
        {
            std::lock_guard lock(g_body_mutex);
            body = g_body;
        }
        if (body) co_return co_await body(run);
        co_return Status{};
    });
    return activator.spawn(waiting);
}

}  // namespace norvane::chain
