#pragma once
// Putting a profile's saved node choices back into the running core: the
// plan says which nodes to select, which records to keep (some corrected to
// the core's current choice) and how many records were dropped or corrected.
// Starts of the activation are ordered so that only the newest one works.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "libs/controller/model/proxy.hpp"
#include "libs/records/profile_records.hpp"
#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::chain {

using ProxyMap = std::map<std::string, controller::Proxy, std::less<>>;

struct SelectedNodesPlan {
    // Records kept, each with a group and a node, in input order.
    std::vector<config::PrfSelected> selected;
    // (group, node) pairs to select in the core, in the order of `selected`.
    std::vector<std::pair<std::string, std::string>> activations;
    // Records dropped or corrected.
    std::uint64_t repaired_count = 0;

    friend bool operator==(const SelectedNodesPlan&, const SelectedNodesPlan&) = default;
};

// "SelectedNodesPlan { selected: [...], activations: [...], repaired_count: N }"
std::string debug_text(const SelectedNodesPlan& plan);

// `earlier` is an earlier read of the core's proxies, or nullptr for the
// first plan after a start.
SelectedNodesPlan plan_selected_nodes_activation(const std::vector<config::PrfSelected>& records,
                                                 const ProxyMap* earlier, const ProxyMap& current);

// A signal that fires at most once. The receiver learns whether it fired or
// whether the sending side went away without firing.
class OneShot {
public:
    struct State;
    class Sender {
    public:
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&&) noexcept = default;
        ~Sender();
        void fire();

    private:
        std::shared_ptr<State> state_;
    };
    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        // True when fired, false when the sender was dropped first.
        runtime::Task<bool> wait();

    private:
        std::shared_ptr<State> state_;
    };
    static std::pair<Sender, Receiver> make();
};

// What one activation run gets to work with.
class ActivationRun {
public:
    ActivationRun(const std::atomic<std::uint64_t>& generation_source, std::uint64_t generation, bool waiting,
                  OneShot::Sender done)
        : source_(generation_source), generation_(generation), waiting_(waiting), done_(std::move(done)) {}
    std::uint64_t generation() const { return generation_; }
    bool waiting() const { return waiting_; }
    // False once a newer activation has started: the run stops at its next step.
    bool is_current() const { return source_.load(std::memory_order_acquire) == generation_; }
    // Tells a waiting starter that the first pass of selections is over.
    void signal_done() { done_.fire(); }

private:
    const std::atomic<std::uint64_t>& source_;
    std::uint64_t generation_;
    bool waiting_;
    OneShot::Sender done_;
};

// The activation body: plans, selects and stores the repaired records.
using ActivationBody = std::function<runtime::Task<Status>(ActivationRun&)>;

class SelectedNodesActivator {
public:
    explicit SelectedNodesActivator(ActivationBody body) : body_(std::move(body)) {}

    // Starts an activation as a task on the runtime. It first waits for the
    // previous one to end and does nothing when a newer one started meanwhile.
    // The receiver fires when the first pass is over (waiting) or is dropped
    // when the task ends.
    OneShot::Receiver spawn(bool waiting);
    std::uint64_t generation() const { return generation_->load(std::memory_order_acquire); }

private:
    ActivationBody body_;
    // Shared with the tasks, which may outlive a call.
    std::shared_ptr<std::atomic<std::uint64_t>> generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::mutex mutex_;
    std::shared_ptr<OneShot::State> slot_;  // the newest task's end
};

// The program's activator; the profiles code installs the body.
void set_selected_nodes_activation_body(ActivationBody body);
OneShot::Receiver spawn_selected_nodes_activation(bool waiting);

}  // namespace norvane::chain
