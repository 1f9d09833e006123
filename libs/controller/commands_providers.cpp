// Provider and rule commands.

#include <fmt/format.h>

#include "libs/codec/outside_text.hpp"
#include "libs/controller/command_support.hpp"
#include "libs/controller/plugin_log.hpp"

namespace norvane::controller {

using namespace detail;

namespace {

// `kind` goes in as it stands, so callers pass the literals `proxies` or `rules`. The name is
// encoded to stay one segment: `a/b` under `proxies` gives `/providers/proxies/a%2Fb`.
std::string provider_path(std::string_view kind, std::string_view name) {
    return fmt::format("/providers/{}/{}", kind, encode_path_segment(name));
}

}  // namespace

Task<PluginResult<JsonText>> get_proxy_providers(const Mihomo& m) {
    auto providers = co_await m.request_proxy_providers();
    if (!providers) co_return plugin_fail(std::move(providers.error()));
    JsonText out;
    serialize_proxy_providers_json(out, *providers);
    co_return out;
}

Task<PluginResult<JsonText>> get_proxy_provider_by_name(const Mihomo& m, std::string provider_name) {
    // The provider's name is used in two forms: encoded for the path, and passed through
    // `codec::outside` for the error text, since it comes from the caller.
    co_return co_await read_and_write(
        prepare(m, "GET", provider_path("proxies", provider_name)),
        fmt::format("get proxy provider[{}] failed, ", codec::outside(provider_name)),
        deserialize_proxy_provider_reply, serialize_proxy_provider_json);
}

Task<PluginResult<JsonText>> update_proxy_provider(const Mihomo& m, std::string provider_name) {
    // Proxy and rule provider updates share this limit, which replaces the request's default one.
    auto timeout = m.current_controller_config()->operations.provider_update;
    co_return co_await unread(
        prepare(m, "PUT", provider_path("proxies", provider_name), timeout),
        fmt::format("update proxy provider[{}] failed, ", codec::outside(provider_name)));
}

Task<PluginResult<JsonText>> healthcheck_proxy_provider(const Mihomo& m, std::string provider_name) {
    // Although this is a GET, its success body is not read: the command reports that the check
    // went through and yields "null".
    auto timeout = m.current_controller_config()->operations.provider_healthcheck;
    co_return co_await unread(
        prepare(m, "GET", provider_path("proxies", provider_name) + "/healthcheck", timeout),
        fmt::format("healthcheck proxy provider[{}] failed, ", codec::outside(provider_name)));
}

Task<PluginResult<JsonText>> healthcheck_node_in_provider(const Mihomo& m, std::string provider_name,
                                                          std::string proxy_name, std::string test_url,
                                                          std::uint32_t timeout_ms) {
    // `timeout_ms` is used twice. The query tells the controller how long its own test may take,
    // and the request's limit is that time plus the margin. Were the two equal, the client could
    // give up just as the controller was about to answer that the node had timed out.
    auto request = prepare(
        m, "GET",
        provider_path("proxies", provider_name) + "/" + encode_path_segment(proxy_name) + "/healthcheck",
        delay_request_timeout(m, timeout_ms),
        {{"url", std::move(test_url)}, {"timeout", std::to_string(timeout_ms)}});
    if (!request) co_return plugin_fail(std::move(request.error()));
    // The body is needed either way: it holds the delay on success and the reason on failure.
    // `read_and_write` is not used because a refusal can still yield a result here.
    auto reply = co_await send_prepared(*request, ReadBody::Always);
    if (!reply) co_return plugin_fail(std::move(reply.error()));
    std::string url = request->url();
    if (!reply->success()) {
        // The controller's reason for a failed check means a delay of 0.
        if (!reply->body_failure) {
            if (auto refusal = parse_error_response_body(reply->body, url)) {
                NV_CTL_DEBUG(kClientTarget, "healthcheck node[{}] error: {}", codec::outside(proxy_name),
                             codec::outside(refusal->message));
                // A message from the controller is taken as an answer about the node, not as a
                // failed command, so the caller gets a delay record with 0 and the reason goes to
                // the debug log.
                co_return proxy_delay_to_json(ProxyDelay{0});
            }
        }
        // Reached when the body could not be read or holds no such message. Nothing is then known
        // about the node, so the command itself fails.
        co_return plugin_fail(failed_reply_error(
            *reply, url, fmt::format("healthcheck node[{}] failed, ", codec::outside(proxy_name))));
    }
    auto body = success_body(*reply);
    if (!body) co_return plugin_fail(std::move(body.error()));
    auto delay = deserialize_proxy_delay_reply(*body, url);
    // A success status with a body that is not a delay record is an error, not a delay of 0, so a
    // broken reply is not mistaken for a failed node.
    if (!delay) co_return plugin_fail(MihomoPluginError::http(std::move(delay.error())));
    co_return proxy_delay_to_json(*delay);
}

Task<PluginResult<JsonText>> get_rule_providers(const Mihomo& m) {
    auto providers = co_await m.request_rule_providers();
    if (!providers) co_return plugin_fail(std::move(providers.error()));
    JsonText out;
    serialize_rule_providers_json(out, *providers);
    co_return out;
}

Task<PluginResult<JsonText>> update_rule_provider(const Mihomo& m, std::string provider_name) {
    auto timeout = m.current_controller_config()->operations.provider_update;
    co_return co_await unread(
        prepare(m, "PUT", provider_path("rules", provider_name), timeout),
        fmt::format("update rule provider[{}] failed, ", codec::outside(provider_name)));
}

Task<PluginResult<JsonText>> get_rules(const Mihomo& m) {
    // `deserialize_rules_reply` already takes the body and the URL, the way `read_and_write` calls
    // its decoder, so no lambda is needed in between.
    co_return co_await read_and_write(prepare(m, "GET", "/rules"), "get all rules failed, ",
                                      deserialize_rules_reply, serialize_rules_json);
}

}  // namespace norvane::controller
