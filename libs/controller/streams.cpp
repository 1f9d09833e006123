/*
 * Opens controller streams and ends them by identifier. Opening draws the identifier, builds the
 * URL and connects, and only then enters the stream in the cancel table and the registry and hands
 * it to a detached reader task. Disconnecting finds the connection in the registry, starts the
 * close on the connection's own executor and may cancel the reader after a wait. Both sides meet
 * through the registry and through a cancel key made of the registry's identity and the stream
 * identifier.
 */
#include "libs/controller/streams.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "libs/controller/plugin_log.hpp"

namespace norvane::controller {

namespace asio = boost::asio;
using runtime::Task;

// Every failure returns before the first registration, so the error paths have no table entry to
// undo.
Task<PluginResult<StreamId>> open_ws_stream(const Mihomo& mihomo, StreamRequest request) {
    auto config = mihomo.current_controller_config();
    auto id = mihomo.new_stream_id();
    if (!id) co_return plugin_fail(MihomoPluginError::io(std::move(id.error())));
    auto url = build_controller_ws_url(*config, request.path, request.query);
    if (!url) co_return plugin_fail(std::move(url.error()));
    std::string id_text = id->text();
    NV_CTL_DEBUG(kClientTarget, "connecting to websocket, id: {}", id_text);
    std::shared_ptr<WsConnectionMap> registry = mihomo.registry();

    if (config->protocol == ControllerProtocol::LocalSocket) {
        if (!config->socket_path)
            co_return plugin_fail(MihomoPluginError::io(Failure("missing socket path")));
        NV_CTL_TRACE(kClientTarget, "starting connect to websocket by using local socket: {}",
                     *config->socket_path);
    } else {
        NV_CTL_DEBUG(kClientTarget, "starting connect to websocket by using http");
    }
    auto connection = co_await open_controller_ws(config, std::move(*url));
    if (!connection) co_return plugin_fail(std::move(connection.error()));
    std::shared_ptr<WsConnection> conn = std::move(*connection);

    auto cancel = std::make_shared<CancelSignal>(conn->executor());
    CancelKey key{registry->identity(), *id};
    // The cancel entry goes in first: a clear that lists the registry between
    // the two steps then finds a stream it can cancel, never one it cannot.
    WsCancelTable::global().register_sender(key, CancelSender(cancel));
    registry->insert(*id, WsEntry{conn, std::move(request.window_label)});
    // Counted before the task is spawned, so a reader that has not run yet already shows in the
    // count.
    registry->reader_started();

    ReaderTask task{registry, *id, conn, std::move(cancel), key, std::move(request.sink), request.form};
    // The reader is detached and nobody awaits it, so the completion handler is where an exception
    // that escapes it gets reported.
    asio::co_spawn(conn->executor(), run_ws_reader_task(std::move(task)), [](std::exception_ptr error) {
        if (error) runtime::report_fault("controller stream reader", error);
    });
    co_return *id;
}

std::chrono::steady_clock::duration force_close_wait(std::uint64_t milliseconds) {
    // A wait near the largest value saturates instead of overflowing the clock.
    constexpr std::uint64_t kLongest = std::uint64_t{1} << 40;  // about 35 years
    // 3000 stays 3 seconds, while 2^63 is cut to 2^40 milliseconds. That is about 1.1e18
    // nanoseconds, below the signed 64-bit limit of about 9.2e18.
    return std::chrono::milliseconds(std::min(milliseconds, kLongest));
}

namespace {
// Runs on the connection's strand, where its operations belong.
Task<void> start_close_on_strand(std::shared_ptr<WsConnection> connection) {
    connection->start_close("Disconnected by client");
    co_return;
}
}  // namespace

// Success means that the close was started and any forced wait has passed, not that the stream is
// gone. An identifier without a registry entry fails.
Task<PluginStatus> ws_disconnect(const Mihomo& mihomo, StreamId id,
                                 std::optional<std::uint64_t> force_timeout_ms) {
    std::string id_text = id.text();
    NV_CTL_DEBUG(kClientTarget, "disconnecting connection: {}", id_text);
    std::shared_ptr<WsConnectionMap> registry = mihomo.registry();
    auto connection = registry->get(id);
    if (!connection) {
        NV_CTL_DEBUG(kClientTarget, "connection not found: {}", id_text);
        co_return plugin_fail(MihomoPluginError::connection_not_found(id_text));
    }
    NV_CTL_DEBUG(kClientTarget, "send close message");
    co_await runtime::run_to_end_on(connection->executor(), start_close_on_strand(connection));
    // Gives up this coroutine's reference, so the wait below does not keep the connection alive.
    connection.reset();

    if (force_timeout_ms) {
        NV_CTL_TRACE(kClientTarget, "force close after wait {}ms", *force_timeout_ms);
        asio::steady_timer timer(co_await asio::this_coro::executor, force_close_wait(*force_timeout_ms));
        boost::system::error_code ec;
        // An error lands in ec instead of being thrown, so the check below runs however the wait
        // ends.
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // Looked up again because the stream may have ended by itself during the wait; then there
        // is nothing to cancel.
        if (registry->contains(id)) {
            NV_CTL_DEBUG(kClientTarget, "ws not received close message, force close");
            cancel_ws_reader(CancelKey{registry->identity(), id});
        }
    }
    NV_CTL_DEBUG(kClientTarget, "close ws connection: {} finished", id_text);
    co_return PluginStatus{};
}

}  // namespace norvane::controller
