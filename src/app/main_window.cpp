/*
 * Carries out the main window's operations and reports what each one did. A caller's coroutine
 * reads the latest settings where a window may have to be built, then on_main posts the window
 * work to the main thread and waits for its answer, with a fallback for when the application is
 * gone. Showing and toggling first pass window_operation_allowed, which records the time of the
 * last accepted operation for the whole process. Bringing back, hiding and destroying skip that
 * limit, so lightweight mode can use them at once.
 */
#include "src/app/main_window.hpp"

#include <atomic>
#include <future>
#include <mutex>

#include "libs/logging/log.hpp"
#include "libs/shell/handle/app_handle.hpp"
#include "libs/shell/window.hpp"
#include "src/config/config.hpp"
#include "src/core/lightweight/lightweight_state.hpp"
#include "src/app/lightweight_mode.hpp"
#include "src/app/setup.hpp"
#include "src/app/window_state.hpp"

namespace norvane::app {

namespace {

// After an operation at 1,000,000 ms, one at 1,000,624 is refused and one at 1,000,625 is
// accepted.
constexpr std::int64_t kWindowOperationGapMs = 625;
// Below this many physical pixels on either side the window is not usable.
constexpr std::uint32_t kMainWindowMinSide = 520;

// Time of the last accepted operation; refused ones leave it alone, so a held key does not push
// the next accepted one further away.
std::atomic<std::int64_t> g_last_operation{0};
std::mutex g_clock_mutex;
// Empty means the system clock is read.
std::function<std::int64_t()> g_clock;

// A replaced clock runs while g_clock_mutex is held, so it must not call set_window_clock or
// now_ms itself: the mutex is not recursive.
std::int64_t now_ms() {
    {
        std::lock_guard lock(g_clock_mutex);
        if (g_clock) return g_clock();
    }
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Runs `fn` on the main thread with the application and hands its result back.
template <class R>
runtime::Task<R> on_main(std::function<R(shell::App&)> fn, R fallback) {
    auto app = handle::app_handle_if_set();
    if (!app) co_return fallback;
    // Shared because a promise cannot be copied, and a closure holding one directly could not be
    // copied either.
    auto done = std::make_shared<std::promise<R>>();
    auto result = done->get_future();
    // Queued work must not keep the application alive; if it is gone by the time the work runs,
    // the fallback is the answer.
    std::weak_ptr<shell::App> weak = app;
    // Only the work holds the promise: dropped unrun, it breaks the promise.
    auto posted = app->run_on_main_thread([weak, fn, done = std::move(done), fallback] {
        auto a = weak.lock();
        done->set_value(a ? fn(*a) : fallback);
    });
    if (!posted) co_return fallback;
    // Work the ending desktop drops unrun answers the fallback.
    co_return co_await runtime::run_blocking([result = std::move(result), fallback]() mutable {
        // get() blocks its thread until the main thread has answered, which is why it runs inside
        // run_blocking and not directly in the coroutine.
        try {
            return result.get();
        } catch (const std::future_error&) {
            return fallback;
        }
    });
}

// Tries each step even when an earlier one failed, so a window that refuses the focus is still
// shown and raised. Only failures to unminimize, show or focus make the result Failed; the
// always-on-top steps do not count.
WindowOperationResult activate(shell::Window& window) {
    bool ok = true;
    if (window.is_minimized()) {
        if (auto done = window.unminimize(); !done) {
            NV_LOG_WARN(Window, "取消最小化失败: {}", done.error().render());
            ok = false;
        }
    }
    if (auto done = window.show(); !done) {
        NV_LOG_WARN(Window, "显示窗口失败: {}", done.error().render());
        ok = false;
    }
    if (auto done = window.set_focus(); !done) {
        NV_LOG_WARN(Window, "设置窗口焦点失败: {}", done.error().render());
        ok = false;
    }
    // Raising through always-on-top brings the window over others on desktops that refuse focus.
    if (auto done = window.set_always_on_top(true); !done)
        NV_LOG_DEBUG(Window, "设置置顶失败（非关键错误）: {}", done.error().render());
    // Undoes the line above; without it the window would stay pinned over the others.
    if (auto done = window.set_always_on_top(false); !done)
        NV_LOG_DEBUG(Window, "取消置顶失败（非关键错误）: {}", done.error().render());
    if (!ok) {
        NV_LOG_WARN(Window, "窗口激活部分失败");
        return WindowOperationResult::Failed;
    }
    NV_LOG_INFO(Window, "窗口激活成功");
    return WindowOperationResult::Shown;
}

bool create(shell::App& app, const config::IPallow& settings) {
    shell::WindowSettings window_settings = main_window_settings(settings);
    // Copied out first, because window_settings is moved into create_window.
    const std::optional<shell::Rgba> background = window_settings.background;
    auto created = app.create_window(std::move(window_settings));
    if (!created) {
        NV_LOG_ERROR(Window, "新窗口创建失败: {}", created.error().render());
        return false;
    }
    // Set again on the built window: some desktops paint the frame before the settings apply.
    if (background) {
        if (auto painted = (*created)->set_background_color(*background); !painted)
            NV_LOG_ERROR(Window, "{}", painted.error().render());
    }
    // Where the user left it last time, when that is still on a screen.
    restore_window_state(**created);
    // Comes after the restore, since the remembered size may itself be too small.
    ensure_main_window_size(**created);
    NV_LOG_INFO(Window, "新窗口创建成功，等待前端渲染后显示");
    return true;
}

// The settings as the window is built from them: the open draft when one exists.
runtime::Task<std::shared_ptr<const config::IPallow>> latest_settings() {
    const config::Config* store = co_await config::global_config();
    co_return store->pallow_draft().latest();
}

}  // namespace

std::string_view window_operation_result_name(WindowOperationResult result) {
    switch (result) {
        case WindowOperationResult::Shown:
            return "Shown";
        case WindowOperationResult::Hidden:
            return "Hidden";
        case WindowOperationResult::Created:
            return "Created";
        case WindowOperationResult::Destroyed:
            return "Destroyed";
        case WindowOperationResult::NoAction:
            return "NoAction";
        case WindowOperationResult::Failed:
            return "Failed";
    }
    // Reached only by a value outside the enumerators.
    return "Failed";
}

void set_window_clock(std::function<std::int64_t()> clock) {
    std::lock_guard lock(g_clock_mutex);
    g_clock = std::move(clock);
}

// An accepted call also takes the slot, so this is not a mere query: asking twice in a row refuses
// the second.
bool window_operation_allowed() {
    std::int64_t now = now_ms();
    std::int64_t last = g_last_operation.load();
    // A clock set back gives now < last and is accepted; otherwise operations would be refused
    // until it caught up. Of two threads that read the same last, the exchange lets only one
    // through.
    if ((now < last || now >= last + kWindowOperationGapMs) &&
        g_last_operation.compare_exchange_strong(last, now))
        return true;
    NV_LOG_DEBUG(Window, "window operation rate limited");
    return false;
}

MainWindowState main_window_state(shell::App& app) {
    auto window = app.get_window(kMainWindowLabel);
    if (!window) return MainWindowState::NotExist;
    // Tested before visibility and focus, so a minimized window counts as Minimized whatever it
    // reports for those.
    if (window->is_minimized()) return MainWindowState::Minimized;
    if (!window->is_visible()) return MainWindowState::Hidden;
    return window->is_focused() ? MainWindowState::VisibleFocused : MainWindowState::VisibleUnfocused;
}

// The slot is used up even when the window already has the focus and nothing is done.
runtime::Task<WindowOperationResult> show_main_window() {
    if (!window_operation_allowed()) co_return WindowOperationResult::NoAction;
    co_return co_await bring_back_main_window();
}

// False covers three cases: no window was wanted, building it failed, or there was no application
// to build it in.
runtime::Task<bool> create_main_window(bool should_create) {
    NV_LOG_DEBUG(Window, "开始创建主窗口, should_create={}", should_create);
    if (!should_create) co_return false;
    auto settings = co_await latest_settings();
    co_return co_await on_main<bool>([settings](shell::App& app) { return create(app, *settings); }, false);
}

void ensure_main_window_size(shell::Window& window) {
    auto size = window.outer_size();
    // With the size unknown the window is left as it is.
    if (!size) return;
    if (size->width >= kMainWindowMinSide && size->height >= kMainWindowMinSide) return;
    if (auto resized = window.set_size(940, 700); !resized)
        NV_LOG_ERROR(Window, "{}", resized.error().render());
    // Centred after the resize, so that the position fits the new size.
    if (auto centred = window.center(); !centred) NV_LOG_ERROR(Window, "{}", centred.error().render());
}

runtime::Task<WindowOperationResult> bring_back_main_window() {
    auto settings = co_await latest_settings();
    auto result = co_await on_main<WindowOperationResult>(
        [settings](shell::App& app) {
            // The state is read and acted on within one piece of main-thread work, so no other
            // work posted there can come between. Minimized, hidden and unfocused windows all fall
            // through to activate.
            switch (main_window_state(app)) {
                case MainWindowState::VisibleFocused:
                    return WindowOperationResult::NoAction;
                case MainWindowState::NotExist:
                    return create(app, *settings) ? WindowOperationResult::Created
                                                  : WindowOperationResult::Failed;
                default:
                    break;
            }
            auto window = app.get_window(kMainWindowLabel);
            return window ? activate(*window) : WindowOperationResult::Failed;
        },
        WindowOperationResult::Failed);
    // A short pause lets the new window register before the caller acts on it.
    if (result == WindowOperationResult::Created) co_await runtime::sleep_for(std::chrono::milliseconds(50));
    co_return result;
}

runtime::Task<WindowOperationResult> hide_main_window() {
    co_return co_await on_main<WindowOperationResult>(
        [](shell::App& app) {
            auto window = app.get_window(kMainWindowLabel);
            if (!window) {
                NV_LOG_WARN(Window, "无法获取窗口实例");
                return WindowOperationResult::Failed;
            }
            // A close request: the run events hide the window and start the
            // automatic lightweight countdown, as for the user's own close.
            if (auto requested = window->request_close(); !requested) {
                NV_LOG_WARN(Window, "隐藏窗口失败: {}", requested.error().render());
                return WindowOperationResult::Failed;
            }
            NV_LOG_INFO(Window, "窗口已成功隐藏");
            return WindowOperationResult::Hidden;
        },
        WindowOperationResult::Failed);
}

runtime::Task<WindowOperationResult> destroy_main_window() {
    co_return co_await on_main<WindowOperationResult>(
        [](shell::App& app) {
            auto window = app.get_window(kMainWindowLabel);
            if (!window) return WindowOperationResult::Failed;
            // Saved while the window still exists, so that create can restore it to the same place
            // later.
            save_window_state(*window);
            (void)window->destroy();
            NV_LOG_INFO(Window, "窗口已摧毁");
            return WindowOperationResult::Destroyed;
        },
        WindowOperationResult::Failed);
}

runtime::Task<WindowOperationResult> toggle_main_window_result() {
    // Checked ahead of the rate limit, so leaving the mode is never refused for coming too soon
    // and uses up no slot.
    if (lightweight::is_in_lightweight_mode()) {
        (void)co_await exit_lightweight_mode();
        co_return WindowOperationResult::Shown;
    }
    if (!window_operation_allowed()) co_return WindowOperationResult::NoAction;
    // Without an application the state reads NotExist, and the second on_main below then answers
    // Failed.
    auto state = co_await on_main<MainWindowState>([](shell::App& app) { return main_window_state(app); },
                                                   MainWindowState::NotExist);
    WindowOperationResult result;
    // A visible window without the focus is hidden here, whereas bring_back_main_window would
    // raise it.
    if (state == MainWindowState::VisibleFocused || state == MainWindowState::VisibleUnfocused) {
        result = co_await hide_main_window();
    } else {
        auto settings = co_await latest_settings();
        result = co_await on_main<WindowOperationResult>(
            [settings](shell::App& app) {
                auto window = app.get_window(kMainWindowLabel);
                // Looked up again, because the window may have come or gone since the state was
                // read in an earlier piece of main-thread work.
                if (!window)
                    return create(app, *settings) ? WindowOperationResult::Created
                                                  : WindowOperationResult::Failed;
                return activate(*window);
            },
            WindowOperationResult::Failed);
    }
    NV_LOG_INFO(Window, "Window toggle result: {}", window_operation_result_name(result));
    co_return result;
}

}  // namespace norvane::app
