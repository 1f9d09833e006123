/*
 * Builds controller requests from the current configuration and runs those whose success body is
 * not needed, passing a failure to build the request along as a value until `unread` returns it
 * without sending anything.
 */
#include "libs/controller/command_support.hpp"

namespace norvane::controller::detail {

PluginResult<PreparedRequest> prepare(const Mihomo& m, std::string_view method, std::string_view path,
                                      std::optional<std::chrono::nanoseconds> timeout,
                                      const QueryPairs& query) {
    auto request = send_controller_request(m.current_controller_config(), method, path);
    if (!request) return request;
    if (timeout) request->set_timeout(*timeout);
    for (const auto& [key, value] : query) request->add_query(key, value);
    return request;
}

Task<PluginResult<JsonText>> unread(PluginResult<PreparedRequest> request, std::string context) {
    if (!request) co_return plugin_fail(std::move(request.error()));
    auto reply = co_await exchange(*request, ReadBody::OnFailure, context);
    if (!reply) co_return plugin_fail(std::move(reply.error()));
    co_return JsonText(kNull);
}

std::chrono::nanoseconds delay_request_timeout(const Mihomo& m, std::uint32_t timeout_ms) {
    // With `timeout_ms` 5000 the client waits 5000 ms plus `delay_margin`, which leaves the
    // controller time to report that its own test ran out.
    return std::chrono::milliseconds(timeout_ms) + m.current_controller_config()->operations.delay_margin;
}

}  // namespace norvane::controller::detail
