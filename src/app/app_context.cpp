/*
 * Builds the shell's built-in settings and can do so on a pthread with a chosen stack size. The
 * caller blocks until that thread is joined, so the job, its fault text and the result can all
 * live on the caller's stack. A failure before the thread runs comes back with `started` false, an
 * exception from the body with `started` true.
 */
#include "src/app/app_context.hpp"

#include "libs/controller/plugin.hpp"
#include "libs/shell/desktop_plugins.hpp"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <optional>

#include "frontend/assets.hpp"
#include "src/app/stock_plugins.hpp"
#include "src/utils/dirs/dirs.hpp"

namespace norvane::app {

shell::AppContext create_app_context() {
    shell::AppContext context;
    context.product_name = std::string(kProductName);
    context.version = std::string(kProductVersion);
    context.identifier = std::string(dirs::kAppIdentifier);
    context.sidecars = {"pallow-mihomo", "pallow-mihomo-alpha"};
    context.deep_link_schemes = {"quorvel", "clash"};
    // Each plugin adds its commands here as it lands; a window may call only what is listed.
    context.capabilities = {{"main-window", {"main"}, {"plugin:app|app_info"}},
                            shell::desktop_plugins_capability(),
                            stock_plugins_capability(),
                            controller::controller_capability()};
    context.assets = frontend::asset_resolver();
    return context;
}

namespace {

struct ThreadJob {
    std::function<void()> body;
    std::optional<std::string> fault;
};

// An exception leaving a pthread entry function would end the process, so it is caught here and
// kept as text for the joining thread.
void* run_job(void* arg) {
    auto* job = static_cast<ThreadJob*>(arg);
    try {
        job->body();
    } catch (const std::exception& e) {
        job->fault = e.what();
    } catch (...) {
        job->fault = "unknown fault";
    }
    return nullptr;
}

}  // namespace

std::expected<void, ThreadFault> run_on_thread_with_stack(std::size_t stack_bytes,
                                                          std::function<void()> body) {
    ThreadJob job{std::move(body), std::nullopt};
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0)
        return std::unexpected(ThreadFault{false, std::strerror(rc)});
    int rc = pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread{};
    // A refused stack size leaves rc non-zero and skips the create. Both failures then leave
    // through the one return below, after the attributes have been destroyed.
    if (rc == 0) rc = pthread_create(&thread, &attr, &run_job, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(ThreadFault{false, std::strerror(rc)});
    pthread_join(thread, nullptr);
    if (job.fault) return std::unexpected(ThreadFault{true, *job.fault});
    return {};
}

std::expected<shell::AppContext, ThreadFault> create_app_context_on_thread() {
    std::optional<shell::AppContext> context;
    auto ran = run_on_thread_with_stack(kContextStackBytes, [&] { context = create_app_context(); });
    if (!ran) return std::unexpected(ran.error());
    // The body has assigned `context` whenever `ran` holds a value, so the optional is filled
    // here.
    return std::move(*context);
}

}  // namespace norvane::app
