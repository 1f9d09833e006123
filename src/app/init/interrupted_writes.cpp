#include "src/app/init/interrupted_writes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "libs/logging/log.hpp"
#include "src/config/profiles/import_record.hpp"
#include "src/config/profiles/store.hpp"
#include "src/platform/process.hpp"
#include "src/utils/files/files.hpp"
#include "src/utils/files/held_folder.hpp"
#include "src/utils/files/own_link.hpp"

namespace norvane::init {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProfilesFolder = "profiles";

bool is_plain_file(const files::HeldFolder& folder, const std::string& name) {
    auto st = folder.status(name);
    return st && S_ISREG(st->st_mode);
}

void remove_listed(const files::HeldFolder& folder, const std::vector<std::string>& names,
                   const fs::path& shown_as, std::vector<std::string>& removed,
                   std::vector<std::string>* failed = nullptr) {
    for (const std::string& name : names) {
        if (auto gone = folder.remove(name); !gone) {
            NV_LOG_WARN(File, "failed to remove what a cut-off write left behind {}: {}",
                        files::quote_path(shown_as / name), gone.error().render());
            if (failed) failed->push_back(name);
            continue;
        }
        removed.push_back(files::quote_path(shown_as / name));
    }
}

// The recorded files of imports cut off before "profiles.yaml" listed them.
// Listed names and names with nothing of ours behind them leave the record;
// a file that could not be removed stays in it for the next start.
void remove_unfinished_imports(const fs::path& home, const files::HeldFolder& profiles,
                               const std::optional<config::IProfiles>& listing, NoListing no_listing,
                               std::vector<std::string>& removed) {
    auto recorded = config::read_import_record_blocking(home);
    if (!recorded) {
        NV_LOG_WARN(
            File, "the record of unfinished profile imports cannot be read, so no file is removed for it: {}",
            recorded.error().render());
        return;
    }
    if (recorded->empty()) return;
    if (!listing && no_listing == NoListing::Lost) {
        NV_LOG_WARN(File,
                    "profiles.yaml is missing or cannot be read, and the list that takes its place cannot "
                    "tell whether it named them: the files of unfinished profile imports are kept and no "
                    "longer recorded: {}",
                    fmt::join(*recorded, ", "));
        if (auto dropped =
                config::release_import_files_blocking(home, [](const std::string&) { return true; });
            !dropped) {
            NV_LOG_WARN(File, "failed to update the record of unfinished profile imports: {}",
                        dropped.error().render());
        }
        return;
    }
    if (!listing) {
        NV_LOG_WARN(File,
                    "profiles.yaml cannot be read as this program writes it, so the files of unfinished "
                    "profile imports are kept for now: {}",
                    fmt::join(*recorded, ", "));
        return;
    }
    std::vector<std::string> unfinished;
    for (const std::string& name : *recorded) {
        if (!config::profiles_list_file(*listing, name) && is_plain_file(profiles, name))
            unfinished.push_back(name);
    }
    std::vector<std::string> failed;
    remove_listed(profiles, unfinished, fs::path(kProfilesFolder), removed, &failed);
    auto settled = config::release_import_files_blocking(
        home, [&failed](const std::string& name) { return std::ranges::find(failed, name) == failed.end(); });
    if (!settled) {
        NV_LOG_WARN(File, "failed to update the record of unfinished profile imports: {}",
                    settled.error().render());
    }
}

// The list as this program writes it once it holds a profile: a document
// without an item list (empty, "items:" alone, a mistyped key) names nothing
// reliably, so it decides nothing.
std::optional<config::IProfiles> profiles_list_as_written(config::IProfiles read) {
    if (!read.items) return std::nullopt;
    return read;
}

// A save through the user's link at `link` writes its temporary file beside
// the file the link leads to, named after it: one of the user's whose writer
// has ended is removed there, where the link still leads the user's own way.
void remove_leftovers_beside_link_target(const fs::path& link, std::vector<std::string>& removed) {
    struct stat st {};
    const uid_t uid = ::geteuid();
    if (::lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || st.st_uid != uid) return;
    auto end = files::follow_link(link, uid);
    if (!end || end->refused || !end->file || end->file_folder.get() < 0) return;
    // The folder the judgement pinned, not its path again.
    auto folder = files::HeldFolder::open(fmt::format("/proc/self/fd/{}", end->file_folder.get()), true);
    if (!folder) return;
    const std::string prefix = fs::path(end->file_name).stem().string() + ".tmp-";
    // A shared folder with the sticky bit may hold another account's file of
    // any name beside the user's.
    std::vector<std::string> ours;
    for (std::string& name : files::dead_writers_files(*folder)) {
        const auto st = folder->status(name);
        if (name.starts_with(prefix) && st && st->st_uid == uid) ours.push_back(std::move(name));
    }
    remove_listed(*folder, ours, end->file->parent_path(), removed);
}

}  // namespace

void remove_interrupted_write_leftovers_blocking(const fs::path& home,
                                                 const std::optional<config::IProfiles>& listing,
                                                 NoListing no_listing) {
    auto held_home = files::HeldFolder::open(home);
    if (!held_home) {
        NV_LOG_WARN(File, "the home folder {} cannot be opened to look for what cut-off writes left: {}",
                    files::quote_path(home), held_home.error().render());
        return;
    }
    std::vector<std::string> removed;
    remove_listed(*held_home, files::dead_writers_files(*held_home), fs::path(), removed);

    // The profiles folder only as itself: a link in its place is not followed.
    if (auto profiles = held_home->open_child(kProfilesFolder)) {
        remove_listed(*profiles, files::dead_writers_files(*profiles), fs::path(kProfilesFolder), removed);
        remove_unfinished_imports(home, *profiles, listing, no_listing, removed);
    }

    for (const char* name : {"config.yaml", "pallow.yaml", "profiles.yaml"})
        remove_leftovers_beside_link_target(home / name, removed);

    if (!removed.empty()) {
        NV_LOG_WARN(File, "removed what writes cut off at the end of an earlier run left in {}: {}",
                    files::quote_path(home), fmt::join(removed, ", "));
    }
}

runtime::Task<void> remove_interrupted_write_leftovers(fs::path home) {
    const fs::path list = home / "profiles.yaml";
    std::optional<config::IProfiles> listing;
    NoListing no_listing = NoListing::Waits;
    if (auto read = co_await config::read_profiles_file(list)) {
        listing = profiles_list_as_written(std::move(*read));
    } else {
        no_listing = NoListing::Lost;
    }
    co_await runtime::run_blocking([&home, &listing, no_listing] {
        remove_interrupted_write_leftovers_blocking(home, listing, no_listing);
    });
}

}  // namespace norvane::init
