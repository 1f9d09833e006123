/*
 * Answers the plugin's commands by calling the shared Mihomo state and turning its results into
 * JSON text or a rejection. Three commands run and reply in place; the rest are looked up in a
 * table of coroutine bodies and spawned as tasks, so their replies can arrive in another order
 * than the calls. A task body decodes its arguments first and then awaits the operation, so a bad
 * argument ends the call before anything is sent. Setup has to place the Mihomo state in the
 * application first, because each known command is rejected without it. The capability and the
 * permission identifiers are built from a separate list of names that has to match what is
 * dispatched.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <array>
#include <functional>

#include "libs/controller/args.hpp"
#include "libs/controller/commands.hpp"
#include "libs/controller/mihomo.hpp"
#include "libs/controller/plugin.hpp"
#include "libs/controller/plugin_log.hpp"
#include "libs/controller/streams.hpp"
#include "libs/controller/ws_registry.hpp"
#include "libs/shell/command_task.hpp"
#include "libs/trace/dispatch.hpp"

namespace norvane::controller {

namespace {

using shell::CommandReply;
using shell::CommandRequest;

// A command that runs as a task: decodes its arguments (a failure is the
// frame's own text) and runs its body.
using TaskBody =
    std::function<Task<CommandReply>(CommandRequest& request, const Mihomo& m, const CommandArgs& args)>;

CommandReply rejection(std::string_view text) {
    return shell::reply_rejection_message(text);
}

// Folds both outcomes of an operation into one reply: the JSON text moves into it without being
// parsed again, while an error becomes a rejection with the error's text.
CommandReply answer(PluginResult<JsonText> result) {
    if (!result) return rejection(result.error().text());
    return CommandReply{true, std::move(*result)};
}

// Shared by the in-place and the task path, so a call without managed state gets the same wording
// on either.
std::string unmanaged_state_text(std::string_view command) {
    return fmt::format(
        "state not managed for field `state` on command `{}`. You must call `.manage()` before using this "
        "command",
        command);
}

// Decodes each argument in turn; the first failure answers the call.
#define NV_ARG(var, expr)                                                     \
    auto var##_decoded = (expr);                                              \
    if (!var##_decoded) co_return rejection(var##_decoded.error().message()); \
    auto var = std::move(*var##_decoded)

// Adapts an operation that needs only the state. The request and the arguments are ignored, so
// surplus members in the payload do no harm.
template <class Body>
TaskBody no_args(Body body) {
    return [body](CommandRequest&, const Mihomo& m, const CommandArgs&) -> Task<CommandReply> {
        co_return answer(co_await body(m));
    };
}

// Adapts an operation that takes one string argument. The key is kept as a view inside the
// returned body, so it has to outlive the table; the callers pass string literals.
TaskBody named(Task<PluginResult<JsonText>> (*body)(const Mihomo&, std::string), std::string_view key) {
    // The captures live in the lambda object and not in the coroutine frame, so the TaskBody has
    // to outlive the task it returns. The same holds for the other bodies here that capture
    // something.
    return [body, key](CommandRequest&, const Mihomo& m, const CommandArgs& args) -> Task<CommandReply> {
        NV_ARG(name, args.string(key));
        co_return answer(co_await body(m, std::move(name)));
    };
}

// Builds the body of a command that opens a stream. The reply carries only the stream's
// identifier; the messages go to the front-end through the channel named by `onMessage`, for as
// long as the stream runs.
TaskBody stream_command(std::string path, ReaderForm form, bool with_level) {
    return [path, form, with_level](CommandRequest& request, const Mihomo& m,
                                    const CommandArgs& args) -> Task<CommandReply> {
        // Stays unset for commands without a level, so the stream request then carries no query at
        // all.
        std::optional<QueryPairs> query;
        if (with_level) {
            // The level is decoded before the channel, so a call with both wrong is told about the
            // level. NV_ARG hides a co_return and declares two variables, so it needs a coroutine
            // and a braced block around it.
            NV_ARG(level, args.log_level("level"));
            query = QueryPairs{{"level", std::string(config::log_level_core_text(level))}};
        }
        // Reading the text and resolving it to a channel can each fail, and either failure ends
        // the call before a stream is opened.
        NV_ARG(channel_text, args.channel_text("onMessage"));
        auto channel = request.channel(channel_text);
        if (!channel) co_return rejection(channel.error().message());
        StreamRequest stream;
        stream.path = path;
        stream.query = std::move(query);
        // The sink takes the channel over, so the channel lives as long as the sink does, well
        // after this command has replied. The result of each send goes back to the sink's caller.
        stream.sink = [channel = std::move(*channel)](std::string_view text) {
            return channel.send_json_text(text);
        };
        stream.window_label = request.window_label();
        stream.form = form;
        // The reply waits for the open to finish, so a failed open becomes a rejection and the
        // front-end never holds an identifier for it.
        auto id = co_await open_ws_stream(m, std::move(stream));
        if (!id) co_return rejection(id.error().text());
        co_return CommandReply{true, id->json()};
    };
}

// One row of the table. The name is a view of a string literal and is compared exactly, so
// `Restart` does not find `restart`.
struct TaskCommand {
    std::string_view name;
    TaskBody body;
};

// The table is built on the first call and kept until the process ends; the language makes that
// first initialisation of a local static thread-safe. A row added here also needs its name in
// kCommandNames, or the capability and the permission identifiers will not cover the command.
const std::vector<TaskCommand>& task_commands() {
    static const std::vector<TaskCommand> commands = [] {
        std::vector<TaskCommand> c;
        c.push_back({"get_version", no_args(get_version)});
        c.push_back({"flush_fakeip", no_args(flush_fakeip)});
        c.push_back({"flush_dns", no_args(flush_dns)});
        c.push_back({"get_connections", no_args(get_connections)});
        c.push_back({"close_all_connections", no_args(close_all_connections)});
        c.push_back({"close_connection", named(close_connection, "connectionId")});
        c.push_back({"get_groups", no_args(get_groups)});
        c.push_back({"get_group_by_name", named(get_group_by_name, "groupName")});
        c.push_back({"delay_group",
                     [](CommandRequest&, const Mihomo& m, const CommandArgs& args) -> Task<CommandReply> {
                         // The order of decoding decides which error the caller sees: for the
                         // arguments `{"timeout":"x"}` the answer names the missing `groupName`,
                         // not the bad time-out. Reordering these lines changes visible replies.
                         NV_ARG(group, args.string("groupName"));
                         NV_ARG(url, args.string("testUrl"));
                         NV_ARG(timeout, args.u32("timeout"));
                         NV_ARG(keep_fixed, args.boolean("keepFixed"));
                         co_return answer(
                             co_await delay_group(m, std::move(group), std::move(url), timeout, keep_fixed));
                     }});
        c.push_back({"get_proxy_providers", no_args(get_proxy_providers)});
        c.push_back({"get_proxy_provider_by_name", named(get_proxy_provider_by_name, "providerName")});
        c.push_back({"update_proxy_provider", named(update_proxy_provider, "providerName")});
        c.push_back({"healthcheck_proxy_provider", named(healthcheck_proxy_provider, "providerName")});
        c.push_back({"healthcheck_node_in_provider",
                     [](CommandRequest&, const Mihomo& m, const CommandArgs& args) -> Task<CommandReply> {
                         NV_ARG(provider, args.string("providerName"));
                         NV_ARG(proxy, args.string("proxyName"));
                         NV_ARG(url, args.string("testUrl"));
                         NV_ARG(timeout, args.u32("timeout"));
                         co_return answer(co_await healthcheck_node_in_provider(
                             m, std::move(provider), std::move(proxy), std::move(url), timeout));
                     }});
        c.push_back({"get_proxies", no_args(get_proxies)});
        c.push_back({"get_proxy_by_name", named(get_proxy_by_name, "proxyName")});
        c.push_back({"select_node_for_group",
                     [](CommandRequest&, const Mihomo& m, const CommandArgs& args) -> Task<CommandReply> {
                         NV_ARG(group, args.string("groupName"));
                         NV_ARG(node, args.string("node"));
                         co_return answer(
                             co_await select_node_for_group(m, std::move(group), std::move(node)));
                     }});
        c.push_back({"unfixed_proxy", named(unfixed_proxy, "groupName")});
        c.push_back({"delay_proxy_by_name",
                     [](CommandRequest&, const Mihomo& m, const CommandArgs& args) -> Task<CommandReply> {
                         NV_ARG(proxy, args.string("proxyName"));
                         NV_ARG(url, args.string("testUrl"));
                         NV_ARG(timeout, args.u32("timeout"));
                         co_return answer(
                             co_await delay_proxy_by_name(m, std::move(proxy), std::move(url), timeout));
                     }});
        c.push_back({"get_rules", no_args(get_rules)});
        c.push_back({"get_rule_providers", no_args(get_rule_providers)});
        c.push_back({"update_rule_provider", named(update_rule_provider, "providerName")});
        c.push_back({"get_base_config", no_args(get_base_config)});
        c.push_back({"reload_config",
                     [](CommandRequest&, const Mihomo& m, const CommandArgs& args) -> Task<CommandReply> {
                         // `force` must be a JSON boolean; the string "true" is refused. It is
                         // decoded before the path, so it is also the first to be reported.
                         NV_ARG(force, args.boolean("force"));
                         NV_ARG(path, args.string("configPath"));
                         co_return answer(co_await reload_config(m, force, std::move(path)));
                     }});
        c.push_back({"patch_base_config",
                     [](CommandRequest&, const Mihomo& m, const CommandArgs& args) -> Task<CommandReply> {
                         // Accepts whatever JSON value is present, null included, which is then
                         // sent on as the body `null`. Only a missing key is refused.
                         NV_ARG(data, args.any("data"));
                         co_return answer(co_await patch_base_config(m, std::move(data)));
                     }});
        c.push_back({"update_geo", no_args(update_geo)});
        c.push_back({"restart", no_args(restart)});
        c.push_back({"upgrade_core",
                     [](CommandRequest&, const Mihomo& m, const CommandArgs& args) -> Task<CommandReply> {
                         // The channel names are lower case and matched exactly: `alpha` passes,
                         // `Release` does not.
                         NV_ARG(channel, args.upgrade_channel("channel"));
                         NV_ARG(force, args.boolean("force"));
                         co_return answer(co_await upgrade_core(m, channel, force));
                     }});
        c.push_back({"upgrade_ui", no_args(upgrade_ui)});
        c.push_back({"upgrade_geo", no_args(upgrade_geo)});
        c.push_back({"ws_traffic", stream_command("/traffic", ReaderForm::Plain, false)});
        c.push_back({"ws_memory", stream_command("/memory", ReaderForm::Plain, false)});
        c.push_back({"ws_connections", stream_command("/connections", ReaderForm::Plain, false)});
        // Uses the same path as ws_connections; only the reader form differs, so the two commands
        // deliver different messages from one source.
        c.push_back({"ws_connections_count", stream_command("/connections", ReaderForm::Count, false)});
        c.push_back({"ws_logs", stream_command("/logs", ReaderForm::Plain, true)});
        c.push_back({"ws_disconnect",
                     [](CommandRequest&, const Mihomo& m, const CommandArgs& args) -> Task<CommandReply> {
                         // Text that is not a stream identifier is refused here as a bad argument.
                         // A well-formed identifier of a stream that is not open passes this step
                         // and is rejected by ws_disconnect itself.
                         NV_ARG(id, args.stream_id("id"));
                         // May be left out, but a value that is present has to be an unsigned
                         // integer: -1 and the string "500" are both refused.
                         NV_ARG(force_timeout, args.optional_u64("forceTimeout"));
                         auto done = co_await ws_disconnect(m, id, force_timeout);
                         if (!done) co_return rejection(done.error().text());
                         // Success has nothing to report, so the reply is the JSON literal null,
                         // the same as for the commands that run in place.
                         co_return CommandReply{true, "null"};
                     }});
        return c;
    }();
    return commands;
}

#undef NV_ARG

// Holds the 36 names of the task table and the three that run in place. The size is written out:
// one name too many does not compile, while one too few would leave an empty name at the end that
// flows into the capability and the permission identifiers.
constexpr std::array<std::string_view, 39> kCommandNames{"update_controller",
                                                         "update_secret",
                                                         "get_version",
                                                         "flush_fakeip",
                                                         "flush_dns",
                                                         "get_connections",
                                                         "close_all_connections",
                                                         "close_connection",
                                                         "get_groups",
                                                         "get_group_by_name",
                                                         "delay_group",
                                                         "get_proxy_providers",
                                                         "get_proxy_provider_by_name",
                                                         "update_proxy_provider",
                                                         "healthcheck_proxy_provider",
                                                         "healthcheck_node_in_provider",
                                                         "get_proxies",
                                                         "get_proxy_by_name",
                                                         "select_node_for_group",
                                                         "unfixed_proxy",
                                                         "delay_proxy_by_name",
                                                         "get_rules",
                                                         "get_rule_providers",
                                                         "update_rule_provider",
                                                         "get_base_config",
                                                         "reload_config",
                                                         "patch_base_config",
                                                         "update_geo",
                                                         "restart",
                                                         "upgrade_core",
                                                         "upgrade_ui",
                                                         "upgrade_geo",
                                                         "ws_traffic",
                                                         "ws_memory",
                                                         "ws_connections",
                                                         "ws_connections_count",
                                                         "ws_logs",
                                                         "ws_disconnect",
                                                         "clear_all_ws_connections"};

// Both dispatch paths open their spans here, so that handler and run spans share one level and one
// target and can be filtered together.
trace::Span open_span(std::string_view name) {
    trace::Metadata metadata;
    metadata.level = trace::Level::Debug;
    metadata.name = name;
    metadata.target = kCommandTarget;
    return trace::Span::open(metadata);
}

// The three commands that run in place: they only change memory.
bool run_sync(CommandRequest& request, std::string_view name) {
    const shell::Responder& responder = request.responder();
    auto app = request.app();
    // A request without an application and an application without the state end in the same
    // rejection. The shared pointer keeps the state alive until this call is done.
    std::shared_ptr<Mihomo> state = app ? app->state<Mihomo>() : nullptr;
    if (!state) {
        responder.reject_message(unmanaged_state_text(name));
        // True means that the call has been answered, not that it succeeded. Returning false here
        // would tell the caller that the command is unknown.
        return true;
    }
    CommandArgs args(request.args(), name);
    if (name == "update_controller") {
        auto host = args.optional_string("host");
        // The comma runs the rejection first and then yields true as the return value. The outer
        // result holds a decoding failure, the inner optional an absent value, hence the two
        // separate tests on `host`.
        if (!host) return responder.reject_message(host.error().message()), true;
        // An absent host skips the check and is passed on as no value; an empty string is checked
        // and refused.
        if (*host && !valid_controller_host(**host)) {
            responder.reject_message(
                args.invalid("host",
                             fmt::format("invalid host `{}`: expected a host name, an IPv4 address or a "
                                         "bracketed IPv6 address",
                                         **host))
                    .message());
            return true;
        }
        // Both arguments are decoded before the state is touched. With host `h2` and port 65536
        // the call is rejected and the old host stays; updating the host before this line would
        // leave half a change behind.
        auto port = args.optional_u16("port");
        if (!port) return responder.reject_message(port.error().message()), true;
        // Host and port are replaced together, and an absent one is cleared instead of kept. After
        // a call without arguments neither is set, and port_or_default falls back to 9090.
        state->update_controller(std::move(*host), *port);
    } else if (name == "update_secret") {
        auto secret = args.optional_string("secret");
        if (!secret) return responder.reject_message(secret.error().message()), true;
        // An empty secret is stored as an empty string, while null or a missing key removes the
        // secret.
        state->set_secret(std::move(*secret));
    } else {
        // Reached by elimination, with no test of the name. It relies on dispatch_plugin_command
        // passing only the three names; another in-place command needs its own branch above, or it
        // would clear the streams.
        clear_all_ws_connections(*state);
    }
    responder.resolve_json_text("null");
    return true;
}

}  // namespace

// The span points into a constant with static storage, so callers may keep it.
std::span<const std::string_view> plugin_command_names() {
    return kCommandNames;
}

// Grants the whole list to the window `main` and to no other. An entry has the form
// `plugin:mihomo|get_version`, the full name under which the front-end calls the command.
shell::Capability controller_capability() {
    shell::Capability capability;
    capability.identifier = "mihomo:default";
    capability.windows = {"main"};
    for (auto name : kCommandNames)
        capability.commands.push_back(fmt::format("plugin:{}|{}", kPluginName, name));
    return capability;
}

// Gives two identifiers for each name, with hyphens for underscores: `get_proxies` becomes
// `allow-get-proxies` and `deny-get-proxies`. The 39 names therefore give 78 entries, in the order
// of the list.
std::vector<std::string> plugin_permission_identifiers() {
    std::vector<std::string> out;
    for (auto name : kCommandNames) {
        std::string hyphens(name);
        for (char& c : hyphens) {
            if (c == '_') c = '-';
        }
        out.push_back("allow-" + hyphens);
        out.push_back("deny-" + hyphens);
    }
    return out;
}

// Returns false for an unknown name and leaves the request unanswered, so that the shell can
// reply. True means that the call has been answered or that a task now has the duty to answer it.
bool dispatch_plugin_command(CommandRequest& request) {
    // An own copy, because the request is moved into the task below while the name is still needed
    // there for the argument errors.
    std::string name(request.command());
    if (name == "update_controller" || name == "update_secret" || name == "clear_all_ws_connections") {
        trace::Span handler = open_span("ipc::request::handler");
        trace::Span run = open_span("ipc::request::run");
        return run_sync(request, name);
    }
    const auto& commands = task_commands();
    auto it =
        std::find_if(commands.begin(), commands.end(), [&](const TaskCommand& c) { return c.name == name; });
    // This test has to come before the move of the request, since the caller still needs the
    // request when the answer is false.
    if (it == commands.end()) return false;
    trace::Span handler = open_span("ipc::request::handler");
    trace::Span run = open_span("ipc::request::run");
    TaskBody body = it->body;
    // The run span is captured and so lasts as long as the task's function, whereas the handler
    // span goes out of scope when this function returns.
    shell::spawn_command(std::move(request), [body, name, run](CommandRequest& call) -> Task<CommandReply> {
        auto app = call.app();
        // The state is looked up when the task runs, not when it is spawned. The body receives
        // references to the state and the arguments; awaiting it here keeps both alive until it
        // has finished.
        std::shared_ptr<Mihomo> state = app ? app->state<Mihomo>() : nullptr;
        if (!state) co_return rejection(unmanaged_state_text(name));
        CommandArgs args(call.args(), name);
        co_return co_await body(call, *state, args);
    });
    return true;
}

// Creates the state, hands it to the application and starts the periodic listing of streams. If
// creation fails, it returns before the application is changed or a task is started.
Status setup_controller_plugin(shell::App& app, ControllerPluginOptions options) {
    auto mihomo = Mihomo::create(std::move(options));
    if (!mihomo) return fail(mihomo.error().to_failure());
    // Registry and interval are read before the state is moved into the application, because
    // `*mihomo` must not be used afterwards. The weak pointer keeps the listing task from
    // prolonging the registry's life.
    std::weak_ptr<WsConnectionMap> registry = (*mihomo)->registry();
    auto interval = (*mihomo)->stream_listing_interval();
    app.manage(std::move(*mihomo));
    runtime::spawn(log_ws_connection_ids(std::move(registry), interval), "controller stream listing");
    return {};
}

shell::Plugin controller_plugin(ControllerPluginOptions options) {
    shell::Plugin plugin;
    plugin.name = std::string(kPluginName);
    // The lambda is not mutable, so its options are constant and each setup call works on a copy,
    // leaving the captured ones intact.
    plugin.setup = [options = std::move(options)](shell::App& app) {
        return setup_controller_plugin(app, options);
    };
    plugin.invoke = [](CommandRequest& request) { return dispatch_plugin_command(request); };
    return plugin;
}

}  // namespace norvane::controller
