/*
 * Downloads a remote profile over up to three routes, folds the result into the stored item and,
 * when the item is the current profile, brings the core onto the new file. refresh_remote_profile
 * decides whether a download is due and hands it to fetch_and_store_remote_profile, whose
 * StoredDownload says whether the core has already been asked to take the change. The download
 * runs before the profiles update lock is taken, so the item and the current profile are looked up
 * again under that lock. Both ways of updating the core end in the same evaluation of one
 * ValidationOutcome.
 */
#include "src/feat/profile_refresh.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "libs/codec/outside_text.hpp"
#include "libs/logging/log.hpp"
#include "src/config/config.hpp"
#include "src/config/profiles/store.hpp"
#include "src/config/profiles/url.hpp"
#include "src/config/profiles_commit.hpp"
#include "src/core/notify/frontend_event.hpp"
#include "src/core/notify/refresh.hpp"
#include "src/feat/hooks.hpp"
#include "src/feat/selected_nodes.hpp"
#include "src/feat/subscription.hpp"
#include "src/utils/files/files.hpp"

namespace norvane::feat {

namespace {

using config::PrfItem;
using config::PrfOption;

// Both views point at string literals, so a copy may outlive the call that made it.
struct StrategyTexts {
    std::string_view success;
    std::string_view failure;  // {} is the masked failure
};

// Each failure text names the route tried next, so the texts depend on the loop order in
// fetch_and_store_remote_profile: changing the order there means rewording them here.
StrategyTexts strategy_texts(RefreshStrategy strategy) {
    switch (strategy) {
        case RefreshStrategy::Configured:
            return {"[订阅更新] 更新订阅配置成功", "[订阅更新] 直接更新失败: {}，尝试使用Clash代理更新"};
        case RefreshStrategy::Clash:
            return {"[订阅更新] 使用 Clash代理 更新订阅配置成功",
                    "[订阅更新] Clash代理更新失败: {}，尝试使用系统代理更新"};
        case RefreshStrategy::System:
            return {"[订阅更新] 使用 系统代理 更新订阅配置成功",
                    "[订阅更新] 系统代理更新失败: {}，所有重试均已失败"};
    }
    return {};
}

// Gives notices a name without ever failing: a missing item and an item without a name both get
// the fixed text.
runtime::Task<std::string> profile_display_name(const std::string& uid) {
    auto draft = co_await config::Config::profiles();
    auto item = config::find_profile_item(*draft.latest(), uid);
    if (item && item->name) co_return *item->name;
    co_return std::string("UnKnown Profile");
}

// One attempt of the retry chain.
runtime::Task<Result<PrfItem>> update_with_retry_chain(const std::string& url,
                                                       const std::optional<PrfOption>& option,
                                                       RefreshStrategy strategy) {
    auto item = co_await fetch_remote_profile_item(url, std::nullopt, std::nullopt,
                                                   option_for_strategy(option, strategy));
    StrategyTexts texts = strategy_texts(strategy);
    if (item) {
        NV_LOG_INFO(Config, "{}", texts.success);
    } else {
        // The format string is picked at run time, hence fmt::runtime. The finished text is then
        // passed as an argument to "{}", so braces inside an error are not read as placeholders.
        NV_LOG_WARN(
            Config, "{}",
            fmt::format(fmt::runtime(texts.failure), config::mask_urls_in_text(item.error().render())));
    }
    co_return item;
}

// What became of a download. For the current profile the file, the stored
// document and the running configuration change together through the core
// manager, and `applied` holds how that went; any other profile is only saved.
struct StoredDownload {
    // Empty means the document was saved without asking the core. A failure means the update could
    // not be carried through, and an outcome is the verdict, where Valid also means the new
    // document was committed.
    std::optional<Result<ValidationOutcome>> applied;
};

// Puts the current profile's new file in place and has the core manager apply
// and save the new document; anything short of a commit puts the old file
// back (the manager does so before it restores the previous configuration).
runtime::Task<Result<ValidationOutcome>> apply_current_profile_download(const config::IProfiles& base,
                                                                        const std::string& uid,
                                                                        const PrfItem& downloaded) {
    // The change is made on a copy, since `base` is still needed unchanged for the update call.
    // The caller must have found `uid` in `base`: the loop dereferences the item list, and the
    // code after it the found item, without checking again.
    config::IProfiles next = base;
    PrfItem* item = nullptr;
    for (auto& candidate : *next.items) {
        if (candidate.uid == uid) {
            item = &candidate;
            break;
        }
    }
    fold_downloaded_item(*item, downloaded);
    if (!item->file) co_return fail("the file field is null");
    const std::string file = *item->file;
    auto path = config::profile_file_path(file);
    if (!path) co_return std::unexpected(std::move(path.error()));

    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as an existing file. A
    // status that cannot be read gives file_type::none, which also counts as existing; the read
    // below then fails and nothing is overwritten.
    const bool had_file =
        std::filesystem::symlink_status(*path, ec).type() != std::filesystem::file_type::not_found;
    // Unset means there was no file, which is different from an empty string for an existing empty
    // file: undoing removes the file in the first case and writes it back empty in the second.
    std::optional<std::string> old_text;
    if (had_file) {
        auto text = co_await config::read_profile_item_file(*item);
        // Without the old text nothing could be put back: leave everything as it is.
        if (!text) co_return std::unexpected(std::move(text.error()));
        old_text = std::move(*text);
    }
    if (auto written = co_await config::write_profile_item_file(file, downloaded.file_data.value_or(""));
        !written)
        co_return std::unexpected(std::move(written.error()));

    // The captures are copies, so the undo does not depend on this function's locals. The
    // coroutine reads them through the closure object, which therefore has to stay alive until the
    // returned task has finished.
    ProfilesUndo undo_files = [file, old_text, target = *path]() -> runtime::Task<Status> {
        Status undone = old_text ? co_await config::write_profile_item_file(file, *old_text)
                                 : co_await files::remove_file_if_exists(target);
        if (!undone) co_return fail(std::move(undone.error()).context("failed to put back the profile file"));
        co_return Status{};
    };
    auto updated = co_await update_config_forced_with_profiles(std::move(next), base, std::move(undo_files));
    if (!updated) co_return std::unexpected(std::move(updated.error()));
    // A call that succeeded may still not have committed. Its verdict is then passed on, or busy
    // when it brought none, and the steps below are skipped because the old state stays in force.
    if (!updated->committed) co_return updated->outcome.value_or(ValidationOutcome::busy());
    if (auto end = profile_hooks().end_profiles_update) end();
    start_selected_nodes_activation();
    co_return ValidationOutcome::valid();
}

// Downloads through the chain and folds the result into the stored item.
runtime::Task<Result<StoredDownload>> fetch_and_store_remote_profile(std::optional<PrfOption> stored_option,
                                                                     std::optional<PrfOption> caller_option,
                                                                     std::string uid, std::string url,
                                                                     bool manual) {
    // The merged option serves this download only. The caller's self_proxy and with_proxy do not
    // end up in the stored item, because fold_downloaded_item does not copy them.
    std::optional<PrfOption> option = config::merge_prf_option(stored_option, caller_option);
    std::string name = co_await profile_display_name(uid);

    // A placeholder for the type's sake: the loop runs at least once and overwrites it.
    Result<PrfItem> downloaded = fail("no attempt made");
    RefreshStrategy used = RefreshStrategy::Configured;
    for (RefreshStrategy strategy :
         {RefreshStrategy::Configured, RefreshStrategy::Clash, RefreshStrategy::System}) {
        // Kept for the notice after storing. If Configured fails and Clash succeeds, System is not
        // tried, `used` is Clash and the user is told that a fallback was needed; System leads to
        // the same notice.
        used = strategy;
        downloaded = co_await update_with_retry_chain(url, option, strategy);
        if (downloaded) break;
    }
    if (!downloaded) {
        // Only the last attempt's message is reported; the earlier ones are in the log. A timer
        // refresh sends no notice here and just returns the failure.
        std::string text = config::mask_urls_in_text(downloaded.error().message());
        if (manual) notify::send_notice(notify::NoticeStatus::UpdateFailedEvenWithClash, name + " - " + text);
        co_return fail(std::move(text));
    }

    // Taken only now, so that other holders of the lock do not wait for the network. Meanwhile the
    // profile may have been deleted or become current, which is why both are checked on the
    // document read after this line.
    auto guard = co_await config::lock_profiles_update();
    auto draft = co_await config::Config::profiles();
    std::shared_ptr<const config::IProfiles> base = draft.committed();
    if (auto found = config::find_profile_item(*base, uid); !found)
        co_return std::unexpected(std::move(found.error()));
    if (base->current == uid) {
        // A failed apply is not a failure of this function: it travels inside `applied`, so that
        // refresh_remote_profile masks, logs and announces it in the same way as a refused
        // configuration.
        StoredDownload out{co_await apply_current_profile_download(*base, uid, *downloaded)};
        // Chain items the download made for an item that stays as it was are nobody's.
        if (!*out.applied || (*out.applied)->status != ValidationOutcome::Status::Valid) {
            guard.release();
            co_await discard_created_chain_items(created_chain_uids(*downloaded, option));
        }
        if (*out.applied && (*out.applied)->status == ValidationOutcome::Status::Valid &&
            used != RefreshStrategy::Configured)
            notify::send_notice(notify::NoticeStatus::UpdateWithClashProxy, name);
        co_return out;
    }

    // The lambda captures by reference, which holds because its task is awaited within this
    // statement. It returns either the edited copy or an error, so a failed file write yields no
    // new document.
    auto stored = co_await draft.with_data_modify(
        [&uid, &downloaded](config::IProfiles copy) -> runtime::Task<Result<config::IProfiles>> {
            auto found = config::find_profile_item(copy, uid);
            if (!found) co_return std::unexpected(std::move(found.error()));
            for (auto& item : *copy.items) {
                if (item.uid != uid) continue;
                // Has to come before the write, because it fills an absent item.file from the
                // download and the write uses that name.
                fold_downloaded_item(item, *downloaded);
                std::string text = downloaded->file_data.value_or("");
                if (auto written = co_await config::write_profile_item_file(*item.file, std::move(text));
                    !written)
                    co_return std::unexpected(std::move(written.error()));
                break;
            }
            co_return copy;
        });
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    // The file follows the committed document, written by one writer at a time.
    if (auto saved = co_await config::commit_profiles_draft(guard); !saved)
        co_return std::unexpected(std::move(saved.error()));
    if (used != RefreshStrategy::Configured)
        notify::send_notice(notify::NoticeStatus::UpdateWithClashProxy, name);
    // With `applied` empty, the caller decides whether the core needs an update after all.
    co_return StoredDownload{};
}

}  // namespace

std::string_view refresh_strategy_text(RefreshStrategy strategy) {
    switch (strategy) {
        case RefreshStrategy::Configured:
            return "configured";
        case RefreshStrategy::Clash:
            return "clash";
        case RefreshStrategy::System:
            return "system";
    }
    return "configured";
}

// Configured passes the option through, even an absent one, while the fallbacks always return an
// option. Both flags are set each time so that the stored route cannot linger: with_proxy = true
// becomes self_proxy = true and with_proxy = false for Clash, and the reverse for System.
std::optional<PrfOption> option_for_strategy(const std::optional<PrfOption>& option,
                                             RefreshStrategy strategy) {
    if (strategy == RefreshStrategy::Configured) return option;
    PrfOption out = option.value_or(PrfOption{});
    out.self_proxy = strategy == RefreshStrategy::Clash;
    out.with_proxy = strategy == RefreshStrategy::System;
    return out;
}

void fold_downloaded_item(PrfItem& stored, const PrfItem& downloaded) {
    // These three take the download's values as they are, even when it brought none, so an old
    // usage report does not survive a newer download.
    stored.extra = downloaded.extra;
    stored.updated = downloaded.updated;
    stored.home = downloaded.home;
    // Fields not named here stay unset in the patch, and the merge keeps the stored values for
    // them.
    PrfOption patch;
    if (downloaded.option) {
        patch.update_interval = downloaded.option->update_interval;
        patch.allow_auto_update = downloaded.option->allow_auto_update;
        patch.merge = downloaded.option->merge;
        patch.script = downloaded.option->script;
        patch.rules = downloaded.option->rules;
        patch.proxies = downloaded.option->proxies;
        patch.groups = downloaded.option->groups;
    }
    stored.option = config::merge_prf_option(stored.option, patch);
    // A stored file name is kept, so later downloads overwrite the same file; the download's own
    // name serves only an item that had none.
    if (!stored.file) stored.file = downloaded.file;
}

runtime::Task<Status> refresh_remote_profile(std::string uid, std::optional<PrfOption> option, bool manual) {
    auto draft = co_await config::Config::profiles();
    auto item = config::find_profile_item(*draft.latest(), uid);
    if (!item) co_return std::unexpected(std::move(item.error()));

    bool downloaded = false;
    std::optional<Result<ValidationOutcome>> applied;
    // Skipping the download is not a failure. Control goes on below, where the configuration may
    // still be updated without new data.
    if (item->itype != "remote") {
        NV_LOG_INFO(Config, "[订阅更新] 不是远程订阅，跳过更新");
    } else if (!item->url) {
        NV_LOG_WARN(Config, "[订阅更新] 缺少URL，无法更新");
        co_return fail("failed to get the profile item url");
    } else if (!manual && item->option && item->option->allow_auto_update == false) {
        NV_LOG_INFO(Config, "[订阅更新] 禁止自动更新，跳过更新");
    } else {
        NV_LOG_INFO(Config, "[订阅更新] 远程订阅，URL: {}", codec::outside(config::mask_url(*item->url)));
        auto stored =
            co_await fetch_and_store_remote_profile(item->option, std::move(option), uid, *item->url, manual);
        if (!stored) co_return std::unexpected(std::move(stored.error()));
        downloaded = true;
        applied = std::move(stored->applied);
    }

    // Saved without the core: a download of another profile, or no download.
    const bool saved_only = downloaded && !applied;
    // `saved_only` has to be computed before this block, because the block fills `applied`.
    if (!applied) {
        auto latest = draft.latest();
        bool is_current = latest->current && *latest->current == uid;
        // A manual refresh without a download, say of a local profile, updates the core even if
        // the profile is not current. A stored download of another profile ends here, and so does
        // a timer run that skipped one.
        if (!is_current && !(manual && !downloaded)) co_return Status{};
        NV_LOG_DEBUG(Config, "[订阅更新] 更新内核配置");
        applied = co_await update_config_with_force(manual);
    }
    const Result<ValidationOutcome>& outcome = *applied;
    std::string text;
    if (!outcome) {
        text = outcome.error().message();
    } else if (outcome->status == ValidationOutcome::Status::Valid) {
        notify::announce_frontend_refresh(notify::RefreshKind::Clash);
        // Reached for a valid configuration whichever of the two ways applied it.
        co_return Status{};
    } else if (!manual && outcome->status != ValidationOutcome::Status::Invalid) {
        NV_LOG_INFO(Config, "[订阅更新] 本次配置刷新已跳过: {}", ipc::display_validation_outcome(*outcome));
        co_return Status{};
    } else {
        text = ipc::display_validation_outcome(*outcome);
    }
    // Masked once, ahead of all three uses: the log, the notice and the returned failure.
    text = config::mask_urls_in_text(text);
    // Applies when the profile became current between the saving of its download and the check
    // above: the file and document are stored, but the core did not confirm them.
    if (saved_only) text = fmt::format("订阅已保存，但未能确认已应用到内核: {}", text);
    NV_LOG_ERROR(Config, "[订阅更新] 更新失败: {}", text);
    notify::send_notice(notify::NoticeStatus::UpdateFailed, text);
    co_return fail(std::move(text));
}

// The tray is refreshed after a failed refresh too, and the status returned is that of the refresh
// alone.
runtime::Task<Status> run_profile_update(std::string uid, std::optional<PrfOption> option, bool manual) {
    Status done = co_await refresh_remote_profile(std::move(uid), std::move(option), manual);
    // A new name or new nodes of the profile show in the tray.
    co_await refresh_tray_after_profile_change();
    co_return done;
}

}  // namespace norvane::feat
