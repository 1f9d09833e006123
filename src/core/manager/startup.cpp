// The core start at program start, and the runtime configuration the first
// start needs.

#include "src/core/manager/startup.hpp"

#include <atomic>

#include <fmt/format.h>

#include "libs/logging/log.hpp"
#include "libs/sysproxy/error.hpp"
#include "libs/sysproxy/failure_kind.hpp"
#include "src/config/config.hpp"
#include "src/core/manager/core_manager.hpp"
#include "src/core/manager/mixed_port_fallback.hpp"
#include "src/core/notify/frontend_event.hpp"
#include "src/core/validate/core_check.hpp"
#include "src/enhance/runtime/dns_reconcile.hpp"
#include "src/enhance/runtime/runtime_file.hpp"
#include "src/utils/notify/notice_sink.hpp"

namespace norvane::manager {

namespace {

// Brings the core up once at program start and prepares the runtime configuration it runs with.
// The preparation either moves a busy mixed port or generates, writes and checks a configuration,
// stores a fall-back when one of those steps fails, and then commits the runtime document. The
// start waits for the update flag, runs the core, and sorts a failure into a core that is down or
// one that runs without its system proxy. Its end, good or bad, sets a process-wide flag that
// waiting tasks poll.
constexpr auto kFlagPoll = std::chrono::milliseconds(10);
constexpr auto kStartupPoll = std::chrono::milliseconds(20);

// Not cleared again here, so a wait begun after the start has ended returns at its first load. The
// release store pairs with the acquire load in the wait and makes what the start wrote visible to
// the waiter.
std::atomic<bool> g_core_startup_ended{false};

// The destructor runs as the coroutine's locals are destroyed, so every way out of
// run_core_startup() sets the flag; a waiter would otherwise sit out its whole limit.
struct MarkStartupEnded {
    ~MarkStartupEnded() { g_core_startup_ended.store(true, std::memory_order_release); }
};

// A start whose core is up and ready failed in the system-proxy step that
// follows it; a core that is down failed to start, whatever the text.
bool core_runs_but_system_proxy_failed(const CoreManager& manager, const Failure& failure) {
    // An odd readiness generation means ready and an even one not ready: 7 & 1 is 1, 8 & 1 is 0.
    const bool ready =
        manager.running_mode() != RunningMode::NotRunning && (manager.readiness_generation() & 1);
    return ready &&
           (sysproxy::find_system_proxy_failure_kind(failure) || sysproxy::sysproxy_error_kind(failure));
}

}  // namespace

runtime::Task<Status> CoreManager::init() {
    // The tray tells of the start from its first moment, the wait for the
    // update flag included.
    set_start_note({CoreStartNote::Kind::Starting, {}});
    // Shared by the refusals that come before the flag is held. The text for the note is rendered
    // before the failure is moved into the result.
    auto refused = [this](Failure failure) -> Status {
        flush_mixed_port_fallback_notice();
        set_start_note({CoreStartNote::Kind::Failed, failure.render()});
        return fail(std::move(failure));
    };
    if (auto blocked = mixed_port_fallback_failure_text()) {
        co_return refused(Failure(
            fmt::format("core startup blocked after mixed proxy port fallback failure: {}", *blocked)));
    }
    // Another operation holding the flag is no reason to move the port: wait
    // for it (bounded), then start. The start moves a port another program
    // holds itself.
    const auto deadline = std::chrono::steady_clock::now() + options_.startup_flag_wait;
    // The flag is tried before the clock is read, so a free flag is taken even when the allowed
    // wait is zero.
    while (!try_begin_update()) {
        if (std::chrono::steady_clock::now() >= deadline)
            co_return refused(Failure(std::string(config::kConfigUpdateBusy)));
        co_await runtime::sleep_for(kFlagPoll);
    }
    // The hold begins once the flag is ours; the busy refusal above leaves before it and so does
    // not let go of another holder's flag.
    UpdateFlagHold release(this);
    Status outcome = co_await start_core_and_apply_proxy();
    // A start that did not begin (the program is ending) has nothing to tell.
    if (start_note().kind == CoreStartNote::Kind::Starting) set_start_note({});
    co_return outcome;
}

runtime::Task<Result<std::optional<StartupNotice>>> generate_and_validate_startup_runtime() {
    if (auto generated = co_await config::generate_runtime_config(); !generated) {
        std::string text = generated.error().message();
        NV_LOG_ERROR(Config, "生成运行时配置失败: {}", text);
        // A stored fall-back counts as success with a notice. If it cannot be stored either, there
        // is nothing to start with and the error goes up.
        if (auto saved =
                co_await config::save_runtime_config(text, notify::NoticeStatus::ConfigValidateBootError);
            !saved)
            co_return fail(saved.error());
        co_return StartupNotice{notify::NoticeStatus::ConfigValidateBootError, text};
    }
    NV_LOG_DEBUG(Config, "生成运行时配置成功");
    auto text = co_await config::serialize_runtime_config();
    // A failed serialization travels in the same result as a failed write, so the one branch below
    // handles both.
    Result<std::filesystem::path> path = text ? co_await config::write_runtime_file(*text)
                                              : Result<std::filesystem::path>(std::unexpected(text.error()));
    if (!path) {
        NV_LOG_WARN(Config, "生成配置文件失败，使用默认配置: {}", path.error().message());
        if (auto saved = co_await config::save_runtime_config("", notify::NoticeStatus::ConfigValidateError);
            !saved)
            co_return fail(saved.error());
        co_return StartupNotice{notify::NoticeStatus::ConfigValidateError, ""};
    }
    NV_LOG_DEBUG(Config, "开始验证配置");
    auto checked = co_await validate::run_core_check(path->string());
    if (!checked) {
        NV_LOG_WARN(Config, "验证过程执行失败: {}", checked.error().render());
        if (auto saved = co_await config::save_runtime_config(
                "", notify::NoticeStatus::ConfigValidateProcessTerminated);
            !saved)
            co_return fail(saved.error());
        co_return StartupNotice{notify::NoticeStatus::ConfigValidateProcessTerminated, ""};
    }
    if (is_valid(*checked)) {
        NV_LOG_DEBUG(Config, "配置验证成功");
        co_return std::nullopt;
    }
    std::string shown = ipc::display_validation_outcome(*checked);
    NV_LOG_WARN(Config, "[首次启动] 配置验证未通过，使用默认最小配置启动: {}", shown);
    if (auto saved =
            co_await config::save_runtime_config(shown, notify::NoticeStatus::ConfigValidateBootError);
        !saved)
        co_return fail(saved.error());
    co_return StartupNotice{notify::NoticeStatus::ConfigValidateBootError, shown};
}

runtime::Task<Status> prepare_startup_runtime(std::chrono::steady_clock::duration notice_delay) {
    auto moved = co_await apply_mixed_port_fallback();
    if (!moved) {
        // Recorded because init() and ensure_runtime_config() look for this failure first and then
        // do no work of their own.
        record_mixed_port_fallback_failure(moved.error());
        co_return fail(moved.error());
    }
    if (!*moved) {
        auto notice = co_await generate_and_validate_startup_runtime();
        if (!notice) co_return fail(notice.error());
        if (*notice) {
            // The lambda captures nothing: its parameters are copied into the coroutine frame,
            // while captures would die with the temporary lambda before the delay is over.
            runtime::spawn(
                [](StartupNotice notice, std::chrono::steady_clock::duration delay) -> runtime::Task<void> {
                    co_await runtime::sleep_for(delay);
                    notify::post_notice(notice.status, notice.message);
                }(**notice, notice_delay),
                "start-up configuration notice");
        }
    }
    auto runtime_doc = co_await config::Config::runtime();
    runtime_doc.commit();
    // Only logged, since the runtime document is already committed and the start can go on with
    // it.
    if (auto reconciled = co_await config::reconcile_dns_override(); !reconciled) {
        NV_LOG_ERROR(Config, "{}", reconciled.error().render());
    }
    co_return Status{};
}

runtime::Task<void> ensure_runtime_config(std::chrono::steady_clock::duration first_delay,
                                          std::chrono::steady_clock::duration max_delay) {
    constexpr int kRetries = 10;
    if (mixed_port_fallback_failure_text()) co_return;
    auto delay = first_delay;
    Status last;
    // Ten retries make eleven attempts, the first without a pause. With 100 ms and 2 s the pauses
    // are 100, 200, 400, 800 and 1600 ms, then five of 2000 ms, 13.1 s together.
    for (int attempt = 0; attempt <= kRetries; ++attempt) {
        if (attempt > 0) {
            co_await runtime::sleep_for(delay);
            delay = std::min(delay * 2, max_delay);
        }
        auto runtime_doc = co_await config::Config::runtime();
        if (runtime_doc.latest()->config) co_return;
        last = co_await config::generate_runtime_config();
        if (last) co_return;
    }
    NV_LOG_ERROR(Setup, "Config init verification failed: {}", last.error().render());
}

runtime::Task<void> run_core_startup(std::shared_ptr<CoreManager> manager) {
    MarkStartupEnded mark;
    auto started = co_await manager->init();
    if (started) co_return;
    if (core_runs_but_system_proxy_failed(*manager, started.error())) {
        // The core started; only the system proxy is missing. Its failure
        // is already kept for the page, with its code.
        NV_LOG_ERROR(Setup, "the core runs, but the system proxy could not be set: {}",
                     started.error().render());
        co_return;
    }
    NV_LOG_ERROR(Setup, "core manager initialization failed: {}", started.error().render());
    manager->record_core_failure(CoreFailure{CoreFailure::Kind::StartFailed, started.error().render()});
    notify::post_notice(notify::NoticeStatus::CoreStartError, "");
}

}  // namespace norvane::manager

namespace norvane::manager {

runtime::Task<bool> wait_for_core_startup(std::chrono::steady_clock::duration limit) {
    // The deadline is looked at between pauses, so the wait can overrun by one pause: a limit of
    // 50 ms is checked at about 0, 20, 40 and 60 ms and gives false at 60.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!g_core_startup_ended.load(std::memory_order_acquire)) {
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        co_await runtime::sleep_for(kStartupPoll);
    }
    co_return true;
}

}  // namespace norvane::manager
