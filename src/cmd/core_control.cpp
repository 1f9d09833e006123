/*
 * Carries out requests about the core by calling the core manager and reporting what came of them.
 * Both restarting paths commit the profiles draft first and announce a refresh only once the
 * restart has succeeded. The two service requests pass the manager's status back unchanged and
 * announce nothing themselves.
 */
#include "src/cmd/core_control.hpp"

#include <optional>
#include <utility>

#include "libs/logging/log.hpp"
#include "src/config/profiles_commit.hpp"
#include "src/core/manager/core_manager.hpp"
#include "src/core/notify/frontend_event.hpp"
#include "src/core/notify/refresh.hpp"

namespace norvane::cmd {

namespace {

// A failed profiles commit does not stop a restart: it is logged and dropped.
runtime::Task<void> commit_profiles_before_restart() {
    if (auto committed = co_await config::commit_profiles_draft(); !committed)
        NV_LOG_ERROR(Core, "{}", committed.error().message());
}

}  // namespace

runtime::Task<Status> restart_core() {
    co_await commit_profiles_before_restart();
    if (auto restarted = co_await manager::core_manager()->restart_core_exclusive(); !restarted)
        co_return fail(std::move(restarted.error()));
    notify::announce_frontend_refresh(notify::RefreshKind::Clash);
    co_return Status{};
}

// Works in two steps, change and then restart, and does not switch back when the second fails: the
// new core stays selected and the caller gets a failure. `name` is taken by value because the
// success notice still needs it after several awaits.
runtime::Task<Status> change_clash_core(std::string name) {
    NV_LOG_INFO(Config, "changing core to {}", name);
    auto manager = manager::core_manager();
    if (auto changed = co_await manager->change_core(name); !changed) {
        // Rendered here because the error is moved into the result below, while the log and the
        // notice both need its text.
        std::string text = changed.error().render();
        NV_LOG_ERROR(Core, "failed to change core: {}", text);
        notify::send_notice(notify::NoticeStatus::ConfigCoreChangeError, text);
        co_return fail(std::move(changed.error()));
    }
    co_await commit_profiles_before_restart();
    if (auto restarted = co_await manager->restart_core_exclusive(); !restarted) {
        // Both failures send the same notice status, so this added context is what tells a failed
        // restart from a failed change.
        Failure wrapped = std::move(restarted.error()).context("core changed but failed to restart");
        std::string text = wrapped.render();
        notify::send_notice(notify::NoticeStatus::ConfigCoreChangeError, text);
        NV_LOG_ERROR(Core, "{}", text);
        co_return fail(std::move(wrapped));
    }
    notify::send_notice(notify::NoticeStatus::ConfigCoreChangeSuccess, name);
    notify::announce_frontend_refresh(notify::RefreshKind::Clash);
    co_return Status{};
}

runtime::Task<Status> uninstall_service() {
    co_return co_await manager::core_manager()->uninstall_service_and_start_sidecar();
}

runtime::Task<Status> continue_with_sidecar() {
    co_return co_await manager::core_manager()->continue_with_sidecar_exclusive(std::nullopt);
}

}  // namespace norvane::cmd
