#pragma once
// The profile actions behind the commands: import of a subscription,
// creation of a local or remote profile, reordering, patching a stored item,
// opening an item's file and deleting a profile with its chain items.
// Failures carry the detail the command reports; `code_detail_only` says
// whether the command shows the outermost message alone.

#include <functional>
#include <optional>
#include <string>

#include "libs/records/profiles.hpp"
#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "src/feat/hooks.hpp"

namespace norvane::feat {

// What the profile-changed event and the timer refresh need to know.
using TimerRefresh = std::function<runtime::Task<void>()>;
// The timer's schedule rebuild; the program installs the timer's own.
void set_timer_refresh(TimerRefresh refresh);
runtime::Task<void> refresh_profile_timer_hook();

// The download failure text of an import: the legacy-TLS message alone when
// it is in the chain, else "导入订阅失败: " and the whole chain.
std::string import_failure_text(const Failure& failure);

// Downloads and stores a new remote profile, saves "profiles.yaml", rebuilds
// the timer's schedule and sends "profile-changed". The failure's message is
// the command's detail.
runtime::Task<Status> import_profile_from_url(std::string url, std::optional<config::PrfOption> option);

struct ProfileCreate {
    std::optional<std::string> itype;
    std::optional<std::string> name;
    std::optional<std::string> desc;
    std::optional<std::string> url;
    std::optional<config::PrfOption> option;
};
// The failure's message is the command's detail.
runtime::Task<Status> create_profile(ProfileCreate request, std::optional<std::string> file_data);

// Moves the item `active_id` to the place of `over_id` (the last item of
// each uid counts); nothing happens when either is missing.
runtime::Task<Status> reorder_profile(std::string active_id, std::string over_id);

struct ProfilePatch {
    std::optional<std::string> itype;
    std::optional<std::string> name;
    std::optional<std::string> desc;
    std::optional<std::string> file;
    std::optional<std::string> url;
    std::optional<std::vector<config::PrfSelected>> selected;
    std::optional<config::PrfExtra> extra;
    std::optional<std::uint64_t> updated;
    std::optional<config::PrfOption> option;
    std::optional<std::string> owner;
};
runtime::Task<Status> patch_profile(std::string uid, ProfilePatch patch);

// Opens the item's file with the desktop's program for it.
runtime::Task<Status> view_profile(std::string uid);

// The text of the item's file; empty when the file is gone. The failure's
// whole chain is the command's detail.
runtime::Task<Result<std::string>> read_profile_file(std::string uid);

// Regenerates the runtime configuration from the current profile and applies
// it; a refused one is logged and sent as a notice, a valid one refreshes the
// page. The failure's message is the command's detail.
runtime::Task<Result<ValidationOutcome>> enhance_profiles();

// Deletes the profile and the chain items its option names, applies the new
// current profile when the current one went, commits, and only then removes
// the files. A refused configuration fails with the outcome's text.
runtime::Task<Status> delete_profile(std::string uid);

// Removes the item and its chain items from the document; gives the files
// to remove and whether the current profile went (then the first remaining
// local or remote item becomes current).
struct DeletedItems {
    std::vector<std::string> files;
    bool was_current = false;
};
Result<DeletedItems> delete_profile_item(config::IProfiles& doc, const std::string& uid);

}  // namespace norvane::feat
