#include "src/ipc/cmd_commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <nlohmann/json.hpp>

#include "libs/controller/mihomo.hpp"
#include "libs/controller/model/json_writer.hpp"
#include "libs/logging/log.hpp"
#include "libs/shell/app.hpp"
#include "libs/sysinfo/sysinfo.hpp"
#include "libs/sysproxy/settings.hpp"
#include "libs/values/failure_text.hpp"
#include "libs/values/json.hpp"
#include "src/cmd/dns_file.hpp"
#include "src/cmd/http_request.hpp"
#include "src/cmd/icons.hpp"
#include "src/cmd/proxy_chain.hpp"
#include "src/cmd/proxy_commands.hpp"
#include "src/cmd/runtime_views.hpp"
#include "src/cmd/tray_selection_sync.hpp"
#include "src/config/clash.hpp"
#include "src/config/config.hpp"
#include "src/config/profiles_commit.hpp"
#include "src/enhance/runtime/dns_reconcile.hpp"
#include "src/config/settings/settings_json.hpp"
#include "src/core/manager/core_manager.hpp"
#include "src/core/notify/frontend_event.hpp"
#include "src/core/notify/notification_scope.hpp"
#include "src/core/notify/pending_failures.hpp"
#include "src/core/notify/refresh.hpp"
#include "src/core/notify/run_state_view.hpp"
#include "src/core/sysopt/controller.hpp"
#include "src/enhance/group_readers.hpp"
#include "src/enhance/guard.hpp"
#include "src/feat/folders/folders.hpp"
#include "src/feat/proxy/clash_mode.hpp"
#include "src/feat/proxy/proxy_env.hpp"
#include "src/feat/proxy/restart.hpp"
#include "src/feat/proxy/settings_actions.hpp"
#include "src/feat/selected_nodes.hpp"
#include "src/platform/clipboard.hpp"
#include "src/utils/dirs/dirs.hpp"
#include "src/utils/server/state.hpp"
#include "src/utils/runstate/running_mode.hpp"

namespace norvane::ipc {

// Any JSON value, taken over as a YAML value.
template <>
struct ArgumentCodec<values::YamlValue> {
    static constexpr std::string_view type_name = "YamlValue";
    static Result<values::YamlValue> read(const nlohmann::json& value, const shell::CommandRequest&) {
        return values::json_value_to_yaml_value(value);
    }
};

// A partial settings document: an object of settings fields (others are
// ignored) or an array of the fields in their order.
template <>
struct ArgumentCodec<config::IPallow> {
    static constexpr std::string_view type_name = "IPallow";
    static constexpr bool kRecord = true;
    static Result<config::IPallow> read(const nlohmann::json& value, const shell::CommandRequest&) {
        return config::read_pallow_settings_payload(value);
    }
};

// An icon's name and tags: {"name", "previous_t", "current_t"} or the three
// texts in that order.
template <>
struct ArgumentCodec<cmd::IconInfo> {
    static constexpr std::string_view type_name = "IconInfo";
    static constexpr bool kRecord = true;
    static Result<cmd::IconInfo> read(const nlohmann::json& value, const shell::CommandRequest&) {
        std::array<std::string, 3> parts;
        static constexpr std::array<std::string_view, 3> kKeys{"name", "previous_t", "current_t"};
        if (value.is_array()) {
            if (value.size() != 3) return fail("expected an array of 3 texts");
            for (std::size_t i = 0; i < 3; ++i) {
                if (!value[i].is_string()) return fail("expected an array of 3 texts");
                parts[i] = value[i].get<std::string>();
            }
        } else if (value.is_object()) {
            for (std::size_t i = 0; i < 3; ++i) {
                auto it = value.find(kKeys[i]);
                if (it == value.end()) return fail("missing field `" + std::string(kKeys[i]) + "`");
                if (!it->is_string()) return fail("field `" + std::string(kKeys[i]) + "` is not a string");
                parts[i] = it->get<std::string>();
            }
        } else {
            return fail(values::invalid_type(values::describe_json_value(value), "struct IconInfo"));
        }
        return cmd::IconInfo{std::move(parts[0]), std::move(parts[1]), std::move(parts[2])};
    }
};

namespace {

// A result that is already JSON text.
struct RawJson {
    std::string text;
};
void write_json(std::string& out, const RawJson& value) {
    out += value.text;
}

std::expected<void, CommandFailure> detail_only(const Status& status) {
    if (!status) return std::unexpected(command_failure_from_detail(status.error().render()));
    return {};
}

runtime::Task<std::shared_ptr<const config::IRuntime>> current_runtime() {
    // The open edit copy when an update holds one, else the committed value.
    co_return (co_await config::Config::runtime()).latest();
}

// A failure as the page sees it: the failing step's own message.
std::unexpected<CommandFailure> outer_message(const Failure& failure) {
    return std::unexpected(command_failure_from_detail(failure.message()));
}

std::string clash_info_json(const config::ClashInfo& info) {
    std::string out;
    controller::JsonObjectWriter w(out);
    w.unsigned_int("mixed_port", info.mixed_port);
    w.unsigned_int("socks_port", info.socks_port);
    w.unsigned_int("port", info.port);
    w.string("server", info.server);
    if (info.secret) {
        w.string("secret", *info.secret);
    } else {
        w.null("secret");
    }
    w.close();
    return out;
}

// Regenerates and applies the runtime configuration for the DNS commands.
runtime::Task<std::expected<void, CommandFailure>> regenerate_for_dns(std::string_view failed_log,
                                                                      std::string_view done_log) {
    auto applied = co_await manager::core_manager()->update_runtime_config();
    if (!applied) {
        NV_LOG_ERROR(Config, "{}: {}", failed_log, applied.error().render());
        co_return std::unexpected(command_failure_from_error(applied.error()));
    }
    NV_LOG_INFO(Config, "{}", done_log);
    notify::announce_frontend_refresh(notify::RefreshKind::Clash);
    co_return std::expected<void, CommandFailure>{};
}

// A failed profiles commit does not stop a restart: it is logged and dropped.
runtime::Task<void> commit_profiles_before_restart() {
    if (auto committed = co_await config::commit_profiles_draft(); !committed)
        NV_LOG_ERROR(Core, "{}", committed.error().message());
}

std::unexpected<CommandFailure> coded(const Failure& failure, std::string_view code) {
    return std::unexpected(command_failure_from_error(failure, code));
}

runtime::Task<std::expected<void, CommandFailure>> change_clash_core(std::string name) {
    NV_LOG_INFO(Config, "changing core to {}", name);
    auto manager = manager::core_manager();
    if (auto changed = co_await manager->change_core(name); !changed) {
        std::string text = changed.error().render();
        NV_LOG_ERROR(Core, "failed to change core: {}", text);
        notify::send_notice(notify::NoticeStatus::ConfigCoreChangeError, text);
        co_return coded(changed.error(), codes::kCoreChangeFailed);
    }
    co_await commit_profiles_before_restart();
    if (auto restarted = co_await manager->restart_core_exclusive(); !restarted) {
        Failure wrapped = std::move(restarted.error()).context("core changed but failed to restart");
        std::string text = wrapped.render();
        notify::send_notice(notify::NoticeStatus::ConfigCoreChangeError, text);
        NV_LOG_ERROR(Core, "{}", text);
        co_return coded(wrapped, codes::kCoreChangeFailed);
    }
    notify::send_notice(notify::NoticeStatus::ConfigCoreChangeSuccess, name);
    notify::announce_frontend_refresh(notify::RefreshKind::Clash);
    co_return std::expected<void, CommandFailure>{};
}

struct SystemInfo {
    std::string system_name;
    std::string system_version;
};
void write_json(std::string& out, const SystemInfo& info) {
    controller::JsonObjectWriter w(out);
    w.string("system_name", info.system_name);
    w.string("system_version", info.system_version);
    w.close();
}

std::expected<std::shared_ptr<sysinfo::PlatformState>, TextFailure> platform_state(
    const shell::CommandRequest& request) {
    auto app = request.app();
    auto state = app ? app->state<sysinfo::PlatformState>() : nullptr;
    if (!state) return std::unexpected(TextFailure{"state not managed for field `platform`"});
    // The record's running mode is brought up to date when it is read, so it
    // never shows a mode the core has left.
    state->set_running_mode(std::string(notify::running_mode_text(runstate::current_running_mode())));
    return state;
}

// Removes every stored choice of the group from the current profile; the
// list goes away when nothing is left in it.
runtime::Task<Status> forget_profile_selected_node(std::string group) {
    co_return co_await feat::modify_profiles_selection(true, [&](config::IProfiles& doc) -> Result<bool> {
        if (!doc.current || !doc.items) return false;
        for (auto& item : *doc.items) {
            if (item.uid != doc.current) continue;
            if (!item.selected) return false;
            auto removed = std::erase_if(*item.selected, [&](const config::PrfSelected& record) {
                return record.name && *record.name == group;
            });
            if (removed == 0) return false;
            if (item.selected->empty()) item.selected.reset();
            return true;
        }
        return false;
    });
}

std::string system_hostname() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

}  // namespace

template <>
inline constexpr std::string_view kResultName<SystemInfo> = "SystemInfo";
template <>
inline constexpr std::string_view kResultName<cmd::HttpResponse> = "HttpResponse";
template <>
inline constexpr std::string_view kResultName<cmd::ProxyViewV1> = "ProxyViewV1";

void add_cmd_commands(std::vector<CommandEntry>& commands, net::PublicRequestReach reach) {
    // Has the tray menu rebuilt with the groups' selections; answers at once.
    commands.push_back(task_command<>(
        {.name = "sync_tray_proxy_selection",
         .failure = FailureForm::CommandFailure},
        {}, [](const shell::CommandRequest&) -> runtime::Task<std::expected<void, CommandFailure>> {
            cmd::tray_selection_sync().request();
            co_return std::expected<void, CommandFailure>{};
        }));

    // Removes the stored node choice of a proxy group from the current profile.
    commands.push_back(task_command<std::string>(
        {.name = "forget_selected_node",
         .failure = FailureForm::CommandFailure},
        {"groupName"},
        [](const shell::CommandRequest&,
           std::string group) -> runtime::Task<std::expected<void, CommandFailure>> {
            if (auto done = co_await forget_profile_selected_node(std::move(group)); !done)
                co_return outer_message(done.error());
            co_return std::expected<void, CommandFailure>{};
        }));

    commands.push_back(task_command<>(
        {.name = "get_pallow_config",
         .result = "IPallow",
         .failure = FailureForm::CommandFailure, .doc = " 获取Pallow配置"},
        {}, [](const shell::CommandRequest&) -> runtime::Task<std::expected<RawJson, CommandFailure>> {
            auto settings = (co_await config::Config::pallow()).committed();
            co_return RawJson{config::pallow_settings_to_json(*settings)};
        }));

    commands.push_back(task_command<config::IPallow>(
        {.name = "patch_pallow_config",
         .failure = FailureForm::CommandFailure,
         .sysproxy_codes = true, .doc = " 修改Pallow配置"},
        {"payload"},
        [](const shell::CommandRequest&,
           config::IPallow patch) -> runtime::Task<std::expected<void, CommandFailure>> {
            std::optional<notify::FailedOperation> operation;
            if (patch.enable_system_proxy)
                operation = *patch.enable_system_proxy ? notify::FailedOperation::SystemProxyEnable
                                                       : notify::FailedOperation::SystemProxyDisable;
            Status patched = co_await notify::run_in_notification_scope(
                operation, feat::patch_pallow_config_locked(std::move(patch), false));
            if (!patched) {
                CommandFailure failure = command_failure_from_error(patched.error());
                failure.operation = operation;
                co_return std::unexpected(std::move(failure));
            }
            co_return std::expected<void, CommandFailure>{};
        }));

    // Puts the system, version, running mode and rights lines on the clipboard.
    commands.push_back(sync_command<>(
        {.name = "export_diagnostic_info",
         .failure = FailureForm::Text},
        {}, [](const shell::CommandRequest& request) -> std::expected<void, TextFailure> {
            auto state = platform_state(request);
            if (!state) return std::unexpected(std::move(state.error()));
            // Runs on the main thread, where the clipboard lives.
            if (auto written = platform::write_clipboard_text(sysinfo::diagnostic_text((*state)->copy()));
                !written)
                return std::unexpected(TextFailure{written.error().render()});
            return {};
        }));

    // The distribution's name and version.
    commands.push_back(sync_command<>(
        {.name = "get_system_info",
         .failure = FailureForm::Text},
        {}, [](const shell::CommandRequest& request) -> std::expected<SystemInfo, TextFailure> {
            auto state = platform_state(request);
            if (!state) return std::unexpected(std::move(state.error()));
            auto p = (*state)->copy();
            return SystemInfo{std::move(p.system_name), std::move(p.system_version)};
        }));

    commands.push_back(sync_command<>(
        {.name = "get_app_uptime", .failure = FailureForm::Text, .doc = " 获取应用的运行时间（毫秒）"},
        {}, [](const shell::CommandRequest& request) -> std::expected<unsigned __int128, TextFailure> {
            auto state = platform_state(request);
            if (!state) return std::unexpected(std::move(state.error()));
            return static_cast<unsigned __int128>((*state)->uptime_ms());
        }));

    // The system proxy as it stands, read once a write in progress has finished.
    commands.push_back(task_command<>(
        {.name = "get_sys_proxy",
         .result = "SystemProxy",
         .failure = FailureForm::CommandFailure},
        {}, [](const shell::CommandRequest&) -> runtime::Task<std::expected<RawJson, CommandFailure>> {
            co_await sysopt::wait_for_proxy_write_lock();
            auto proxy = sysproxy::read_system_proxy();
            if (!proxy) co_return std::unexpected(command_failure_from_detail(proxy.error().render()));
            std::string out;
            controller::JsonObjectWriter w(out);
            w.boolean("enable", proxy->enable);
            w.string("server", proxy->host + ":" + std::to_string(proxy->port));
            w.string("bypass", proxy->bypass);
            w.close();
            co_return RawJson{std::move(out)};
        }));

    // The automatic proxy configuration address as it stands.
    commands.push_back(task_command<>(
        {.name = "get_auto_proxy",
         .result = "AutoProxy",
         .failure = FailureForm::CommandFailure},
        {}, [](const shell::CommandRequest&) -> runtime::Task<std::expected<RawJson, CommandFailure>> {
            co_await sysopt::wait_for_proxy_write_lock();
            auto proxy = sysproxy::read_auto_proxy();
            if (!proxy) co_return std::unexpected(command_failure_from_detail(proxy.error().render()));
            std::string out;
            controller::JsonObjectWriter w(out);
            w.boolean("enable", proxy->enable);
            w.string("url", proxy->url);
            w.close();
            co_return RawJson{std::move(out)};
        }));

    // Links the listed nodes of the runtime configuration, each dialing through the one before it
    // (all other links removed), and has the core check and apply the result.
    commands.push_back(task_command<std::optional<values::YamlValue>>(
        {.name = "update_proxy_chain_config_in_runtime",
         .failure = FailureForm::CommandFailure},
        {"proxyChainConfig"},
        [](const shell::CommandRequest&, std::optional<values::YamlValue> chain)
            -> runtime::Task<std::expected<ValidationOutcome, CommandFailure>> {
            auto outcome = co_await cmd::update_proxy_chain_in_runtime(std::move(chain));
            if (!outcome) co_return outer_message(outcome.error());
            co_return std::move(*outcome);
        }));

    // Restarts the core; refused at once while another configuration update runs.
    commands.push_back(task_command<>(
        {.name = "restart_core",
         .failure = FailureForm::CommandFailure,
         .code = codes::kCoreRestartFailed,
         .sysproxy_codes = true},
        {}, [](const shell::CommandRequest&) -> runtime::Task<std::expected<void, CommandFailure>> {
            co_await commit_profiles_before_restart();
            if (auto restarted = co_await manager::core_manager()->restart_core_exclusive(); !restarted)
                co_return coded(restarted.error(), codes::kCoreRestartFailed);
            notify::announce_frontend_refresh(notify::RefreshKind::Clash);
            co_return std::expected<void, CommandFailure>{};
        }));

    // Switches to the other core executable and restarts the core; a failure is the answer's value.
    commands.push_back(task_command<std::string>(
        {.name = "change_clash_core",
         .failure = FailureForm::InResult,
         .code = codes::kCoreChangeFailed,
         .sysproxy_codes = true},
        {"clashCore"},
        [](const shell::CommandRequest&, std::string name) -> runtime::Task<std::optional<CommandFailure>> {
            auto changed = co_await change_clash_core(std::move(name));
            if (!changed) co_return std::move(changed.error());
            co_return std::nullopt;
        }));

    // Stops the core, removes the service and goes on with the sidecar.
    commands.push_back(task_command<>(
        {.name = "uninstall_service",
         .failure = FailureForm::CommandFailure,
         .code = codes::kServiceUninstallFailed,
         .sysproxy_codes = true},
        {}, [](const shell::CommandRequest&) -> runtime::Task<std::expected<void, CommandFailure>> {
            if (auto done = co_await manager::core_manager()->uninstall_service_and_start_sidecar(); !done)
                co_return coded(done.error(), codes::kServiceUninstallFailed);
            co_return std::expected<void, CommandFailure>{};
        }));

    // Goes on with the core as a sidecar while the service cannot be used.
    commands.push_back(task_command<>(
        {.name = "continue_with_sidecar",
         .failure = FailureForm::CommandFailure,
         .code = codes::kServiceSidecarFailed,
         .sysproxy_codes = true},
        {}, [](const shell::CommandRequest&) -> runtime::Task<std::expected<void, CommandFailure>> {
            if (auto done = co_await manager::core_manager()->continue_with_sidecar_exclusive(std::nullopt);
                !done)
                co_return coded(done.error(), codes::kServiceSidecarFailed);
            co_return std::expected<void, CommandFailure>{};
        }));

    // Restarts the application; answers only when stopping the core failed (a notice says so).
    commands.push_back(task_command<>(
        {.name = "restart_app",
         .failure = FailureForm::CommandFailure},
        {}, [](const shell::CommandRequest&) -> runtime::Task<std::expected<void, CommandFailure>> {
            co_await feat::restart_application();
            co_return std::expected<void, CommandFailure>{};
        }));

    // The proxies page's snapshot: groups in the runtime configuration's order with every member
    // resolved to a group, a node record or a reason, and the node records of the core and its
    // providers.
    commands.push_back(task_command<>(
        {.name = "get_proxy_view",
         .failure = FailureForm::CommandFailure},
        {},
        [](const shell::CommandRequest& request)
            -> runtime::Task<std::expected<cmd::ProxyViewV1, CommandFailure>> {
            auto app = request.app();
            auto mihomo = app ? app->state<controller::Mihomo>() : nullptr;
            if (!mihomo) co_return std::unexpected(command_failure_from_detail("App handle not initialized"));
            auto view = co_await cmd::get_proxy_view(std::move(mihomo));
            if (!view) co_return std::unexpected(command_failure_from_detail(view.error().text()));
            co_return std::move(*view);
        }));

    commands.push_back(task_command<std::string, std::string, std::optional<TextPairs>,
                                    std::optional<std::string>, std::optional<bool>,
                                    std::optional<std::uint64_t>>(
        {.name = "http_request",
         .failure = FailureForm::CommandFailure,
         .doc = " One https request to a public panel host on the page's behalf: at most 4 redirects, 1 to "
                "60 seconds (20 by default), a body of at most 8 MiB. Answers status, headers, body text and "
                "final URL."},
        {"url", "method", "headers", "body", "followRedirects", "timeoutSecs"},
        [reach](const shell::CommandRequest&, std::string url, std::string method,
                std::optional<TextPairs> headers, std::optional<std::string> body,
                std::optional<bool> follow_redirects, std::optional<std::uint64_t> timeout_secs)
            -> runtime::Task<std::expected<cmd::HttpResponse, CommandFailure>> {
            cmd::HttpRequestArgs args{
                std::move(url),  std::move(method), std::move(headers).value_or(TextPairs{}),
                std::move(body), follow_redirects,  timeout_secs};
            auto response = co_await cmd::perform_http_request(net::PublicHttpClient(reach), std::move(args));
            if (!response) co_return std::unexpected(command_failure_from_detail(response.error().message()));
            co_return std::move(*response);
        }));

    // The generated runtime configuration with node addresses masked; null before the first
    // generation.
    commands.push_back(task_command<>(
        {.name = "get_runtime_config",
         .result = "YamlMapping | null",
         .failure = FailureForm::CommandFailure},
        {}, [](const shell::CommandRequest&) -> runtime::Task<std::expected<RawJson, CommandFailure>> {
            auto json = cmd::runtime_config_json(*co_await current_runtime());
            if (!json) co_return outer_message(json.error());
            co_return RawJson{json->value_or("null")};
        }));

    // The generated runtime configuration as YAML text, node addresses masked.
    commands.push_back(task_command<>(
        {.name = "get_runtime_yaml",
         .failure = FailureForm::CommandFailure},
        {}, [](const shell::CommandRequest&) -> runtime::Task<std::expected<std::string, CommandFailure>> {
            auto text = cmd::runtime_config_yaml(*co_await current_runtime());
            if (!text) co_return outer_message(text.error());
            co_return std::move(*text);
        }));

    // What each script item printed while the runtime configuration was built: per item uid,
    // [level, text] pairs.
    commands.push_back(task_command<>(
        {.name = "get_runtime_logs",
         .result = "RuntimeLogs",
         .failure = FailureForm::CommandFailure},
        {}, [](const shell::CommandRequest&) -> runtime::Task<std::expected<RawJson, CommandFailure>> {
            co_return RawJson{cmd::runtime_logs_json(*co_await current_runtime())};
        }));

    // YAML text with the single key "proxies": the nodes whose dialer links lead to the exit node,
    // first hop first, addresses masked.
    commands.push_back(task_command<std::string>(
        {.name = "get_runtime_proxy_chain_config",
         .failure = FailureForm::CommandFailure},
        {"proxyChainExitNode"},
        [](const shell::CommandRequest&,
           std::string exit_node) -> runtime::Task<std::expected<std::string, CommandFailure>> {
            auto text = cmd::runtime_proxy_chain_yaml(*co_await current_runtime(), exit_node);
            if (!text) co_return outer_message(text.error());
            co_return std::move(*text);
        }));

    // The path of the cached icon of that name, downloaded from the URL the first time.
    commands.push_back(task_command<std::string, std::string>(
        {.name = "download_icon_cache",
         .failure = FailureForm::CommandFailure},
        {"url", "name"},
        [](const shell::CommandRequest&, std::string url,
           std::string name) -> runtime::Task<std::expected<std::string, CommandFailure>> {
            auto path = co_await cmd::download_icon_cache(std::move(url), std::move(name));
            if (!path) co_return std::unexpected(command_failure_from_detail(path.error().render()));
            co_return std::move(*path);
        }));

    // Copies the picked image into the icons folder as <name>-<current_t>.<extension>, removing the
    // copies of the previous tag; answers the new path.
    commands.push_back(task_command<std::string, cmd::IconInfo>(
        {.name = "copy_icon_file",
         .failure = FailureForm::CommandFailure},
        {"path", "iconInfo"},
        [](const shell::CommandRequest&, std::string path,
           cmd::IconInfo info) -> runtime::Task<std::expected<std::string, CommandFailure>> {
            auto copied = co_await cmd::copy_icon_into_icons_dir(std::move(path), std::move(info));
            if (!copied) co_return std::unexpected(command_failure_from_detail(copied.error().render()));
            co_return std::move(*copied);
        }));

    // Switches the core's outbound mode; the mode is saved only when the core accepts it.
    commands.push_back(task_command<std::string>(
        {.name = "patch_clash_mode",
         .failure = FailureForm::CommandFailure,
         .code = codes::kClashModeUpdateFailed},
        {"payload"},
        [](const shell::CommandRequest&,
           std::string mode) -> runtime::Task<std::expected<void, CommandFailure>> {
            auto changed = co_await feat::change_clash_mode(std::move(mode));
            if (!changed) {
                CommandFailure failure = command_failure_from_detail(changed.error());
                failure.code = std::string(codes::kClashModeUpdateFailed);
                co_return std::unexpected(std::move(failure));
            }
            co_return std::expected<void, CommandFailure>{};
        }));

    commands.push_back(
        task_command<>({.name = "get_clash_mode",
                        .failure = FailureForm::CommandFailure,
                        .doc = " Reads the saved mode without depending on strict mihomo `/configs` "
                               "deserialization."},
                       {},
                       [](const shell::CommandRequest&)
                           -> runtime::Task<std::expected<std::optional<std::string>, CommandFailure>> {
                           auto base = (co_await config::Config::clash()).committed();
                           const values::YamlValue* mode = base->find("mode");
                           if (!mode || !mode->is_string()) co_return std::optional<std::string>();
                           co_return std::optional<std::string>(mode->as_string());
                       }));

    // The core's ports, controller address and secret as saved.
    commands.push_back(task_command<>(
        {.name = "get_clash_info",
         .result = "ClashInfo",
         .failure = FailureForm::CommandFailure},
        {}, [](const shell::CommandRequest&) -> runtime::Task<std::expected<RawJson, CommandFailure>> {
            auto base = (co_await config::Config::clash()).committed();
            co_return RawJson{clash_info_json(config::build_clash_info(*base))};
        }));

    // Puts the shell lines that point programs at the core's proxy on the clipboard.
    commands.push_back(task_command<>(
        {.name = "copy_clash_env",
         .failure = FailureForm::CommandFailure},
        {}, [](const shell::CommandRequest&) -> runtime::Task<std::expected<void, CommandFailure>> {
            auto copied = co_await feat::copy_proxy_env_to_clipboard();
            if (!copied) co_return outer_message(copied.error());
            co_return std::expected<void, CommandFailure>{};
        }));

    // The DNS override file's text; null when there is no file.
    commands.push_back(
        task_command<>({.name = "get_dns_config_content",
                        .failure = FailureForm::CommandFailure},
                       {},
                       [](const shell::CommandRequest&)
                           -> runtime::Task<std::expected<std::optional<std::string>, CommandFailure>> {
                           auto text = co_await cmd::read_dns_config_content();
                           if (!text)
                               co_return std::unexpected(command_failure_from_detail(text.error().render()));
                           co_return std::move(*text);
                       }));

    // Replaces the DNS override file with the mapping as YAML; the core is not touched.
    commands.push_back(task_command<values::YamlMapping>(
        {.name = "save_dns_config",
         .failure = FailureForm::CommandFailure},
        {"dnsConfig"},
        [](const shell::CommandRequest&,
           values::YamlMapping mapping) -> runtime::Task<std::expected<void, CommandFailure>> {
            auto saved = co_await cmd::save_dns_config(std::move(mapping));
            if (!saved) co_return std::unexpected(command_failure_from_detail(saved.error().render()));
            co_return std::expected<void, CommandFailure>{};
        }));

    // Checks the DNS override file as a merge file.
    commands.push_back(task_command<>(
        {.name = "validate_dns_config",
         .failure = FailureForm::CommandFailure},
        {},
        [](const shell::CommandRequest&) -> runtime::Task<std::expected<ValidationOutcome, CommandFailure>> {
            auto outcome = co_await cmd::validate_dns_config();
            if (!outcome) co_return std::unexpected(command_failure_from_detail(outcome.error().render()));
            co_return std::move(*outcome);
        }));

    // Regenerates and applies the runtime configuration; with apply, only after the DNS override
    // file was found to read as a mapping.
    commands.push_back(task_command<bool>(
        {.name = "apply_dns_config",
         .failure = FailureForm::CommandFailure,
         .sysproxy_codes = true},
        {"apply"},
        [](const shell::CommandRequest&, bool apply) -> runtime::Task<std::expected<void, CommandFailure>> {
            if (!apply) {
                NV_LOG_INFO(Config, "DNS settings disabled, regenerating config");
                co_return co_await regenerate_for_dns("failed to apply the regenerated config",
                                                      "Config regenerated successfully");
            }
            if (auto checked = co_await cmd::check_dns_config_for_apply(); !checked)
                co_return std::unexpected(command_failure_from_detail(checked.error().message()));
            co_return co_await regenerate_for_dns("failed to apply the config with DNS",
                                                  "DNS config successfully applied");
        }));

    // The unresolved failures, oldest first; reading resolves none.
    commands.push_back(
        task_command<>({.name = "get_pending_failures",
                        .result = "PendingFailure[]"},
                       {}, [](const shell::CommandRequest&) -> runtime::Task<RawJson> {
                           auto failures = notify::pending_failure_store().snapshot();
                           // Every record takes the next sequence number: no two are equal.
                           std::sort(failures.begin(), failures.end(),
                                     [](const auto& a, const auto& b) { return a.sequence < b.sequence; });
                           co_return RawJson{notify::pending_failures_json(failures)};
                       }));

    // Takes the names of the guarded keys whose changes the last build discarded, joined by ", ";
    // null when there is none. Each notice is delivered once.
    commands.push_back(sync_command<>(
        {.name = "take_discarded_keys_notice",},
        {}, [](const shell::CommandRequest&) { return enhance::discarded_keys_notice().take_pending(); }));

    // Takes the flag that the DNS override was switched off because it no longer fits the current
    // profile: true once after it was set, then false.
    commands.push_back(sync_command<>(
        {.name = "take_dns_override_notice",},
        {}, [](const shell::CommandRequest&) { return config::take_dns_override_notice(); }));

    // Why the core is not running, with a revision that counts the changes.
    commands.push_back(sync_command<>(
        {.name = "get_sidecar_failure",
         .result = "SidecarFailureSnapshot"},
        {}, [](const shell::CommandRequest&) {
            return RawJson{notify::sidecar_failure_json(notify::pending_failure_store().sidecar_failure())};
        }));

    // The local server's port.
    commands.push_back(
        sync_command<>({.name = "get_embedded_server_port",
                        .failure = FailureForm::CommandFailure},
                       {}, [](const shell::CommandRequest&) -> std::expected<std::uint16_t, CommandFailure> {
                           auto port = server::embedded_server_port();
                           if (!port)
                               return std::unexpected(command_failure_from_detail(port.error().message()));
                           return *port;
                       }));

    // The computer's host name.
    commands.push_back(sync_command<>(
        {.name = "get_system_hostname",}, {},
        [](const shell::CommandRequest&) { return system_hostname(); }));

    // The names of the machine's network interfaces, each once.
    commands.push_back(sync_command<>(
        {.name = "get_network_interfaces",},
        {}, [](const shell::CommandRequest&) { return enhance::list_network_interface_names(); }));

    // The application home folder.
    commands.push_back(
        sync_command<>({.name = "get_app_dir",
                        .failure = FailureForm::CommandFailure},
                       {}, [](const shell::CommandRequest&) -> std::expected<std::string, CommandFailure> {
                           auto home = dirs::app_home_dir();
                           if (!home)
                               return std::unexpected(command_failure_from_detail(home.error().message()));
                           return home->string();
                       }));

    // Each opens a folder in the file manager: the application home, the logs, the folder of the
    // program and its cores.
    struct FolderCommand {
        std::string_view name;
        Status (*open)();
    };
    static constexpr FolderCommand kFolders[] = {
        {"open_app_dir", feat::open_app_home_folder},
        {"open_logs_dir", feat::open_logs_folder},
        {"open_core_dir", feat::open_core_folder},
    };
    for (const auto& folder : kFolders) {
        commands.push_back(task_command<>(
            {.name = folder.name, .failure = FailureForm::CommandFailure}, {},
            [open = folder.open](
                const shell::CommandRequest&) -> runtime::Task<std::expected<void, CommandFailure>> {
                co_return detail_only(co_await runtime::run_blocking(open));
            }));
    }
}

}  // namespace norvane::ipc
