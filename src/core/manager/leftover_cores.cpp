// Cores an earlier run of this installation left running are ended before a
// start needs the core: they hold its mixed port and controller socket.

#include <fmt/format.h>

#include "libs/logging/log.hpp"
#include "src/core/manager/core_manager.hpp"
#include "src/core/service/leftover_cores.hpp"

namespace norvane::manager {

// Finds the core processes that an ended run of this installation left behind and ends them one
// after another, logging how each one went. The process work runs through run_blocking, so the
// awaiting start resumes when the last one has been dealt with. It returns nothing: a core that
// survives is logged as an error, and the start goes on regardless.
runtime::Task<void> CoreManager::end_leftover_cores() {
    const auto wait = options_.stop_wait;
    // Captures the wait by value, so the blocking work doesn't touch the manager.
    co_await runtime::run_blocking([wait] {
        auto identity = service::OwnCoreIdentity::current();
        // Without an identity of its own the program can't tell which cores are its own, so it
        // ends none.
        if (!identity) return;
        for (const auto& core : service::find_leftover_cores(*identity)) {
            const pid_t pid = core.process.pid();
            NV_LOG_WARN(
                Core,
                "a core left running by an earlier run of this program holds its data folder (PID {}; "
                "the program PID {} that started it has ended); ending it",
                pid, core.program.pid);
            const auto end = service::end_leftover_core(core, wait);
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
            const std::string group =
                end.group_members == 0
                    ? std::string()
                    : fmt::format(" ({} more of its process group asked along)", end.group_members);
            if (!end.killed) {
                NV_LOG_WARN(Core, "the earlier run's core PID {} ended on SIGTERM{}", pid, group);
            } else if (end.ended) {
                NV_LOG_WARN(Core,
                            "the earlier run's core PID {} did not end within {} ms of SIGTERM; killed it{}",
                            pid, ms, group);
            } else {
                NV_LOG_ERROR(
                    Core,
                    "the earlier run's core PID {} did not end within {} ms of SIGTERM nor on SIGKILL{}", pid,
                    ms, group);
            }
        }
    });
}

}  // namespace norvane::manager
