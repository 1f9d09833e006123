/*
 * Moves the mixed proxy port off a port that another program holds, for this process only.
 * run_fallback derives the listen addresses, rules out the user's own core, probes by binding,
 * scans for a free port, then puts that port into the runtime configuration, has the core check it
 * and writes it, restoring the old port if a late step fails. Its two callers differ in how they
 * take the locks. A success waits in g_record until flush_mixed_port_fallback_notice sends it, a
 * failure stays as text. g_state_mutex guards both and the two adjustable waits; send_notice_later
 * takes it too, so callers must release it first.
 */
#include "src/core/manager/mixed_port_fallback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "libs/codec/outside_text.hpp"
#include "libs/controller/mihomo.hpp"
#include "libs/draft/commit_group.hpp"
#include "libs/logging/log.hpp"
#include "libs/sysinfo/account_names.hpp"
#include "src/config/clash.hpp"
#include "src/config/config.hpp"
#include "src/core/manager/core_manager.hpp"
#include "src/core/notify/frontend_event.hpp"
#include "src/core/notify/refresh.hpp"
#include "src/core/validate/core_binary.hpp"
#include "src/core/validate/core_check.hpp"
#include "src/enhance/listener_ports.hpp"
#include "src/enhance/runtime/mixed_port_override.hpp"
#include "src/enhance/runtime/runtime_file.hpp"
#include "src/platform/tcp_table.hpp"
#include "src/utils/notify/notice_sink.hpp"

namespace norvane::manager {

namespace {

// Bottom of the scanned range, above the ports that normally need privilege to bind.
constexpr std::uint16_t kLowestFallbackPort = 1025;

std::mutex g_state_mutex;
// `recorded` means a move still has to be announced, not that a fallback port is in force:
// flushing clears it while the override stays.
struct FallbackRecord {
    bool recorded = false;
    std::uint16_t preferred = 0;
    std::uint16_t current = 0;
} g_record;
// Replaced by a later failure but never emptied, so it outlives a fallback that succeeds
// afterwards.
std::optional<std::string> g_failure_text;
std::chrono::steady_clock::duration g_notice_delay = std::chrono::seconds(2);
std::chrono::steady_clock::duration g_runtime_wait = std::chrono::seconds(30);
constexpr auto kRuntimePoll = std::chrono::milliseconds(10);

void send_notice_later(notify::NoticeStatus status, std::string message) {
    // Copied under the lock, so the spawned task sleeps on its own value and never touches the
    // mutex.
    std::chrono::steady_clock::duration delay;
    {
        std::lock_guard lock(g_state_mutex);
        delay = g_notice_delay;
    }
    // The lambda captures nothing and gets its data as parameters: parameters are copied into the
    // coroutine frame, while captures would die with the temporary lambda at the first suspension.
    runtime::spawn(
        [](notify::NoticeStatus status, std::string message,
           std::chrono::steady_clock::duration delay) -> runtime::Task<void> {
            co_await runtime::sleep_for(delay);
            notify::post_notice(status, message);
        }(status, std::move(message), delay),
        "mixed port notice");
}

// A missing key and a value of another type both give `fallback`, so a quoted "true" does not
// count as true.
bool bool_key(const values::YamlMapping& map, std::string_view key, bool fallback) {
    const values::YamlValue* v = map.find(key);
    if (!v || !v->untagged().is_bool()) return fallback;
    return v->untagged().as_bool();
}

// Binds the port once with the given type; EADDRINUSE is a conflict.
PortProbe probe_one(const std::string& address, std::uint16_t port, int type) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
    // A colon occurs in IPv6 literals only, so it picks the family. Brackets must already be gone,
    // as mixed_listener_scope sees to, or inet_pton refuses the text.
    if (address.find(':') != std::string::npos) {
        family = AF_INET6;
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&storage);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        // No socket is open yet, so returning here leaks nothing. Text that is no address says
        // nothing about the port, hence Indeterminate and not Conflict.
        if (::inet_pton(AF_INET6, address.c_str(), &a6->sin6_addr) != 1) return PortProbe::Indeterminate;
        length = sizeof(sockaddr_in6);
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&storage);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        if (::inet_pton(AF_INET, address.c_str(), &a4->sin_addr) != 1) return PortProbe::Indeterminate;
        length = sizeof(sockaddr_in);
    }
    int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return PortProbe::Indeterminate;
    int one = 1;
    // Lets the TCP bind succeed over connections left in TIME_WAIT, which would otherwise look
    // like a conflict; a live listener still makes it fail. UDP goes without, because there the
    // option can let two sockets share a port and hide the holder.
    if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    PortProbe outcome = PortProbe::Available;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        // errno is read before close, which could overwrite it. Other errors, such as an address
        // this machine does not have or a missing permission, do not prove that the port is taken.
        outcome = errno == EADDRINUSE ? PortProbe::Conflict : PortProbe::Indeterminate;
    } else if (type == SOCK_STREAM && ::listen(fd, 1) != 0) {
        // With SO_REUSEADDR a bind can succeed and the clash show only at listen, so TCP counts as
        // available after both.
        outcome = errno == EADDRINUSE ? PortProbe::Conflict : PortProbe::Indeterminate;
    }
    ::close(fd);
    return outcome;
}

}  // namespace

// The service port and the controller are looked up at each call, not when the probe is built, so
// the probe follows a controller that appears or goes away later.
OwnCoreProbe program_own_core_probe() {
    return OwnCoreProbe{
        .service_state = []() -> runtime::Task<ServiceStatus> {
            co_return co_await core_service_port()->refresh_run_state();
        },
        .own_core = []() -> runtime::Task<OwnCoreQuery> {
            co_return co_await core_service_port()->query_own_core();
        },
        .core_mixed_port = []() -> runtime::Task<Result<std::uint16_t>> {
            const auto& controller = core_manager()->options().controller;
            // An unset factory and a factory that returns null end alike, as a failure;
            // mixed_port_held_by_own_core then treats an active core as the holder.
            auto mihomo = controller ? controller() : nullptr;
            if (!mihomo) co_return fail("controller client is not available");
            auto base = co_await mihomo->request_base_config();
            if (!base) co_return fail(base.error().to_failure());
            co_return base->mixed_port;
        },
    };
}

runtime::Task<std::uint16_t> resolve_mixed_proxy_port() {
    // Read first because it is the answer on each of the ways out below: no controller, a failed
    // request, or a reported port of 0.
    const std::uint16_t configured = co_await config::configured_mixed_port();
    const auto& controller = core_manager()->options().controller;
    auto mihomo = controller ? controller() : nullptr;
    if (!mihomo) co_return configured;
    auto base = co_await mihomo->request_base_config();
    if (!base || base->mixed_port == 0) co_return configured;
    co_return base->mixed_port;
}

// Narrows down in three steps: the service must be ready, it must track a live core for this user,
// and that core's reported port must match. Failing one of the first two gives false, which sends
// the caller on to the bind probe.
runtime::Task<bool> mixed_port_held_by_own_core(const OwnCoreProbe& probe, std::uint16_t port) {
    ServiceStatus status = co_await probe.service_state();
    if (status.state != ServiceState::Ready) {
        NV_LOG_INFO(Service, "Service is {}, so no managed core can hold mixed proxy port {}",
                    service_state_text(status.state), port);
        co_return false;
    }
    OwnCoreQuery own = co_await probe.own_core();
    switch (own.kind) {
        case OwnCoreQuery::Kind::NoOwner:
            NV_LOG_WARN(Service,
                        "Unable to identify current service owner while checking mixed proxy port: {}",
                        own.failure ? own.failure->render() : std::string("unknown failure"));
            co_return false;
        case OwnCoreQuery::Kind::QueryFailed:
            NV_LOG_WARN(Service, "Unable to query current service owner while checking mixed proxy port: {}",
                        own.failure ? own.failure->render() : std::string("unknown failure"));
            co_return false;
        case OwnCoreQuery::Kind::NoStatus:
            NV_LOG_WARN(Service, "Service returned no status while checking mixed proxy port {}", port);
            co_return false;
        case OwnCoreQuery::Kind::Answered:
            break;
    }
    // All three are needed: code 0, active, and a pid. A status that lacks one of them cannot tie
    // the port to this user's core.
    if (own.code != 0 || !own.active || !own.pid) {
        NV_LOG_INFO(
            Service,
            "Service no longer tracks a core for this owner (code {}, active {}, pid {}); mixed proxy "
            "port {} is unattributed",
            own.code, own.active, own.pid ? fmt::format("Some({})", *own.pid) : std::string("None"), port);
        co_return false;
    }
    auto reported = co_await probe.core_mixed_port();
    // Starts true so that a live core whose controller does not answer keeps its port: moving away
    // from one's own core would be the worse mistake. With an answer the ports decide: asked about
    // 7897, a report of 7897 gives true and 7890 gives false.
    bool ours = true;
    if (!reported) {
        NV_LOG_WARN(Service,
                    "Current user's service core is active but its mixed proxy port is unavailable: {}",
                    reported.error().render());
    } else {
        ours = *reported == port;
    }
    if (ours) {
        NV_LOG_INFO(
            Setup, "Mixed proxy port {} belongs to the current user's managed core; skipping fallback", port);
    }
    co_return ours;
}

Result<std::vector<std::string>> mixed_listener_scope(const values::YamlMapping& base) {
    // A missing or non-boolean "allow-lan" counts as off, and "bind-address" is then not even
    // looked at, so a malformed one is no error.
    if (!bool_key(base, "allow-lan", false)) return std::vector<std::string>{"127.0.0.1"};
    std::string bind;
    if (const values::YamlValue* v = base.find("bind-address"); v && v->untagged().is_string()) {
        bind = v->untagged().as_string();
    }
    if (bind.empty() || bind.starts_with('*')) {
        std::vector<std::string> scope{"0.0.0.0"};
        if (bool_key(base, "ipv6", true)) scope.emplace_back("::");
        return scope;
    }
    std::string lower;
    // Lowers ASCII letters by hand, so the result does not depend on the locale.
    for (char c : bind) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    if (lower == "localhost") return std::vector<std::string>{"127.0.0.1"};
    std::string address = bind;
    // Turns "[::1]" into "::1", the form inet_pton reads. The size test leaves "[]" as it is, and
    // it then fails as an invalid address.
    if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
        address = address.substr(1, address.size() - 2);
    }
    in6_addr six{};
    in_addr four{};
    // Only literal addresses pass; a host name is never resolved and ends in the failure below,
    // which quotes the text as configured.
    if (::inet_pton(AF_INET, address.c_str(), &four) == 1 ||
        ::inet_pton(AF_INET6, address.c_str(), &six) == 1) {
        return std::vector<std::string>{address};
    }
    return fail(fmt::format("invalid bind-address \"{}\"", bind));
}

PortProbe probe_mixed_port_scope(const std::vector<std::string>& scope, std::uint16_t port) {
    for (const auto& address : scope) {
        for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
            PortProbe one = probe_one(address, port, type);
            // The first answer other than Available is final, so order matters: addresses in scope
            // order, TCP before UDP on each. An empty scope would count as Available.
            if (one != PortProbe::Available) return one;
        }
    }
    return PortProbe::Available;
}

std::optional<std::uint16_t> scan_free_mixed_port(std::uint16_t preferred,
                                                  const std::set<std::uint16_t>& reserved,
                                                  const std::function<PortProbe(std::uint16_t)>& probe) {
    // Widened to 32 bits because 65535 + 1 would wrap to 0 in 16. For 7897 the scan starts at
    // 7898; for 65535 the sum is 65536, which is out of range, so it starts at 1025.
    std::uint32_t start = std::uint32_t{preferred} + 1;
    if (start < kLowestFallbackPort + 1 || start > 65535) start = kLowestFallbackPort;
    // 65535 - 1025 + 1 = 64511 ports, which is both the number of tries and the step back when
    // wrapping. Starting at 7898, try 57638 gives 65536, and 65536 - 64511 = 1025.
    const std::uint32_t span = 65535 - kLowestFallbackPort + 1;
    for (std::uint32_t i = 0; i < span; ++i) {
        std::uint32_t candidate = start + i;
        if (candidate > 65535) candidate -= span;
        auto port = static_cast<std::uint16_t>(candidate);
        // Tested before the probe, since a reserved port may well be free to bind now and still be
        // claimed by another listener of the configuration.
        if (port == preferred || reserved.contains(port)) continue;
        // Indeterminate is passed over just like Conflict: a new port has to be proven free,
        // whereas run_fallback keeps the old port when its probe is indeterminate.
        if (probe(port) == PortProbe::Available) return port;
    }
    return std::nullopt;
}

std::string describe_mixed_port_holders(std::uint16_t port) {
    return describe_mixed_port_holders(port, platform::local_port_holders(port));
}

std::string describe_mixed_port_holders(std::uint16_t port,
                                        const Result<std::vector<platform::PortHolder>>& holders) {
    const std::string prefix = fmt::format("mixed proxy port {} is held by ", port);
    if (!holders) {
        return prefix + fmt::format("another program (the system's socket tables could not be read: {})",
                                    holders.error().render());
    }
    std::vector<std::string> named;
    // Equal texts are added once, so a program that appears in several table entries for the port,
    // say for TCP and UDP, is named once. Order of first appearance is kept.
    auto add = [&](std::string text) {
        if (std::find(named.begin(), named.end(), text) == named.end()) named.push_back(std::move(text));
    };
    for (const platform::PortHolder& holder : *holders) {
        if (holder.pid) {
            // The program's name is whatever its owner called it.
            add(fmt::format("{} (PID {})",
                            codec::outside(holder.program.empty() ? "a process" : holder.program),
                            *holder.pid));
        } else if (holder.uid != ::geteuid()) {
            add(fmt::format("a process of user {} (this account cannot see which one)",
                            sysinfo::user_name_or_id(holder.uid)));
        } else {
            add("a process of this account that ended or could not be looked into");
        }
    }
    if (named.empty()) return prefix + "another program that the system's socket tables do not name";
    return prefix + fmt::format("{}", fmt::join(named, " and "));
}

namespace {

// The fallback's steps; true when a fallback port is now in force.
// `inside_start`: run inside the operation whose core start failed (see
// rescue_failed_core_start); otherwise the fallback waits for the
// configuration-update lock and, bounded, for the runtime document. `held`
// learns who holds the port once it is known to be another program's and a
// core is there to run (then the port is the start's trouble).
runtime::Task<Result<bool>> run_fallback(bool inside_start, std::optional<std::string>& held) {
    std::optional<config::ConfigUpdateGuard> lock;
    if (inside_start) {
        // Held: by the operation whose start failed (a settings change, a
        // port save), inside whose change the port moves.
        lock = config::try_lock_config_update();
    } else {
        lock.emplace(co_await config::lock_config_update());
    }
    const config::Config* store = co_await config::global_config();
    auto base = store->clash_draft().latest();
    auto settings = store->pallow_draft().latest();
    const std::uint16_t remembered = config::mixed_port_override();
    // After an earlier fallback the port to defend is the moved one, not the configured one. With
    // 7897 configured and 7898 in force, a conflict on 7898 scans from 7899, and a failure puts
    // 7898 back.
    const std::uint16_t preferred = remembered != 0 ? remembered : config::clash_mixed_port(*base);

    auto scope = mixed_listener_scope(*base);
    if (!scope) co_return fail(scope.error().context("failed to derive mixed proxy listener scope"));
    // Must come before the bind probe: our own running core occupies the port as well, and the
    // probe alone would report it as a conflict and move the port away from it.
    if (co_await mixed_port_held_by_own_core(program_own_core_probe(), preferred)) co_return false;

    // Binding and reading socket tables block, so they run off the coroutine's thread. Capturing
    // by reference works because this frame stays suspended until the call is done.
    PortProbe probe =
        co_await runtime::run_blocking([&] { return probe_mixed_port_scope(*scope, preferred); });
    if (probe == PortProbe::Available) co_return false;
    if (probe == PortProbe::Indeterminate) {
        NV_LOG_WARN(
            Setup,
            "Could not establish whether mixed proxy port {} is free (the probe could not bind); keeping it",
            preferred);
        co_return false;
    }
    std::string holders =
        co_await runtime::run_blocking([preferred] { return describe_mixed_port_holders(preferred); });
    NV_LOG_WARN(Config, "{}", holders);
    // Ports of the other listeners in the configuration, which the scan must not hand out.
    auto reserved = enhance::read_listener_ports(*base, *settings);
    auto found = co_await runtime::run_blocking([&] {
        return scan_free_mixed_port(preferred, reserved,
                                    [&](std::uint16_t port) { return probe_mixed_port_scope(*scope, port); });
    });
    if (!found) co_return fail("no eligible mixed proxy port is available");
    // Without a core that can run, no port can be checked or served:
    // everything stays as it was, and the start names what is wrong with the core.
    {
        auto exe = validate::core_executable_path(
            settings->clash_core.value_or(std::string(validate::kStableCoreName)));
        // An executable path that cannot be worked out is folded into the same text as a file that
        // cannot run, so one test covers both; the log lines below tell them apart again.
        std::optional<std::string> problem =
            exe ? validate::core_file_problem(*exe) : std::optional<std::string>(exe.error().render());
        if (problem) {
            std::error_code ec;
            if (!exe || !std::filesystem::is_regular_file(*exe, ec)) {
                NV_LOG_WARN(Setup,
                            "mixed proxy port {} is busy, but no core executable was found; keeping it",
                            preferred);
            } else {
                NV_LOG_WARN(Setup, "mixed proxy port {} is busy, but the core cannot run ({}); keeping it",
                            preferred, *problem);
            }
            co_return false;
        }
    }
    // Set only here, so `held` stays empty on each earlier way out: port ours, free or
    // indeterminate, no free port found, no usable core. Failures further down leave it set.
    held = std::move(holders);

    auto runtime_doc = co_await config::Config::runtime();
    std::optional<draft::DraftCommitGroup> group;
    if (inside_start) {
        // Held: by the operation whose start failed; its pending document
        // takes the new port, and it commits or drops it.
        if (auto taken = draft::run_checks_until_failure({&runtime_doc})) group.emplace(std::move(*taken));
    } else {
        // Another change of the runtime document (an import at start) is no
        // reason to leave the run without a core: wait for it, bounded.
        std::chrono::steady_clock::duration wait;
        {
            std::lock_guard state(g_state_mutex);
            wait = g_runtime_wait;
        }
        // The limit was copied out under the lock because the mutex must not be held across the
        // co_await below; a change made meanwhile applies to the next fallback.
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (true) {
            auto taken = draft::run_checks_until_failure({&runtime_doc});
            if (taken) {
                group.emplace(std::move(*taken));
                break;
            }
            // Checked after an attempt, so even a wait of zero tries once. Nothing has been
            // changed yet, so this way out needs no undo.
            if (std::chrono::steady_clock::now() >= deadline) {
                co_return fail(fmt::format("configuration layer {} is being changed elsewhere",
                                           taken.error().message()));
            }
            co_await runtime::sleep_for(kRuntimePoll);
        }
    }
    // From here on each failure has to leave through `undo`, or the session would keep a port that
    // no written configuration serves.
    config::set_mixed_port_override(*found);
    // Without the edit of its own, the caller's pending document gets the
    // port (its other changes stay as the caller made them); a failure puts
    // the port it had back.
    std::optional<std::optional<values::YamlValue>> replaced;
    auto undo = [&](Failure failure) -> Result<bool> {
        config::set_mixed_port_override(remembered);
        if (replaced) {
            runtime_doc.edit_draft([&](config::IRuntime& doc) {
                if (!doc.config) return;
                if (*replaced) {
                    doc.config->insert(values::YamlValue("mixed-port"), std::move(**replaced));
                } else {
                    doc.config->remove("mixed-port");
                }
            });
        }
        return std::unexpected(std::move(failure));
    };
    // With its own edit the whole document is generated anew. Without it, only "mixed-port" is
    // inserted, since generating again could discard what the caller has pending.
    if (group) {
        if (auto generated = co_await config::generate_runtime_config(); !generated) {
            co_return undo(
                generated.error().context("failed to materialize runtime configuration with fallback port"));
        }
    } else {
        bool edited = runtime_doc.edit_draft([&](config::IRuntime& doc) {
            // With no document there is nothing to edit: `replaced` stays empty, and undo then
            // restores the override alone.
            if (!doc.config) return false;
            replaced = doc.config->insert(values::YamlValue("mixed-port"),
                                          values::YamlValue(static_cast<std::uint64_t>(*found)));
            return true;
        });
        if (!edited) {
            co_return undo(Failure("failed to materialize runtime configuration with fallback port",
                                   Failure(std::string(config::kNoRuntimeConfig))));
        }
    }
    // Both branches meet here, and the same text is checked and then written, so the file holds
    // exactly what the core accepted.
    auto text = co_await config::serialize_runtime_config();
    if (!text)
        co_return undo(text.error().context("failed to validate runtime configuration with fallback port"));
    // Comes before the write, so a rejected configuration never replaces the existing file. A
    // check that could not run and a check that says no are separate failures.
    auto checked = co_await validate::check_config_with_core(*text);
    if (!checked)
        co_return undo(
            checked.error().context("failed to validate runtime configuration with fallback port"));
    if (!is_valid(*checked)) {
        co_return undo(Failure("runtime configuration with fallback port is invalid: " +
                               ipc::display_validation_outcome(*checked)));
    }
    if (auto written = co_await config::write_runtime_file(std::move(*text)); !written) {
        co_return undo(written.error().context("failed to write Runtime Configuration"));
    }
    // After the last step that can fail. Without a group, committing is left to the caller.
    if (group) group->commit();
    {
        std::lock_guard state(g_state_mutex);
        // A second move before the first is announced keeps the original port and updates only
        // `current`: 7897 to 7898 and then to 7899 is announced as "7897,7899".
        if (!g_record.recorded) {
            g_record.recorded = true;
            g_record.preferred = preferred;
        }
        g_record.current = *found;
    }
    notify::announce_frontend_refresh(notify::RefreshKind::Clash);
    NV_LOG_WARN(Config, "Mixed proxy port {} is externally occupied; serving on {} for this session only",
                preferred, *found);
    co_return true;
}

}  // namespace

// Waits for the locks, so it must not be called from inside an operation that already holds one.
// What is learnt of the holder is dropped here, apart from the log.
runtime::Task<Result<bool>> apply_mixed_port_fallback() {
    std::optional<std::string> held;
    co_return co_await run_fallback(false, held);
}

runtime::Task<StartPortRescue> rescue_failed_core_start() {
    StartPortRescue rescue;
    // `held` is filled in through the reference, so it can be set alongside `failure`, for
    // instance when the core rejects the new port.
    auto moved = co_await run_fallback(true, rescue.held);
    if (!moved) {
        rescue.failure = std::move(moved.error());
    } else {
        rescue.moved = *moved;
    }
    co_return rescue;
}

// The text is stored before the notice is queued, so it can already be read while the notice waits
// out its delay.
void record_mixed_port_fallback_failure(const Failure& failure) {
    {
        std::lock_guard lock(g_state_mutex);
        g_failure_text = failure.message();
    }
    NV_LOG_ERROR(Config, "Automatic mixed proxy port fallback failed: {}", failure.message());
    send_notice_later(notify::NoticeStatus::MixedPortFallbackError, failure.message());
}

std::optional<std::string> mixed_port_fallback_failure_text() {
    std::lock_guard lock(g_state_mutex);
    return g_failure_text;
}

void flush_mixed_port_fallback_notice() {
    std::string message;
    {
        std::lock_guard lock(g_state_mutex);
        // Nothing to announce, or announced already. Clearing the flag under the same lock that
        // tests it means two callers cannot both send the notice.
        if (!g_record.recorded) return;
        g_record.recorded = false;
        message = fmt::format("{},{}", g_record.preferred, g_record.current);
    }
    send_notice_later(notify::NoticeStatus::MixedPortFallback, std::move(message));
}

// Applies to notices queued from now on; one already waiting keeps its delay.
void set_mixed_port_notice_delay(std::chrono::steady_clock::duration delay) {
    std::lock_guard lock(g_state_mutex);
    g_notice_delay = delay;
}

void set_mixed_port_runtime_wait(std::chrono::steady_clock::duration limit) {
    std::lock_guard lock(g_state_mutex);
    g_runtime_wait = limit;
}

}  // namespace norvane::manager
