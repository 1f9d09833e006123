/*
 * Changes the core's mode through the controller, then records it in the clash document and saves
 * that to disk. Nothing is recorded until the controller has accepted the patch, and a failed save
 * afterwards does not take the mode back. Requests go through ModeControllerCalls: calls() fills
 * each entry that was not installed with a request to the app's controller, so one entry can be
 * replaced without the other.
 */
#include "src/feat/proxy/clash_mode.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "libs/controller/mihomo.hpp"
#include "libs/logging/log.hpp"
#include "libs/runtime/installed.hpp"
#include "libs/shell/handle/app_handle.hpp"
#include "src/config/clash.hpp"
#include "src/config/config.hpp"
#include "src/core/notify/refresh.hpp"
#include "src/core/tray/tray.hpp"

namespace norvane::feat {

namespace {

runtime::Installed<ModeControllerCalls> g_calls;

// Looked up for each request instead of being kept; a missing app handle and an unregistered
// controller give different messages.
Result<std::shared_ptr<controller::Mihomo>> app_controller() {
    auto app = handle::app_handle_if_set();
    if (!app) return fail("App handle not initialized");
    auto mihomo = app->state<controller::Mihomo>();
    if (!mihomo) return fail("the controller plugin is not registered");
    return mihomo;
}

// Completes a copy and does not write the defaults back to g_calls, so calls installed later still
// take effect. The defaults look up the controller only when they run, so a missing app shows as a
// failed request, not as an error here.
ModeControllerCalls calls() {
    ModeControllerCalls c = g_calls.get();
    if (!c.patch_base_config) {
        c.patch_base_config = [](values::JsonValue patch) -> runtime::Task<Status> {
            auto mihomo = app_controller();
            if (!mihomo) co_return fail(mihomo.error());
            auto patched = co_await (*mihomo)->request_patch_base_config(std::move(patch));
            if (!patched) co_return fail(patched.error().text());
            co_return Status{};
        };
    }
    if (!c.close_all_connections) {
        c.close_all_connections = []() -> runtime::Task<Status> {
            auto mihomo = app_controller();
            if (!mihomo) co_return fail(mihomo.error());
            auto closed = co_await (*mihomo)->request_close_all_connections();
            if (!closed) co_return fail(closed.error().text());
            co_return Status{};
        };
    }
    return c;
}

// Takes the calls by value because the task is spawned and may outlive change_clash_mode. Nobody
// awaits its result, so a failure can only be logged.
runtime::Task<void> close_connections_after_mode_change(ModeControllerCalls c) {
    if (auto closed = co_await c.close_all_connections(); !closed)
        NV_LOG_ERROR(Core, "Failed to close all connections after changing clash mode: {}",
                     closed.error().render());
}

}  // namespace

void set_mode_controller_calls(ModeControllerCalls c) {
    g_calls.set(std::move(c));
}

runtime::Task<Status> close_all_connections() {
    // The temporary from calls() lives until the end of the full expression, which includes the
    // co_await, so the function object outlasts its task.
    co_return co_await calls().close_all_connections();
}

// Returns an error only when the document check or the controller's patch failed. Later failures,
// of the save or the tray, are logged and the change still counts as done.
runtime::Task<std::expected<void, std::string>> change_clash_mode(std::string mode) {
    // One set of calls serves the whole change, so the patch and the later closing of connections
    // use the same entries.
    ModeControllerCalls c = calls();
    // Refused before the core runs it: a mode "config.yaml" cannot keep
    // would be shown and then gone at the next start.
    Status patched = co_await config::check_document_save(config::StoredDocument::BaseConfig);
    // The check's status is reused for the request: a failed check skips the request and shares
    // the error path below. For the mode "rule" the patch is an object with the single member mode
    // = "rule".
    if (patched) patched = co_await c.patch_base_config(values::JsonValue{{"mode", mode}});
    if (!patched) {
        NV_LOG_ERROR(Core, "change clash mode failed: {}", patched.error().render());
        co_return std::unexpected(patched.error().render());
    }
    const config::Config* store = co_await config::global_config();
    auto clash = store->clash_draft();
    values::YamlMapping patch;
    patch.insert(values::YamlValue(std::string("mode")), values::YamlValue(mode));
    clash.edit_draft([&](config::IClashTemp& doc) { config::patch_clash_mapping(doc, patch); });
    clash.commit();
    // Saves what was just committed, so the document in memory already has the new mode if the
    // write fails. The page and the tray are refreshed only when it succeeds.
    if (auto saved = co_await config::save_clash_config(*clash.committed()); !saved) {
        // The core runs the new mode already; only the file lags behind.
        NV_LOG_ERROR(Config, "failed to save the outbound mode to config.yaml: {}", saved.error().render());
    } else {
        notify::announce_frontend_refresh(notify::RefreshKind::Clash);
        // The tray's check mark and icon show the mode that is now saved.
        if (auto menu = co_await tray::update_tray_menu(); !menu)
            NV_LOG_ERROR(Tray, "{}", menu.error().render());
        if (auto icon = co_await tray::update_tray_icon(); !icon)
            NV_LOG_ERROR(Tray, "{}", icon.error().render());
    }
    // An absent setting counts as off. The closing is spawned so that the answer to the mode
    // change does not wait for it, and it also happens after a failed save, because the core has
    // changed its mode by then.
    if (store->pallow_draft().committed()->auto_close_connection.value_or(false))
        runtime::spawn(close_connections_after_mode_change(c), "close connections after mode change");
    co_return std::expected<void, std::string>{};
}

}  // namespace norvane::feat
