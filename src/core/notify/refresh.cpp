/*
 * Collects refresh requests in a queue guarded by a mutex and sends them as front-end events from
 * a delayed task. A request that finds the queue empty starts that task; later ones just join the
 * queue, and repeats are dropped. After the window the task takes the whole queue and sends it in
 * order.
 */
#include "src/core/notify/refresh.hpp"

#include <algorithm>

#include "libs/runtime/runtime.hpp"
#include "src/core/notify/frontend_event.hpp"

namespace norvane::notify {

namespace {

FrontendEvent refresh_event(RefreshKind kind) {
    switch (kind) {
        case RefreshKind::Clash:
            return RefreshClash{};
        case RefreshKind::Pallow:
            return RefreshPallow{};
        case RefreshKind::Profiles:
            return RefreshProfiles{};
        case RefreshKind::Proxy:
            return RefreshProxy{};
    }
    return RefreshClash{};
}

}  // namespace

std::shared_ptr<RefreshAnnouncer> RefreshAnnouncer::create(std::chrono::steady_clock::duration window) {
    return std::shared_ptr<RefreshAnnouncer>(new RefreshAnnouncer(window));
}

void RefreshAnnouncer::announce(RefreshKind kind) {
    bool start_batch = false;
    {
        std::lock_guard lock(mutex_);
        if (std::find(queue_.begin(), queue_.end(), kind) != queue_.end()) return;
        // Must be read before the push: only the request that fills an empty queue starts a task,
        // so each batch has one.
        start_batch = queue_.empty();
        queue_.push_back(kind);
    }
    if (!start_batch) return;
    auto self = shared_from_this();
    // The lambda takes the pointer as a parameter, which lives in the coroutine frame; a capture
    // would die with the lambda object while the task sleeps.
    runtime::spawn(
        [](std::shared_ptr<RefreshAnnouncer> self) -> runtime::Task<void> {
            co_await runtime::sleep_for(self->window_);
            self->flush_now();
        }(std::move(self)),
        "front-end refresh");
}

void RefreshAnnouncer::flush_now() {
    std::vector<RefreshKind> batch;
    {
        std::lock_guard lock(mutex_);
        // The swap leaves the queue empty, so a request made during the sending below starts a new
        // batch.
        batch.swap(queue_);
    }
    for (RefreshKind kind : batch) send_frontend_event(refresh_event(kind));
}

void announce_frontend_refresh(RefreshKind kind) {
    static const std::shared_ptr<RefreshAnnouncer> announcer = RefreshAnnouncer::create();
    announcer->announce(kind);
}

}  // namespace norvane::notify
