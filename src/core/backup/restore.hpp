#pragma once
// Putting a backup back: the archive is checked entry by entry and unpacked
// into a staging folder inside the home folder, and only then are its files
// moved over the home folder's; a refused archive leaves the home as it was.
// Afterwards the documents are reloaded and the restored settings applied.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "libs/draft/async_mutex.hpp"
#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "libs/values/value.hpp"
#include "src/config/settings/ipallow.hpp"
#include "src/utils/files/files.hpp"

namespace norvane::backup {

// Bounds of an archive a restore accepts. Each file is bounded as its reader
// bounds it, by the bytes it unpacks to (whatever size the archive claims):
// the settings, the base configuration, the DNS settings and the profile
// list as documents, a profile as a subscription download.
struct RestoreLimits {
    std::size_t max_entries = 1024;
    std::uint64_t max_total_bytes = std::uint64_t{1} << 30;
    std::uint64_t max_document_bytes = files::kMaxDocumentBytes;
    std::uint64_t max_profile_bytes = files::kMaxProfileFileBytes;
};

// A checked archive unpacked into `folder` (inside the home folder);
// `files` are its file entries relative to it, in archive order.
struct StagedRestore {
    std::filesystem::path folder;
    std::vector<std::filesystem::path> files;
};

// Checks every entry of the archive and unpacks it into a new private folder
// in `home`. Accepted: "profiles/", "profiles/<name>", "config.yaml",
// "pallow.yaml", "dns_config.yaml" and "profiles.yaml", as regular files (the
// first as a folder), unencrypted, each once, within the limits. Anything
// else fails (a file beyond its bound as soon as it is, before more of it is
// read), and the staging folder is removed. Blocking.
Result<StagedRestore> stage_backup_archive(const std::filesystem::path& archive,
                                           const std::filesystem::path& home, const RestoreLimits& limits);

// Marks the staging folder complete, moves the staged files over the home
// folder's and removes the staging folder. Blocking. A start after a kill
// in between finishes the moves (see recover_interrupted_restores).
Status swap_in_staged_files(const StagedRestore& staged, const std::filesystem::path& home);

// The first step of swap_in_staged_files: records, durably, that the staged
// files are complete and which they are. From then on the restore counts as
// made. Blocking.
Status mark_staged_restore_ready(const StagedRestore& staged);

// Cleans up after restores that were cut off (the program killed or the
// machine down): a staging folder that was never marked complete is removed
// with everything in it, and a swap that was marked complete is finished
// and its folder removed. One log line for each says which. Blocking; run
// at start, before the documents are read, by the one running instance.
void recover_interrupted_restores(const std::filesystem::path& home);

// The keys of "config.yaml" that stay this installation's whatever an
// archive holds: the controller (address, socket, origins, TLS, secret),
// the web UI, authentication, LAN access, the bind address and the log
// level.
const std::vector<std::string>& installation_clash_keys();

// Removes a staging folder with everything in it. Blocking.
void discard_staged_restore(const StagedRestore& staged);

// The settings in force when a restore starts that an archive may not
// change: the WebDAV values, the start-up script (a program the next start
// runs), whether the controller listens on its network address and whether
// the core makes its TUN device (with the routes and firewall rules the
// "tun" options ask for). They replace whatever the restored settings hold.
struct CarriedSettings {
    std::optional<std::string> url;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> startup_script;
    std::optional<bool> external_controller;
    std::optional<bool> tun_mode;
    // This installation's values of installation_clash_keys (those it has).
    values::YamlMapping clash_keys;
    // This installation's own devices, file servers and bindings inside its
    // sections (enhance::base_entry_sections): an archive's equal ones stay.
    values::YamlMapping base_sections;
};

// Drops from the staged files every "profiles/<name>" that the "profiles.yaml"
// in force after the restore (the staged one, else the home's) does not name
// as an item's file; such files are removed from the staging folder and
// logged. Blocking.
void keep_named_profile_files(StagedRestore& staged, const std::filesystem::path& home);

// What a restore asks of the system proxy and the settings coordinator.
// Unset hooks are steps this build does not have.
struct RestoreHooks {
    // Held while the system proxy is turned off.
    std::function<runtime::Task<draft::AsyncMutex::Guard>()> lock_service_action;
    // Writes the system-proxy state the committed settings ask for.
    std::function<runtime::Task<Status>()> apply_system_proxy;
    std::function<runtime::Task<Status>()> reapply_system_proxy_and_guard;
    // Applies the whole restored settings document as a settings patch.
    std::function<runtime::Task<Status>(config::IPallow)> patch_settings;
};
void set_restore_hooks(RestoreHooks hooks);

// Reloads the documents from the home folder and applies the restored
// settings with the carried values.
runtime::Task<Status> apply_restored_config(CarriedSettings carried);

runtime::Task<Status> restore_local_backup_archive(std::string file_name);
runtime::Task<Status> restore_webdav_backup_archive(std::string file_name);

}  // namespace norvane::backup
