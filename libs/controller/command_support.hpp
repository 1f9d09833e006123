#pragma once
// Shared steps of the command bodies (private to the plugin).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "libs/controller/commands.hpp"
#include "libs/controller/request.hpp"
#include "libs/controller/ws_transport.hpp"

namespace norvane::controller::detail {

inline constexpr std::string_view kNull = "null";

// A request from the current snapshot with its own time-out and query.
PluginResult<PreparedRequest> prepare(const Mihomo& m, std::string_view method, std::string_view path,
                                      std::optional<std::chrono::nanoseconds> timeout = std::nullopt,
                                      const QueryPairs& query = {});

// One exchange whose success body is not read; yields "null".
Task<PluginResult<JsonText>> unread(PluginResult<PreparedRequest> request, std::string context);

// One exchange whose success body is decoded by `decode(body, url)` into a
// record and written by `write(out, record)`.
template <class Decode, class Write>
Task<PluginResult<JsonText>> read_and_write(PluginResult<PreparedRequest> request, std::string context,
                                            Decode decode, Write write) {
    if (!request) co_return plugin_fail(std::move(request.error()));
    auto reply = co_await exchange(*request, ReadBody::Always, context);
    if (!reply) co_return plugin_fail(std::move(reply.error()));
    auto body = success_body(*reply);
    if (!body) co_return plugin_fail(std::move(body.error()));
    auto record = decode(*body, request->url());
    if (!record) co_return plugin_fail(MihomoPluginError::http(std::move(record.error())));
    JsonText out;
    write(out, *record);
    co_return out;
}

// The test time-out plus the margin of the snapshot.
std::chrono::nanoseconds delay_request_timeout(const Mihomo& m, std::uint32_t timeout_ms);

}  // namespace norvane::controller::detail
