// The configuration update transaction: generate the runtime configuration,
// have the core check it, write "quorvel.yaml", make the running core load
// it, then commit or drop the new runtime document.

#include <fmt/format.h>

#include "libs/controller/mihomo.hpp"
#include "libs/draft/commit_group.hpp"
#include "libs/logging/log.hpp"
#include "libs/sysproxy/failure_kind.hpp"
#include "src/config/config.hpp"
#include "src/config/profiles/store.hpp"
#include "src/enhance/runtime/runtime_file.hpp"
#include "src/config/settings/settings_file.hpp"
#include "src/core/manager/core_manager.hpp"
#include "src/core/notify/exiting.hpp"
#include "src/core/notify/refresh.hpp"
#include "src/core/validate/core_binary.hpp"
#include "src/core/validate/core_check.hpp"

namespace norvane::manager {

namespace {

// Recognised by comparing whole messages, so this text serves as a marker: if it is reworded,
// failures that carry the old wording are no longer found.
constexpr std::string_view kPartialProxyWrite =
    "the system proxy was left partly applied; turning it off was attempted";

// Follows cause() from the outermost failure until it returns null. Each message must equal the
// marker exactly, so the marker quoted inside a longer message does not count.
bool holds_partial_proxy_write(const Failure& failure) {
    for (const Failure* f = &failure; f; f = f->cause()) {
        if (f->message() == kPartialProxyWrite) return true;
    }
    return false;
}

// The busy text of a runtime document held by another edit.
Failure draft_busy(const Failure& taken) {
    // The message of the failed group check is put in as the layer's name.
    return Failure(fmt::format("configuration layer {} is being changed elsewhere", taken.message()));
}

}  // namespace

Failure describe_rollback_failure(const Failure& primary, const Failure& rollback) {
    const bool partial = holds_partial_proxy_write(primary) || holds_partial_proxy_write(rollback);
    Failure result;
    // The rollback leads only when it alone has a system-proxy kind. With a kind in both failures,
    // or in neither, the primary leads and the rollback is quoted as text.
    if (sysproxy::find_system_proxy_failure_kind(rollback) &&
        !sysproxy::find_system_proxy_failure_kind(primary)) {
        result =
            rollback.context(fmt::format("this rollback followed an earlier failure: {}", primary.render()));
    } else {
        result =
            primary.context(fmt::format("the rollback that followed also failed: {}", rollback.render()));
    }
    // The failure that does not lead was rendered into a string, which loses its cause chain. A
    // marker it held is then only part of a longer message, so it is added again as a context of
    // its own.
    if (partial && !holds_partial_proxy_write(result))
        result = result.context(std::string(kPartialProxyWrite));
    return result;
}

// Only an admitted call moves the stored time. With a 300 ms debounce, calls at 0, 100, 200 and
// 300 ms give yes, no, no, yes. The check and the stores are separate steps, so the caller holds
// the update flag across them.
bool CoreManager::check_update_debounce() {
    const std::int64_t now = options_.now().time_since_epoch().count();
    // Until a first update is recorded, the stored 0 is not a real time and must not be compared
    // with the clock.
    if (has_last_update_.load(std::memory_order_acquire)) {
        auto since = std::chrono::steady_clock::duration(now - last_update_.load(std::memory_order_acquire));
        if (since < options_.debounce) return false;
    }
    // The time is stored before the flag, so a reader that sees the flag set also sees a valid
    // time.
    last_update_.store(now, std::memory_order_release);
    has_last_update_.store(true, std::memory_order_release);
    return true;
}

runtime::Task<Result<ValidationOutcome>> CoreManager::update_config_with_force(bool force) {
    if (notify::is_exiting()) co_return ValidationOutcome::skipped(enhance::ValidationSkipReason::Exiting);
    if (!try_begin_update()) {
        NV_LOG_DEBUG(Core, "Configuration update is already running");
        co_return ValidationOutcome::busy();
    }
    // Gives the flag back on every return below, the debounced one included.
    UpdateFlagHold hold(this);
    if (!force) {
        if (!check_update_debounce()) {
            NV_LOG_DEBUG(Core, "Skipping config update due to debounce");
            co_return ValidationOutcome::skipped(enhance::ValidationSkipReason::Debounced);
        }
    } else {
        // A forced update skips the debounce check but still counts for it: an unforced one
        // arriving 100 ms later is skipped under the default 300 ms.
        last_update_.store(options_.now().time_since_epoch().count(), std::memory_order_release);
        has_last_update_.store(true, std::memory_order_release);
    }
    co_return co_await generate_and_apply_config(std::nullopt);
}

// Flattens the outcome to a status: busy, skipped and invalid outcomes all become failures
// carrying their display text.
runtime::Task<Status> CoreManager::update_runtime_config() {
    auto outcome = co_await update_config_with_force(true);
    if (!outcome) co_return fail(outcome.error());
    if (is_valid(*outcome)) co_return Status{};
    co_return fail(ipc::display_validation_outcome(*outcome));
}

runtime::Task<Result<ValidationOutcome>> CoreManager::generate_and_apply_config(
    std::optional<config::IProfiles> profiles) {
    auto runtime_doc = co_await config::Config::runtime();
    // The runtime document is claimed before anything is generated; if another edit holds it, the
    // update ends here.
    auto group = draft::run_checks_until_failure({&runtime_doc});
    if (!group) co_return fail(draft_busy(group.error()));
    Status generated = profiles ? co_await config::build_runtime_draft(*profiles)
                                : co_await config::generate_runtime_config();
    if (!generated) {
        // The group is dropped uncommitted: the pending copy goes with it.
        const std::string& message = generated.error().message();
        // A generation error is returned as an invalid outcome, not as a failure, so the profiles
        // update takes its "nothing was applied" path instead of a full rollback.
        co_return enhance::invalid_outcome_from_text(message);
    }
    // The previous configuration, to tell whether a failed apply still committed the new one.
    auto previous = runtime_doc.committed();
    auto outcome = co_await validate_and_apply_runtime();
    if (outcome && is_valid(*outcome)) {
        group->commit();
        co_return outcome;
    }
    // An apply can fail after a new core generation came up, in which case
    // validate_and_apply_runtime has committed the document. The front end is told, although the
    // caller still gets the failure.
    if (!outcome && runtime_doc.committed() != previous) {
        notify::announce_frontend_refresh(notify::RefreshKind::Clash);
    }
    co_return outcome;
}

runtime::Task<Result<ValidationOutcome>> CoreManager::validate_and_apply_runtime() {
    auto text = co_await config::serialize_runtime_config();
    if (!text) co_return fail(text.error());
    auto checked = co_await validate::check_config_with_core(*text);
    if (!checked) co_return fail(checked.error());
    // A configuration the core rejects leaves here as a plain outcome, before the runtime file is
    // written or the running core is touched.
    if (!is_valid(*checked)) co_return *checked;
    auto path = co_await config::write_runtime_file(std::move(*text));
    if (!path) co_return fail(path.error());

    // Taken before the apply, so that a core started during it can be told from the one that ran
    // before.
    const std::uint64_t token = readiness_generation();
    Status applied;
    if (running_mode() == RunningMode::Service) {
        auto guard = co_await lifecycle_.lock();
        // The mode was first read without the lock and may have changed while waiting for it, so
        // it is read again before the service is used.
        if (running_mode() != RunningMode::Service) {
            applied = fail("core mode changed while applying service configuration");
        } else {
            applied = co_await apply_config_by_service(*path);
        }
    } else {
        applied = co_await reload_or_restart(*path);
    }
    const std::uint64_t now = readiness_generation();
    // Odd means live. From 3 to 5 a new core is up; 3 to 3 is still the old core; 3 to 4 means it
    // ended and none replaced it.
    const bool new_generation = (now & 1) && (now != token || !(token & 1));
    // A new live core counts even if the apply reported an error, so that the committed document
    // follows what now runs.
    if (applied || new_generation) {
        auto runtime_doc = co_await config::Config::runtime();
        runtime_doc.commit();
    }
    if (!applied) co_return fail(applied.error());
    co_return ValidationOutcome::valid();
}

runtime::Task<Status> CoreManager::reload_core_config(std::string path) {
    // An unset hook and a null client end the same way: the reload fails, and reload_or_restart
    // goes on to a restart.
    auto mihomo = options_.controller ? options_.controller() : nullptr;
    if (!mihomo) co_return fail("controller client is not available");
    auto reloaded = co_await mihomo->request_reload_configs(true, std::move(path));
    if (!reloaded) co_return fail(reloaded.error().to_failure());
    co_return Status{};
}

runtime::Task<Status> CoreManager::reload_or_restart(std::filesystem::path path) {
    auto reloaded = co_await reload_core_config(path.string());
    if (reloaded) {
        NV_LOG_DEBUG(Core, "reload_or_restart outcome=reloaded");
        co_return Status{};
    }
    // The reload error is only logged; if the restart fails too, the caller gets the restart's
    // error.
    NV_LOG_WARN(Core, "Failed to apply configuration by mihomo api, restart core to apply it, error msg: {}",
                reloaded.error().render());
    // The inner restart is used because the update flag is already held here;
    // restart_core_exclusive would be refused.
    auto restarted = co_await restart_core_inner();
    if (restarted) {
        NV_LOG_DEBUG(Core, "reload_or_restart outcome=restarted");
        co_return Status{};
    }
    NV_LOG_ERROR(Core, "Failed to restart core: {}", restarted.error().render());
    co_return fail(restarted.error().context("failed to apply the configuration"));
}

// Sends the old profiles through the same generate, check and apply path, so the caller must hold
// the update flag. Any outcome but valid is a failure here.
runtime::Task<Status> CoreManager::restore_previous_config(config::IProfiles previous) {
    auto outcome = co_await generate_and_apply_config(std::move(previous));
    if (!outcome) co_return fail(outcome.error());
    if (!is_valid(*outcome)) {
        co_return fail(fmt::format("failed to restore previous Core configuration: {}",
                                   ipc::display_validation_outcome(*outcome)));
    }
    if (options_.restore_selected_nodes) co_await options_.restore_selected_nodes();
    notify::announce_frontend_refresh(notify::RefreshKind::Clash);
    co_return Status{};
}

runtime::Task<Result<ProfilesUpdateResult>> CoreManager::update_config_forced_with_profiles(
    config::IProfiles next, config::IProfiles previous, ProfilesUndo undo_files) {
    // The previous configuration is generated from files the change may have
    // replaced: they go back first, or the rollback would apply the new ones.
    auto roll_back = [this, &previous, &undo_files](const Failure& failure) -> runtime::Task<Failure> {
        // If the files cannot be put back, the old configuration is not regenerated, and both
        // failures are reported together.
        if (undo_files) {
            if (auto undone = co_await undo_files(); !undone)
                co_return describe_rollback_failure(failure, undone.error());
        }
        // Moves `previous` away, so roll_back can run only once; each path that calls it returns
        // straight after.
        auto restored = co_await restore_previous_config(std::move(previous));
        if (!restored) co_return describe_rollback_failure(failure, restored.error());
        co_return failure;
    };
    // Nothing was applied: only the files need to go back.
    auto not_applied =
        [&undo_files](ValidationOutcome outcome) -> runtime::Task<Result<ProfilesUpdateResult>> {
        if (undo_files) {
            // A failed undo replaces the outcome, so the caller gets a failure instead of the
            // reason nothing was applied.
            if (auto undone = co_await undo_files(); !undone) co_return fail(std::move(undone.error()));
        }
        co_return ProfilesUpdateResult{false, std::move(outcome)};
    };
    if (notify::is_exiting())
        co_return co_await not_applied(ValidationOutcome::skipped(enhance::ValidationSkipReason::Exiting));
    if (!try_begin_update()) co_return co_await not_applied(ValidationOutcome::busy());
    // Built only once the flag is taken; built earlier, it would release another holder's flag on
    // the busy return.
    UpdateFlagHold hold(this);
    last_update_.store(options_.now().time_since_epoch().count(), std::memory_order_release);
    has_last_update_.store(true, std::memory_order_release);
    if (options_.bump_selected_nodes_generation) options_.bump_selected_nodes_generation();

    // Set around this apply only and cleared before any rollback, which restores the node choices
    // itself.
    in_profiles_transaction_.store(true, std::memory_order_release);
    auto applied = co_await generate_and_apply_config(next);
    in_profiles_transaction_.store(false, std::memory_order_release);

    if (!applied) {
        NV_LOG_DEBUG(Core, "update_config_forced_with_profiles outcome=rolled_back");
        co_return fail(co_await roll_back(applied.error()));
    }
    if (!is_valid(*applied)) {
        NV_LOG_DEBUG(Core, "update_config_forced_with_profiles outcome=invalid");
        // The generation bump above may have stopped a restore for the profiles that now stay, so
        // it is run again.
        if (options_.restore_selected_nodes) co_await options_.restore_selected_nodes();
        co_return co_await not_applied(*applied);
    }
    // Saved and made the committed document together, so that what runs, what
    // is stored and what the program reads agree.
    auto profiles = co_await config::Config::profiles();
    // The closure ignores the current document and returns `next` whole, but only after the write
    // succeeded; a failed write comes back as the error in `saved`.
    Status saved = co_await profiles.with_data_modify(
        [&next](config::IProfiles) -> runtime::Task<Result<config::IProfiles>> {
            if (auto written = co_await config::persist_profiles(next); !written)
                co_return std::unexpected(std::move(written.error()));
            co_return next;
        });
    // The core already runs the new configuration at this point, so putting the files back is not
    // enough and the old one has to be applied again.
    if (!saved) {
        NV_LOG_DEBUG(Core, "update_config_forced_with_profiles outcome=save_rolled_back");
        co_return fail(co_await roll_back(saved.error()));
    }
    NV_LOG_DEBUG(Core, "update_config_forced_with_profiles outcome=committed");
    hold.hand_on();  // the caller releases the flag
    co_return ProfilesUpdateResult{true, std::nullopt};
}

runtime::Task<Status> CoreManager::change_core(std::string name) {
    // An unknown name is refused before the settings are touched.
    if (!validate::is_known_core_name(name)) co_return fail(fmt::format("invalid clash core: {}", name));
    auto settings = co_await config::Config::pallow();
    settings.edit_draft([&](config::IPallow& doc) { doc.clash_core = name; });
    // Committed first because the save is given the committed document.
    settings.commit();
    if (auto saved = co_await config::save_pallow_config(*settings.committed()); !saved) co_return saved;
    // The update is forced, so the debounce cannot swallow the change; if another update holds the
    // flag, a failure is returned.
    co_return co_await update_runtime_config();
}

}  // namespace norvane::manager
