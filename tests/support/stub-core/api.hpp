#pragma once
// The controller's routes, independent of the transport: a parsed request
// goes in, a reply (or the start of a stream) comes out.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tests/support/stub-core/core_log.hpp"

namespace norvane::stub_core {

class Core;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ApiRequest {
    std::string method;
    std::string target;  // as sent: path and query
    Headers headers;
    std::string body;
    std::string listener;  // "unix" or "tcp"; only TCP checks the secret

    std::string_view path() const;   // raw, not decoded
    std::string_view query() const;  // raw, without '?'
    // Case-insensitive header lookup; the first one when repeated.
    const std::string* header(std::string_view name) const;
    bool wants_websocket() const;  // "Upgrade" exactly "websocket"
};

struct ApiReply {
    int status = 200;
    std::string content_type;  // none when empty
    std::string body;
    Headers headers;
    bool restart_after = false;  // re-execute the core once the reply is out
};

enum class StreamKind { logs, traffic, memory, connections };

struct StreamStart {
    StreamKind kind;
    bool websocket = false;
    LogLevel level = LogLevel::info;
    bool structured = false;
    int interval_ms = 1000;
    Headers headers;  // CORS headers for the upgrade/stream reply
};

using ApiOutcome = std::variant<ApiReply, StreamStart>;

struct ApiHooks {
    // PUT /configs: applies `payload` (when set) or the file at `path`;
    // returns the failure text, or nothing on success.
    std::function<std::optional<std::string>(std::optional<std::string> payload, std::string path,
                                             bool force)>
        reload;
    // After PATCH /configs changed listener ports.
    std::function<void()> ports_changed;
};

class Api {
public:
    Api(Core& core, ApiHooks hooks) : core_(core), hooks_(std::move(hooks)) {}
    boost::asio::awaitable<ApiOutcome> handle(const ApiRequest& req);

private:
    boost::asio::awaitable<ApiOutcome> route(const ApiRequest& req, Headers cors);
    Core& core_;
    ApiHooks hooks_;
};

}  // namespace norvane::stub_core
