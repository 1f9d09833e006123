#pragma once
// The process's one configuration store: the base core configuration, the
// settings, the profiles document and the generated runtime document, each in
// its own Draft. Created on first use by global_config, which loads the three
// stored documents from the home folder; never replaced afterwards.
//
// Also here: the configuration-update lock (one update of the runtime
// configuration at a time), the save of all stored documents on quit, and the
// switch that turns TUN mode off.

#include <functional>
#include <optional>

#include "libs/draft/async_mutex.hpp"
#include "libs/draft/draft.hpp"
#include "libs/records/profiles.hpp"
#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "src/config/clash.hpp"
#include "src/config/runtime_doc.hpp"
#include "src/config/settings/ipallow.hpp"

namespace norvane::config {

inline constexpr std::string_view kPallowTypeName = "app_lib::config::pallow::IPallow";

class Config {
public:
    Config(IClashTemp clash, IPallow pallow, IProfiles profiles, IRuntime runtime);

    const draft::Draft<IClashTemp>& clash_draft() const { return clash_; }
    const draft::Draft<IPallow>& pallow_draft() const { return pallow_; }
    const draft::Draft<IProfiles>& profiles_draft() const { return profiles_; }
    const draft::Draft<IRuntime>& runtime_draft() const { return runtime_; }

    // Handles to the documents of the process-wide store (created on first use).
    static runtime::Task<draft::Draft<IClashTemp>> clash();
    static runtime::Task<draft::Draft<IPallow>> pallow();
    static runtime::Task<draft::Draft<IProfiles>> profiles();
    static runtime::Task<draft::Draft<IRuntime>> runtime();

private:
    draft::Draft<IClashTemp> clash_;
    draft::Draft<IPallow> pallow_;
    draft::Draft<IProfiles> profiles_;
    draft::Draft<IRuntime> runtime_;
};

// Builds a store from the files of the home folder: "config.yaml",
// "pallow.yaml" and "profiles.yaml" (each loader logs its own failures and
// falls back), and the empty runtime document. Never fails.
runtime::Task<Config> load_config();

// A store created once by the first caller; the others wait for it. When the
// creating task is dropped midway, the next caller creates it afresh.
class ConfigCell {
public:
    using Loader = std::function<runtime::Task<Config>()>;
    runtime::Task<const Config*> get(Loader loader);

private:
    std::atomic<bool> set_{false};
    std::optional<Config> value_;
    draft::AsyncMutex gate_;
};

// The process-wide store, loaded by load_config on the first call.
runtime::Task<const Config*> global_config();

// The configuration-update lock: one update of the runtime configuration (or
// of what it is built from) at a time.
using ConfigUpdateGuard = draft::AsyncMutex::Guard;
inline constexpr std::string_view kConfigUpdateBusy = "configuration update is already running";
runtime::Task<ConfigUpdateGuard> lock_config_update();
std::optional<ConfigUpdateGuard> try_lock_config_update();

// Commits pending drafts and writes "config.yaml", "pallow.yaml" and
// "profiles.yaml" concurrently (the profiles save under the profiles lock);
// failures are only logged.
runtime::Task<void> save_all_configs();

// The stored documents a change of the user's is kept in: "pallow.yaml",
// "config.yaml" and "profiles.yaml".
enum class StoredDocument : std::uint8_t { Settings, BaseConfig, Profiles };

// Whether the document's save would write its file now
// (files::check_write_keeping_link): asked by every action of the user's
// that is saved in the document, before its change takes effect in the
// core, on the desktop or in memory. A file kept elsewhere through a link of
// the user's that no save can write through refuses the change with the one
// line that names the link; a change shown as done would be gone at the next
// start.
runtime::Task<Status> check_document_save(StoredDocument document);

// Sets `enable_tun_mode` to false, commits, saves "pallow.yaml", then asks
// the web view to refresh its settings and rebuilds the tray menu. Returns
// the save's failure (nothing is refreshed then).
runtime::Task<Status> turn_off_tun_setting();

// What the front-end is asked to reload.
enum class RefreshKind : std::uint8_t { ClashConfig = 0, Settings = 1, Profiles = 2, Proxies = 3 };

// The desktop side installs these; unset hooks do nothing.
struct ConfigHooks {
    std::function<void(RefreshKind)> announce_refresh;
    std::function<runtime::Task<Status>()> update_tray_menu;
};
void set_config_hooks(ConfigHooks hooks);
// Asks the front-end to reload `kind` through the installed hook.
void announce_refresh(RefreshKind kind);
// Rebuilds the tray menu through the installed hook; succeeds doing nothing
// when there is no tray.
runtime::Task<Status> update_tray_menu();

}  // namespace norvane::config
