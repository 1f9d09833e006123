#include "src/feat/selected_nodes.hpp"

#include <fmt/format.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <map>
#include <mutex>
#include <unordered_set>

#include "libs/draft/async_mutex.hpp"
#include "libs/logging/log.hpp"
#include "src/config/config.hpp"
#include "src/config/profiles/store.hpp"
#include "src/config/profiles_commit.hpp"
#include "src/core/notify/refresh.hpp"
#include "src/feat/hooks.hpp"

namespace norvane::feat {

namespace asio = boost::asio;
using config::PrfSelected;
using controller::Proxies;
using controller::Proxy;
using controller::ProxyKind;

// ---- the plan ----

namespace {

const Proxy* find_group(const Proxies& snapshot, std::string_view name) {
    auto it = snapshot.proxies.find(name);
    return it == snapshot.proxies.end() ? nullptr : &it->second;
}

bool has_members(const Proxy& group) {
    return group.all && !group.all->empty();
}

bool is_member(const Proxy& group, std::string_view node) {
    if (!group.all) return false;
    for (const auto& member : *group.all) {
        if (member.view() == node) return true;
    }
    return false;
}

bool is_selectable(const Proxy& group) {
    switch (group.type.kind()) {
        case ProxyKind::Selector:
        case ProxyKind::Fallback:
        case ProxyKind::URLTest:
        case ProxyKind::LoadBalance:
            return true;
        default:
            return false;
    }
}

std::optional<std::string> group_now(const Proxy& group) {
    if (!group.now) return std::nullopt;
    return *group.now;
}

}  // namespace

std::string plan_debug_text(const SelectedNodesPlan& plan) {
    std::string selected;
    for (const auto& record : plan.selected) {
        if (!selected.empty()) selected += ", ";
        selected += fmt::format("PrfSelected {{ name: {:?}, now: {:?} }}", record.name.value_or(""),
                                record.now.value_or(""));
    }
    std::string activations;
    for (const auto& [group, node] : plan.activations) {
        if (!activations.empty()) activations += ", ";
        activations += fmt::format("({:?}, {:?})", group, node);
    }
    return fmt::format("SelectedNodesPlan {{ selected: [{}], activations: [{}], repaired_count: {} }}",
                       selected, activations, plan.repaired_count);
}

SelectedNodesPlan plan_selected_nodes_activation(const std::vector<PrfSelected>& stored,
                                                 const Proxies* earlier, const Proxies& current) {
    SelectedNodesPlan plan;
    // Only the last record of a group counts.
    std::vector<const PrfSelected*> kept;
    {
        std::unordered_set<std::string_view> seen;
        for (auto it = stored.rbegin(); it != stored.rend(); ++it) {
            if (!it->name) continue;
            if (seen.insert(*it->name).second) kept.push_back(&*it);
        }
        std::reverse(kept.begin(), kept.end());
    }
    plan.repaired_count = stored.size() - kept.size();

    for (const PrfSelected* record : kept) {
        const std::string& g = *record->name;
        if (!record->now) {
            ++plan.repaired_count;
            continue;
        }
        const std::string& v = *record->now;
        const Proxy* group = find_group(current, g);
        const Proxy* before = earlier ? find_group(*earlier, g) : nullptr;
        if (!group) {
            if (!earlier || before) {
                plan.selected.push_back(*record);
            } else {
                ++plan.repaired_count;
            }
            continue;
        }
        if (!has_members(*group)) {
            plan.selected.push_back(*record);
            continue;
        }
        auto now = group_now(*group);
        bool now_is_member = now && is_member(*group, *now);
        if (!is_selectable(*group)) {
            if (now_is_member) {
                plan.selected.push_back(PrfSelected{g, *now});
                if (*now != v) ++plan.repaired_count;
            } else if (is_member(*group, v)) {
                plan.selected.push_back(*record);
            } else {
                ++plan.repaired_count;
            }
            continue;
        }
        if (is_member(*group, v)) {
            plan.selected.push_back(*record);
            if (now != v) plan.activations.emplace_back(g, v);
            continue;
        }
        bool keep = !earlier || !before || !has_members(*before) || is_member(*before, v);
        if (keep) {
            plan.selected.push_back(*record);
            continue;
        }
        ++plan.repaired_count;
        if (now_is_member) plan.selected.push_back(PrfSelected{g, *now});
    }
    return plan;
}

bool needs_selection_confirmation(const std::vector<PrfSelected>& stored, const Proxies& snapshot) {
    for (const auto& record : stored) {
        if (!record.name || !record.now) continue;
        const Proxy* group = find_group(snapshot, *record.name);
        if (!group || !has_members(*group) || !is_member(*group, *record.now)) return true;
    }
    return false;
}

std::vector<std::string> pending_selected_groups(const std::vector<PrfSelected>& stored,
                                                 const Proxies& snapshot) {
    std::vector<std::string> out;
    for (const auto& record : stored) {
        if (!record.name || !record.now) continue;
        const Proxy* group = find_group(snapshot, *record.name);
        if (!group || !group->now || *group->now != *record.now) out.push_back(*record.name);
    }
    return out;
}

// ---- the runs ----

namespace {

std::mutex& timings_mutex() {
    static std::mutex m;
    return m;
}
RestoreTimings& timings_slot() {
    static RestoreTimings t;
    return t;
}
RestoreTimings timings() {
    std::lock_guard lock(timings_mutex());
    return timings_slot();
}

// A signal set once; waiters are woken by cancelling their timers.
class RunSignal {
public:
    void set() {
        std::vector<std::shared_ptr<asio::steady_timer>> waiters;
        {
            std::lock_guard lock(mutex_);
            if (done_) return;
            done_ = true;
            waiters.swap(waiters_);
        }
        for (auto& timer : waiters) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }
    // True when set before the limit.
    runtime::Task<bool> wait_for(std::chrono::steady_clock::duration limit) {
        auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, limit);
        {
            std::lock_guard lock(mutex_);
            if (done_) co_return true;
            waiters_.push_back(timer);
        }
        boost::system::error_code ec;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        std::lock_guard lock(mutex_);
        co_return done_;
    }

private:
    std::mutex mutex_;
    bool done_ = false;
    std::vector<std::shared_ptr<asio::steady_timer>> waiters_;
};

// Sets the signal when the run leaves, whichever way it leaves.
struct SignalGuard {
    std::shared_ptr<RunSignal> signal;
    ~SignalGuard() {
        if (signal) signal->set();
    }
};

// Held by the running run: the next one starts when it is free.
draft::AsyncMutex& run_slot() {
    static draft::AsyncMutex m;
    return m;
}

bool still_current(std::uint64_t generation) {
    return selected_nodes_generation().load() == generation;
}

runtime::Task<Result<Proxies>> request_proxies_once() {
    auto hook = profile_hooks().request_proxies;
    if (!hook) co_return fail("the core's controller is not available");
    co_return co_await hook();
}

runtime::Task<Result<Proxies>> wait_for_core_proxies() {
    RestoreTimings t = timings();
    auto deadline = std::chrono::steady_clock::now() + t.proxies_limit;
    Failure last("timed out while waiting for mihomo proxies");
    for (unsigned attempt = 0; attempt < t.proxies_attempts; ++attempt) {
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        auto got = co_await runtime::with_timeout(request_proxies_once(), left);
        if (!got) co_return fail("timed out while waiting for mihomo proxies");
        if (*got) co_return std::move(**got);
        NV_LOG_DEBUG(Config, "mihomo proxies are not ready yet: {}", got->error().render());
        last = std::move(got->error());
        if (attempt + 1 == t.proxies_attempts) co_return fail(std::move(last));
        if (std::chrono::steady_clock::now() + t.proxies_pause >= deadline) {
            co_await runtime::sleep_for(deadline - std::chrono::steady_clock::now());
            co_return fail("timed out while waiting for mihomo proxies");
        }
        co_await runtime::sleep_for(t.proxies_pause);
    }
    co_return fail("timed out while waiting for mihomo proxies");
}

using Applied = std::map<std::string, std::string>;

// Selects the nodes one by one; nothing when the run was superseded.
runtime::Task<std::optional<unsigned>> select_planned_nodes(
    const std::vector<std::pair<std::string, std::string>>& activations, Applied& applied,
    std::uint64_t generation) {
    auto hook = profile_hooks().request_select_node;
    RestoreTimings t = timings();
    unsigned made = 0;
    for (const auto& [group, node] : activations) {
        if (auto it = applied.find(group); it != applied.end() && it->second == node) continue;
        if (!still_current(generation)) co_return std::nullopt;
        Status selected = fail("the core's controller is not available");
        if (hook) {
            auto timed = co_await runtime::with_timeout(hook(group, node), t.select_limit);
            if (!timed) {
                NV_LOG_ERROR(Config, "timed out while selecting node [{}] for group [{}]", node, group);
                continue;
            }
            selected = std::move(*timed);
        }
        if (!selected) {
            NV_LOG_ERROR(Config, "{}",
                         selected.error()
                             .context(fmt::format("failed to select node [{}] for group [{}]", node, group))
                             .render());
            continue;
        }
        if (!still_current(generation)) co_return std::nullopt;
        NV_LOG_INFO(Config, "Selected node for proxy: {}, node: {}", group, node);
        applied[group] = node;
        ++made;
    }
    co_return made;
}

// The write-back of a repaired list, for runs no caller waits for.
runtime::Task<Status> write_back_selection(std::string uid, std::vector<PrfSelected> selected,
                                           std::uint64_t generation) {
    co_return co_await modify_profiles_selection(false, [&](config::IProfiles& doc) -> Result<bool> {
        if (!still_current(generation) || doc.current != uid) return false;
        if (doc.items) {
            for (auto& item : *doc.items) {
                if (item.uid != uid) continue;
                const std::vector<PrfSelected> empty;
                const auto& stored = item.selected ? *item.selected : empty;
                if (stored == selected) return false;
                item.selected = selected;
                return true;
            }
        }
        return fail(fmt::format("failed to find the profile item \"uid:{}\"", uid));
    });
}

runtime::Task<void> late_retry(std::vector<PrfSelected> stored, Applied& applied, std::uint64_t generation) {
    RestoreTimings t = timings();
    auto deadline = std::chrono::steady_clock::now() + t.late_retry_window;
    co_await runtime::sleep_for(t.late_retry_pause);
    for (int attempt = 0; attempt < 31; ++attempt) {
        if (attempt > 0) co_await runtime::sleep_for(t.late_retry_pause);
        if (!still_current(generation)) co_return;
        auto snapshot = co_await wait_for_core_proxies();
        if (!snapshot) {
            if (std::chrono::steady_clock::now() >= deadline) co_return;
            continue;
        }
        if (!still_current(generation)) co_return;
        auto pending = pending_selected_groups(stored, *snapshot);
        if (pending.empty()) co_return;
        if (std::chrono::steady_clock::now() >= deadline) {
            NV_LOG_WARN(Config, "gave up putting back {} selected node(s) the core never loaded: {}",
                        pending.size(), fmt::join(pending, ", "));
            co_return;
        }
        auto plan = plan_selected_nodes_activation(stored, nullptr, *snapshot);
        auto made = co_await select_planned_nodes(plan.activations, applied, generation);
        if (!made) co_return;
        if (still_current(generation)) notify::announce_frontend_refresh(notify::RefreshKind::Clash);
    }
}

runtime::Task<Status> activate_selected_nodes(std::shared_ptr<RunSignal> signal, std::uint64_t generation,
                                              bool caller_waits) {
    SignalGuard guard{signal};
    auto draft = co_await config::Config::profiles();
    std::vector<PrfSelected> stored;
    std::string uid;
    {
        auto doc = draft.committed();
        if (!doc->current) co_return fail("no current profile running");
        uid = *doc->current;
        auto item = config::find_profile_item(*doc, uid);
        if (!item) co_return fail(std::move(item.error()).context("failed to get current profile"));
        if (item->selected) stored = *item->selected;
    }
    if (stored.empty()) {
        if (still_current(generation)) notify::announce_frontend_refresh(notify::RefreshKind::Clash);
        co_return Status{};
    }
    auto first = co_await wait_for_core_proxies();
    if (!first) co_return std::unexpected(std::move(first.error()));
    if (!still_current(generation)) co_return Status{};

    bool confirm = needs_selection_confirmation(stored, *first);
    SelectedNodesPlan plan = plan_selected_nodes_activation(stored, nullptr, *first);
    NV_LOG_DEBUG(Config, "immediate selected nodes activation plan: {}", plan_debug_text(plan));
    Applied applied;
    auto made = co_await select_planned_nodes(plan.activations, applied, generation);
    if (!made) co_return Status{};
    if (still_current(generation)) notify::announce_frontend_refresh(notify::RefreshKind::Clash);

    if (confirm) {
        co_await runtime::sleep_for(timings().confirm_pause);
        auto second = co_await wait_for_core_proxies();
        if (!second) co_return std::unexpected(std::move(second.error()));
        if (!still_current(generation)) co_return Status{};
        plan = plan_selected_nodes_activation(stored, &*first, *second);
        NV_LOG_DEBUG(Config, "confirmed selected nodes activation plan: {}", plan_debug_text(plan));
        auto again = co_await select_planned_nodes(plan.activations, applied, generation);
        if (!again) co_return Status{};
        if (*again > 0 && still_current(generation))
            notify::announce_frontend_refresh(notify::RefreshKind::Clash);
    }
    if (!still_current(generation)) co_return Status{};

    if (caller_waits) {
        signal->set();
        co_await late_retry(std::move(stored), applied, generation);
        co_return Status{};
    }
    if (plan.repaired_count > 0 && still_current(generation)) {
        NV_LOG_INFO(Config, "repairing {} invalid selected node record(s) for profile {}",
                    plan.repaired_count, uid);
        co_return co_await write_back_selection(uid, std::move(plan.selected), generation);
    }
    co_return Status{};
}

runtime::Task<void> run_activation(std::shared_ptr<RunSignal> signal, std::uint64_t generation,
                                   bool caller_waits) {
    SignalGuard guard{signal};
    auto slot = co_await run_slot().lock();
    if (!still_current(generation)) co_return;
    auto done = co_await activate_selected_nodes(signal, generation, caller_waits);
    if (!still_current(generation)) co_return;
    if (!done) NV_LOG_ERROR(Config, "failed to activate selected nodes: {}", done.error().render());
    if (still_current(generation)) {
        if (auto tray = profile_hooks().update_tray) {
            if (auto updated = co_await tray(); !updated)
                NV_LOG_WARN(Config, "failed to update tray menu after profile switch: {}",
                            updated.error().render());
        }
    }
    NV_LOG_DEBUG(Config, "activating selected nodes done!");
}

std::mutex& start_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

std::atomic<std::uint64_t>& selected_nodes_generation() {
    static std::atomic<std::uint64_t> counter{0};
    return counter;
}

void set_restore_timings(RestoreTimings t) {
    std::lock_guard lock(timings_mutex());
    timings_slot() = t;
}

namespace {

std::shared_ptr<RunSignal> spawn_run(bool caller_waits) {
    NV_LOG_DEBUG(Config, "starting activating selected nodes");
    std::lock_guard lock(start_mutex());
    std::uint64_t generation = selected_nodes_generation().fetch_add(1) + 1;
    auto signal = std::make_shared<RunSignal>();
    // Posted, so the run never starts inside its starter's lock or task.
    asio::post(runtime::global().executor(), [signal, generation, caller_waits] {
        runtime::spawn(run_activation(signal, generation, caller_waits), "selected nodes activation");
    });
    return signal;
}

}  // namespace

void start_selected_nodes_activation() {
    (void)spawn_run(false);
}

runtime::Task<void> await_selected_nodes_restore() {
    auto signal = spawn_run(true);
    if (co_await signal->wait_for(std::chrono::seconds(3))) co_return;
    NV_LOG_WARN(Config, "starting without having put the selected nodes back yet; still trying");
}

runtime::Task<void> wait_for_selected_nodes_idle() {
    auto slot = co_await run_slot().lock();
}

runtime::Task<Status> modify_profiles_selection(bool bump_generation,
                                                std::function<Result<bool>(config::IProfiles&)> change) {
    auto draft = co_await config::Config::profiles();
    bool changed = false;
    auto modified = co_await draft.with_data_modify(
        [&](config::IProfiles copy) -> runtime::Task<Result<config::IProfiles>> {
            auto did = change(copy);
            if (!did) co_return std::unexpected(std::move(did.error()));
            changed = *did;
            co_return copy;
        });
    if (!modified) co_return modified;
    if (!changed) co_return Status{};
    if (auto saved = co_await config::commit_profiles_draft(); !saved) co_return saved;
    if (bump_generation) selected_nodes_generation().fetch_add(1);
    notify::announce_frontend_refresh(notify::RefreshKind::Profiles);
    co_return Status{};
}

runtime::Task<Status> record_profile_selected_node(std::string group, std::string node) {
    co_return co_await modify_profiles_selection(true, [&](config::IProfiles& doc) -> Result<bool> {
        if (!doc.current || !doc.items) return false;
        for (auto& item : *doc.items) {
            if (item.uid != doc.current) continue;
            auto& list = item.selected ? *item.selected : item.selected.emplace();
            bool found = false;
            bool changed = false;
            // Every record of the group: the restore reads the last one.
            for (auto& record : list) {
                if (record.name != group) continue;
                found = true;
                if (record.now != node) {
                    record.now = node;
                    changed = true;
                }
            }
            if (!found) {
                list.push_back(PrfSelected{group, node});
                changed = true;
            }
            return changed;
        }
        return false;
    });
}

}  // namespace norvane::feat
