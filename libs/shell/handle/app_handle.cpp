#include "libs/shell/handle/app_handle.hpp"

#include <mutex>

namespace norvane::handle {

namespace {

std::mutex g_mutex;
// Weak: the application belongs to the run sequence, which ends it before
// the process ends; the handle must not keep it alive past its loop.
std::weak_ptr<shell::App> g_app;

}  // namespace

Status set_app_handle(const std::shared_ptr<shell::App>& app) {
    if (!app) return fail("failed to set global app handle");
    std::lock_guard lock(g_mutex);
    if (!g_app.expired()) return fail("failed to set global app handle");
    g_app = app;
    return {};
}

Result<std::shared_ptr<shell::App>> app_handle() {
    if (auto app = app_handle_if_set()) return app;
    return fail(std::string(kAppHandleNotInitialized));
}

std::shared_ptr<shell::App> app_handle_if_set() {
    std::lock_guard lock(g_mutex);
    return g_app.lock();
}

}  // namespace norvane::handle
