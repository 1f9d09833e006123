/*
 * Runs a settings or base-configuration change as one transaction and holds the steps that make
 * the running program follow it. patch_pallow_settings claims the update slot, checks and
 * snapshots, merges the change into a draft, runs the effects in set order, saves, and commits
 * last; a failure on the way drops the drafts and restores the files. The effects read the draft,
 * so they see new values before the commit. Whatever belongs to the core, proxy or tray is reached
 * through a process-wide hook table, which hooks() copies and completes with defaults for each
 * call.
 */
#include "src/app/settings_patch.hpp"

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <mutex>

#include "libs/codec/ascii.hpp"
#include "libs/draft/commit_group.hpp"
#include "libs/i18n/i18n.hpp"
#include "libs/logging/log.hpp"
#include "libs/logging/logger.hpp"
#include "libs/runtime/installed.hpp"
#include "src/app/setup.hpp"
#include "src/config/clash.hpp"
#include "src/config/config.hpp"
#include "src/config/settings/settings_file.hpp"
#include "src/config/snapshot.hpp"
#include "src/core/auto_backup/auto_backup.hpp"
#include "src/core/hotkey/hotkeys.hpp"
#include "src/core/notify/exiting.hpp"
#include "src/core/notify/refresh.hpp"
#include "src/core/updater/updater.hpp"
#include "src/utils/autolaunch/autolaunch.hpp"
#include "src/utils/dirs/dirs.hpp"
#include "src/utils/files/files.hpp"

namespace norvane::app {

namespace {

// Shared by the whole process and replaced as a whole. Readers go through hooks(), since a raw
// copy may hold empty functions that throw when called.
runtime::Installed<SettingsEffectHooks> g_hooks;
// Stands in for the core manager's slot until a manager installs its own.
std::atomic<bool> g_local_update_flag{false};

// Returns a private copy of the installed table with gaps filled. Update slot, core, proxy,
// rollback text, hotkey and mode hooks are callable afterwards; tray, lightweight and
// service-writer hooks may stay empty, so their callers test them first.
SettingsEffectHooks hooks() {
    SettingsEffectHooks h = g_hooks.get();
    // Claim and release are replaced as a pair: with one installed hook and one default, a slot
    // would be claimed in one place and released in another.
    if (!h.try_begin_update || !h.release_update) {
        h.try_begin_update = []() -> Status {
            // exchange returns the old value, so of two racing callers just one sees false and
            // owns the slot; the other sees true and is refused, and the flag stays set until the
            // owner releases it.
            if (g_local_update_flag.exchange(true)) return fail(std::string(config::kConfigUpdateBusy));
            return {};
        };
        h.release_update = [] { g_local_update_flag.store(false); };
    }
    // Builds a coroutine that fails with a message naming the step. The text lives in the closure,
    // not in the coroutine frame, so the hook table must outlive the awaited task;
    // apply_settings_effects keeps it as a local while it waits.
    auto missing = [](std::string_view what) {
        return [text = fmt::format("{} is not available: the core manager is not installed",
                                   what)]() -> runtime::Task<Status> { co_return fail(text); };
    };
    if (!h.restart_core) h.restart_core = missing("restarting the core");
    if (!h.reload_core) h.reload_core = missing("reloading the core");
    if (!h.apply_system_proxy) {
        h.apply_system_proxy = [](bool) -> runtime::Task<Status> {
            co_return fail("changing the system proxy is not available: the core manager is not installed");
        };
    }
    // Joins both messages, change first: "shortcut taken" and "disk full" give "shortcut taken;
    // restoring the configuration files failed: disk full".
    if (!h.describe_rollback_failure) {
        h.describe_rollback_failure = [](const Failure& change, const Failure& rollback) {
            return Failure(fmt::format("{}; restoring the configuration files failed: {}", change.render(),
                                       rollback.render()));
        };
    }
    // Also replaced as a pair, so a shortcut is unregistered with the same party that registered
    // it. Installing just one of the two has no effect.
    if (!h.register_hotkey || !h.unregister_hotkey) {
        h.register_hotkey = [](std::string shortcut, std::string function) {
            return hotkey::register_hotkey(std::move(shortcut), std::move(function));
        };
        h.unregister_hotkey = [](std::string shortcut) {
            return hotkey::unregister_hotkey(std::move(shortcut));
        };
    }
    // Without an installed answer the core counts as running outside the service, which keeps log
    // rotation to this process.
    if (!h.core_runs_in_service) h.core_runs_in_service = [] { return false; };
    if (!h.is_admin) h.is_admin = [] { return false; };
    return h;
}

void log_failed_tray_step(const Failure& failure) {
    log_failed_step(logging::LogType::Tray, failure);
}

// Gives the draft while one is pending, otherwise the committed settings. Effects depend on this:
// they run after the merge but before the commit.
runtime::Task<std::shared_ptr<const config::IPallow>> latest_settings() {
    const config::Config* store = co_await config::global_config();
    co_return store->pallow_draft().latest();
}

// ---- auto-launch -------------------------------------------------------------

runtime::Task<Status> apply_auto_launch(const SettingsEffectHooks& h) {
    // Reads the merged settings rather than the patch; a switch that was never set counts as off.
    bool enabled = (co_await latest_settings())->enable_auto_launch.value_or(false);
    bool admin = h.is_admin();
    // The work goes through run_blocking to keep it off the coroutine's own thread; both flags are
    // captured by value, so nothing refers back to this frame.
    co_return co_await runtime::run_blocking(
        [enabled, admin] { return autolaunch::apply_auto_launch(enabled, admin); });
}

// ---- hotkeys -------------------------------------------------------------------

// Shortcut text -> function name, both trimmed; entries without a comma have no shortcut.
std::map<std::string, std::string> hotkey_map_from_list(const std::vector<std::string>& list) {
    std::map<std::string, std::string> map;
    for (const std::string& entry : list) {
        // The first comma splits function from shortcut: "quit, Ctrl+Q " becomes the key "Ctrl+Q"
        // with the value "quit".
        auto comma = entry.find(',');
        if (comma == std::string::npos) continue;
        std::string_view function = std::string_view(entry).substr(0, comma);
        std::string_view rest = std::string_view(entry).substr(comma + 1);
        // Text after a second comma is ignored; without one, find gives npos and the whole rest is
        // taken.
        std::string_view shortcut = rest.substr(0, rest.find(','));
        // When two entries name the same shortcut, the later one wins.
        map[std::string(codec::trim_unicode_space(shortcut))] =
            std::string(codec::trim_unicode_space(function));
    }
    return map;
}

// Changes just the difference between the current list and the next one, and undoes its own steps
// on failure. Both parameters are references held across suspension, so the caller must await the
// task while they live.
runtime::Task<Status> apply_hotkeys(const SettingsEffectHooks& h, const std::vector<std::string>& next_list) {
    auto current = hotkey_map_from_list(hotkey::current_hotkeys());
    auto next = hotkey_map_from_list(next_list);
    std::vector<std::pair<std::string, std::string>> removed;
    std::vector<std::pair<std::string, std::string>> added;
    for (const auto& [shortcut, function] : current) {
        auto it = next.find(shortcut);
        // A shortcut that moves to another function lands in both lists: it is removed here and
        // added again below.
        if (it == next.end() || it->second != function) removed.emplace_back(shortcut, function);
    }
    for (const auto& [shortcut, function] : next) {
        auto it = current.find(shortcut);
        if (it == current.end() || it->second != function) added.emplace_back(shortcut, function);
    }
    // Removals come first, so a shortcut is free before it is registered for its new function. A
    // failed removal is ignored and does not stop the update.
    for (const auto& [shortcut, function] : removed) (void)h.unregister_hotkey(shortcut);
    std::size_t registered = 0;
    std::optional<Failure> failure;
    for (const auto& [shortcut, function] : added) {
        if (auto done = co_await h.register_hotkey(shortcut, function); !done) {
            failure = std::move(done.error());
            // Stops at the first refusal. The entries before index "registered" are in place, the
            // one at that index is not, and the later ones were not tried.
            break;
        }
        ++registered;
    }
    if (failure) {
        // The settings roll back, so the registrations go back with them.
        for (std::size_t i = 0; i < registered; ++i) (void)h.unregister_hotkey(added[i].first);
        // Puts the old shortcuts back under their old functions. A failure here is just logged, so
        // the caller still gets the refusal that started the undo.
        for (const auto& [shortcut, function] : removed) {
            if (auto again = co_await h.register_hotkey(shortcut, function); !again)
                NV_LOG_ERROR(Hotkey, "Failed to restore hotkey {} -> {}: {}", shortcut, function,
                             again.error().render());
        }
        co_return fail(std::move(*failure));
    }
    // Stored after the last registration succeeded, because the next call computes its difference
    // from this list.
    hotkey::set_current_hotkeys(next_list);
    co_return Status{};
}

// ---- logging -------------------------------------------------------------------

runtime::Task<Status> apply_log_rotation(const SettingsEffectHooks& h, const config::IPallow& patch) {
    // Fields the patch leaves out keep their stored values.
    auto latest = co_await latest_settings();
    // Patch first, then stored value, then the default. A patch with size 256 and a stored count
    // of 5 gives 256 and 5; with nothing set anywhere the result is 128 and 8.
    std::uint64_t max_size = patch.app_log_max_size.value_or(latest->app_log_max_size.value_or(128));
    std::uint64_t max_count = patch.app_log_max_count.value_or(latest->app_log_max_count.value_or(8));
    if (auto done = logging::reconfigure_log_rotation(max_size, static_cast<std::size_t>(max_count)); !done)
        co_return done;
    // The service writer is told after the local logger accepted the values. Its failure is a
    // warning and does not roll the settings back.
    if (h.core_runs_in_service() && h.update_service_writer) {
        if (auto sent = co_await h.update_service_writer(max_size, max_count); !sent)
            NV_LOG_WARN(Service, "failed to update service writer config: {}", sent.error().render());
    }
    co_return Status{};
}

}  // namespace

// Replaces the table instead of merging into it: a hook left empty here returns to its default,
// and an empty table resets them all.
void set_settings_effect_hooks(SettingsEffectHooks h) {
    g_hooks.set(std::move(h));
}

// Tests presence, not value: an optional in a condition is true once it is set, so a field set to
// false still calls for its effects.
ConfigEffects collect_settings_update_flags(const config::IPallow& p) {
    using E = ConfigEffect;
    ConfigEffects set;
    // Effects go into a set, so language and system proxy in one patch ask for the tray menu once.
    auto add = [&set](bool present, std::initializer_list<E> codes) {
        if (present) set.insert(codes);
    };
    add(p.app_log_level.has_value(), {E::LogLevel});
    add(p.app_log_max_size || p.app_log_max_count, {E::LogRotation});
    add(p.language.has_value(), {E::Language, E::TrayMenu, E::TrayTooltip});
    add(p.tray_event.has_value(), {E::TrayClickBehavior});
    add(p.common_tray_icon || p.sysproxy_tray_icon || p.tun_tray_icon, {E::TrayIcon});
    add(p.enable_tun_mode.has_value(), {E::ReloadCore, E::TrayMenu, E::TrayTooltip, E::TrayIcon});
    add(p.enable_auto_launch.has_value(), {E::AutoLaunch});
    add(p.enable_system_proxy.has_value(), {E::SystemProxy, E::TrayMenu, E::TrayTooltip, E::TrayIcon});
    add(p.enable_proxy_guard || p.use_default_bypass || p.system_proxy_bypass || p.proxy_guard_duration ||
            p.proxy_auto_config || p.pac_file_content || p.proxy_host,
        {E::SystemProxy});
    add(p.hotkeys.has_value(), {E::Hotkeys, E::TrayMenu});
    // A port change together with enable_tun_mode yields both RestartCore and ReloadCore, and both
    // run, the restart first.
    add(p.pallow_mixed_port || p.pallow_socks_port || p.pallow_socks_enabled || p.pallow_port ||
            p.pallow_http_enabled || p.enable_external_controller,
        {E::RestartCore});
    add(p.tray_proxy_groups_display_mode || p.tray_inline_outbound_modes, {E::TrayMenu});
    add(p.enable_auto_light_weight_mode.has_value(), {E::LightweightMode});
    return set;
}

// Runs a single effect without claiming the slot or saving. Some effects take their value from the
// patch, others from the merged settings, so a caller outside the transaction must have the
// settings in place first.
runtime::Task<Status> apply_settings_effects(const config::IPallow& patch, ConfigEffect effect) {
    SettingsEffectHooks h = hooks();
    switch (effect) {
        case ConfigEffect::RestartCore:
            co_return co_await h.restart_core();
        case ConfigEffect::ReloadCore:
            if (notify::is_exiting()) co_return fail("application is exiting");
            co_return co_await h.reload_core();
        case ConfigEffect::AutoLaunch:
            co_return co_await apply_auto_launch(h);
        case ConfigEffect::Language:
            if (patch.language) i18n::set_app_language(*patch.language);
            co_return Status{};
        case ConfigEffect::SystemProxy:
            // The switch comes from the merged settings because a patch that changes just the host
            // or the bypass list also leads here and does not carry it.
            co_return co_await h.apply_system_proxy(
                (co_await latest_settings())->enable_system_proxy.value_or(false));
        case ConfigEffect::Hotkeys:
            if (!patch.hotkeys) co_return Status{};
            co_return co_await apply_hotkeys(h, *patch.hotkeys);
        case ConfigEffect::TrayMenu:
            // Without a hook there is no menu to redraw, which counts as success; the click
            // behaviour below fails in the same situation.
            if (h.update_tray_menu) co_return co_await h.update_tray_menu();
            co_return Status{};
        case ConfigEffect::TrayIcon:
            if (h.update_tray_icon) co_return co_await h.update_tray_icon();
            co_return Status{};
        case ConfigEffect::TrayTooltip:
            if (h.update_tray_tooltip) h.update_tray_tooltip();
            co_return Status{};
        case ConfigEffect::TrayClickBehavior: {
            if (notify::is_exiting()) {
                NV_LOG_DEBUG(Tray, "应用正在退出，跳过托盘点击行为更新");
                co_return Status{};
            }
            auto event = (co_await latest_settings())->tray_event;
            // An exact, case-sensitive match: "Tray_Menu", another event or an unset one all give
            // false.
            bool on_left_click = event && *event == "tray_menu";
            if (!h.set_tray_menu_on_left_click) co_return fail("Failed to get main tray");
            co_return h.set_tray_menu_on_left_click(on_left_click);
        }
        case ConfigEffect::LightweightMode:
            if (h.set_auto_lightweight)
                h.set_auto_lightweight(patch.enable_auto_light_weight_mode.value_or(false));
            co_return Status{};
        case ConfigEffect::LogLevel:
            co_return logging::reload_log_level(logging::settings_log_level(
                patch.app_log_level ? std::optional<std::string_view>(*patch.app_log_level) : std::nullopt));
        case ConfigEffect::LogRotation:
            co_return co_await apply_log_rotation(h, patch);
    }
    // Reached just for a value outside the enum, since each case above returns.
    co_return fail(fmt::format("unknown settings effect {}", static_cast<int>(effect)));
}

// Order matters throughout: slot, save check, snapshot, draft, effects, save, commit. Effects are
// not undone in general on a rollback; apply_hotkeys reverts its own failed step, while the files
// and drafts are restored here.
runtime::Task<Status> patch_pallow_settings(ConfigPatch patch) {
    SettingsEffectHooks h = hooks();
    // A refused claim returns before the guard below exists, so this call cannot release a slot
    // held by another.
    if (auto claimed = h.try_begin_update(); !claimed) co_return claimed;
    // Lives in the coroutine frame, so the slot is released on each later return and also when an
    // exception leaves the function.
    struct Release {
        std::function<void()> release;
        ~Release() { release(); }
    } release{h.release_update};

    auto clash = co_await config::Config::clash();
    auto pallow = co_await config::Config::pallow();
    auto runtime_doc = co_await config::Config::runtime();
    const bool settings = patch.kind == ConfigPatch::Kind::Settings;

    // The runtime document joins the group in both cases, because a core restart or reload may
    // leave a draft in it that must be committed or dropped together with the edited document.
    auto group = settings ? draft::run_checks_until_failure({&pallow, &runtime_doc})
                          : draft::run_checks_until_failure({&clash, &runtime_doc});
    if (!group) co_return fail(std::move(group.error()));
    // Refused before any effect: the core, the desktop and the tray would
    // show a change that no save keeps.
    if (!settings || patch.save_file) {
        if (auto savable = co_await config::check_document_save(
                settings ? config::StoredDocument::Settings : config::StoredDocument::BaseConfig);
            !savable)
            co_return savable;
    }
    // Kept for the rollback, which compares it to learn whether an effect committed a new runtime
    // document.
    auto runtime_before = runtime_doc.committed();

    // Taken before the first edit and effect, since an effect may rewrite a configuration file
    // itself.
    auto snapshot = co_await config::capture_config_snapshot();
    if (!snapshot) co_return fail(std::move(snapshot.error()));

    // Stays empty for a base-configuration change, so effects that take their value from the
    // patch, such as Hotkeys, find nothing to apply.
    config::IPallow effect_patch;
    if (settings) {
        pallow.edit_draft([&](config::IPallow& doc) { config::merge_pallow_patch(doc, patch.settings); });
        effect_patch = patch.settings;
    } else {
        clash.edit_draft(
            [&](config::IClashTemp& doc) { config::patch_clash_mapping(doc, patch.base_config); });
    }

    std::optional<Failure> failure;
    for (ConfigEffect effect : patch.effects) {
        Status applied = co_await apply_settings_effects(effect_patch, effect);
        if (applied) continue;
        // A base-configuration change goes through even if the menu or icon cannot be redrawn; for
        // a settings change the same failure rolls everything back.
        if (!settings && (effect == ConfigEffect::TrayMenu || effect == ConfigEffect::TrayIcon)) {
            log_failed_tray_step(applied.error());
            continue;
        }
        failure = std::move(applied.error());
        break;
    }
    if (!failure) {
        // Writes the draft, not yet the committed document, so a failed save can still be undone
        // by dropping it.
        Status saved =
            settings ? (patch.save_file ? co_await config::save_pallow_config(*pallow.latest()) : Status{})
                     : co_await config::save_clash_config(*clash.latest());
        if (!saved) failure = std::move(saved.error());
    }

    if (!failure) {
        group->commit();
        if (!settings) {
            notify::announce_frontend_refresh(notify::RefreshKind::Clash);
        } else {
            // An unset optional does not equal false, so this runs just when the patch turns the
            // check off.
            if (patch.settings.auto_check_update == false) updater::global_updater().reset_pending_update();
            if (patch.effects.contains(ConfigEffect::ReloadCore))
                notify::announce_frontend_refresh(notify::RefreshKind::Clash);
            co_await auto_backup::refresh_auto_backup_settings();
            notify::announce_frontend_refresh(notify::RefreshKind::Pallow);
        }
        co_return Status{};
    }

    // Roll back: drafts dropped, files put back.
    { auto dropped = std::move(*group); }
    // The drafts are gone by now, so a difference can come just from a commit made while the
    // effects ran.
    if (runtime_doc.committed() != runtime_before) {
        // An effect committed a new running configuration: its file stays.
        notify::announce_frontend_refresh(notify::RefreshKind::Clash);
        auto home = dirs::app_home_dir();
        if (!home) co_return fail(std::move(home.error()));
        std::filesystem::path runtime_file = *home / "quorvel.yaml";
        // Taking the entry out of the snapshot makes the restore leave that file alone while the
        // others go back.
        std::erase_if(snapshot->entries,
                      [&](const config::SnapshotEntry& entry) { return entry.path == runtime_file; });
    }
    // If the files cannot be restored either, the caller gets both failures in one; otherwise the
    // original one.
    if (auto restored = co_await config::restore_config_snapshot(std::move(*snapshot)); !restored)
        co_return fail(h.describe_rollback_failure(*failure, restored.error()));
    co_return fail(std::move(*failure));
}

runtime::Task<Status> patch_settings_with_effects(config::IPallow patch, bool save_file) {
    ConfigPatch request;
    request.kind = ConfigPatch::Kind::Settings;
    request.save_file = save_file;
    // The effects must be collected before the patch is moved into the request on the next line.
    request.effects = collect_settings_update_flags(patch);
    request.settings = std::move(patch);
    co_return co_await patch_pallow_settings(std::move(request));
}

}  // namespace norvane::app
