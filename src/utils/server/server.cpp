#include "src/utils/server/server.hpp"

#include "src/utils/server/handover_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <tuple>

#include "libs/logging/log.hpp"
#include "src/utils/server/peer_owner.hpp"

namespace norvane::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// --- stop signal ---------------------------------------------------------

class ShutdownReceiver {
public:
    explicit ShutdownReceiver(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    // Completes once the signal has fired (sent or sender dropped).
    runtime::Task<void> wait() { co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable)); }

private:
    std::shared_ptr<Channel> channel_;
};

struct ShutdownSender::State {
    std::shared_ptr<Channel> channel;
};

ShutdownSender::ShutdownSender(std::shared_ptr<State> state) : state_(std::move(state)) {}
ShutdownSender::ShutdownSender(ShutdownSender&&) noexcept = default;
ShutdownSender& ShutdownSender::operator=(ShutdownSender&& other) noexcept {
    if (this != &other) {
        send();
        state_ = std::move(other.state_);
    }
    return *this;
}
ShutdownSender::~ShutdownSender() {
    send();
}

// Closing the channel wakes the receiver whether or not it still waits; a
// receiver that is gone makes this a no-op.
void ShutdownSender::send() {
    if (state_) state_->channel->close();
}

std::pair<ShutdownSender, std::shared_ptr<ShutdownReceiver>> make_shutdown_signal() {
    auto channel = std::make_shared<Channel>(runtime::global().executor(), 1);
    auto state = std::make_shared<ShutdownSender::State>(ShutdownSender::State{channel});
    return {ShutdownSender(std::move(state)), std::make_shared<ShutdownReceiver>(std::move(channel))};
}

namespace {

// --- connections ---------------------------------------------------------

enum class ConnState { Reading, Answering };

// The routes take short requests only.
constexpr std::uint32_t kHeaderLimit = kRequestHeaderLimit;
// No route reads a body; a short one (a client that sends an empty form)
// is read and dropped.
constexpr std::uint64_t kBodyLimit = 4 * 1024;

// Who connected: the local account that owns the other end; all loopback
// clients share one address, so the address says nothing.
using PeerId = std::uint32_t;
constexpr PeerId kUnknownPeer = std::numeric_limits<PeerId>::max();

PeerId peer_of(const tcp::socket& socket) {
    auto owner = other_end_owner(socket);
    return owner && *owner ? **owner : kUnknownPeer;
}

struct Connection {
    Connection(tcp::socket socket, PeerId peer)
        : strand(asio::make_strand(runtime::global().executor())), stream(std::move(socket)), peer(peer) {}
    asio::strand<asio::any_io_executor> strand;
    beast::tcp_stream stream;
    // Touched on the strand only.
    ConnState state = ConnState::Reading;
    // Set while the connection has not sent a whole request (head and
    // body); read by the accepting side to choose a connection to evict.
    std::atomic<bool> awaiting_request{true};
    const PeerId peer;
};

// One warning line per second at most, naming how many events it stands for,
// so that a flood of connections cannot flood the log.
class NoteLimiter {
public:
    // The number of events since the last line when a line is due now, else 0.
    std::uint64_t due(std::chrono::steady_clock::time_point now) {
        ++pending_;
        if (logged_ && now - last_ < std::chrono::seconds(1)) return 0;
        logged_ = true;
        last_ = now;
        return std::exchange(pending_, 0);
    }

private:
    bool logged_ = false;
    std::chrono::steady_clock::time_point last_{};
    std::uint64_t pending_ = 0;
};

class ConnectionSet : public std::enable_shared_from_this<ConnectionSet> {
public:
    ConnectionSet() : drained_(std::make_shared<Channel>(runtime::global().executor(), 1)) {}

    void start(tcp::socket socket, PeerId peer, std::shared_ptr<const EmbeddedRoutes> routes,
               ServerOptions options, std::uint16_t port) {
        auto conn = std::make_shared<Connection>(std::move(socket), peer);
        std::uint64_t id;
        std::shared_ptr<Connection> evicted;
        std::uint64_t note = 0;
        std::size_t open = 0;
        {
            std::lock_guard lock(mutex_);
            if (draining_) return;  // the socket closes with `conn`
            const bool peer_full = held_by_[peer] >= std::max<std::size_t>(1, options.max_per_peer);
            if (peer_full || live_.size() >= options.max_connections) {
                // A connection that has not sent its whole request gives way
                // to the new one, the oldest first (the peer's own when the
                // peer holds its share already); only when every such place
                // is being answered is the new one turned away.
                for (auto it = live_.begin(); it != live_.end(); ++it) {
                    if ((!peer_full || it->second->peer == peer) && it->second->awaiting_request.load()) {
                        evicted = std::move(it->second);
                        release(evicted->peer);
                        live_.erase(it);
                        break;
                    }
                }
                open = live_.size();
                note = crowding_.due(std::chrono::steady_clock::now());
                if (!evicted) {
                    if (note)
                        NV_LOG_WARN(Window, "embedded server: {} connections open, closed {} new ones", open,
                                    note);
                    return;
                }
            }
            id = next_id_++;
            live_.emplace(id, conn);
            ++held_by_[peer];
        }
        if (evicted) {
            if (note)
                NV_LOG_WARN(Window,
                            "embedded server: {} connections open, closed {} that sent no request in time",
                            open, note);
            asio::post(evicted->strand, [evicted] {
                boost::system::error_code ignored;
                evicted->stream.socket().close(ignored);
            });
        }
        auto self = shared_from_this();
        asio::co_spawn(conn->strand, serve(conn, std::move(routes), options, port),
                       [self, id](std::exception_ptr error) {
                           if (error) runtime::report_fault("embedded server connection", error);
                           self->finished(id);
                       });
    }

    bool draining() const {
        std::lock_guard lock(mutex_);
        return draining_;
    }

    // Cuts the connections that wait for a request and waits until every
    // connection has ended.
    runtime::Task<void> drain() {
        std::vector<std::shared_ptr<Connection>> open;
        {
            std::lock_guard lock(mutex_);
            draining_ = true;
            if (live_.empty()) co_return;
            for (auto& [_, conn] : live_) open.push_back(conn);
        }
        for (auto& conn : open) {
            asio::post(conn->strand, [conn] {
                if (conn->state == ConnState::Reading) conn->stream.cancel();
            });
        }
        co_await drained_->async_receive(asio::as_tuple(asio::use_awaitable));
    }

private:
    // Also called for an evicted connection, which has left `live_` already.
    void finished(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        if (auto it = live_.find(id); it != live_.end()) {
            release(it->second->peer);
            live_.erase(it);
        }
        if (draining_ && live_.empty()) drained_->close();
    }

    // Under the lock.
    void release(PeerId peer) {
        if (auto it = held_by_.find(peer); it != held_by_.end() && --it->second == 0) held_by_.erase(it);
    }

    static runtime::Task<void> refuse_oversized(Connection& conn, unsigned status) {
        http::response<http::string_body> res{static_cast<http::status>(status), 11};
        res.keep_alive(false);
        res.prepare_payload();
        conn.stream.expires_after(std::chrono::seconds(5));
        auto [write_error, _] =
            co_await http::async_write(conn.stream, res, asio::as_tuple(asio::use_awaitable));
        if (write_error) co_return;
        // The rest of the request is read and dropped for a moment (bounded), so
        // that closing with unread data does not reset the answer away.
        boost::system::error_code ignored;
        conn.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        std::array<char, 4096> sink;
        std::size_t dropped = 0;
        conn.stream.expires_after(std::chrono::seconds(2));
        while (dropped < kBodyLimit * 16) {
            auto [error, n] =
                co_await conn.stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
            if (error) break;
            dropped += n;
        }
    }

    runtime::Task<void> serve(std::shared_ptr<Connection> conn, std::shared_ptr<const EmbeddedRoutes> routes,
                              ServerOptions options, std::uint16_t port) {
        beast::flat_buffer buffer;
        while (true) {
            conn->state = ConnState::Reading;
            conn->awaiting_request = true;
            if (draining()) break;
            http::request_parser<http::string_body> parser;
            parser.header_limit(kHeaderLimit);
            parser.body_limit(kBodyLimit);
            conn->stream.expires_after(options.idle_limit);
            auto [header_error, header_bytes] = co_await http::async_read_header(
                conn->stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            boost::system::error_code read_error = header_error;
            if (!read_error && !parser.is_done()) {
                conn->stream.expires_after(options.body_read_limit);
                std::tie(read_error, std::ignore) = co_await http::async_read(
                    conn->stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            }
            if (!read_error) conn->awaiting_request = false;
            if (read_error == http::error::header_limit || read_error == http::error::body_limit) {
                // Told why before the connection closes, rather than a silent cut.
                co_await refuse_oversized(*conn, read_error == http::error::header_limit ? 431 : 413);
                break;
            }
            if (read_error) break;
            conn->state = ConnState::Answering;
            conn->stream.expires_never();

            const auto& req = parser.get();
            HttpRequest request;
            request.method = std::string(req.method_string());
            request.target = std::string(req.target());
            for (const auto& field : req) {
                request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            }
            // A page served under another name that resolves to this address
            // must not read what the routes answer.
            HttpResponse answer = is_own_host(request.header("host"), port)
                                      ? co_await routes->handle(std::move(request))
                                      : HttpResponse{403, std::string(kTextContentType), "Forbidden"};

            bool keep_alive = req.keep_alive() && !draining();
            bool head = req.method() == http::verb::head;
            http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
            if (answer.content_type) res.set(http::field::content_type, *answer.content_type);
            res.keep_alive(keep_alive);
            std::size_t length = answer.body.size();
            if (!head) res.body() = std::move(answer.body);
            res.prepare_payload();
            // A HEAD answer names the length of the body it leaves out.
            if (head) res.content_length(length);
            http::response_serializer<http::string_body> serializer(res);
            boost::system::error_code write_error;
            if (head) {
                std::tie(write_error, std::ignore) = co_await http::async_write_header(
                    conn->stream, serializer, asio::as_tuple(asio::use_awaitable));
            } else {
                std::tie(write_error, std::ignore) =
                    co_await http::async_write(conn->stream, serializer, asio::as_tuple(asio::use_awaitable));
            }
            if (write_error || !keep_alive) break;
        }
        boost::system::error_code ignored;
        conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        conn->stream.close();
    }

    mutable std::mutex mutex_;
    bool draining_ = false;
    std::uint64_t next_id_ = 0;
    std::map<std::uint64_t, std::shared_ptr<Connection>> live_;
    std::map<PeerId, std::size_t> held_by_;
    NoteLimiter crowding_;
    std::shared_ptr<Channel> drained_;
};

// --- the process's server ------------------------------------------------

// The stop signal of the process's server: filled by the first start, taken
// by the first shutdown, never filled again. Never freed: a shutdown may come
// from any thread until the process ends.
struct ShutdownSlot {
    std::mutex mutex;
    bool initialized = false;
    std::optional<ShutdownSender> sender;
    // The first server's listener, open until the process ends: the port is
    // free only when this instance is gone, after its lock.
    std::shared_ptr<tcp::acceptor> listener;
};

ShutdownSlot& shutdown_slot() {
    static ShutdownSlot* slot = new ShutdownSlot();
    return *slot;
}

}  // namespace

runtime::Task<void> run_embedded_server(std::shared_ptr<tcp::acceptor> listener,
                                        std::shared_ptr<const EmbeddedRoutes> routes,
                                        std::shared_ptr<ShutdownReceiver> shutdown, ServerOptions options) {
    using namespace asio::experimental::awaitable_operators;
    auto connections = std::make_shared<ConnectionSet>();
    boost::system::error_code port_error;
    const std::uint16_t port = listener->local_endpoint(port_error).port();
    while (true) {
        auto outcome =
            co_await (listener->async_accept(asio::as_tuple(asio::use_awaitable)) || shutdown->wait());
        if (outcome.index() == 1) break;
        auto [error, socket] = std::move(std::get<0>(outcome));
        if (error) {
            NV_LOG_ERROR(Window, "accept error: {}", error.message());
            co_await runtime::sleep_for(options.accept_retry_pause);
            continue;
        }
        // The system's connection table is read on the blocking pool.
        auto shared = std::make_shared<tcp::socket>(std::move(socket));
        PeerId peer = co_await runtime::run_blocking([shared] { return peer_of(*shared); });
        connections->start(std::move(*shared), peer, routes, options, port);
    }
    NV_LOG_DEBUG(Window, "shutdown signal received, starting graceful shutdown");
    // Nothing more is accepted; the listener itself stays as open as its
    // holders keep it (see start_embedded_server).
    listener.reset();
    co_await connections->drain();
}

void start_embedded_server(tcp::acceptor listener, std::string token) {
    auto [sender, receiver] = make_shutdown_signal();
    auto shared = std::make_shared<tcp::acceptor>(std::move(listener));
    {
        ShutdownSlot& slot = shutdown_slot();
        std::lock_guard lock(slot.mutex);
        if (!slot.initialized) {
            slot.initialized = true;
            slot.sender.emplace(std::move(sender));
            slot.listener = shared;
        }
    }
    // When the slot was taken, `sender` is dropped at the end of this call:
    // this second server sees its signal as fired and stops at once.
    auto routes = std::make_shared<const EmbeddedRoutes>(std::move(token));
    runtime::spawn(run_embedded_server(std::move(shared), std::move(routes), std::move(receiver)),
                   "embedded server");
}

void shutdown_embedded_server() {
    NV_LOG_INFO(Window, "shutting down embedded server");
    std::optional<ShutdownSender> sender;
    {
        ShutdownSlot& slot = shutdown_slot();
        std::lock_guard lock(slot.mutex);
        sender.swap(slot.sender);
    }
    if (sender) sender->send();
}

}  // namespace norvane::server
