// The typed calls of the plugin state: one exchange each.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "libs/controller/mihomo.hpp"
#include "libs/controller/model/json_writer.hpp"
#include "libs/controller/proxies_reader.hpp"
#include "libs/controller/request.hpp"

namespace norvane::controller {

namespace {

using runtime::Task;

// Reads a successful body with `decode(body, url)`; a failure is Http.
template <class Decode>
auto decode_body(const HttpReply& reply, const std::string& url, Decode&& decode)
    -> PluginResult<typename std::invoke_result_t<Decode, std::string_view, std::string_view>::value_type> {
    // An error from success_body is returned as it is, and decode then does not run. Only a
    // failure of decode itself is wrapped as Http.
    auto body = success_body(reply);
    if (!body) return plugin_fail(std::move(body.error()));
    auto value = decode(*body, std::string_view(url));
    if (!value) return plugin_fail(MihomoPluginError::http(std::move(value.error())));
    return std::move(*value);
}

// Adds only the braces and the colon; append_json_string writes both strings. "path" and "/a" give
// {"path":"/a"}.
std::string single_member_object(std::string_view key, std::string_view text) {
    std::string out = "{";
    append_json_string(out, key);
    out += ':';
    append_json_string(out, text);
    out += '}';
    return out;
}

// Prepares a GET, sends it and decodes the reply, ending at the first step that fails. The
// parameters are taken by value because a coroutine can be suspended after its caller's
// temporaries are gone; its frame then keeps path and context alive. The request stays a local so
// that its URL can still be given to the decoder after the exchange.
template <class T, class Decode>
Task<PluginResult<T>> get_record(std::shared_ptr<const ControllerConfig> config, std::string path,
                                 std::string context, Decode decode) {
    auto request = send_controller_request(std::move(config), "GET", path);
    if (!request) co_return plugin_fail(std::move(request.error()));
    auto reply = co_await exchange(*request, ReadBody::Always, context);
    if (!reply) co_return plugin_fail(std::move(reply.error()));
    co_return decode_body(*reply, request->url(), decode);
}

// For calls whose success carries no data, so the body is asked for only on failure. It takes the
// result of preparing the request, not the request: callers can pass on a failed one, which is
// returned here before anything is sent.
Task<PluginStatus> unread_exchange(PluginResult<PreparedRequest> request, std::string context) {
    if (!request) co_return plugin_fail(std::move(request.error()));
    auto reply = co_await exchange(*request, ReadBody::OnFailure, context);
    if (!reply) co_return plugin_fail(std::move(reply.error()));
    co_return PluginStatus{};
}

}  // namespace

// Goes through the steps of get_record by hand, because that helper gives its decoder only a view,
// while this reader takes the reply's string.
Task<PluginResult<Proxies>> Mihomo::request_proxies() const {
    auto request = send_controller_request(current_controller_config(), "GET", "/proxies");
    if (!request) co_return plugin_fail(std::move(request.error()));
    auto reply = co_await exchange(*request, ReadBody::Always, "get all proxies failed, ");
    if (!reply) co_return plugin_fail(std::move(reply.error()));
    // Read from the reply's own string, which has room for the reader past its end.
    const std::string& held = reply->body;
    // The lambda ignores the view it is given and reads `held`, a reference into `reply`. That
    // holds because decode_body calls it at once, while `reply` is still alive. The body has
    // passed success_body by then.
    co_return decode_body(*reply, request->url(), [&](std::string_view, std::string_view url) {
        return read_proxies_reply(held, url);
    });
}

Task<PluginResult<MihomoVersion>> Mihomo::request_core_version() const {
    co_return co_await get_record<MihomoVersion>(current_controller_config(), "/version",
                                                 "get mihomo version failed, ", deserialize_version_reply);
}

Task<PluginStatus> Mihomo::request_reload_configs(bool force, std::string config_path) const {
    auto config = current_controller_config();
    // Copied out before the next line moves `config` away, which leaves the pointer null. The
    // timeout and the request thus come from the same configuration object.
    auto timeout = config->operations.reload;
    auto request = send_controller_request(std::move(config), "PUT", "/configs");
    // A request that could not be prepared skips the setup and goes on to unread_exchange, which
    // returns its error. The timeout, query and body must be set before that call, as it sends the
    // request.
    if (request) {
        request->set_timeout(timeout);
        request->add_query("force", force ? "true" : "false");
        request->set_json_body(single_member_object("path", config_path));
    }
    co_return co_await unread_exchange(std::move(request), "reload base config failed, ");
}

Task<PluginResult<config::BaseConfig>> Mihomo::request_base_config() const {
    // This deserializer is not given the URL, unlike those passed straight to get_record, so the
    // lambda adds it to the failure with http_decode_failure. decode_body then wraps the result as
    // Http.
    co_return co_await get_record<config::BaseConfig>(
        current_controller_config(), "/configs", "get base config failed, ",
        [](std::string_view body, std::string_view url) -> Result<config::BaseConfig> {
            auto value = config::deserialize_base_config_body(body);
            if (!value) return fail(http_decode_failure(url, std::move(value.error())));
            return value;
        });
}

// The name goes through encode_path_segment for the path, since a raw "/" in it would split the
// segment. The failure text shows the name as it was given.
Task<PluginResult<Proxy>> Mihomo::request_group(std::string group_name) const {
    co_return co_await get_record<Proxy>(
        current_controller_config(), "/group/" + encode_path_segment(group_name),
        fmt::format("get group[{}] failed, ", group_name), deserialize_proxy_reply);
}

Task<PluginResult<RuleProviders>> Mihomo::request_rule_providers() const {
    co_return co_await get_record<RuleProviders>(current_controller_config(), "/providers/rules",
                                                 "get all rule providers failed, ",
                                                 deserialize_rule_providers_reply);
}

// Written out like request_proxies, for the same reason: the reader needs the string that the
// reply owns. `reply` must stay in place until decode_body has returned.
Task<PluginResult<ProxyProviders>> Mihomo::request_proxy_providers() const {
    auto request = send_controller_request(current_controller_config(), "GET", "/providers/proxies");
    if (!request) co_return plugin_fail(std::move(request.error()));
    auto reply = co_await exchange(*request, ReadBody::Always, "get all proxy providers failed, ");
    if (!reply) co_return plugin_fail(std::move(reply.error()));
    // Read from the reply's own string, which has room for the reader past its end.
    const std::string& held = reply->body;
    co_return decode_body(*reply, request->url(), [&](std::string_view, std::string_view url) {
        return read_proxy_providers_reply(held, url);
    });
}

// Needs no query or body, so the prepared request goes straight on, and a failure to prepare it
// comes back from unread_exchange.
Task<PluginStatus> Mihomo::request_close_all_connections() const {
    co_return co_await unread_exchange(
        send_controller_request(current_controller_config(), "DELETE", "/connections"),
        "close all connections failed, ");
}

// The group is part of the path and the node is in the body, as {"name":"..."}. Only the group is
// encoded as a path segment; the node is written as a JSON string.
Task<PluginStatus> Mihomo::request_select_node(std::string group_name, std::string node_name) const {
    auto request = send_controller_request(current_controller_config(), "PUT",
                                           "/proxies/" + encode_path_segment(group_name));
    if (request) request->set_json_body(single_member_object("name", node_name));
    co_return co_await unread_exchange(
        std::move(request), fmt::format("select node[{}] for group[{}] failed, ", node_name, group_name));
}

// Sends the text of the given value as the whole body, with no check here of its kind or members.
// As in the other calls with a body, the body is set only when the request could be prepared.
Task<PluginStatus> Mihomo::request_patch_base_config(values::JsonValue value) const {
    auto request = send_controller_request(current_controller_config(), "PATCH", "/configs");
    if (request) request->set_json_body(values::json_value_to_text(value));
    co_return co_await unread_exchange(std::move(request), "patch base config failed, ");
}

}  // namespace norvane::controller
