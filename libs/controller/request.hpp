#pragma once
// Preparing a controller request from an endpoint snapshot, sending it, and
// the one rule that judges a reply outside 200 to 299.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/controller/config.hpp"
#include "libs/controller/errors.hpp"
#include "libs/controller/http_client.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::controller {

struct PreparedRequest {
    // The snapshot the request was made from, held until it has been sent.
    std::shared_ptr<const ControllerConfig> config;
    std::string method;
    // "http://localhost/proxies", without the query.
    std::string base_url;
    // "/proxies", without the query.
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::nanoseconds timeout{};
    std::vector<std::pair<std::string, std::string>> query;
    std::optional<std::string> body;
    // A URL that does not parse: reported when the request is sent.
    std::optional<Failure> deferred;

    void set_timeout(std::chrono::nanoseconds t) { timeout = t; }
    void add_query(std::string key, std::string value) {
        query.emplace_back(std::move(key), std::move(value));
    }
    // The body is compact JSON text; the content type stays application/json.
    void set_json_body(std::string json) { body = std::move(json); }

    // The whole URL as sent, query included.
    std::string url() const;
};

// Prepares a request: strips the path's leading "/", builds the URL for the
// transport, the headers (Host, Content-Type, and on TCP the secret as
// Bearer authorization) and the time-out. Sends nothing.
PluginResult<PreparedRequest> send_controller_request(std::shared_ptr<const ControllerConfig> config,
                                                      std::string_view method, std::string_view path);

// Sends a prepared request. A failure to send, connect or time out is Http.
runtime::Task<PluginResult<HttpReply>> send_prepared(const PreparedRequest& request, ReadBody read_body);

// The rule for a reply outside 200 to 299: the controller's "message" when
// the body is an error object, else `context` followed by the HTTP client's
// failure text (the context ends where that text goes: "get all proxies failed, ").
MihomoPluginError failed_reply_error(const HttpReply& reply, std::string_view url, std::string_view context);

// A name as one path segment: every byte but ASCII letters and digits
// becomes "%XX" (upper-case hexadecimal).
std::string encode_path_segment(std::string_view name);

}  // namespace norvane::controller

namespace norvane::controller {

// Sends the request and applies the reply rule: a reply outside 200 to 299
// becomes failed_reply_error with `context`.
runtime::Task<PluginResult<HttpReply>> exchange(const PreparedRequest& request, ReadBody read_body,
                                                std::string_view context);

// The body of a successful reply, read whole; a cut body is Http.
PluginResult<std::string_view> success_body(const HttpReply& reply);

}  // namespace norvane::controller
