#include "src/cmd/tray_selection_sync.hpp"

#include "libs/logging/log.hpp"
#include "src/config/config.hpp"

namespace norvane::cmd {

// A request is recorded before it looks for a running task, so a task that
// ends meanwhile either sees it or leaves the place free for it.
void TraySelectionSync::request() {
    again_.store(true, std::memory_order_seq_cst);
    bool idle = false;
    if (running_.compare_exchange_strong(idle, true, std::memory_order_seq_cst))
        runtime::spawn(run(shared_from_this()), "tray selection sync");
}

runtime::Task<void> TraySelectionSync::run(std::shared_ptr<TraySelectionSync> self) {
    for (;;) {
        // Every request made so far is served by this pass.
        again_.store(false, std::memory_order_seq_cst);
        if (auto done = co_await refresh_(); !done) {
            NV_LOG_ERROR(Cmd, "Failed to sync tray proxy selection: {}", done.error().render());
        } else {
            NV_LOG_DEBUG(Cmd, "Tray proxy selection synced successfully");
        }
        if (again_.load(std::memory_order_seq_cst)) continue;
        running_.store(false, std::memory_order_seq_cst);
        // A request between the check above and the store found the task
        // still running: take the task back for it, unless that request
        // started a task of its own.
        if (!again_.load(std::memory_order_seq_cst)) co_return;
        bool idle = false;
        if (!running_.compare_exchange_strong(idle, true, std::memory_order_seq_cst)) co_return;
    }
}

TraySelectionSync& tray_selection_sync() {
    static const auto sync = TraySelectionSync::create([] { return config::update_tray_menu(); });
    return *sync;
}

}  // namespace norvane::cmd
