/*
 * Opens websocket streams to the controller and wraps each in a connection that can be read,
 * closed politely or cut off. The transport is chosen by the configuration's protocol and not by
 * the URL, which supplies the request target and, for TCP, the address. open_controller_ws creates
 * a strand and runs open_on_strand there; that connects the socket and passes it to finish_open
 * for the websocket handshake. Connecting and handshake draw on one deadline, so a slow connect
 * leaves less time for the handshake.
 */
#include "libs/controller/ws_transport.hpp"

#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include "libs/codec/text.hpp"
#include "libs/controller/local_socket.hpp"
#include "libs/controller/plugin_log.hpp"

namespace norvane::controller {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using runtime::Task;
using Clock = std::chrono::steady_clock;

std::string describe(const boost::system::error_code& ec) {
    return ec.message();
}

// The same code serves TCP and local sockets. Members carry no lock: the stream, the buffer and
// close_started_ rely on being used on the strand only.
template <class Socket>
class BasicWsConnection final : public WsConnection {
public:
    BasicWsConnection(asio::any_io_executor strand, Socket socket)
        : strand_(strand), ws_(std::move(socket)) {}

    websocket::stream<Socket>& stream() { return ws_; }
    asio::any_io_executor executor() const override { return strand_; }

    Task<WsReadItem> read() override {
        boost::system::error_code ec;
        // The buffer is reused between messages, and async_read appends to it; without this the
        // next text would begin with the previous one.
        buffer_.clear();
        co_await ws_.async_read(buffer_, asio::redirect_error(asio::use_awaitable, ec));
        // Tested before the general error check because a finished closing handshake also arrives
        // as an error code, and it would otherwise be reported as a failure.
        if (ec == websocket::error::closed) co_return WsReadItem{WsReadKind::Closed, {}, {}};
        if (ec) co_return WsReadItem{WsReadKind::Failed, {}, describe(ec)};
        if (!ws_.got_text()) co_return WsReadItem{WsReadKind::Other, {}, {}};
        // The text is copied out of the buffer, so the item stays valid after the next read()
        // clears it.
        co_return WsReadItem{WsReadKind::Text, beast::buffers_to_string(buffer_.data()), {}};
    }

    void start_close(std::string reason) override {
        if (close_started_) return;
        // Set before the coroutine is spawned, so a second call made before it has run starts no
        // second async_close on the stream.
        close_started_ = true;
        // The spawned coroutine holds this reference, which keeps the stream alive until the close
        // has ended even if all other owners let go.
        auto self = std::static_pointer_cast<BasicWsConnection>(shared_from_this());
        asio::co_spawn(
            strand_,
            [self, reason = std::move(reason)]() -> Task<void> {
                boost::system::error_code ec;
                // A close frame carries at most 125 bytes, two of them the code, so the reason
                // must fit in 123 bytes.
                websocket::close_reason why(websocket::close_code::normal, reason);
                // The outcome is of no interest: a broken or closing
                // connection ends its reader either way.
                co_await self->ws_.async_close(why, asio::redirect_error(asio::use_awaitable, ec));
            },
            asio::detached);
    }

    // Errors are dropped because the socket may already be down. An outstanding read() ends with
    // an error once the socket is closed, so its reader does not hang.
    void shutdown() override {
        boost::system::error_code ec;
        beast::get_lowest_layer(ws_).shutdown(asio::socket_base::shutdown_both, ec);
        beast::get_lowest_layer(ws_).close(ec);
    }

private:
    asio::any_io_executor strand_;
    websocket::stream<Socket> ws_;
    beast::flat_buffer buffer_;
};

struct UrlParts {
    std::string authority;
    std::string target;
};

UrlParts split_ws_url(std::string_view url) {
    if (url.starts_with("ws://")) url.remove_prefix(5);
    auto slash = url.find('/');
    if (slash == std::string_view::npos) return {std::string(url), "/"};
    return {std::string(url.substr(0, slash)), std::string(url.substr(slash))};
}

template <class Socket>
Task<boost::system::error_code> handshake(websocket::stream<Socket>& ws, std::string host,
                                          std::string target) {
    boost::system::error_code ec;
    co_await ws.async_handshake(host, target, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

Task<boost::system::error_code> connect_tcp(asio::ip::tcp::socket& socket, std::string host,
                                            std::string port) {
    boost::system::error_code ec;
    // IPv6 literals are bracketed in a URL, but the resolver wants them bare: "[::1]" becomes
    // "::1". The size check leaves an empty "[]" as it is.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    asio::ip::tcp::resolver resolver(socket.get_executor());
    auto endpoints =
        co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    // Tries the resolved endpoints in turn until one accepts; `ec` is set only if none does.
    co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

// Clamped at zero so that an expired deadline gives no negative duration. With a 5 s limit and 2 s
// spent connecting, the handshake gets 3 s.
auto remaining(Clock::time_point deadline) {
    auto now = Clock::now();
    return deadline > now ? deadline - now : Clock::duration::zero();
}

template <class Socket>
Task<PluginResult<std::shared_ptr<WsConnection>>> finish_open(
    std::shared_ptr<BasicWsConnection<Socket>> connection, std::string host, std::string target,
    std::chrono::nanoseconds timeout, Clock::time_point deadline) {
    // The handshake works on this reference; the `connection` parameter, kept in the coroutine's
    // frame, is what keeps the stream alive meanwhile.
    auto& ws = connection->stream();
    websocket::stream_base::timeout limits{};
    // Bounds the closing handshake too: a controller that never answers a
    // close message does not keep the connection for ever.
    limits.handshake_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    // A stream may be silent for a long time between messages, so no idle limit is set and silence
    // alone does not end the connection.
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    auto done = co_await runtime::with_timeout(handshake(ws, std::move(host), std::move(target)),
                                               remaining(deadline));
    // Two levels of result: an empty `done` means the time ran out, while a value holds the
    // handshake's own error code, which is zero on success.
    if (!done) co_return plugin_fail(MihomoPluginError::websocket("the handshake timed out"));
    if (*done) co_return plugin_fail(MihomoPluginError::websocket(describe(*done)));
    co_return std::shared_ptr<WsConnection>(std::move(connection));
}

Task<PluginResult<std::shared_ptr<WsConnection>>> open_on_strand(
    std::shared_ptr<const ControllerConfig> config, std::string url) {
    // This is the strand made by open_controller_ws. Both kinds of socket are built on it, so
    // their completions are serialised with the reader and the close.
    auto strand = co_await asio::this_coro::executor;
    // Fixed once, before connecting, so that the later steps share the limit and do not each start
    // a fresh one.
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(config->timeout);
    UrlParts parts = split_ws_url(url);
    if (config->protocol == ControllerProtocol::LocalSocket) {
        auto fd = co_await connect_controller_pipe_stream(config->socket_path.value_or(""), config->timeout);
        if (!fd) co_return plugin_fail(std::move(fd.error()));
        asio::local::stream_protocol::socket socket(strand);
        boost::system::error_code ec;
        socket.assign(asio::local::stream_protocol(), *fd, ec);
        // The socket owns the descriptor only after a successful assign. On failure nothing else
        // would close it, so it is closed by hand.
        if (ec) {
            ::close(*fd);
            co_return plugin_fail(MihomoPluginError::websocket(describe(ec)));
        }
        auto connection = std::make_shared<BasicWsConnection<asio::local::stream_protocol::socket>>(
            strand, std::move(socket));
        // A local socket has no network name, so a fixed host goes into the handshake request.
        co_return co_await finish_open(std::move(connection), "localhost", parts.target, config->timeout,
                                       deadline);
    }
    // The last colon separates the port, so the colons inside "[::1]:9000" stay with the host.
    // With no colon, substr(0, npos) takes the whole authority and the default port is used.
    auto colon = parts.authority.rfind(':');
    std::string host = parts.authority.substr(0, colon);
    std::string port = colon == std::string::npos ? std::to_string(kDefaultControllerPort)
                                                  : parts.authority.substr(colon + 1);
    asio::ip::tcp::socket socket(strand);
    // connect_tcp borrows `socket` from this frame, so the socket may be moved into the connection
    // only after this wait has returned.
    auto connected = co_await runtime::with_timeout(connect_tcp(socket, host, port), remaining(deadline));
    if (!connected) co_return plugin_fail(MihomoPluginError::websocket("connecting timed out"));
    if (*connected) co_return plugin_fail(MihomoPluginError::websocket(describe(*connected)));
    auto connection = std::make_shared<BasicWsConnection<asio::ip::tcp::socket>>(strand, std::move(socket));
    // The full authority, port included, is sent as the host, unlike the separate parts used for
    // connecting.
    co_return co_await finish_open(std::move(connection), parts.authority, parts.target, config->timeout,
                                   deadline);
}

}  // namespace

PluginResult<std::string> build_controller_ws_url(const ControllerConfig& config, std::string_view path,
                                                  const std::optional<QueryPairs>& query) {
    while (path.starts_with('/')) path.remove_prefix(1);
    std::string url;
    bool has_query = false;
    if (config.protocol == ControllerProtocol::LocalSocket) {
        url = fmt::format("ws://localhost/{}", path);
    } else {
        if (!config.external_host)
            return plugin_fail(MihomoPluginError::missing_path_parameter("external_host"));
        url = fmt::format("ws://{}:{}/{}?token={}", *config.external_host, config.port_or_default(), path,
                          codec::percent_encode(config.secret.value_or(""), ""));
        // The token parameter is written even for an empty secret, so the first pair must be
        // joined with '&' and not '?'.
        has_query = true;
    }
    if (query) {
        // Pairs are appended as given and in order, with repeated keys kept.
        for (const auto& [key, value] : *query) {
            url += has_query ? '&' : '?';
            has_query = true;
            url += key;
            url += '=';
            url += value;
        }
    }
    return url;
}

Task<PluginResult<int>> connect_controller_pipe_stream(std::string socket_path,
                                                       std::chrono::nanoseconds timeout) {
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    auto fd = co_await connect_local_socket(socket_path, deadline);
    if (!fd) {
        std::string reason = fd.error().render();
        NV_CTL_DEBUG(kStreamTarget, "failed to connect to named pipe: {}, {}", socket_path, reason);
        co_return plugin_fail(MihomoPluginError::failed_response(
            fmt::format("Failed to connect to named pipe: {}, {}", socket_path, reason)));
    }
    // Ownership of the descriptor passes to the caller, who must hand it to a socket or close it.
    co_return *fd;
}

Task<PluginResult<std::shared_ptr<WsConnection>>> open_controller_ws(
    std::shared_ptr<const ControllerConfig> config, std::string url) {
    // The connection lives on a strand of its own; the opening is bounded by
    // the configured time limit.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await runtime::run_to_end_on(asio::any_io_executor(strand),
                                              open_on_strand(std::move(config), std::move(url)));
}

}  // namespace norvane::controller
