/*
 * Switches lightweight mode on and off, and runs the countdown that switches it on by itself.
 * While the automatic mode is enabled, a close request spawns setup_timer, which registers one
 * timer in g_timer and spawns run_timer to wait on it. A focus event, a disable or a completed
 * mode change takes that timer out again. If it is still registered when the wait ends, run_timer
 * enters the mode. Both directions first try to move the shared state, so a repeated call leaves
 * the window alone and only refreshes the tray.
 */
#include "src/app/lightweight_mode.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>

#include "libs/logging/log.hpp"
#include "libs/shell/handle/app_handle.hpp"
#include "libs/shell/window.hpp"
#include "src/config/config.hpp"
#include "src/core/lightweight/lightweight_state.hpp"
#include "src/core/tray/tray.hpp"
#include "src/app/main_window.hpp"
#include "src/app/setup.hpp"

namespace norvane::app {

namespace {

using lightweight::LightweightState;

std::atomic<bool> g_auto{false};
std::atomic<std::chrono::steady_clock::duration::rep> g_minute{
    std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::minutes(1)).count()};

// The running countdown's timer; empty when none runs.
std::mutex g_timer_mutex;
std::shared_ptr<boost::asio::steady_timer> g_timer;

runtime::Task<void> refresh_tray() {
    if (auto updated = co_await tray::update_tray_menu(); !updated)
        NV_LOG_WARN(Lightweight, "更新托盘轻量模式状态失败: {}", updated.error().render());
}

runtime::Task<void> run_timer(std::shared_ptr<boost::asio::steady_timer> timer) {
    boost::system::error_code ec;
    co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    {
        std::lock_guard lock(g_timer_mutex);
        // The pointer check catches a cancel that came after the timer had expired or before the
        // wait began. Both leave ec clear, but g_timer is then empty or holds a newer timer.
        if (ec || g_timer != timer) {
            NV_LOG_DEBUG(Timer, "Received cancel signal, stopping lightweight mode timer");
            co_return;
        }
        // Emptied before the mode is entered, so that a later close can register a new countdown.
        g_timer.reset();
    }
    NV_LOG_INFO(Timer, "Lightweight mode timer expired, entering lightweight mode");
    (void)co_await enter_lightweight_mode();
}

runtime::Task<void> setup_timer() {
    const config::Config* store = co_await config::global_config();
    std::uint64_t minutes = store->pallow_draft().committed()->auto_light_weight_minutes.value_or(10);
    auto minute = std::chrono::steady_clock::duration(g_minute.load());
    // Saturates instead of wrapping for absurd settings.
    auto limit = std::chrono::steady_clock::duration::max() / std::max<std::int64_t>(minute.count(), 1);
    // With a nanosecond clock a real minute is 60,000,000,000 ticks and the limit 153,722,867
    // minutes. A setting of 10 waits 600,000,000,000 ticks; one at or above the limit waits the
    // longest duration.
    auto wait = minutes >= static_cast<std::uint64_t>(limit.count())
                    ? std::chrono::steady_clock::duration::max()
                    : minute * static_cast<std::int64_t>(minutes);
    auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor);
    timer->expires_after(wait);
    {
        std::lock_guard lock(g_timer_mutex);
        // A second close keeps the first countdown and its end time.
        if (g_timer) {
            NV_LOG_DEBUG(Timer, "Lightweight mode timer already exists, skipping setup");
            co_return;
        }
        // Registered before run_timer is spawned, because run_timer gives up when it does not find
        // its own timer here.
        g_timer = timer;
    }
    runtime::spawn(run_timer(timer), "lightweight timer");
    NV_LOG_INFO(Timer, "Lightweight mode timer set, entering lightweight mode in {} minutes", minutes);
}

}  // namespace

void set_lightweight_minute(std::chrono::steady_clock::duration minute) {
    g_minute.store(minute.count());
}

bool lightweight_timer_running() {
    std::lock_guard lock(g_timer_mutex);
    return g_timer != nullptr;
}

void cancel_lightweight_timer() {
    std::lock_guard lock(g_timer_mutex);
    if (!g_timer) return;
    g_timer->cancel();
    g_timer.reset();
    NV_LOG_DEBUG(Timer, "Timer cancelled");
}

runtime::Task<bool> enter_lightweight_mode() {
    if (!lightweight::transition_lightweight_state(LightweightState::Normal, LightweightState::Active)) {
        NV_LOG_DEBUG(Lightweight, "无需进入轻量模式，跳过调用");
        co_await refresh_tray();
        co_return false;
    }
    lightweight::store_lightweight_state(LightweightState::Active);
    (void)co_await destroy_main_window();
    // When the mode was entered by hand, a countdown may still be running; left alone, it could
    // switch the mode on again after the user had left it.
    cancel_lightweight_timer();
    co_await refresh_tray();
    co_return true;
}

runtime::Task<bool> exit_lightweight_mode() {
    if (!lightweight::transition_lightweight_state(LightweightState::Active, LightweightState::Exiting)) {
        NV_LOG_DEBUG(Lightweight, "轻量模式不在退出条件（可能已退出或正在退出），跳过调用");
        co_await refresh_tray();
        co_return false;
    }
    lightweight::store_lightweight_state(LightweightState::Exiting);
    (void)co_await bring_back_main_window();
    cancel_lightweight_timer();
    lightweight::store_lightweight_state(LightweightState::Normal);
    co_await refresh_tray();
    co_return true;
}

void enable_auto_lightweight_mode() {
    NV_LOG_INFO(Lightweight, "开启自动轻量模式");
    g_auto.store(true);
}

void disable_auto_lightweight_mode() {
    NV_LOG_INFO(Lightweight, "关闭自动轻量模式");
    // Cleared before the cancel, so that a close request arriving after it starts no countdown.
    g_auto.store(false);
    cancel_lightweight_timer();
}

bool auto_lightweight_enabled() {
    return g_auto.load();
}

void on_lightweight_close_requested() {
    if (!g_auto.load()) return;
    runtime::spawn(setup_timer(), "lightweight timer setup");
    NV_LOG_INFO(Lightweight, "监听到关闭请求，开始轻量模式计时");
}

void on_lightweight_focus() {
    if (!g_auto.load()) return;
    cancel_lightweight_timer();
    NV_LOG_DEBUG(Lightweight, "监听到窗口获得焦点，取消轻量模式计时");
}

}  // namespace norvane::app
