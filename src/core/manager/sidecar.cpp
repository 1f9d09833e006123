// Running the core as a child of the program: the start with its readiness
// probes, the exit watcher, the stop, and the wait for a previous sidecar.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "libs/codec/outside_text.hpp"
#include "libs/codec/text.hpp"
#include "libs/controller/mihomo.hpp"
#include "libs/i18n/i18n.hpp"
#include "libs/logging/log.hpp"
#include "libs/logging/logger.hpp"
#include "libs/logging/ring_buffer.hpp"
#include "libs/service-ipc/core_lock.hpp"
#include "libs/values/yaml.hpp"
#include "src/config/config.hpp"
#include "src/core/manager/core_manager.hpp"
#include "src/core/service/endpoint.hpp"
#include "src/core/service/leftover_cores.hpp"
#include "src/core/validate/core_binary.hpp"
#include "src/enhance/runtime/runtime_file.hpp"
#include "src/platform/child_process.hpp"
#include "src/utils/dirs/dirs.hpp"
#include "src/utils/notify/notice_sink.hpp"

namespace norvane::manager {

namespace {

constexpr auto kKeeperPoll = std::chrono::milliseconds(5);

// The lock shared with the service and this user's own, with the service
// registrations and the process list of this machine.
runtime::Task<Result<std::shared_ptr<void>>> acquire_core_execution_lock() {
    co_return co_await runtime::run_blocking([]() -> Result<std::shared_ptr<void>> {
        auto env = service::production_core_lock_environment();
        // A core found running is refused earlier, by the service port.
        env.ensure_no_core_process = nullptr;
        auto lock = service_ipc::acquire_core_execution_lock(env);
        if (!lock) return fail(std::move(lock.error()));
        return std::static_pointer_cast<void>(
            std::make_shared<service_ipc::CoreExecutionLock>(std::move(*lock)));
    });
}

}  // namespace

// Holds the core execution lock until the sidecar it belongs to has ended.
struct CoreManager::Keeper {
    explicit Keeper(std::shared_ptr<void> held) : hold(std::move(held)) {}
    void release() {
        std::shared_ptr<void> let_go;
        {
            std::lock_guard lock(mutex);
            let_go = std::move(hold);
        }
        done.store(true, std::memory_order_release);
    }
    std::mutex mutex;
    std::shared_ptr<void> hold;
    std::atomic<bool> done{false};
};

struct CoreManager::Sidecar {
    std::shared_ptr<platform::ChildProcess> child;
    pid_t pid = 0;
};

Failure map_core_already_running(Failure failure) {
    std::string text = failure.render();
    if (text.starts_with("process pallow-mihomo") && text.ends_with("; refusing a second core")) {
        return Failure(i18n::translate("core.alreadyRunning"));
    }
    return failure;
}

Result<std::string> disable_sidecar_tun(std::string_view yaml) {
    // Comment lines in front (the file's header) stay in front.
    std::size_t body = 0;
    while (body < yaml.size() && (yaml[body] == '#' || yaml[body] == '\n')) {
        std::size_t nl = yaml.find('\n', body);
        if (nl == std::string_view::npos) {
            body = yaml.size();
            break;
        }
        body = nl + 1;
    }
    auto parsed = values::parse_yaml_value(yaml.substr(body));
    if (!parsed) return fail(parsed.error());
    if (!parsed->untagged().is_mapping()) return fail("runtime configuration is not a mapping");
    values::YamlMapping& map = parsed->untagged().as_mapping();
    values::YamlValue* tun = map.find_mut("tun");
    if (!tun) {
        map.insert(values::YamlValue(std::string("tun")), values::YamlValue(values::YamlMapping()));
        tun = map.find_mut("tun");
    } else if (!tun->untagged().is_mapping()) {
        *tun = values::YamlValue(values::YamlMapping());
    }
    tun->untagged().as_mapping().insert(values::YamlValue(std::string("enable")), values::YamlValue(false));
    auto text = values::write_yaml_mapping(map);
    if (!text) return fail(text.error());
    return std::string(yaml.substr(0, body)) + *text;
}

runtime::Task<Status> CoreManager::wait_for_sidecar_exit() {
    std::shared_ptr<Keeper> keeper;
    {
        std::lock_guard lock(sidecar_mutex_);
        keeper = keeper_;
    }
    if (!keeper) co_return Status{};
    const auto deadline = std::chrono::steady_clock::now() + options_.keeper_wait;
    while (!keeper->done.load(std::memory_order_acquire)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            co_return fail("Sidecar has not exited; core handoff is blocked");
        }
        co_await runtime::sleep_for(kKeeperPoll);
    }
    std::lock_guard lock(sidecar_mutex_);
    if (keeper_ == keeper) keeper_.reset();
    co_return Status{};
}

runtime::Task<Status> CoreManager::probe_sidecar_readiness(int number) {
    auto mihomo = options_.controller ? options_.controller() : nullptr;
    Status outcome;
    if (!mihomo) {
        outcome = fail("controller client is not available");
    } else {
        auto answer = co_await runtime::with_timeout(mihomo->request_core_version(), options_.probe_timeout);
        if (!answer) {
            outcome = fail("Mihomo readiness probe timed out");
        } else if (!*answer) {
            outcome = fail(answer->error().to_failure());
        }
    }
    if (!outcome && number <= options_.readiness_attempts) {
        NV_LOG_DEBUG(Core, "sidecar readiness probe {}/{} failed: {}", number, options_.readiness_attempts,
                     outcome.error().render());
    } else if (!outcome) {
        NV_LOG_DEBUG(Core, "sidecar readiness probe {} failed while the core still runs: {}", number,
                     outcome.error().render());
    }
    co_return outcome;
}

void CoreManager::on_sidecar_exit(std::uint64_t generation, pid_t pid, std::optional<int> code,
                                  std::optional<int> signal) {
    if (generation != 0) {
        std::uint64_t expected = generation;
        generation_.compare_exchange_strong(expected, (generation & ~std::uint64_t{1}) + 2,
                                            std::memory_order_acq_rel);
    }
    std::string text = code     ? fmt::format("Process terminated with code: {}", *code)
                       : signal ? fmt::format("Process terminated by signal: {}", *signal)
                                : std::string("Process terminated");
    logging::write_sidecar_log(logging::Level::Info, text);
    // The last lines explain the end to the user, if this was not a stop of ours.
    std::vector<std::string> lines = logging::snapshot_log_lines();
    logging::clear_log_lines();
    const std::size_t keep = options_.ended_core_notice_lines;
    if (lines.size() > keep) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(keep));
    std::weak_ptr<CoreManager> weak = weak_from_this();
    runtime::spawn(
        [](std::weak_ptr<CoreManager> weak, pid_t pid, std::string ending,
           std::vector<std::string> lines) -> runtime::Task<void> {
            if (auto self = weak.lock())
                co_await self->clear_ended_sidecar(pid, std::move(ending), std::move(lines));
        }(std::move(weak), pid, std::move(text), std::move(lines)),
        "sidecar exit watcher");
}

runtime::Task<void> CoreManager::clear_ended_sidecar(pid_t pid, std::string ending,
                                                     std::vector<std::string> lines) {
    auto guard = co_await lifecycle_.lock();
    bool ours = false;
    {
        std::lock_guard lock(sidecar_mutex_);
        if (running_mode() == RunningMode::Sidecar && sidecar_ && sidecar_->pid == pid) {
            sidecar_.reset();
            ours = true;
        }
    }
    if (!ours) co_return;
    NV_LOG_WARN(Core, "sidecar core PID {} ended on its own", pid);
    // Programs that follow the system proxy must not be left pointing at a
    // port nobody serves; a later start puts the proxy back.
    if (options_.proxy.release_after_core_end) {
        if (auto released = co_await options_.proxy.release_after_core_end(); !released) {
            NV_LOG_ERROR(Core, "failed to take off the system proxy after the core ended: {}",
                         released.error().render());
        }
    }
    co_await stop_guard_and_mark_not_running();
    std::string detail = fmt::format("the core stopped on its own ({})", ending);
    // The core's lines hold what a subscription named: escaped, each stays one line.
    if (!lines.empty())
        detail += fmt::format("; its last output:\n{}", fmt::join(codec::outside_each(lines), "\n"));
    NV_LOG_WARN(Core, "{}", detail);
    notify::post_notice(notify::NoticeStatus::CoreStartError, detail);
}

runtime::Task<Status> CoreManager::start_core_by_sidecar() {
    if (auto waited = co_await wait_for_sidecar_exit(); !waited) co_return waited;
    if (auto allowed = co_await options_.service->ensure_allows_sidecar(); !allowed) {
        co_return fail(map_core_already_running(allowed.error()));
    }
    auto settings = co_await config::Config::pallow();
    std::string core_name = settings.latest()->clash_core.value_or(std::string(validate::kStableCoreName));
    auto program = validate::core_executable_path(core_name);
    if (!program) {
        co_return fail(fmt::format("failed to build sidecar command for core {}: {}",
                                   codec::outside(core_name), program.error().render()));
    }
    // No package brings the core: its absence, or a file there that cannot
    // run, is told by where it belongs and what fixes it, before anything
    // else is tried.
    if (auto problem = validate::core_file_problem(*program)) co_return fail(std::move(*problem));
    auto held =
        options_.acquire_core_lock ? options_.acquire_core_lock() : co_await acquire_core_execution_lock();
    if (!held) co_return fail(map_core_already_running(held.error()));
    // From here the keeper owns the lock; dropping it on a failure releases it.
    auto keeper = std::make_shared<Keeper>(std::move(*held));

    mark_core_not_running();

    auto socket = options_.sidecar_socket ? options_.sidecar_socket() : dirs::sidecar_controller_pipe_name();
    if (!socket) co_return fail(socket.error());
    auto mihomo = options_.controller ? options_.controller() : nullptr;
    if (!mihomo) co_return fail("controller client is not available");
    if (auto pointed = mihomo->set_controller_pipe(socket->string()); !pointed) co_return pointed;

    Result<std::filesystem::path> config_path;
    if (options_.is_admin && options_.is_admin()) {
        config_path = co_await config::generate_runtime_file();
    } else {
        auto text = co_await config::serialize_runtime_config();
        if (!text) co_return fail(text.error());
        auto without_tun = disable_sidecar_tun(*text);
        if (!without_tun) co_return fail(without_tun.error());
        config_path = co_await config::write_runtime_file(std::move(*without_tun));
    }
    if (!config_path) co_return fail(config_path.error());

    auto home = dirs::app_home_dir();
    if (!home) co_return fail(home.error());
    platform::ChildCommand command;
    command.program = *program;
    command.args = {"-d", home->string(), "-f", config_path->string(), "-ext-ctl-unix", socket->string()};
    auto sddl = dirs::current_user_pipe_sddl();
    if (!sddl) co_return fail(sddl.error());
    command.env.emplace_back("LISTEN_NAMEDPIPE_SDDL", *sddl);
    // A later run tells by it a core this run left running when it ended.
    // Without a stamp of its own the core gets an empty one, never one this
    // program inherited, so no later run takes it for another run's.
    command.env.emplace_back(std::string(service::kCoreProgramVariable),
                             service::core_program_stamp().value_or(std::string()));

    // The watcher learns its generation once it is begun; an end before that
    // changes no generation.
    auto watch_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto self_pid = std::make_shared<std::atomic<pid_t>>(0);
    std::weak_ptr<CoreManager> weak = weak_from_this();
    platform::ChildEvents events;
    events.on_line = [](platform::ChildStream, std::string_view line) {
        // Error severity so that the core's own lines pass every level filter but
        // off. They repeat what a subscription chose (proxy names, URLs), so the
        // file gets them escaped: no forged line, no terminal escape.
        logging::write_sidecar_log(logging::Level::Error, codec::escape_outside_text(line));
        logging::push_log_line(codec::utf8_lossy(line));
    };
    events.on_exit = [weak, keeper, watch_generation, self_pid](platform::ChildExit exit) {
        keeper->release();
        if (auto self = weak.lock()) {
            self->on_sidecar_exit(watch_generation->load(std::memory_order_acquire),
                                  self_pid->load(std::memory_order_acquire), exit.code, exit.signal);
        }
    };
    auto child = platform::ChildProcess::spawn(command, std::move(events));
    if (!child) {
        co_return fail(fmt::format("failed to start sidecar core {} with config {} and data directory {}: {}",
                                   core_name, config_path->string(), home->string(), child.error().render()));
    }
    core_launches_.fetch_add(1, std::memory_order_acq_rel);
    const pid_t pid = (*child)->pid();
    self_pid->store(pid, std::memory_order_release);
    {
        std::lock_guard lock(sidecar_mutex_);
        keeper_ = keeper;
    }
    NV_LOG_DEBUG(Core, "start_core_by_sidecar pid={}", pid);
    watch_generation->store(begin_generation(), std::memory_order_release);

    Status ready = fail("Mihomo API did not become ready");
    Failure last;
    const auto began = std::chrono::steady_clock::now();
    for (int n = 1;; ++n) {
        auto probe = co_await probe_sidecar_readiness(n);
        if (probe) {
            ready = {};
            break;
        }
        last = probe.error();
        // A core that has ended will never answer: the wait ends with it.
        if (keeper->done.load(std::memory_order_acquire)) {
            last = Failure("the core ended before its controller answered", last);
            break;
        }
        // A quit must not wait out the bound behind a core that is slow to answer.
        if (stops_waiting_.load(std::memory_order_acquire) > 0) {
            last = Failure("a stop was asked before the core answered", last);
            break;
        }
        if (n >= options_.readiness_attempts) {
            if (std::chrono::steady_clock::now() - began >= options_.readiness_limit) break;
            if (n == options_.readiness_attempts) {
                NV_LOG_INFO(
                    Core, "the core has not answered {} probes but still runs; waiting for it up to {} ms", n,
                    std::chrono::duration_cast<std::chrono::milliseconds>(options_.readiness_limit).count());
            }
        }
        co_await runtime::sleep_for(options_.probe_interval);
    }
    if (!ready) {
        Failure failure = Failure("Mihomo API did not become ready", last);
        if (options_.proxy.stop_guard) co_await options_.proxy.stop_guard();
        mark_core_not_running();
        if (auto killed = co_await end_sidecar_child(*child, pid); !killed) {
            failure = Failure(fmt::format("{}; failed to terminate unready sidecar PID {}: {}",
                                          failure.message(), pid, killed.error().render()),
                              last);
        }
        // A failed start leaves no core behind, nor the core execution lock held.
        if (auto gone = co_await wait_for_sidecar_exit(); !gone) {
            failure = Failure(fmt::format("{}; {}", failure.message(), gone.error().render()), last);
        }
        co_return fail(std::move(failure));
    }
    {
        std::lock_guard lock(sidecar_mutex_);
        sidecar_ = std::make_shared<Sidecar>(Sidecar{*child, pid});
    }
    mark_core_running(RunningMode::Sidecar);
    if (!in_profiles_transaction_.load(std::memory_order_acquire) && options_.restore_selected_nodes) {
        co_await options_.restore_selected_nodes();
    }
    co_return Status{};
}

runtime::Task<Status> CoreManager::stop_sidecar_core() {
    std::shared_ptr<Sidecar> sidecar;
    {
        std::lock_guard lock(sidecar_mutex_);
        sidecar = std::exchange(sidecar_, nullptr);
    }
    if (sidecar) {
        if (auto killed = co_await end_sidecar_child(sidecar->child, sidecar->pid); !killed) {
            NV_LOG_WARN(Core, "failed to terminate sidecar PID {}: {}", sidecar->pid,
                        killed.error().render());
        }
    }
    Status waited = co_await wait_for_sidecar_exit();
    mark_core_not_running();
    co_return waited;
}

runtime::Task<Status> CoreManager::end_sidecar_child(std::shared_ptr<platform::ChildProcess> child,
                                                     pid_t pid) {
    const auto wait = options_.stop_wait;
    // The child's watcher kills the group shortly after this wait's end,
    // should the wait be abandoned (a stop whose time limit passed).
    constexpr auto kBackstop = std::chrono::seconds(1);
    Status asked = child->terminate(wait + kBackstop);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (asked && !child->exited()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            NV_LOG_WARN(Core, "sidecar core PID {} did not end within {} ms of SIGTERM; killing it", pid,
                        std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
            co_return child->kill();
        }
        co_await runtime::sleep_for(kKeeperPoll);
    }
    if (!asked) {
        if (auto killed = child->kill(); !killed) co_return fail(asked.error());
    }
    co_return Status{};
}

std::optional<pid_t> CoreManager::sidecar_pid() const {
    std::lock_guard lock(sidecar_mutex_);
    if (!sidecar_) return std::nullopt;
    return sidecar_->pid;
}

}  // namespace norvane::manager
