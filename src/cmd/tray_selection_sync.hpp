#pragma once
// Rebuilding the tray menu after the page changed a group's selection: a
// request never waits, at most one rebuild runs, and any number of requests
// during a rebuild cost one more.

#include <atomic>
#include <functional>
#include <memory>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::cmd {

class TraySelectionSync : public std::enable_shared_from_this<TraySelectionSync> {
public:
    using Refresh = std::function<runtime::Task<Status>()>;
    static std::shared_ptr<TraySelectionSync> create(Refresh refresh) {
        return std::shared_ptr<TraySelectionSync>(new TraySelectionSync(std::move(refresh)));
    }
    // Starts the rebuild task, or owes the running one another pass.
    void request();

private:
    explicit TraySelectionSync(Refresh refresh) : refresh_(std::move(refresh)) {}
    runtime::Task<void> run(std::shared_ptr<TraySelectionSync> self);

    Refresh refresh_;
    std::atomic<bool> running_{false};
    std::atomic<bool> again_{false};
};

// The program's: rebuilds through the configuration's tray hook.
TraySelectionSync& tray_selection_sync();

}  // namespace norvane::cmd
