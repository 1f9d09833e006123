/*
 * Switches the current profile by trying the uid in the pending edit, letting the core judge the
 * result, and then setting it again on the stored document. switch_current_profile holds the
 * profiles update lock from the lookup of the uid to the final save, and an atomic flag turns a
 * second call away before it can queue for that lock. A refusal and a failure both go through
 * restore_previous_profile, which drops the trial edit. After a failure the previous configuration
 * is first sent through the core again.
 */
#include "src/feat/profile_switch.hpp"

#include <fmt/format.h>

#include <atomic>

#include "libs/logging/log.hpp"
#include "libs/shell/handle/app_handle.hpp"
#include "src/config/config.hpp"
#include "src/config/profiles/store.hpp"
#include "src/config/profiles_commit.hpp"
#include "src/core/notify/frontend_event.hpp"
#include "src/enhance/validation.hpp"
#include "src/feat/hooks.hpp"
#include "src/feat/selected_nodes.hpp"

namespace norvane::feat {

namespace {

std::atomic<bool> g_switch_in_progress{false};

// Clears the flag on every way out of the switch, early returns and exceptions included.
struct SwitchFlag {
    ~SwitchFlag() { g_switch_in_progress.store(false); }
};

bool has_item(const config::IProfiles& doc, const std::string& uid) {
    return config::find_profile_item(doc, uid).has_value();
}

// An absent or unknown uid leaves the current profile as it is, so the document never comes to
// point at an item it lacks through this function.
void apply_current(config::IProfiles& doc, const std::optional<std::string>& uid) {
    if (!doc.items) doc.items.emplace();
    if (uid && has_item(doc, *uid)) doc.current = *uid;
}

// Puts the previous current profile back after a refused update.
runtime::Task<void> restore_previous_profile(config::ProfilesDraft draft,
                                             const std::optional<std::string>& previous,
                                             const draft::AsyncMutex::Guard& guard) {
    {
        // Under the document's edit lock, so that an edit another task has
        // under way (a node choice) commits first and is kept.
        auto edit = co_await draft.acquire_edit_lock();
        // Comes before the check for a previous profile, so the trial edit is dropped even when
        // there is nothing to go back to.
        draft.discard();
        if (!previous) co_return;
        NV_LOG_INFO(Cmd, "尝试恢复到之前的配置: {}", *previous);
        draft.edit_draft([&](config::IProfiles& doc) { apply_current(doc, previous); });
        draft.commit();
    }
    // Outside the inner block, so the edit lock is already released while the file is written. The
    // caller's guard of the profiles update lock is still held.
    if (auto saved = co_await config::commit_profiles_draft(guard); !saved)
        NV_LOG_WARN(Cmd, "异步保存恢复配置文件失败: {}", saved.error().render());
}

bool main_window_exists() {
    auto app = handle::app_handle_if_set();
    return app && app->get_window(notify::kMainWebviewLabel) != nullptr;
}

}  // namespace

runtime::Task<Result<ValidationOutcome>> switch_current_profile(std::optional<std::string> uid) {
    bool expected = false;
    if (!g_switch_in_progress.compare_exchange_strong(expected, true)) {
        NV_LOG_INFO(Cmd, "当前正在切换配置，放弃请求");
        co_return ValidationOutcome::busy();
    }
    // Created only after the exchange succeeded; otherwise a call answered busy would clear the
    // flag of the switch that is running.
    SwitchFlag flag;
    auto guard = co_await config::lock_profiles_update();
    auto draft = co_await config::Config::profiles();
    // Read from the committed document before the trial edit, and copied so that it stays valid
    // through the commits that follow.
    std::optional<std::string> previous = draft.committed()->current;
    if (uid && !has_item(*draft.committed(), *uid))
        co_return fail(fmt::format("failed to get the profile item \"uid:{}\"", *uid));
    // Refused before the core runs it: a current profile "profiles.yaml"
    // cannot keep would be shown and then gone at the next start.
    if (uid) {
        if (auto savable = co_await config::check_document_save(config::StoredDocument::Profiles); !savable)
            co_return std::unexpected(std::move(savable.error()));
    }

    draft.edit_draft([&](config::IProfiles& doc) { apply_current(doc, uid); });
    auto outcome = co_await update_config_with_force(true);
    if (!outcome) {
        NV_LOG_WARN(Cmd, "更新过程发生错误: {}", outcome.error().message());
        // A failed apply may have left the core without the previous
        // configuration: it is applied again, saved and committed as one.
        draft.discard();
        // The same document is passed as the new one and as the base, so this update reapplies the
        // configuration without changing any profile data.
        const config::IProfiles before = *draft.committed();
        auto restored = co_await update_config_forced_with_profiles(before, before);
        if (restored && restored->committed) {
            if (auto end = profile_hooks().end_profiles_update) end();
        } else {
            NV_LOG_WARN(Cmd, "恢复之前的运行配置失败: {}",
                        restored ? ipc::display_validation_outcome(
                                       restored->outcome.value_or(ValidationOutcome::busy()))
                                 : restored.error().render());
        }
        // Needed whether or not the core took the old configuration back, because the document
        // must return to the previous profile in either case.
        co_await restore_previous_profile(draft, previous, guard);
        notify::send_notice(notify::NoticeStatus::ConfigValidateBootError, outcome.error().message());
        // The caller gets an invalid verdict rather than a failure, so an error while updating
        // reads like a refused configuration.
        co_return enhance::invalid_outcome_from_text(outcome.error().message());
    }
    if (outcome->status != ValidationOutcome::Status::Valid) {
        NV_LOG_WARN(Cmd, "配置验证失败: {}", ipc::display_validation_outcome(*outcome));
        co_await restore_previous_profile(draft, previous, guard);
        // A busy verdict goes back to the caller without a validation notice.
        if (outcome->status != ValidationOutcome::Status::Busy)
            enhance::notify_validation_result(*outcome, enhance::ValidationFileKind::Yaml, "运行时配置");
        co_return *outcome;
    }

    // The trial edit itself is not committed. It is dropped, and the uid is set once more on the
    // copy that with_data_modify hands in. Without a uid there is nothing to store, and only the
    // steps after this block run.
    draft.discard();
    if (uid) {
        auto committed = co_await draft.with_data_modify(
            [&uid](config::IProfiles copy) -> runtime::Task<Result<config::IProfiles>> {
                apply_current(copy, uid);
                co_return copy;
            });
        if (!committed) co_return std::unexpected(std::move(committed.error()));
    }
    start_selected_nodes_activation();
    // A failed save is only logged and the switch still counts as valid, since the core is already
    // running the new profile.
    if (auto saved = co_await config::commit_profiles_draft(guard); !saved)
        NV_LOG_WARN(Cmd, "异步保存配置文件失败: {}", saved.error().render());
    if (uid && main_window_exists()) notify::send_frontend_event(notify::ProfileChanged{*uid});
    co_return ValidationOutcome::valid();
}

}  // namespace norvane::feat
