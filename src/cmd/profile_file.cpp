/*
 * Saves the text of a profile file and takes it back when it turns out not to work. The new text
 * is written first, then validated on disk, and, if the current profile uses the file, applied to
 * the running core. A failure or a rejection at either stage restores the earlier content, or
 * removes a file that was not there before. The save holds a lock on the path throughout, and the
 * helpers decide which names are accepted and which items the current profile depends on.
 */
#include "src/cmd/profile_file.hpp"

#include <memory>

#include <fmt/format.h>

#include "libs/logging/log.hpp"
#include "src/config/config.hpp"
#include "src/config/profiles/store.hpp"
#include "src/core/auto_backup/auto_backup.hpp"
#include "src/core/manager/core_manager.hpp"
#include "src/core/notify/refresh.hpp"
#include "src/core/validate/file_validation.hpp"
#include "src/enhance/chain/chain_items.hpp"
#include "src/cmd/keyed_locks.hpp"
#include "src/utils/dirs/dirs.hpp"
#include "src/utils/files/files.hpp"

namespace norvane::cmd {

namespace fs = std::filesystem;
using enhance::ValidationFileKind;
using enhance::ValidationOutcome;

namespace {

constexpr std::string_view kSingleFileName = "profile file must be a single filename";

// Saves of one file run one at a time, so that a restore never overwrites a
// later save.
KeyedLocks<fs::path>& file_locks() {
    // One table for the whole process; with a table per call, two saves of one path would not wait
    // for each other.
    static KeyedLocks<fs::path> locks;
    return locks;
}

bool is_valid(const ValidationOutcome& outcome) {
    return outcome.status == ValidationOutcome::Status::Valid;
}

// Puts the previous text back, or removes a file that did not exist before.
runtime::Task<Status> restore(fs::path path, std::string previous, bool existed) {
    if (existed) co_return co_await files::write_file_atomic(std::move(path), std::move(previous));
    co_return co_await files::remove_file_if_exists(std::move(path));
}

std::string_view label_of(ValidationFileKind kind) {
    switch (kind) {
        case ValidationFileKind::Script:
            return "脚本文件";
        case ValidationFileKind::Merge:
            return "合并配置文件";
        case ValidationFileKind::Yaml:
            return "YAML配置文件";
    }
    // Reached only by a value outside the enumerators; it keeps the function from ending without a
    // return.
    return "YAML配置文件";
}

}  // namespace

Status ensure_single_file_name(std::string_view name) {
    // Accepts a plain name such as "a.yaml" and refuses "", "..", "a/b", "a\b" and "c:a". A NUL is
    // refused because the system calls would end the path there.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\\') != std::string_view::npos || name.find(':') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        return fail(std::string(kSingleFileName));
    }
    return {};
}

// Tells whether a change to this item can alter the running configuration: it is the current
// profile, a global item, or one of the five chain items the profile refers to. Without a current
// profile nothing matches, and if the current uid has no item, only that uid itself does.
bool is_current_profile_file(const config::IProfiles& profiles, std::string_view uid) {
    if (!profiles.current) return false;
    if (uid == *profiles.current) return true;
    auto current = config::find_profile_item(profiles, *profiles.current);
    if (!current) return false;
    // The chain applies the global items to every profile, besides its own.
    if (uid == chain::kGlobalMergeUid || uid == chain::kGlobalScriptUid) return true;
    const auto& option = current->option;
    auto chain_uid = [&](const std::optional<std::string> config::PrfOption::*field,
                         std::string_view fallback) {
        // A chain item the profile does not name falls back to the default uid. With rules set to
        // "r1", the list below holds "r1" in place of "Rules"; with no rules set, it holds
        // "Rules".
        if (option && (*option).*field) return std::string(*((*option).*field));
        return std::string(fallback);
    };
    for (const auto& candidate :
         {chain_uid(&config::PrfOption::merge, "Merge"), chain_uid(&config::PrfOption::script, "Script"),
          chain_uid(&config::PrfOption::rules, "Rules"), chain_uid(&config::PrfOption::proxies, "Proxies"),
          chain_uid(&config::PrfOption::groups, "Groups")}) {
        if (uid == candidate) return true;
    }
    return false;
}

std::optional<std::string> take_profile_item_file(std::vector<config::PrfItem>& items,
                                                  std::optional<std::string_view> uid) {
    // Removes the first matching item and hands over its file name. An empty uid matches the first
    // item that has no uid. An empty result can mean either that nothing matched or that the
    // removed item had no file.
    for (auto it = items.begin(); it != items.end(); ++it) {
        bool match = uid ? (it->uid && *it->uid == *uid) : !it->uid;
        if (!match) continue;
        // Moved out before the erase, which destroys the item and invalidates the iterator.
        std::optional<std::string> file = std::move(it->file);
        items.erase(it);
        return file;
    }
    return std::nullopt;
}

runtime::Task<Result<ValidationOutcome>> save_profile_file(std::string uid,
                                                           std::optional<std::string> file_data) {
    std::optional<auto_backup::AutoBackupReason> backup;
    if (uid == "Merge") backup = auto_backup::AutoBackupReason::GlobalMerge;
    if (uid == "Script") backup = auto_backup::AutoBackupReason::GlobalScript;
    // With no text there is nothing to save: the call succeeds without touching the file or
    // triggering a backup.
    if (!file_data) co_return ValidationOutcome::valid();

    std::string file_name;
    bool is_merge = false, is_script = false, affects_current = false;
    {
        // What the save needs is copied out inside this block, so the profiles handle is gone
        // before the file work and the core update start.
        auto profiles = co_await config::Config::profiles();
        auto doc = profiles.latest();
        auto item = config::find_profile_item(*doc, uid);
        if (!item) co_return fail(fmt::format("failed to get the profile item \"uid:{}\"", uid));
        is_merge = item->itype == "merge";
        if (!item->file) co_return fail("file field is null");
        file_name = *item->file;
        is_script = item->itype == "script" || file_name.ends_with(".js");
        affects_current = is_current_profile_file(*doc, uid);
    }
    // The name is joined to the profiles folder below, and a separator or ".." in it could lead
    // the path out of that folder.
    if (auto single = ensure_single_file_name(file_name); !single) co_return fail(single.error());
    auto home = dirs::app_home_dir();
    if (!home) co_return fail(home.error());
    const fs::path path = *home / "profiles" / file_name;
    auto lock = file_locks().lock_for(path);
    // Taken before the old text is read. Otherwise a second save could read the first one's
    // unchecked text as its previous content and later restore it. The guard is declared after the
    // lock pointer, so it is released first.
    auto held = co_await lock->lock();

    std::error_code ec;
    const bool existed = fs::exists(path, ec);
    // A failed check must not count as a missing file, because a later restore would then delete a
    // file that exists.
    if (ec)
        co_return fail(fmt::format("failed to check profile file \"{}\": {}", path.string(), ec.message()));
    std::string previous;
    if (existed) {
        // The reader takes a profile item, so a bare one with just the file name set is enough.
        config::PrfItem only_file;
        only_file.file = file_name;
        auto text = co_await config::read_profile_item_file(only_file);
        if (!text) co_return fail(text.error());
        previous = std::move(*text);
    }
    // The validator takes a path, so the text has to be on disk before it can be checked.
    if (auto written = co_await files::write_file_atomic(path, std::move(*file_data)); !written) {
        co_return fail(written.error());
    }

    // The script test comes first: a merge item whose file ends in ".js" is reported as a script.
    const ValidationFileKind kind = is_script
                                        ? ValidationFileKind::Script
                                        : (is_merge ? ValidationFileKind::Merge : ValidationFileKind::Yaml);
    auto checked = co_await validate::validate_config_file(path.string(), is_merge);
    // An error means the check could not be carried out; a text that was checked and rejected
    // arrives as an outcome that is not valid. Both put the old content back, and a failed restore
    // is returned in place of the original problem.
    if (!checked) {
        NV_LOG_ERROR(Config, "[cmd配置save] 验证过程发生错误: {}", checked.error().render());
        if (auto restored = co_await restore(path, previous, existed); !restored)
            co_return fail(restored.error());
        co_return fail(checked.error().message());
    }
    if (!is_valid(*checked)) {
        NV_LOG_WARN(Config, "[cmd配置save] 文件验证失败: {}", ipc::display_validation_outcome(*checked));
        if (auto restored = co_await restore(path, previous, existed); !restored)
            co_return fail(restored.error());
        enhance::notify_validation_result(*checked, kind, label_of(kind));
        co_return *checked;
    }
    // A file the current profile does not use is finished after validation, without touching the
    // core.
    if (affects_current) {
        NV_LOG_INFO(Config, "[cmd配置save] 保存项影响当前运行时配置，开始统一应用");
        auto applied = co_await manager::core_manager()->update_config_with_force(true);
        if (!applied) {
            NV_LOG_ERROR(Config, "[cmd配置save] 运行时配置应用错误: {}", applied.error().render());
            if (auto restored = co_await restore(path, previous, existed); !restored)
                co_return fail(restored.error());
            co_return fail(applied.error().message());
        }
        // The file passed its own check, but the configuration built with it did not. The notice
        // therefore names the runtime configuration, not the kind of file saved.
        if (!is_valid(*applied)) {
            NV_LOG_WARN(Config, "[cmd配置save] 运行时配置应用失败: {}",
                        ipc::display_validation_outcome(*applied));
            if (auto restored = co_await restore(path, previous, existed); !restored)
                co_return fail(restored.error());
            enhance::notify_validation_result(*applied, ValidationFileKind::Yaml, "运行时配置");
            co_return *applied;
        }
        notify::announce_frontend_refresh(notify::RefreshKind::Clash);
    }
    // Reached only when the save has stood, so a text that was rolled back triggers no backup.
    if (backup) auto_backup::trigger_auto_backup(*backup);
    co_return ValidationOutcome::valid();
}

}  // namespace norvane::cmd
