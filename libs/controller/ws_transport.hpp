#pragma once
// Websocket streams of the controller over the core's local socket or TCP:
// the stream URL, opening and the client handshake, and the open connection
// that the stream's reader reads from and that a close is sent on.

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/controller/config.hpp"
#include "libs/controller/errors.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::controller {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// "ws://localhost/{path}?k=v&k=v" over the local socket; over TCP
// "ws://{host}:{port}/{path}?token={secret, percent-encoded}&k=v".
PluginResult<std::string> build_controller_ws_url(const ControllerConfig& config, std::string_view path,
                                                  const std::optional<QueryPairs>& query);

enum class WsReadKind : std::uint8_t {
    Text,
    // A binary message; pings and pongs are answered inside and never surface.
    Other,
    // The controller's close message (answered inside), or our own close completed.
    Closed,
    Failed,
};

struct WsReadItem {
    WsReadKind kind = WsReadKind::Other;
    std::string text;
    // The websocket client's description of a read failure.
    std::string error;
};

// One open websocket. Every operation runs on executor(), a strand of the
// connection's own, which serialises the reader and whoever sends the close.
class WsConnection : public std::enable_shared_from_this<WsConnection> {
public:
    virtual ~WsConnection() = default;
    virtual boost::asio::any_io_executor executor() const = 0;

    // The next message, or the end. On the strand.
    virtual runtime::Task<WsReadItem> read() = 0;
    // Starts the closing handshake with code 1000 and the reason; later calls
    // do nothing. The handshake ends when the controller answers, or after
    // the client's time-out. On the strand.
    virtual void start_close(std::string reason) = 0;
    // Closes the connection at once, without a close message. On the strand.
    virtual void shutdown() = 0;

    bool close_started() const { return close_started_; }

protected:
    bool close_started_ = false;
};

// Opens the core's local socket for a stream; an endpoint that cannot be
// reached fails with FailedResponse "Failed to connect to named pipe: {path}, {reason}".
// A busy socket is tried again until `timeout` has passed.
runtime::Task<PluginResult<int>> connect_controller_pipe_stream(std::string socket_path,
                                                                std::chrono::nanoseconds timeout);

// Connects and performs the client handshake for the URL of
// build_controller_ws_url, within the snapshot's time-out. A failure of the
// TCP connection or of the handshake is Websocket.
runtime::Task<PluginResult<std::shared_ptr<WsConnection>>> open_controller_ws(
    std::shared_ptr<const ControllerConfig> config, std::string url);

}  // namespace norvane::controller
