#pragma once
// What the program does about the core when it starts: the first runtime
// configuration (checked by the core, with the base configuration as the
// fall-back) and the first core start.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "src/utils/notify/notice_status.hpp"

namespace norvane::manager {

class CoreManager;

struct StartupNotice {
    notify::NoticeStatus status = notify::NoticeStatus::Info;
    std::string message;
};

// Generates, writes and checks the runtime configuration; when any step
// fails the base configuration becomes the runtime configuration and the
// notice says why.
runtime::Task<Result<std::optional<StartupNotice>>> generate_and_validate_startup_runtime();

// The mixed-port fallback, then the configuration above (its notice is sent
// again after `notice_delay`), then the runtime document is committed.
runtime::Task<Status> prepare_startup_runtime(
    std::chrono::steady_clock::duration notice_delay = std::chrono::seconds(2));

// Makes sure the runtime document holds a configuration: generates one,
// retrying with a doubling delay (first `first_delay`, at most `max_delay`,
// 10 retries); does nothing after a failed mixed-port fallback. Logs when
// every attempt failed; never fails.
runtime::Task<void> ensure_runtime_config(
    std::chrono::steady_clock::duration first_delay = std::chrono::milliseconds(100),
    std::chrono::steady_clock::duration max_delay = std::chrono::seconds(2));

// The start-up task: init, and on failure the error record, the kept core
// failure and the notice "core_start::error". Ends the wait below either way.
runtime::Task<void> run_core_startup(std::shared_ptr<CoreManager> manager);

// Waits until the core start at program start has ended (or `limit` passed;
// false then), so that work which changes the runtime configuration (a
// subscription link given at start) does not race it.
runtime::Task<bool> wait_for_core_startup(std::chrono::steady_clock::duration limit);

}  // namespace norvane::manager
