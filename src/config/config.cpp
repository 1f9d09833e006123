/*
 * Creates the one process-wide store on first use and gives out handles to its four drafts. The
 * accessors go through global_config, so the first caller waits for the loading and later callers
 * only get a handle. Saves keep a fixed order: settle the draft, take the committed document, then
 * write that document to its file. A draft held by an open commit group is not committed by the
 * saves here. The update lock and the desktop hooks are further process-wide state, independent of
 * the store's creation.
 */
#include "src/config/config.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "libs/logging/log.hpp"
#include "libs/runtime/installed.hpp"
#include "src/config/profiles/store.hpp"
#include "src/config/settings/settings_file.hpp"
#include "src/utils/dirs/dirs.hpp"
#include "src/utils/files/files.hpp"

namespace norvane::config {

Config::Config(IClashTemp clash, IPallow pallow, IProfiles profiles, IRuntime runtime)
    : clash_(std::move(clash), std::string(kClashTypeName)),
      pallow_(std::move(pallow), std::string(kPallowTypeName)),
      profiles_(std::move(profiles), std::string(kProfilesTypeName)),
      runtime_(std::move(runtime), std::string(kRuntimeTypeName)) {}

runtime::Task<draft::Draft<IClashTemp>> Config::clash() {
    co_return (co_await global_config())->clash_;
}
runtime::Task<draft::Draft<IPallow>> Config::pallow() {
    co_return (co_await global_config())->pallow_;
}
runtime::Task<draft::Draft<IProfiles>> Config::profiles() {
    co_return (co_await global_config())->profiles_;
}
runtime::Task<draft::Draft<IRuntime>> Config::runtime() {
    co_return (co_await global_config())->runtime_;
}

runtime::Task<Config> load_config() {
    IClashTemp clash = co_await load_clash_config();
    IPallow pallow = co_await load_pallow_config();
    IProfiles profiles = co_await load_profiles_config();
    co_return Config(std::move(clash), std::move(pallow), std::move(profiles), IRuntime{});
}

runtime::Task<const Config*> ConfigCell::get(Loader loader) {
    if (set_.load(std::memory_order_acquire)) co_return &*value_;
    auto gate = co_await gate_.lock();
    // A caller that waited at the gate may find the store made by the previous holder. Without
    // this second look it would load again and replace the object that earlier callers hold a
    // pointer to.
    if (set_.load(std::memory_order_acquire)) co_return &*value_;
    // When the loader throws, the flag stays false and the guard is released on unwinding, so the
    // next caller starts a new creation.
    value_.emplace(co_await loader());
    // Set only after value_ is complete: the release store pairs with the acquire load of the
    // first check, which may then read value_ without the gate.
    set_.store(true, std::memory_order_release);
    co_return &*value_;
}

runtime::Task<const Config*> global_config() {
    // Never destroyed: work still running while the process exits may use it.
    static ConfigCell& cell = *new ConfigCell();
    co_return co_await cell.get(&load_config);
}

// ------------------------------------------------------------------ locks

namespace {

draft::AsyncMutex& config_update_lock() {
    // Never destroyed: work still running while the process exits may hold it.
    static draft::AsyncMutex& lock = *new draft::AsyncMutex();
    return lock;
}

runtime::Installed<ConfigHooks> g_hooks;

// Returned by value, so a caller suspended inside a hook keeps its own functions even when
// set_config_hooks replaces the installed ones meanwhile.
ConfigHooks current_hooks() {
    return g_hooks.get();
}

// A step whose failure is only logged: "[" + the tag's text + "] " + the
// failure's own message.
void log_failed_step(logging::LogType tag, const Failure& failure) {
    // The tag's text already carries brackets, so a failure under the tag Config is logged as
    // "[[Config]] failed to replace file" and so on.
    logging::emit(logging::Record{logging::Level::Error, "app", __FILE__, __FILE__, __LINE__,
                                  fmt::format("[{}] {}", logging::log_type_text(tag), failure.message())});
}

}  // namespace

void set_config_hooks(ConfigHooks hooks) {
    g_hooks.set(std::move(hooks));
}

void announce_refresh(RefreshKind kind) {
    ConfigHooks hooks = current_hooks();
    if (hooks.announce_refresh) hooks.announce_refresh(kind);
}

runtime::Task<ConfigUpdateGuard> lock_config_update() {
    co_return co_await config_update_lock().lock();
}

// Unlike lock_config_update this does not wait: while another update holds the lock, the result is
// an empty optional.
std::optional<ConfigUpdateGuard> try_lock_config_update() {
    return config_update_lock().try_lock();
}

// ------------------------------------------------------------------ saves

namespace {

// Commits the pending draft unless an open commit group holds it: that draft
// is the group's to commit or roll back, and a rolled-back change must not
// reach memory or the file.
template <class T>
void commit_unless_grouped(draft::Draft<T>& draft) {
    if (!draft.try_begin_commit()) return;
    draft.commit();
    draft.end_commit();
}

runtime::Task<void> save_clash_document() {
    try {
        auto draft = co_await Config::clash();
        commit_unless_grouped(draft);
        auto doc = draft.committed();
        if (auto saved = co_await save_clash_config(*doc); !saved)
            log_failed_step(logging::LogType::Config, saved.error());
    } catch (const std::exception& e) {
        log_failed_step(logging::LogType::Config, Failure(e.what()));
    }
}

runtime::Task<void> save_pallow_document() {
    try {
        auto draft = co_await Config::pallow();
        commit_unless_grouped(draft);
        auto doc = draft.committed();
        if (auto saved = co_await save_pallow_config(*doc); !saved)
            log_failed_step(logging::LogType::Config, saved.error());
    } catch (const std::exception& e) {
        log_failed_step(logging::LogType::Config, Failure(e.what()));
    }
}

runtime::Task<void> save_profiles_document() {
    try {
        // Taken before the commit and kept through the write, so no other task that takes the
        // profiles lock can come between the two steps.
        auto guard = co_await lock_profiles_update();
        auto draft = co_await Config::profiles();
        commit_unless_grouped(draft);
        auto doc = draft.committed();
        if (auto saved = co_await persist_profiles(*doc); !saved)
            log_failed_step(logging::LogType::Config, saved.error());
    } catch (const std::exception& e) {
        log_failed_step(logging::LogType::Config, Failure(e.what()));
    }
}

}  // namespace

runtime::Task<void> save_all_configs() {
    using namespace boost::asio::experimental::awaitable_operators;
    NV_LOG_DEBUG(Config, "save all draft data");
    // Each save handles its own failure, so none of them ends the others early.
    co_await (save_clash_document() && save_pallow_document() && save_profiles_document());
    NV_LOG_INFO(Config, "save all draft data finished");
}

runtime::Task<Status> check_document_save(StoredDocument document) {
    Result<std::filesystem::path> path = [&]() -> Result<std::filesystem::path> {
        switch (document) {
            case StoredDocument::Settings:
                return dirs::pallow_config_path();
            case StoredDocument::Profiles:
                return dirs::profiles_path();
            // The base configuration's path is put together after the switch, from the home folder
            // and kClashConfigFile.
            case StoredDocument::BaseConfig:
                break;
        }
        auto home = dirs::app_home_dir();
        if (!home) return home;
        return *home / kClashConfigFile;
    }();
    if (!path) co_return std::unexpected(std::move(path.error()));
    co_return co_await files::check_write_keeping_link(std::move(*path));
}

runtime::Task<Status> turn_off_tun_setting() {
    auto draft = co_await Config::pallow();
    auto turn_off = [](IPallow& settings) { settings.enable_tun_mode = false; };
    if (draft.try_begin_commit()) {
        // Other edits already pending in the draft are committed together with this one.
        draft.edit_draft(turn_off);
        draft.commit();
        draft.end_commit();
    } else {
        // An open commit group holds the draft: TUN mode goes off in the
        // committed settings, and in the group's draft so that its commit
        // keeps it off; nothing of the group's change is committed here.
        draft.edit_draft(turn_off);
        // Works on a copy of the committed settings, not of the draft, so an uncommitted group
        // edit such as a new language stays out of the committed settings and of the file saved
        // below.
        auto changed = co_await draft.with_data_modify([&](IPallow copy) -> runtime::Task<Result<IPallow>> {
            turn_off(copy);
            co_return copy;
        });
        if (!changed) co_return changed;
    }
    auto doc = draft.committed();
    // A failed write leaves TUN mode off in memory and ends here, before the front-end or the tray
    // is told.
    if (auto saved = co_await save_pallow_config(*doc); !saved) co_return saved;
    ConfigHooks hooks = current_hooks();
    if (hooks.announce_refresh) hooks.announce_refresh(RefreshKind::Settings);
    // The setting is saved by now, so a tray that can't be rebuilt does not turn the result into a
    // failure.
    if (hooks.update_tray_menu) (void)co_await hooks.update_tray_menu();
    co_return Status{};
}

runtime::Task<Status> update_tray_menu() {
    ConfigHooks hooks = current_hooks();
    if (!hooks.update_tray_menu) co_return Status{};
    co_return co_await hooks.update_tray_menu();
}

}  // namespace norvane::config
