/*
 * Completes the configuration at start-up: it inserts the global chain items that a loaded profile
 * list lacks, then sets the translation language. Both steps are coroutines that read the latest
 * drafts of the shared config store. init_config_defaults runs them in order, so a failed
 * insertion ends it before the locale is set.
 */
#include "src/app/startup_defaults.hpp"

#include "libs/i18n/i18n.hpp"
#include "libs/logging/log.hpp"
#include "src/config/config.hpp"
#include "src/config/profiles/store.hpp"
#include "src/enhance/templates.hpp"

namespace norvane::app {

namespace {

// A document without an item list also gives false, so a caller that must tell "absent" from "not
// loaded" has to check `items` first.
bool has_item(const config::IProfiles& doc, std::string_view uid) {
    if (!doc.items) return false;
    for (const auto& item : *doc.items) {
        if (item.uid == uid) return true;
    }
    return false;
}

}  // namespace

runtime::Task<Status> ensure_default_chain_items() {
    const config::Config* store = co_await config::global_config();
    const auto& profiles = store->profiles_draft();
    // Without a list, has_item would report both items as missing and they would be inserted over
    // profiles that merely failed to load. Success is returned, so the locale step still runs.
    if (!profiles.latest()->items) {
        NV_LOG_WARN(Config, "Profile items 无法加载，跳过默认项初始化以保留现有配置文件");
        co_return Status{};
    }
    // The global items are the program's own templates, written again at
    // every start until a save lists them: not an import whose files a
    // cut-off start would leave, so they stay out of that record.
    if (!has_item(*profiles.latest(), "Merge")) {
        if (auto added =
                co_await config::insert_profile_item(profiles, enhance::merge_template_text("Merge"), false);
            !added)
            co_return added;
    }
    // latest() is asked again because the insertion above may have changed the draft.
    if (!has_item(*profiles.latest(), "Script")) {
        if (auto added = co_await config::insert_profile_item(profiles,
                                                              enhance::script_template_text("Script"), false);
            !added)
            co_return added;
    }
    co_return Status{};
}

std::string startup_locale(const std::optional<std::string>& language,
                           const std::optional<std::string>& system) {
    if (language && !language->empty()) {
        // A language that is set but unsupported falls through to the system's tag, just as an
        // unset or empty one does.
        if (auto code = i18n::resolve_locale_code(*language)) return *code;
    }
    if (system) {
        if (auto code = i18n::resolve_locale_code(*system)) return *code;
    }
    return "zh";
}

runtime::Task<void> apply_startup_locale() {
    const config::Config* store = co_await config::global_config();
    i18n::set_current_locale(
        startup_locale(store->pallow_draft().latest()->language, i18n::system_locale_tag()));
}

runtime::Task<Status> init_config_defaults() {
    if (auto items = co_await ensure_default_chain_items(); !items) co_return items;
    co_await apply_startup_locale();
    co_return Status{};
}

}  // namespace norvane::app
