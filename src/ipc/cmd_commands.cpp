#include "src/ipc/cmd_commands.hpp"

#include <nlohmann/json.hpp>

#include "libs/controller/mihomo.hpp"
#include "libs/shell/app.hpp"
#include "libs/sysinfo/sysinfo.hpp"
#include "libs/values/failure_text.hpp"
#include "libs/values/json.hpp"
#include "src/cmd/app_info.hpp"
#include "src/cmd/clash_info.hpp"
#include "src/cmd/core_control.hpp"
#include "src/cmd/dns_file.hpp"
#include "src/cmd/http_request.hpp"
#include "src/cmd/icon_files.hpp"
#include "src/cmd/proxy_chain.hpp"
#include "src/cmd/proxy_commands.hpp"
#include "src/cmd/proxy_view.hpp"
#include "src/cmd/runtime_views.hpp"
#include "src/cmd/system_proxy_view.hpp"
#include "src/cmd/tray_selection_sync.hpp"
#include "src/config/config.hpp"
#include "src/config/settings/settings_json.hpp"
#include "src/core/notify/notification_scope.hpp"
#include "src/core/notify/pending_failures.hpp"
#include "src/enhance/group_readers.hpp"
#include "src/enhance/guard.hpp"
#include "src/enhance/runtime/dns_reconcile.hpp"
#include "src/feat/folders/folders.hpp"
#include "src/feat/proxy/clash_mode.hpp"
#include "src/feat/proxy/proxy_env.hpp"
#include "src/feat/proxy/restart.hpp"
#include "src/feat/proxy/settings_actions.hpp"
#include "src/feat/selected_nodes.hpp"
#include "src/utils/dirs/dirs.hpp"
#include "src/utils/server/state.hpp"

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

// A failure as the page sees it: the failing step's own message.
std::unexpected<CommandFailure> outer_message(const Failure& failure) {
    return std::unexpected(command_failure_from_detail(failure.message()));
}

std::expected<void, CommandFailure> coded(const Status& status, std::string_view code) {
    if (!status) return std::unexpected(command_failure_from_error(status.error(), code));
    return {};
}

std::expected<std::shared_ptr<sysinfo::PlatformState>, TextFailure> platform_state(
    const shell::CommandRequest& request) {
    auto app = request.app();
    auto state = app ? app->state<sysinfo::PlatformState>() : nullptr;
    if (!state) return std::unexpected(TextFailure{"state not managed for field `platform`"});
    return state;
}

}  // namespace

template <>
inline constexpr std::string_view kResultName<cmd::SystemInfo> = "SystemInfo";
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
            if (auto done = co_await feat::forget_profile_selected_node(std::move(group)); !done)
                co_return outer_message(done.error());
            co_return std::expected<void, CommandFailure>{};
        }));

    commands.push_back(task_command<>(
        {.name = "get_pallow_config",
         .result = "Shared<IPallow>",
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
            if (auto written = cmd::export_diagnostic_info(**state); !written)
                return std::unexpected(TextFailure{written.error().render()});
            return {};
        }));

    // The distribution's name and version.
    commands.push_back(sync_command<>(
        {.name = "get_system_info",
         .failure = FailureForm::Text},
        {}, [](const shell::CommandRequest& request) -> std::expected<cmd::SystemInfo, TextFailure> {
            auto state = platform_state(request);
            if (!state) return std::unexpected(std::move(state.error()));
            return cmd::system_info(**state);
        }));

    commands.push_back(sync_command<>(
        {.name = "get_app_uptime", .failure = FailureForm::Text, .doc = " 获取应用的运行时间（毫秒）"},
        {}, [](const shell::CommandRequest& request) -> std::expected<unsigned __int128, TextFailure> {
            auto state = platform_state(request);
            if (!state) return std::unexpected(std::move(state.error()));
            return static_cast<unsigned __int128>(cmd::app_uptime_ms(**state));
        }));

    // The system proxy as it stands, read once a write in progress has finished.
    commands.push_back(task_command<>(
        {.name = "get_sys_proxy",
         .result = "SystemProxy",
         .failure = FailureForm::CommandFailure},
        {}, [](const shell::CommandRequest&) -> runtime::Task<std::expected<RawJson, CommandFailure>> {
            auto json = co_await cmd::system_proxy_json();
            if (!json) co_return std::unexpected(command_failure_from_detail(json.error().render()));
            co_return RawJson{std::move(*json)};
        }));

    // The automatic proxy configuration address as it stands.
    commands.push_back(task_command<>(
        {.name = "get_auto_proxy",
         .result = "AutoProxy",
         .failure = FailureForm::CommandFailure},
        {}, [](const shell::CommandRequest&) -> runtime::Task<std::expected<RawJson, CommandFailure>> {
            auto json = co_await cmd::auto_proxy_json();
            if (!json) co_return std::unexpected(command_failure_from_detail(json.error().render()));
            co_return RawJson{std::move(*json)};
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
            co_return coded(co_await cmd::restart_core(), codes::kCoreRestartFailed);
        }));

    // Switches to the other core executable and restarts the core; a failure is the answer's value.
    commands.push_back(task_command<std::string>(
        {.name = "change_clash_core",
         .failure = FailureForm::InResult,
         .code = codes::kCoreChangeFailed,
         .sysproxy_codes = true},
        {"clashCore"},
        [](const shell::CommandRequest&, std::string name) -> runtime::Task<std::optional<CommandFailure>> {
            auto changed = coded(co_await cmd::change_clash_core(std::move(name)), codes::kCoreChangeFailed);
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
            co_return coded(co_await cmd::uninstall_service(), codes::kServiceUninstallFailed);
        }));

    // Goes on with the core as a sidecar while the service cannot be used.
    commands.push_back(task_command<>(
        {.name = "continue_with_sidecar",
         .failure = FailureForm::CommandFailure,
         .code = codes::kServiceSidecarFailed,
         .sysproxy_codes = true},
        {}, [](const shell::CommandRequest&) -> runtime::Task<std::expected<void, CommandFailure>> {
            co_return coded(co_await cmd::continue_with_sidecar(), codes::kServiceSidecarFailed);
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
         // The request itself stays within safe limits whatever the page asks: https to public
         // hosts only, at most 4 redirects, 1 to 60 seconds (20 by default), a body of at most 8 MiB.
         .doc = " Make an HTTPS request to a panel host on behalf of the webview.\n"
                "\n"
                " `follow_redirects` defaults to true. Panels that set their session cookie\n"
                " on a 302 (WHMCS `dologin.php`) need it off, otherwise the redirect's\n"
                " `Set-Cookie` headers are dropped. `timeout_secs` bounds the whole request."},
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
            auto json = cmd::runtime_config_json(*co_await cmd::current_runtime());
            if (!json) co_return outer_message(json.error());
            co_return RawJson{json->value_or("null")};
        }));

    // The generated runtime configuration as YAML text, node addresses masked.
    commands.push_back(task_command<>(
        {.name = "get_runtime_yaml",
         .failure = FailureForm::CommandFailure},
        {}, [](const shell::CommandRequest&) -> runtime::Task<std::expected<std::string, CommandFailure>> {
            auto text = cmd::runtime_config_yaml(*co_await cmd::current_runtime());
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
            co_return RawJson{cmd::runtime_logs_json(*co_await cmd::current_runtime())};
        }));

    // YAML text with the single key "proxies": the nodes whose dialer links lead to the exit node,
    // first hop first, addresses masked.
    commands.push_back(task_command<std::string>(
        {.name = "get_runtime_proxy_chain_config",
         .failure = FailureForm::CommandFailure},
        {"proxyChainExitNode"},
        [](const shell::CommandRequest&,
           std::string exit_node) -> runtime::Task<std::expected<std::string, CommandFailure>> {
            auto text = cmd::runtime_proxy_chain_yaml(*co_await cmd::current_runtime(), exit_node);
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
                           co_return co_await cmd::saved_clash_mode();
                       }));

    // The core's ports, controller address and secret as saved.
    commands.push_back(task_command<>(
        {.name = "get_clash_info",
         .result = "ClashInfo",
         .failure = FailureForm::CommandFailure},
        {}, [](const shell::CommandRequest&) -> runtime::Task<std::expected<RawJson, CommandFailure>> {
            co_return RawJson{co_await cmd::clash_info_json()};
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
            auto applied = co_await cmd::apply_dns_config(apply);
            if (applied) co_return std::expected<void, CommandFailure>{};
            // A file that does not read says only why; a failed regeneration gives its chain.
            if (applied.error().step == cmd::DnsApplyFailure::Step::Check)
                co_return std::unexpected(command_failure_from_detail(applied.error().failure.message()));
            co_return std::unexpected(command_failure_from_error(applied.error().failure));
        }));

    // The unresolved failures, oldest first; reading resolves none.
    commands.push_back(
        task_command<>({.name = "get_pending_failures",
                        .result = "PendingFailure[]"},
                       {}, [](const shell::CommandRequest&) -> runtime::Task<RawJson> {
                           co_return RawJson{cmd::pending_failures_json()};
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
        [](const shell::CommandRequest&) { return cmd::system_hostname(); }));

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
