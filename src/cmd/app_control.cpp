/*
 * Forwards whole-program commands to hooks kept in one process-wide slot, which
 * set_app_control_hooks has to fill before they can do their work. Each hook is fetched when its
 * command runs, so hooks installed later are picked up by the next call. The developer tools need
 * no hook and work on the app they are given.
 */
#include "src/cmd/app_control.hpp"

#include <mutex>
#include <utility>

#include "libs/logging/log.hpp"
#include "libs/runtime/installed.hpp"
#include "libs/shell/app.hpp"
#include "src/core/notify/frontend_event.hpp"

namespace norvane::cmd {

namespace {

runtime::Installed<AppControlHooks> g_hooks;

AppControlHooks hooks() {
    return g_hooks.get();
}

}  // namespace

void set_app_control_hooks(AppControlHooks h) {
    g_hooks.set(std::move(h));
}

runtime::Task<Status> entry_lightweight_mode() {
    // A local copy of the hook, so the callable outlives the await even if the slot is refilled
    // meanwhile.
    auto enter = hooks().enter_lightweight_mode;
    if (!enter) co_return fail("lightweight mode is not available");
    (void)co_await enter();
    co_return Status{};
}

runtime::Task<void> exit_app() {
    auto quit = hooks().quit_app;
    if (!quit) {
        NV_LOG_ERROR(Setup, "exit requested before the quit path was installed");
        co_return;
    }
    co_await quit();
}

void open_devtools(const std::shared_ptr<shell::App>& app) {
    auto window = app ? app->get_window(notify::kMainWebviewLabel) : nullptr;
    // A null app and an app without the main window both end here, silently.
    if (!window) return;
    if (auto toggled = window->toggle_devtools(); !toggled)
        NV_LOG_WARN(Window, "failed to toggle the developer tools: {}", toggled.error().render());
}

runtime::Task<Status> patch_base_config(values::YamlMapping patch) {
    auto executor = hooks().patch_base_config;
    co_return co_await patch_clash_config(std::move(patch), executor);
}

}  // namespace norvane::cmd
