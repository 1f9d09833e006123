/*
 * Applies new proxy ports as one transaction over the configuration documents, the files on disk
 * and the running core. apply_proxy_port_settings edits draft copies, generates a candidate
 * configuration, probes its ports and has the core check it; then it writes the runtime file,
 * restarts the core if one runs, saves two settings documents and commits. Before the file
 * snapshot an early return is enough to drop the edits; after it, failures also restore the
 * snapshot. The update lock, the claim made through the hooks and RunGuard span the run.
 */
#include "src/feat/listener/proxy_ports.hpp"

#include <atomic>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "libs/logging/log.hpp"
#include "libs/runtime/installed.hpp"
#include "libs/sysproxy/failure_kind.hpp"
#include "src/config/clash.hpp"
#include "src/config/config.hpp"
#include "src/config/settings/settings_file.hpp"
#include "src/core/notify/refresh.hpp"
#include "src/core/validate/core_check.hpp"
#include "src/enhance/runtime/mixed_port_override.hpp"
#include "src/enhance/runtime/runtime_file.hpp"
#include "src/utils/results/result_encodings.hpp"
#include "src/utils/runstate/running_mode.hpp"

namespace norvane::feat {

namespace {

runtime::Installed<PortCoreHooks> g_hooks;
std::atomic<bool> g_fallback_update_flag{false};

// Fills the gaps in the installed hooks, so the code below can call them without testing.
// claim_update and end_update are filled separately but belong together: with just one installed,
// the claim and its release would act on different flags.
PortCoreHooks hooks() {
    PortCoreHooks h = g_hooks.get();
    // exchange returns the old value: the first caller sees false and gets the claim, a second one
    // before end_update sees true and is refused.
    if (!h.claim_update) h.claim_update = [] { return !g_fallback_update_flag.exchange(true); };
    if (!h.end_update) h.end_update = [] { g_fallback_update_flag.store(false); };
    if (!h.restart_core)
        h.restart_core = []() -> runtime::Task<Status> { co_return fail("core restart is not available"); };
    if (!h.start_core)
        h.start_core = []() -> runtime::Task<Status> { co_return fail("core start is not available"); };
    if (!h.clear_core_running) h.clear_core_running = [] {};
    if (!h.refresh_core_running) h.refresh_core_running = [] {};
    return h;
}

bool core_is_running() {
    return runstate::current_running_mode() != runstate::RunningMode::NotRunning;
}

Result<void> validate_ports(const ProxyPortSettings& s) {
    if (s.mixed_port == 0) return fail("mixed proxy port must be between 1 and 65535");
    // A 16-bit port can leave the range only at 0. Entries are checked even when switched off, and
    // the first zero in this order names the error.
    const std::pair<std::string_view, std::uint16_t> ports[] = {
        {"SOCKS", s.socks.port}, {"HTTP", s.http.port}, {"redir", s.redir.port}, {"TProxy", s.tproxy.port}};
    for (const auto& [label, port] : ports)
        if (port == 0) return fail(fmt::format("{} proxy port must be between 1 and 65535", label));
    return {};
}

// Everything a run changed outside the edit copies, put right on the way out.
struct RunGuard {
    PortCoreHooks& h;
    std::uint16_t saved_override = 0;
    bool restore_override = false;
    bool refresh_running = false;
    // Runs on each way out, success included. The claim is released last, so that nobody else can
    // take it before the override and the running state are put right.
    ~RunGuard() {
        if (restore_override) config::set_mixed_port_override(saved_override);
        if (refresh_running) h.refresh_core_running();
        h.end_update();
    }
};

// A conflict gives nothing here, as callers return it as an outcome of its own and not as a
// failure.
std::optional<std::string> outcome_error(const listener::ListenerProbeOutcome& outcome) {
    if (const auto* invalid = std::get_if<listener::ProbeInvalid>(&outcome)) return invalid->message;
    if (const auto* unsure = std::get_if<listener::ProbeIndeterminate>(&outcome)) return unsure->message;
    return std::nullopt;
}

}  // namespace

void set_port_core_hooks(PortCoreHooks h) {
    g_hooks.set(std::move(h));
}

std::string save_outcome_json(const SaveProxyPortsOutcome& outcome) {
    if (std::holds_alternative<PortsSaved>(outcome)) return R"({"status":"saved"})";
    return listener::outcome_json(std::get<listener::ProbeConflict>(outcome));
}

runtime::Task<Result<listener::ListenerProbeOutcome>> probe_proxy_ports(values::YamlMapping current,
                                                                        values::YamlMapping candidate,
                                                                        bool include_current) {
    try {
        co_return co_await runtime::run_blocking(
            [current = std::move(current), candidate = std::move(candidate), include_current] {
                return listener::validate_listener_change(current, candidate, include_current);
            });
    } catch (const std::exception& e) {
        co_return fail(Failure(e.what()).context("proxy port probe task failed"));
    }
}

// Puts files and core back independently: a file failure does not stop the core from being brought
// back, and both errors are joined at the end. With `restart` false the core is left alone.
runtime::Task<Status> restore_previous_port_config(config::ConfigSnapshot snapshot, bool restart) {
    const config::Config* store = co_await config::global_config();
    auto clash = store->clash_draft();
    auto pallow = store->pallow_draft();
    auto runtime_doc = store->runtime_draft();
    clash.discard();
    pallow.discard();
    runtime_doc.discard();
    std::optional<Failure> files;
    if (auto restored = co_await config::restore_config_snapshot(std::move(snapshot)); !restored) {
        // The error is kept and a runtime file is generated anew in place of the snapshot's; the
        // result of that is ignored, as the first error is what gets reported.
        files = restored.error();
        (void)co_await config::generate_runtime_file();
    }
    std::optional<Failure> core;
    if (restart) {
        PortCoreHooks h = hooks();
        // The failed change may have left no core running, in which case it needs a start and not
        // a restart.
        Status brought_back = core_is_running() ? co_await h.restart_core() : co_await h.start_core();
        if (!brought_back) core = brought_back.error();
    }
    if (!files && !core) co_return Status{};
    if (core && !files) co_return fail(core->context("failed to restore the previous core"));
    if (files && !core) co_return fail(*files);
    Failure inner = core->context(fmt::format("failed to restore configuration files: {}", files->render()));
    co_return fail(std::move(inner).context("failed to restore the previous core"));
}

runtime::Task<Result<SaveProxyPortsOutcome>> apply_proxy_port_settings(ProxyPortSettings settings) {
    if (auto valid = validate_ports(settings); !valid) co_return fail(valid.error());

    // Declared before the guard, so the lock is released only after RunGuard has ended the claim.
    auto update_lock = co_await config::lock_config_update();
    PortCoreHooks h = hooks();
    if (!h.claim_update()) co_return fail(std::string(config::kConfigUpdateBusy));
    // Created only after a successful claim, since its destructor ends the claim: made earlier, a
    // refused run would release the claim of another.
    RunGuard run{h};

    const config::Config* store = co_await config::global_config();
    auto committed_runtime = store->runtime_draft().committed();
    if (!committed_runtime->config) co_return fail("current Runtime Configuration is unavailable");
    values::YamlMapping current = *committed_runtime->config;

    auto clash = store->clash_draft();
    auto pallow = store->pallow_draft();
    auto runtime_doc = store->runtime_draft();
    // All three or none; dropping the group discards the edit copies.
    auto group = draft::run_checks_until_failure({&clash, &pallow, &runtime_doc});
    if (!group) co_return fail(group.error());

    clash.edit_draft([&](config::IClashTemp& doc) {
        doc.insert("mixed-port", values::YamlValue(std::uint64_t{settings.mixed_port}));
        doc.insert("socks-port", values::YamlValue(std::uint64_t{settings.socks.port}));
        doc.insert("port", values::YamlValue(std::uint64_t{settings.http.port}));
    });
    // The enabled flags go into this document only; the one above gets the port numbers whether or
    // not the entry is on.
    pallow.edit_draft([&](config::IPallow& doc) {
        doc.pallow_mixed_port = settings.mixed_port;
        doc.pallow_socks_port = settings.socks.port;
        doc.pallow_socks_enabled = settings.socks.enabled;
        doc.pallow_port = settings.http.port;
        doc.pallow_http_enabled = settings.http.enabled;
    });

    // The candidate uses the chosen mixed port, not a fallback of this run.
    run.saved_override = config::mixed_port_override();
    // Set once the old value is saved, as the guard writes saved_override back whenever this is
    // true.
    run.restore_override = true;
    config::set_mixed_port_override(0);
    h.clear_core_running();
    run.refresh_running = true;

    if (auto generated = co_await config::generate_runtime_config(); !generated)
        co_return fail(generated.error().context("failed to generate candidate proxy port configuration"));
    auto latest_runtime = runtime_doc.latest();
    if (!latest_runtime->config) co_return fail("candidate Runtime Configuration is unavailable");
    values::YamlMapping candidate = *latest_runtime->config;
    // Read once and used for probes, restart and rollback, so that they agree even after the
    // core's state changes.
    bool include_current = core_is_running();

    auto probed = co_await probe_proxy_ports(current, candidate, include_current);
    if (!probed) co_return fail(probed.error());
    if (const auto* conflict = std::get_if<listener::ProbeConflict>(&*probed)) co_return *conflict;
    if (auto message = outcome_error(*probed)) co_return fail(*message);

    // The string checked by the core is the same one written to disk below, so the file cannot
    // differ from what was checked.
    auto text = co_await config::serialize_runtime_config();
    if (!text) co_return fail(text.error().context("failed to serialize candidate proxy port configuration"));
    auto checked = co_await validate::check_config_with_core(*text);
    if (!checked)
        co_return fail(checked.error().context("failed to validate candidate proxy port configuration"));
    if (checked->status != ipc::ValidationOutcome::Status::Valid) {
        co_return fail(fmt::format("candidate proxy port configuration is invalid: {}",
                                   ipc::display_validation_outcome(*checked)));
    }

    // Taken before the runtime file is written, as each later failure is undone from it.
    auto snapshot = co_await config::capture_config_snapshot();
    if (!snapshot) co_return fail(snapshot.error());

    if (auto written = co_await config::write_runtime_file(*text); !written) {
        clash.discard();
        pallow.discard();
        runtime_doc.discard();
        // The core has not been restarted yet, so only the files need restoring.
        if (auto restored = co_await config::restore_config_snapshot(*snapshot); !restored)
            co_return fail(describe_rollback_failure(written.error(), restored.error()));
        co_return fail(written.error().context("failed to persist candidate Runtime Configuration"));
    }

    if (include_current) {
        if (auto restarted = co_await h.restart_core(); !restarted) {
            Failure restart_error = restarted.error();
            clash.discard();
            pallow.discard();
            runtime_doc.discard();
            // Put back before the rollback, which may generate a runtime file and bring the core
            // up again; waiting for the guard would be too late for that.
            config::set_mixed_port_override(run.saved_override);
            if (auto rolled = co_await restore_previous_port_config(*snapshot, include_current); !rolled) {
                co_return fail(describe_rollback_failure(restart_error, rolled.error())
                                   .context("failed to activate the proxy port configuration"));
            }
            // With the rollback done, a second probe tells whether a port taken in the meantime
            // explains the failed restart; if so, the caller gets the conflict and not the restart
            // error.
            auto again = co_await probe_proxy_ports(current, candidate, include_current);
            if (!again) co_return fail(again.error());
            if (auto message = outcome_error(*again)) co_return fail(*message);
            if (const auto* conflict = std::get_if<listener::ProbeConflict>(&*again)) {
                NV_LOG_WARN(Config, "Proxy port became unavailable while Mihomo was restarting: {}",
                            restart_error.render());
                co_return *conflict;
            }
            co_return fail(restart_error.context("failed to activate the proxy port configuration"));
        }
    }

    // Comes after the restart, so ports that a running core could not be restarted with are not
    // saved. If the second save fails the first is already on disk, so both cases share the full
    // rollback below.
    Status saved = co_await config::save_clash_config(*clash.latest());
    if (!saved) {
        saved = fail(saved.error().context("failed to persist Application Merge Configuration"));
    } else if (saved = co_await config::save_pallow_config(*pallow.latest()); !saved) {
        saved = fail(saved.error().context("failed to persist selected proxy ports"));
    }
    if (!saved) {
        clash.discard();
        pallow.discard();
        runtime_doc.discard();
        config::set_mixed_port_override(run.saved_override);
        if (auto rolled = co_await restore_previous_port_config(*snapshot, include_current); !rolled)
            co_return fail(describe_rollback_failure(saved.error(), rolled.error()));
        co_return fail(saved.error());
    }

    // Until here the edits are drafts; committing only after both saves keeps memory and disk in
    // step.
    group->commit();
    notify::announce_frontend_refresh(notify::RefreshKind::Clash);
    notify::announce_frontend_refresh(notify::RefreshKind::Pallow);
    NV_LOG_INFO(Config, "Proxy port configuration applied and persisted");
    // The chosen mixed port is now in force, so the override stays at 0; the guard still refreshes
    // the running state and ends the claim.
    run.restore_override = false;
    co_return PortsSaved{};
}

}  // namespace norvane::feat
