#include "src/cmd/tray_selection_sync.hpp"

#include "libs/logging/log.hpp"
#include "src/config/config.hpp"

namespace norvane::cmd {

void TraySelectionSync::request() {
    bool idle = false;
    if (!running_.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) {
        again_.store(true, std::memory_order_release);
        return;
    }
    runtime::spawn(run(shared_from_this()), "tray selection sync");
}

runtime::Task<void> TraySelectionSync::run(std::shared_ptr<TraySelectionSync> self) {
    for (;;) {
        if (auto done = co_await refresh_(); !done) {
            NV_LOG_ERROR(Cmd, "Failed to sync tray proxy selection: {}", done.error().render());
        } else {
            NV_LOG_DEBUG(Cmd, "Tray proxy selection synced successfully");
        }
        if (again_.exchange(false, std::memory_order_acq_rel)) continue;
        running_.store(false, std::memory_order_release);
        // A request between the check above and the store found the task
        // still running and only left `again_`: take the task back for it.
        if (!again_.load(std::memory_order_acquire)) co_return;
        bool idle = false;
        if (!running_.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) co_return;
        again_.store(false, std::memory_order_release);
    }
}

TraySelectionSync& tray_selection_sync() {
    static const auto sync = TraySelectionSync::create([] { return config::update_tray_menu(); });
    return *sync;
}

}  // namespace norvane::cmd
