/*
 * Carries out the profile commands: import, create, reorder, patch, open, read, delete and
 * re-enhance. Most edits change the profiles draft first and are then saved by
 * commit_profiles_draft; timer, tray and frontend follow-ups come after the save, so they never
 * announce a change that failed to store. Deleting the current profile is different, because the
 * running configuration and the document have to change together while the profiles lock is held.
 * The one piece of state kept here is the timer refresh hook, guarded by its own mutex.
 */
#include "src/feat/profile_actions.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "libs/logging/log.hpp"
#include "src/config/config.hpp"
#include "src/config/profiles/store.hpp"
#include "src/config/profiles/url.hpp"
#include "src/config/profiles_commit.hpp"
#include "src/core/notify/frontend_event.hpp"
#include "src/core/notify/refresh.hpp"
#include "src/enhance/templates.hpp"
#include "src/enhance/validation.hpp"
#include "src/feat/selected_nodes.hpp"
#include "src/feat/subscription.hpp"
#include "src/platform/desktop_open.hpp"
#include "src/utils/dirs/dirs.hpp"
#include "src/utils/files/files.hpp"

namespace norvane::feat {

namespace {

using config::IProfiles;
using config::PrfItem;
using config::PrfOption;

constexpr std::string_view kLocalTemplate =
    "# Profile Template for Norvane\n\nproxies: []\n\nproxy-groups: []\n\nrules: []\n";
constexpr std::string_view kLegacyTlsMarker = "TLS 1.0/1.1";

// The mutex and the slot are function-local statics, so they are constructed on first use and a
// hook can be installed at any point of startup.
std::mutex& timer_mutex() {
    static std::mutex m;
    return m;
}
TimerRefresh& timer_slot() {
    static TimerRefresh r;
    return r;
}

}  // namespace

// Replaces an earlier hook; installing an empty function turns later refreshes into no-ops.
void set_timer_refresh(TimerRefresh refresh) {
    std::lock_guard lock(timer_mutex());
    timer_slot() = std::move(refresh);
}

runtime::Task<void> refresh_profile_timer_hook() {
    TimerRefresh refresh;
    {
        // The hook is copied under the lock and awaited after the lock is released. A std::mutex
        // must be unlocked by the thread that locked it, and a coroutine may resume on another
        // one.
        std::lock_guard lock(timer_mutex());
        refresh = timer_slot();
    }
    if (refresh) co_await refresh();
}

std::string import_failure_text(const Failure& failure) {
    // A message about legacy TLS anywhere in the chain is returned alone, without the general
    // prefix, so the specific cause is not buried. Otherwise the whole chain is rendered with its
    // URLs masked.
    for (const auto& message : failure.chain()) {
        if (message.find(kLegacyTlsMarker) != std::string::npos) return message;
    }
    return "导入订阅失败: " + config::mask_urls_in_text(failure.render());
}

runtime::Task<Status> import_profile_from_url(std::string url, std::optional<PrfOption> option) {
    auto item = co_await fetch_remote_profile_item(std::move(url), std::nullopt, std::nullopt, option);
    if (!item) {
        // Masked before logging, since subscription URLs often carry access tokens.
        std::string chain = config::mask_urls_in_text(item.error().render());
        NV_LOG_ERROR(Cmd, "[导入订阅] 下载失败: {}", chain);
        co_return fail(import_failure_text(item.error()));
    }
    // The uid and the created chain uids are read out here because the item is moved into
    // append_profile_item below.
    std::string uid = item->uid.value_or("");
    auto created = created_chain_uids(*item, option);
    if (auto stored = co_await config::append_profile_item(std::move(*item)); !stored) {
        NV_LOG_ERROR(Cmd, "[导入订阅] 保存配置失败: {}", stored.error().render());
        // The profile that would have linked these chain items was not stored, so they are removed
        // again instead of staying behind unused.
        co_await discard_created_chain_items(std::move(created));
        co_return fail(stored.error().message());
    }
    if (auto saved = co_await config::commit_profiles_draft(); !saved) {
        NV_LOG_ERROR(Cmd, "[导入订阅] 保存配置文件失败: {}", saved.error().render());
        co_return fail(saved.error().message());
    }
    co_await refresh_profile_timer_hook();
    // An item without a uid gives an empty string here, and then no change event is sent.
    if (!uid.empty()) notify::send_frontend_event(notify::ProfileChanged{uid});
    co_await refresh_tray_after_profile_change();
    co_return Status{};
}

// Builds a remote item by downloading it or a local one from file_data, then stores and saves it
// the same way for both. file_data is not used for a remote profile. A missing type, a missing URL
// for a remote profile and an unknown type are refused before anything is stored.
runtime::Task<Status> create_profile(ProfileCreate request, std::optional<std::string> file_data) {
    if (!request.itype) co_return fail("type should not be null");
    PrfItem item;
    // Chain items made for this profile go again when it cannot be stored.
    std::vector<std::string> created;
    if (*request.itype == "remote") {
        if (!request.url) co_return fail("url should not be null");
        auto fetched =
            co_await fetch_remote_profile_item(*request.url, request.name, request.desc, request.option);
        if (!fetched) co_return fail(fetched.error().message());
        created = created_chain_uids(*fetched, request.option);
        item = std::move(*fetched);
    } else if (*request.itype == "local") {
        auto uid = config::new_profile_uid('L');
        if (!uid) co_return fail(uid.error().message());
        // A local profile takes over just the update interval and the five chain links; the
        // remaining options keep their defaults.
        PrfOption option;
        if (request.option) {
            option.update_interval = request.option->update_interval;
            option.merge = request.option->merge;
            option.script = request.option->script;
            option.rules = request.option->rules;
            option.proxies = request.option->proxies;
            option.groups = request.option->groups;
        }
        // Has to run before option is moved into the item, so that the stored profile names the
        // chain items made here.
        if (auto linked = co_await create_missing_chain_items(option, created); !linked)
            co_return fail(linked.error().message());
        item.uid = *uid;
        item.itype = "local";
        item.name = request.name.value_or("Local File");
        item.desc = request.desc.value_or("");
        item.file = *uid + ".yaml";
        item.updated = unix_now_seconds();
        item.option = std::move(option);
        // The template stands in for absent data only. An empty string counts as given and is
        // stored as it is.
        item.file_data = file_data ? std::move(*file_data) : std::string(kLocalTemplate);
    } else {
        co_return fail(fmt::format("invalid profile item type \"{}\"", *request.itype));
    }
    if (auto stored = co_await config::append_profile_item(std::move(item)); !stored) {
        co_await discard_created_chain_items(std::move(created));
        co_return fail(stored.error().message());
    }
    if (auto saved = co_await config::commit_profiles_draft(); !saved) co_return fail(saved.error().render());
    co_await refresh_profile_timer_hook();
    co_return Status{};
}

// Moves the active item to the index the other item had before the move. If either uid is not
// found, the list stays as it is, nothing is saved and the call still succeeds.
runtime::Task<Status> reorder_profile(std::string active_id, std::string over_id) {
    auto draft = co_await config::Config::profiles();
    bool moved = false;
    auto done = co_await draft.with_data_modify([&](IProfiles copy) -> runtime::Task<Result<IProfiles>> {
        if (!copy.items || copy.items->empty()) co_return copy;
        auto& items = *copy.items;
        std::optional<std::size_t> from, to;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (items[i].uid == active_id) from = i;
            if (items[i].uid == over_id) to = i;
        }
        if (!from || !to) co_return copy;
        PrfItem item = std::move(items[*from]);
        // The target index is not adjusted after the erase. Moving A onto C in [A, B, C] gives
        // from 0 and to 2: the erase leaves [B, C] and inserting at 2 gives [B, C, A]. Moving C
        // onto A gives [C, A, B]. The index is at most the shortened size, so the insert position
        // stays valid.
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(*from));
        items.insert(items.begin() + static_cast<std::ptrdiff_t>(*to), std::move(item));
        // Tells the code after the edit that there is something to save; the early returns leave
        // it false.
        moved = true;
        co_return copy;
    });
    if (done && moved) done = co_await config::commit_profiles_draft();
    if (!done) {
        NV_LOG_ERROR(Cmd, "重新排序配置文件失败: {} -> {}: {}", active_id, over_id, done.error().render());
        co_return fail(done.error().message());
    }
    NV_LOG_INFO(Cmd, "重新排序配置文件: {} -> {}", active_id, over_id);
    co_return Status{};
}

// Applies the fields present in the patch to one item, saves the document, and refreshes the timer
// in the background if the update settings changed.
runtime::Task<Status> patch_profile(std::string uid, ProfilePatch patch) {
    auto draft = co_await config::Config::profiles();
    bool refresh_timer = false;
    // Compared before the edit, because afterwards the old values are overwritten and patch.option
    // is moved from. The patch replaces the whole option, so an absent field counts as a change: a
    // stored interval of 60 against a patch without one triggers a refresh. If the uid is unknown,
    // the edit below reports it.
    if (auto found = config::find_profile_item(*draft.latest(), uid); found && patch.option) {
        std::optional<std::uint64_t> interval = found->option ? found->option->update_interval : std::nullopt;
        std::optional<bool> allow = found->option ? found->option->allow_auto_update : std::nullopt;
        refresh_timer = interval != patch.option->update_interval || allow != patch.option->allow_auto_update;
    }
    // Remembered now because the edit moves patch.selected away.
    bool has_selected = patch.selected.has_value();
    auto edited = co_await draft.with_data_modify([&](IProfiles copy) -> runtime::Task<Result<IProfiles>> {
        // The file name is checked before any field is touched, so a refused name leaves the item
        // unchanged.
        if (patch.file) {
            if (auto ok = config::check_profile_file_name(*patch.file); !ok)
                co_return fail("profile file must be a single filename");
        }
        PrfItem* item = nullptr;
        if (copy.items) {
            for (auto& it : *copy.items) {
                if (it.uid == uid) {
                    item = &it;
                    break;
                }
            }
        }
        if (!item) co_return fail(fmt::format("failed to find the profile item \"uid:{}\"", uid));
        // A field missing from the patch keeps its stored value. A present one replaces it whole,
        // so option is not merged member by member.
        auto take = [](auto& field, auto& from) {
            if (from) field = std::move(from);
        };
        take(item->itype, patch.itype);
        take(item->name, patch.name);
        take(item->desc, patch.desc);
        take(item->file, patch.file);
        take(item->url, patch.url);
        take(item->selected, patch.selected);
        take(item->extra, patch.extra);
        take(item->updated, patch.updated);
        take(item->option, patch.option);
        take(item->owner, patch.owner);
        co_return copy;
    });
    if (!edited) co_return edited;
    if (auto saved = co_await config::commit_profiles_draft(); !saved) co_return saved;
    // Advanced only after the new selection has been saved, so a failed patch does not move the
    // generation.
    if (has_selected) selected_nodes_generation().fetch_add(1);
    if (refresh_timer) {
        // The uid is a parameter and not a capture: the lambda object dies at the end of this
        // statement, while parameters are copied into the coroutine frame and survive suspension.
        // The patch returns without waiting for the refresh.
        runtime::spawn(
            [](std::string uid) -> runtime::Task<void> {
                NV_LOG_INFO(Timer, "Timer update settings changed, refreshing timer...");
                co_await refresh_profile_timer_hook();
                notify::send_frontend_event(notify::TimerUpdated{uid});
            }(uid),
            "timer refresh after profile patch");
    }
    co_return Status{};
}

runtime::Task<Status> view_profile(std::string uid) {
    auto draft = co_await config::Config::profiles();
    auto item = config::find_profile_item(*draft.latest(), uid);
    if (!item) co_return std::unexpected(std::move(item.error()));
    if (!item->file) co_return fail("the file field is null");
    auto path = config::profile_file_path(*item->file);
    if (!path) co_return std::unexpected(std::move(path.error()));
    std::error_code ec;
    // The error_code overload does not throw, and a path that cannot be checked is reported as not
    // found too.
    if (!std::filesystem::exists(*path, ec))
        co_return fail(fmt::format("file not found \"{}\"", path->string()));
    // Opening may block, so it runs through run_blocking, and the closure holds its own copy of
    // the path.
    co_return co_await runtime::run_blocking([p = *path] { return platform::open_with_desktop(p); });
}

// Edits only the given document and returns the file names for the caller to delete later. For
// items [remote R, merge M, local L] with R current and linked to M, deleting R leaves [L],
// returns the files of R and M, and makes L current.
Result<DeletedItems> delete_profile_item(IProfiles& doc, const std::string& uid) {
    if (!doc.items) return fail(fmt::format("failed to get the profile item \"uid:{}\"", uid));
    auto& items = *doc.items;
    auto it = std::find_if(items.begin(), items.end(), [&](const PrfItem& item) { return item.uid == uid; });
    if (it == items.end()) return fail(fmt::format("failed to get the profile item \"uid:{}\"", uid));
    DeletedItems out;
    // Moved out before the erase, because the erase invalidates the iterator and the links are
    // still needed below.
    PrfItem removed = std::move(*it);
    items.erase(it);
    if (removed.file) out.files.push_back(*removed.file);
    if (removed.option) {
        for (const auto* link : {&removed.option->merge, &removed.option->script, &removed.option->rules,
                                 &removed.option->proxies, &removed.option->groups}) {
            if (!*link) continue;
            auto chain =
                std::find_if(items.begin(), items.end(), [&](const PrfItem& i) { return i.uid == **link; });
            // A link whose item is not in the list is skipped, so a dangling uid does not stop the
            // deletion.
            if (chain == items.end()) continue;
            if (chain->file) out.files.push_back(*chain->file);
            items.erase(chain);
        }
    }
    out.was_current = doc.current == uid;
    if (out.was_current) {
        doc.current.reset();
        // The first remaining remote or local item takes over; chain items cannot be current. With
        // none left, current stays unset.
        for (const auto& item : items) {
            if (item.itype == "remote" || item.itype == "local") {
                doc.current = item.uid;
                break;
            }
        }
    }
    return out;
}

// Deletes in a fixed order: work out the new document on a copy, make it effective and saved, then
// remove files and tell the tray, the frontend and the timer. An error up to the save returns
// before any file is removed.
runtime::Task<Status> delete_profile(std::string uid) {
    auto guard = co_await config::lock_profiles_update();
    auto draft = co_await config::Config::profiles();
    // This snapshot is the state to return to when the running configuration cannot be saved, and
    // the state the plain path compares against.
    std::shared_ptr<const IProfiles> base = draft.committed();
    IProfiles working = *base;
    auto deleted = delete_profile_item(working, uid);
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));

    // Held from a committed update of the running configuration until the
    // follow-up work below is done.
    struct UpdateHold {
        bool held = false;
        // Runs on each way out of the coroutine, but ends the update only after held was set, so a
        // refused update does not end one it does not own.
        ~UpdateHold() {
            if (!held) return;
            if (auto end = profile_hooks().end_profiles_update) end();
        }
    } update_hold;
    if (deleted->was_current) {
        // What the core runs and what is saved change together, or neither
        // does: a failed save puts the previous configuration back.
        auto updated = co_await update_config_forced_with_profiles(working, *base);
        if (!updated) co_return std::unexpected(std::move(updated.error()));
        // The configuration was not taken over, so the profile stays and the user is told why. A
        // result without an outcome is reported as busy.
        if (!updated->committed) {
            const ValidationOutcome outcome = updated->outcome.value_or(ValidationOutcome::busy());
            enhance::notify_validation_result(outcome, enhance::ValidationFileKind::Yaml, "运行时配置");
            co_return fail(ipc::display_validation_outcome(outcome));
        }
        update_hold.held = true;
    } else {
        auto committed = co_await draft.with_data_modify(
            [&working, &base](IProfiles copy) -> runtime::Task<Result<IProfiles>> {
                // working was computed from base, so storing it over a document changed in the
                // meantime would lose that change. The edit fails instead.
                if (copy != *base) co_return fail(std::string(draft::kOptimisticLockFailed));
                co_return working;
            });
        if (!committed) co_return committed;
        // The guard is passed along because this function already holds the profiles lock.
        if (auto saved = co_await config::commit_profiles_draft(guard); !saved) co_return saved;
    }

    // Files go only after the document that named them is committed and saved.
    for (const auto& file : deleted->files) {
        auto path = config::profile_file_path(file);
        if (!path) continue;
        // A failed removal is only logged: the profile is already gone from the saved document, so
        // the deletion still counts as done.
        if (auto removed = co_await files::remove_file_if_exists(*path); !removed)
            NV_LOG_WARN(Config, "Failed to remove deleted profile file {}: {}", path->string(),
                        removed.error().render());
    }
    if (deleted->was_current) start_selected_nodes_activation();
    // Released before the tray, frontend and timer work, so other profile updates need not wait
    // for it.
    guard.release();
    if (auto tray = profile_hooks().update_tray) {
        if (auto updated = co_await tray(); !updated)
            NV_LOG_WARN(Cmd, "异步更新托盘菜单失败: {}", updated.error().render());
    }
    if (deleted->was_current) {
        notify::announce_frontend_refresh(notify::RefreshKind::Clash);
        // When the last profile was deleted there is no new current uid, and only the general
        // refresh is announced.
        if (working.current) notify::send_frontend_event(notify::ProfileChanged{*working.current});
    }
    co_await refresh_profile_timer_hook();
    co_return Status{};
}

// Returns the text of a profile's file. A file that does not exist reads as empty text, while an
// unknown uid, an item without a file name and a failed existence check are errors.
runtime::Task<Result<std::string>> read_profile_file(std::string uid) {
    std::optional<std::string> file;
    {
        // The scope drops the draft handle and the found item before the disk is touched; only the
        // file name is carried out.
        auto draft = co_await config::Config::profiles();
        auto item = config::find_profile_item(*draft.latest(), uid);
        if (!item) co_return fail(std::move(item.error()));
        file = item->file;
    }
    if (!file) co_return fail("could not find the file");
    auto path = config::profile_file_path(*file);
    if (!path) co_return fail(std::move(path.error()));
    std::error_code ec;
    bool exists = std::filesystem::exists(*path, ec);
    // exists leaves ec unset for a path that is simply absent, so an error here means the check
    // itself failed, for example for lack of permission.
    if (ec)
        co_return fail(
            fmt::format("failed to check profile file \"{}\": {}", path->string(), ec.message()));
    if (!exists) co_return std::string();
    config::PrfItem item;
    item.file = file;
    co_return co_await config::read_profile_item_file(item);
}

// Forces the configuration to be rebuilt and applied. A failed call comes back as an error, but a
// configuration that does not validate is a normal result: the user is notified and the caller has
// to look at the status.
runtime::Task<Result<ValidationOutcome>> enhance_profiles() {
    auto outcome = co_await update_config_with_force(true);
    if (!outcome) {
        NV_LOG_ERROR(Cmd, "enhance profiles failed: {}", outcome.error().render());
        co_return outcome;
    }
    if (outcome->status == ValidationOutcome::Status::Valid) {
        notify::announce_frontend_refresh(notify::RefreshKind::Clash);
    } else {
        NV_LOG_WARN(Cmd, "Reactivate profiles command failed validation: {}",
                    ipc::display_validation_outcome(*outcome));
        enhance::notify_validation_result(*outcome, enhance::ValidationFileKind::Yaml, "运行时配置");
    }
    co_return outcome;
}

}  // namespace norvane::feat
