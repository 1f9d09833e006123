/*
 * Turns a method and a path into a request bound to one config snapshot, sends it through that
 * snapshot's HTTP client and maps failures to MihomoPluginError. A call starts in
 * send_controller_request, after which the caller may add a query, body or time-out; exchange then
 * awaits send_prepared and hands a non-success status to failed_reply_error. A missing host, a bad
 * secret byte or an unsupported method fails during preparation, while a URL that cannot be parsed
 * is kept in `deferred` and surfaces on sending.
 */
#include "libs/controller/request.hpp"

#include <fmt/format.h>

#include "libs/codec/outside_text.hpp"
#include "libs/codec/text.hpp"
#include "libs/controller/model/replies.hpp"
#include "libs/controller/plugin_log.hpp"

namespace norvane::controller {

namespace {

// The match is exact and case-sensitive, so "get" is refused.
bool supported_method(std::string_view method) {
    return method == "GET" || method == "POST" || method == "PUT" || method == "DELETE" || method == "PATCH";
}

// What a URL parser would refuse in the path: white space, control
// characters, bytes outside ASCII and the fragment mark.
std::optional<std::string> bad_path_byte(std::string_view path) {
    for (unsigned char c : path) {
        // A percent sign passes, so what encode_path_segment returns goes through unchanged.
        if (c <= 0x20 || c >= 0x7F || c == '#' || c == '\\') {
            return fmt::format("the path holds the byte 0x{:02X}, which a URL cannot carry", c);
        }
    }
    return std::nullopt;
}

}  // namespace

std::string encode_path_segment(std::string_view name) {
    return codec::percent_encode(name, "");
}

std::string PreparedRequest::url() const {
    std::string out = base_url;
    // Pairs keep the order they were added in, and a repeated key is written again.
    for (std::size_t i = 0; i < query.size(); ++i) {
        out += i == 0 ? '?' : '&';
        out += codec::form_urlencode(query[i].first);
        out += '=';
        out += codec::form_urlencode(query[i].second);
    }
    return out;
}

PluginResult<PreparedRequest> send_controller_request(std::shared_ptr<const ControllerConfig> config,
                                                      std::string_view method, std::string_view path) {
    while (path.starts_with('/')) path.remove_prefix(1);

    PreparedRequest request;
    request.method = std::string(method);
    // The path has lost all its leading slashes, so exactly one is put back: "///proxies" gives
    // "/proxies" and "//" gives "/".
    request.path = "/" + std::string(path);
    bool tcp = config->protocol == ControllerProtocol::Tcp;
    if (tcp) {
        // Must come before the dereferences of external_host below.
        if (!config->external_host)
            return plugin_fail(MihomoPluginError::missing_path_parameter("external_host"));
        request.base_url =
            fmt::format("http://{}:{}/{}", *config->external_host, config->port_or_default(), path);
    } else {
        request.base_url = fmt::format("http://localhost/{}", path);
    }

    request.headers.emplace_back("Host", "localhost");
    request.headers.emplace_back("Content-Type", "application/json");
    if (tcp && config->secret) {
        // A line feed would end the header early. The byte is unsigned because a signed one above
        // 0x7F would be negative and fail the `< 32` test, though such bytes are allowed.
        for (unsigned char c : *config->secret) {
            if ((c < 32 && c != '\t') || c == 127)
                return plugin_fail(MihomoPluginError::invalid_header_value());
        }
        request.headers.emplace_back("Authorization", "Bearer " + *config->secret);
    }

    if (!supported_method(method)) {
        NV_CTL_ERROR(kClientTarget, "method not supported: {}", method);
        return plugin_fail(MihomoPluginError::method_not_supported(method));
    }

    // Only one failure is kept; a bad host hides a bad path.
    if (tcp && !valid_controller_host(*config->external_host)) {
        request.deferred = http_builder_failure(request.base_url, Failure("invalid host"));
    } else if (auto bad = bad_path_byte(path)) {
        request.deferred = http_builder_failure(request.base_url, Failure(*bad));
    }
    request.timeout = config->timeout;
    // Moved last, since the steps above still read config.
    request.config = std::move(config);
    return request;
}

runtime::Task<PluginResult<HttpReply>> send_prepared(const PreparedRequest& request, ReadBody read_body) {
    // Returns before the client is touched. The caller must keep `request` alive until the task
    // ends, as it is held by reference.
    if (request.deferred) co_return plugin_fail(MihomoPluginError::http(*request.deferred));
    HttpExchange exchange;
    exchange.method = request.method;
    exchange.url = request.url();
    exchange.target = request.path;
    // The query is cut from the finished URL, so both carry the same encoding.
    if (auto q = exchange.url.find('?'); q != std::string::npos) exchange.target += exchange.url.substr(q);
    exchange.headers = request.headers;
    exchange.body = request.body;
    exchange.timeout = request.timeout;
    if (request.config->protocol == ControllerProtocol::Tcp) {
        exchange.tcp_host = request.config->external_host.value_or("");
        exchange.tcp_port = request.config->port_or_default();
    }
    auto reply = co_await request.config->client->send(std::move(exchange), read_body);
    if (!reply) co_return plugin_fail(MihomoPluginError::http(std::move(reply.error())));
    co_return std::move(*reply);
}

MihomoPluginError failed_reply_error(const HttpReply& reply, std::string_view url, std::string_view context) {
    // Judged first, so a body that was cut short is not parsed.
    if (reply.body_failure)
        return MihomoPluginError::failed_response(std::string(context) + reply.body_failure->message());
    auto parsed = parse_error_response_body(reply.body, url);
    // The core's message repeats what a subscription named (proxy and group names).
    if (parsed) return MihomoPluginError::failed_response(codec::escape_outside_text(parsed->message));
    return MihomoPluginError::failed_response(std::string(context) + parsed.error().message());
}

}  // namespace norvane::controller

namespace norvane::controller {

runtime::Task<PluginResult<HttpReply>> exchange(const PreparedRequest& request, ReadBody read_body,
                                                std::string_view context) {
    auto reply = co_await send_prepared(request, read_body);
    // A transport failure passes through without `context`.
    if (!reply) co_return plugin_fail(std::move(reply.error()));
    if (!reply->success()) co_return plugin_fail(failed_reply_error(*reply, request.url(), context));
    co_return std::move(*reply);
}

// The view points into `reply`, which must outlive it.
PluginResult<std::string_view> success_body(const HttpReply& reply) {
    if (reply.body_failure) return plugin_fail(MihomoPluginError::http(*reply.body_failure));
    return std::string_view(reply.body);
}

}  // namespace norvane::controller
