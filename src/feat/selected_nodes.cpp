/*
 * Puts the stored node choices of the current profile back into the running core and edits those
 * stored choices. A restore copies the choices from the committed profile, waits for the core's
 * proxy list, selects the planned nodes, and looks a second time after a pause when the first
 * reply left some choices unconfirmed. It then either releases a waiting starter and keeps
 * retrying for a while, or writes a repaired list back. Edits share one modify, commit and
 * announce path; those that count as a new choice also raise a counter, which a restore compares
 * with the value it read at its start.
 */
#include "src/feat/selected_nodes.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <mutex>

#include "libs/codec/outside_text.hpp"
#include "libs/logging/log.hpp"
#include "src/config/config.hpp"
#include "src/config/profiles/store.hpp"
#include "src/config/profiles_commit.hpp"
#include "src/core/notify/refresh.hpp"
#include "src/feat/hooks.hpp"

namespace norvane::feat {

using config::PrfSelected;
using controller::Proxy;

namespace {

const Proxy* find_group(const ProxyMap& snapshot, const std::string& name) {
    auto it = snapshot.find(name);
    return it == snapshot.end() ? nullptr : &it->second;
}

bool is_member(const Proxy& group, std::string_view node) {
    // An absent member list means no match, the same answer as an empty one.
    if (!group.all) return false;
    for (const auto& member : *group.all) {
        if (member.view() == node) return true;
    }
    return false;
}

}  // namespace

ProxyMap groups_for(const std::vector<PrfSelected>& stored, const controller::Proxies& proxies) {
    ProxyMap out;
    for (const auto& record : stored) {
        // Several records may name the same group; it is looked up once. A name missing from the
        // reply is left out, and the functions below read that gap as a group the core does not
        // have yet.
        if (!record.name || out.contains(*record.name)) continue;
        auto it = proxies.proxies.find(*record.name);
        if (it != proxies.proxies.end()) out.emplace(*record.name, it->second);
    }
    return out;
}

bool needs_selection_confirmation(const std::vector<PrfSelected>& stored, const ProxyMap& snapshot) {
    for (const auto& record : stored) {
        // A record without a node has nothing to confirm, even when its group is missing from the
        // core.
        if (!record.name || !record.now) continue;
        const Proxy* group = find_group(snapshot, *record.name);
        // The null test has to stay first, since the other operands dereference the group.
        if (!group || !group->all || group->all->empty() || !is_member(*group, *record.now)) return true;
    }
    return false;
}

std::vector<std::string> pending_selected_groups(const std::vector<PrfSelected>& stored,
                                                 const ProxyMap& snapshot) {
    std::vector<std::string> out;
    for (const auto& record : stored) {
        if (!record.name || !record.now) continue;
        const Proxy* group = find_group(snapshot, *record.name);
        // Compares record by record, so a name can repeat: with G on A in the core, records G to B
        // and G to C put G in the list twice. The result is empty only when each complete record
        // agrees with the core.
        if (!group || !group->now || *group->now != *record.now) out.push_back(*record.name);
    }
    return out;
}

namespace {

std::mutex& timings_mutex() {
    // Being local to the function, the mutex is built on first use and does not depend on the
    // order in which globals of other files are set up.
    static std::mutex m;
    return m;
}
RestoreTimings& timings_slot() {
    static RestoreTimings t;
    return t;
}
RestoreTimings timings() {
    // The caller gets a copy taken under the lock, so a coroutine can keep it across suspensions
    // without holding the mutex. A later set_restore_timings reaches only the copies taken after
    // it.
    std::lock_guard lock(timings_mutex());
    return timings_slot();
}

// A run stops once a newer run started or a stored choice changed.
struct RunCheck {
    // A reference, so a copied RunCheck still watches the same run, and that run must outlive the
    // copies.
    chain::ActivationRun& run;
    // The counter's value at the start of the run. The check tests for equality, so one stored
    // choice since then is enough to end the run.
    std::uint64_t choices;
    bool current() const { return run.is_current() && selected_nodes_generation().load() == choices; }
};

runtime::Task<Result<controller::Proxies>> request_proxies_once() {
    // A local copy, so the callable stays alive in this frame until the task it returned has
    // finished.
    auto hook = profile_hooks().request_proxies;
    if (!hook) co_return fail("the core's controller is not available");
    co_return co_await hook();
}

// Ends in one of three ways: with a reply, with the core's own error after the last permitted
// attempt, or with a timeout. With the default 500 ms pause and 10 s limit, requests that fail at
// once start at about 0, 0.5 and so on up to 9.5 s, so the time limit ends the wait after some 20
// tries, before the 22 attempts are used up.
runtime::Task<Result<controller::Proxies>> wait_for_core_proxies() {
    RestoreTimings t = timings();
    auto deadline = std::chrono::steady_clock::now() + t.proxies_limit;
    for (unsigned attempt = 1;; ++attempt) {
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        // Each request gets only the time that is left, so one that hangs cannot stretch the wait
        // past the deadline.
        auto got = co_await runtime::with_timeout(request_proxies_once(), left);
        // Two layers: the outer value is empty when the time ran out, the inner one holds the
        // request's own success or error.
        if (!got) break;
        if (*got) co_return std::move(**got);
        NV_LOG_DEBUG(Config, "mihomo proxies are not ready yet: {}", got->error().render());
        if (attempt >= t.proxies_attempts) co_return std::unexpected(std::move(got->error()));
        // If a full pause would reach the deadline, only the remainder is slept and the loop ends,
        // because no time would be left for another request.
        if (std::chrono::steady_clock::now() + t.proxies_pause >= deadline) {
            co_await runtime::sleep_for(deadline - std::chrono::steady_clock::now());
            break;
        }
        co_await runtime::sleep_for(t.proxies_pause);
    }
    co_return fail("timed out while waiting for mihomo proxies");
}

using Applied = std::map<std::string, std::string>;

// Selects the nodes one by one; nothing when the run was superseded.
runtime::Task<std::optional<unsigned>> select_planned_nodes(
    const std::vector<std::pair<std::string, std::string>>& activations, Applied& applied,
    const RunCheck& check) {
    auto hook = profile_hooks().request_select_node;
    RestoreTimings t = timings();
    unsigned made = 0;
    for (const auto& [group, node] : activations) {
        // `applied` is shared by the passes of one run, so a node already selected is not sent
        // again, while a group whose planned node has changed since is.
        if (auto it = applied.find(group); it != applied.end() && it->second == node) continue;
        if (!check.current()) co_return std::nullopt;
        // Starting from a failure lets a missing hook take the same error path as a refused
        // selection.
        Status selected = fail("the core's controller is not available");
        if (hook) {
            auto timed = co_await runtime::with_timeout(hook(group, node), t.select_limit);
            if (!timed) {
                NV_LOG_ERROR(Config, "timed out while selecting node [{}] for group [{}]",
                             codec::outside(node), codec::outside(group));
                // A timeout or an error costs only this group. It is not entered in `applied`, so
                // a later pass of the run can try it again.
                continue;
            }
            selected = std::move(*timed);
        }
        if (!selected) {
            Failure failure = selected.error().context(fmt::format(
                "failed to select node [{}] for group [{}]", codec::outside(node), codec::outside(group)));
            NV_LOG_ERROR(Config, "{}", failure.render());
            continue;
        }
        // Checked again because a new run or choice may have arrived during the request. The core
        // may have taken the node by now, but the empty result makes the caller stop without
        // further selections.
        if (!check.current()) co_return std::nullopt;
        NV_LOG_INFO(Config, "Selected node for proxy: {}, node: {}", codec::outside(group),
                    codec::outside(node));
        applied[group] = node;
        ++made;
    }
    co_return made;
}

// The write-back of a repaired list, for runs no caller waits for.
runtime::Task<Status> write_back_selection(std::string uid, std::vector<PrfSelected> selected,
                                           RunCheck check) {
    // The counter is left alone: a repair is not a new choice, and raising it would stop a run
    // that is watching it.
    co_return co_await modify_profiles_selection(false, [&](config::IProfiles& doc) -> Result<bool> {
        // Tested inside the change, against the very copy being edited, so a profile switch or a
        // newer choice made while this task waited leaves the list as it is.
        if (!check.current() || doc.current != uid) return false;
        if (doc.items) {
            for (auto& item : *doc.items) {
                if (item.uid != uid) continue;
                // An absent list compares like an empty one, so replacing nothing with nothing
                // causes no write.
                const std::vector<PrfSelected> empty;
                if ((item.selected ? *item.selected : empty) == selected) return false;
                item.selected = selected;
                return true;
            }
        }
        return fail(fmt::format("failed to find the profile item \"uid:{}\"", uid));
    });
}

// After a core start: groups of slowly loading providers get their nodes
// once they show up, for a while.
runtime::Task<void> late_retry(const std::vector<PrfSelected>& stored, Applied& applied,
                               const RunCheck& check) {
    RestoreTimings t = timings();
    // Set before the first pause, so that pause counts towards the window. With a 30 s window and
    // 1 s pauses, attempt 0 comes at about 1 s and attempt 29 at about 30 s, so the 31 rounds are
    // enough to reach the deadline.
    auto deadline = std::chrono::steady_clock::now() + t.late_retry_window;
    co_await runtime::sleep_for(t.late_retry_pause);
    for (int attempt = 0; attempt < 31; ++attempt) {
        if (attempt > 0) co_await runtime::sleep_for(t.late_retry_pause);
        if (!check.current()) co_return;
        // This wait has its own limit and may run past the deadline, which is looked at only once
        // it returns.
        auto proxies = co_await wait_for_core_proxies();
        if (!proxies) {
            if (std::chrono::steady_clock::now() >= deadline) co_return;
            continue;
        }
        if (!check.current()) co_return;
        ProxyMap snapshot = groups_for(stored, *proxies);
        auto pending = pending_selected_groups(stored, snapshot);
        // Tested before the deadline, so groups that became right in the last round end the retry
        // without a warning.
        if (pending.empty()) co_return;
        if (std::chrono::steady_clock::now() >= deadline) {
            NV_LOG_WARN(Config, "gave up putting back {} selected node(s) the core never loaded: {}",
                        pending.size(), fmt::join(codec::outside_each(pending), ", "));
            co_return;
        }
        auto plan = chain::plan_selected_nodes_activation(stored, nullptr, snapshot);
        auto made = co_await select_planned_nodes(plan.activations, applied, check);
        if (!made) co_return;
        if (check.current()) notify::announce_frontend_refresh(notify::RefreshKind::Clash);
    }
}

runtime::Task<Status> activate_selected_nodes(chain::ActivationRun& run) {
    // The counter is read before the profile is loaded. Read afterwards, it could already include
    // a choice that the loaded list lacks, and the run would then restore the older node.
    RunCheck check{run, selected_nodes_generation().load()};
    auto draft = co_await config::Config::profiles();
    std::vector<PrfSelected> stored;
    std::string uid;
    {
        // Only copies of the uid and the list leave this block, so nothing refers to `doc` during
        // the long waits below.
        auto doc = draft.committed();
        // A home without a profile yet has no choices to put back.
        if (!doc->current) {
            NV_LOG_INFO(Config, "no current profile running; no node choices to restore");
            co_return Status{};
        }
        uid = *doc->current;
        auto item = config::find_profile_item(*doc, uid);
        if (!item) co_return fail(std::move(item.error()).context("failed to get current profile"));
        if (item->selected) stored = *item->selected;
    }
    if (stored.empty()) {
        if (check.current()) notify::announce_frontend_refresh(notify::RefreshKind::Clash);
        co_return Status{};
    }
    auto first_reply = co_await wait_for_core_proxies();
    if (!first_reply) co_return std::unexpected(std::move(first_reply.error()));
    // Being superseded is not an error: here and at the later checks the run ends with success and
    // leaves the work to whatever replaced it.
    if (!check.current()) co_return Status{};
    ProxyMap first = groups_for(stored, *first_reply);

    // Judged on the snapshot from before the selections, the same one the first plan is made from.
    bool confirm = needs_selection_confirmation(stored, first);
    auto plan = chain::plan_selected_nodes_activation(stored, nullptr, first);
    NV_LOG_DEBUG(Config, "immediate selected nodes activation plan: {}", chain::debug_text(plan));
    Applied applied;
    auto made = co_await select_planned_nodes(plan.activations, applied, check);
    if (!made) co_return Status{};
    if (check.current()) notify::announce_frontend_refresh(notify::RefreshKind::Clash);

    if (confirm) {
        co_await runtime::sleep_for(timings().confirm_pause);
        auto second_reply = co_await wait_for_core_proxies();
        if (!second_reply) co_return std::unexpected(std::move(second_reply.error()));
        if (!check.current()) co_return Status{};
        ProxyMap second = groups_for(stored, *second_reply);
        // Both snapshots go into the second plan. It replaces the first, so the repair further
        // down uses the count and list of this later look.
        plan = chain::plan_selected_nodes_activation(stored, &first, second);
        NV_LOG_DEBUG(Config, "confirmed selected nodes activation plan: {}", chain::debug_text(plan));
        auto again = co_await select_planned_nodes(plan.activations, applied, check);
        if (!again) co_return Status{};
        // Nodes from the first pass are skipped through `applied` and not counted, so the page is
        // refreshed only for additional selections.
        if (*again > 0 && check.current()) notify::announce_frontend_refresh(notify::RefreshKind::Clash);
    }
    if (!check.current()) co_return Status{};

    if (run.waiting()) {
        // Signalled before the late retries, so the waiter need not sit through their whole
        // window.
        run.signal_done();
        co_await late_retry(stored, applied, check);
        co_return Status{};
    }
    if (plan.repaired_count > 0 && check.current()) {
        NV_LOG_INFO(Config, "repairing {} invalid selected node record(s) for profile {}",
                    plan.repaired_count, uid);
        co_return co_await write_back_selection(uid, std::move(plan.selected), check);
    }
    co_return Status{};
}

// The tray is updated even when the activation failed, and a tray error is only logged, so the
// result is that of the activation. Only a newer run skips the tray; a changed choice alone does
// not.
runtime::Task<Status> restore_run(chain::ActivationRun& run) {
    auto done = co_await activate_selected_nodes(run);
    if (!run.is_current()) co_return Status{};
    if (auto tray = profile_hooks().update_tray) {
        if (auto updated = co_await tray(); !updated)
            NV_LOG_WARN(Config, "failed to update tray menu after profile switch: {}",
                        updated.error().render());
    }
    co_return done;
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

void install_selected_nodes_restore() {
    chain::set_selected_nodes_activation_body(&restore_run);
}

void start_selected_nodes_activation() {
    (void)chain::spawn_selected_nodes_activation(false);
}

runtime::Task<Status> modify_profiles_selection(bool bump_generation,
                                                std::function<Result<bool>(config::IProfiles&)> change) {
    auto draft = co_await config::Config::profiles();
    bool changed = false;
    auto modified = co_await draft.with_data_modify(
        [&](config::IProfiles copy) -> runtime::Task<Result<config::IProfiles>> {
            auto did = change(copy);
            if (!did) co_return std::unexpected(std::move(did.error()));
            // The lambda has to return the document, so the verdict of `change` travels out
            // through this captured flag.
            changed = *did;
            co_return copy;
        });
    if (!modified) co_return modified;
    // An unchanged document means no file write, no step of the counter and no page refresh.
    if (!changed) co_return Status{};
    if (auto saved = co_await config::commit_profiles_draft(); !saved) co_return saved;
    // Raised only after the commit succeeded, so a choice that could not be saved does not stop a
    // running restore.
    if (bump_generation) selected_nodes_generation().fetch_add(1);
    notify::announce_frontend_refresh(notify::RefreshKind::Profiles);
    co_return Status{};
}

runtime::Task<Status> record_profile_selected_node(std::string group, std::string node) {
    co_return co_await modify_profiles_selection(true, [&](config::IProfiles& doc) -> Result<bool> {
        // Without the test of `current`, an absent value would compare equal to an item that has
        // no uid.
        if (!doc.current || !doc.items) return false;
        for (auto& item : *doc.items) {
            if (item.uid != doc.current) continue;
            auto& list = item.selected ? *item.selected : item.selected.emplace();
            bool found = false;
            bool changed = false;
            // Every record of the group: the restore reads the last one.
            for (auto& record : list) {
                if (record.name != group) continue;
                // Kept apart from `changed`: a record that already holds the node must neither be
                // appended again nor reported as a change. With records G to A and G to B,
                // choosing B rewrites the first, leaves the second and reports a change.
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

runtime::Task<void> record_node_choice(std::string group, std::string node) {
    // Passed as copies, because the warning below still needs both names.
    if (auto recorded = co_await record_profile_selected_node(group, node); !recorded) {
        // The core runs the node already; only the saved choice is missing.
        NV_LOG_WARN(Config, "切换代理成功但未能记录到配置: {} -> {}, 错误: {}", codec::outside(group),
                    codec::outside(node), recorded.error().render());
    }
}

runtime::Task<Status> forget_profile_selected_node(std::string group) {
    co_return co_await modify_profiles_selection(true, [&](config::IProfiles& doc) -> Result<bool> {
        if (!doc.current || !doc.items) return false;
        for (auto& item : *doc.items) {
            if (item.uid != doc.current) continue;
            if (!item.selected) return false;
            auto removed = std::erase_if(*item.selected, [&](const config::PrfSelected& record) {
                return record.name && *record.name == group;
            });
            // Forgetting a group without a stored choice counts as no change, so it does not stop
            // a running restore.
            if (removed == 0) return false;
            if (item.selected->empty()) item.selected.reset();
            return true;
        }
        return false;
    });
}

}  // namespace norvane::feat
