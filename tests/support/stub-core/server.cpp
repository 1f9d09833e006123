/*
 * Accepts controller connections on a Unix socket and a loopback TCP port and serves them with
 * Boost.Asio coroutines. Every listener runs accept_loop, which spawns a session per connection;
 * the session parses requests, passes them to Api::handle, and either writes the reply or gives
 * the connection over to a stream. The stream loops write through a Sender, so the same loop feeds
 * websocket messages or HTTP chunks, and StreamControl tells them when to stop. Coroutines share
 * State by shared_ptr, but it holds Core and Api by reference, so both must outlive them.
 */
#include "tests/support/stub-core/server.hpp"

#include "tests/support/stub-core/api.hpp"
#include "tests/support/stub-core/core.hpp"
#include "tests/support/stub-core/util.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <vector>

namespace norvane::stub_core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Socket = asio::generic::stream_protocol::socket;
using Acceptor = asio::basic_socket_acceptor<asio::generic::stream_protocol>;
using asio::redirect_error;
using asio::use_awaitable;
using boost::system::error_code;

struct ControllerServer::State {
    asio::any_io_executor ex;
    Core& core;
    Api& api;
    std::function<void()> restart;
    // Shared with the accept loops, which test is_open() on them to tell a shutdown from a failed
    // accept.
    std::vector<std::shared_ptr<Acceptor>> acceptors;
    // Empty until listen_unix has bound and again after close(), which unlinks the path only when
    // one is set.
    std::string unix_path;
};

namespace {

// Why a stream ends early: the peer closed a websocket (answer mode) or a write failed.
struct StreamControl {
    explicit StreamControl(asio::any_io_executor ex) : wake(ex) {}
    bool stopped = false;
    asio::steady_timer wake;
    std::shared_ptr<LogSubscription> logs;
    // The flag comes first because cancelling a timer wakes only a wait that is already pending; a
    // loop busy sending finds the flag at its next check. A log stream waits on its subscription
    // and not on the timer, so that has to be closed as well. Calling it twice does no harm.
    void stop() {
        stopped = true;
        wake.cancel();
        if (logs) logs->close();
    }
};

using Sender = std::function<asio::awaitable<bool>(std::string)>;

// A sleep that stop() can cut short. The cancellation error is swallowed, so a caller cannot tell
// the two endings apart and has to look at `stopped` afterwards.
asio::awaitable<void> pause(StreamControl& ctl, int ms) {
    ctl.wake.expires_after(std::chrono::milliseconds(ms));
    error_code ec;
    co_await ctl.wake.async_wait(redirect_error(use_awaitable, ec));
}

// The plain form has the keys type and payload; the structured one has time, level, message and an
// empty fields array. Only the structured form shortens the level: a warning is "warning" in the
// first and "warn" in the second.
std::string log_message(const LogEvent& e, bool structured) {
    if (!structured) return core_json(ojson{{"type", log_level_name(e.level)}, {"payload", e.text}}) + "\n";
    std::string level(log_level_name(e.level));
    if (level == "warning") level = "warn";
    return core_json(ojson{{"time", clock_time(e.time)},
                           {"level", level},
                           {"message", e.text},
                           {"fields", ojson::array()}}) +
           "\n";
}

asio::awaitable<void> traffic_loop(Core& core, std::shared_ptr<StreamControl> ctl, Sender send) {
    const int tick = core.behaviour().tick_ms;
    // Totals at the start of the stream are the baseline, so earlier traffic is not reported. Each
    // message holds the bytes since the one before, per tick and not per second: an upload total
    // going from 1000 to 1500 gives "up":500.
    std::uint64_t up = core.upload_total(), down = core.download_total();
    while (!ctl->stopped) {
        co_await pause(*ctl, tick);
        if (ctl->stopped) break;
        std::uint64_t nu = core.upload_total(), nd = core.download_total();
        std::string msg = core_json(ojson{{"up", nu - up}, {"down", nd - down}}) + "\n";
        if (!co_await send(std::move(msg))) break;
        // The baseline becomes the sample taken before the send, so bytes counted while the send
        // was waiting appear in the next message.
        up = nu;
        down = nd;
    }
}

asio::awaitable<void> memory_loop(Core& core, std::shared_ptr<StreamControl> ctl, Sender send) {
    const int tick = core.behaviour().tick_ms;
    bool first = true;
    while (!ctl->stopped) {
        co_await pause(*ctl, tick);
        if (ctl->stopped) break;
        // The first message of every stream reports 0, and real figures start with the second.
        std::uint64_t inuse = first ? 0 : resident_memory();
        first = false;
        // Kept in the core as well, where the connections snapshot picks it up; the leading 0 of a
        // new stream is stored too.
        core.set_last_memory(inuse);
        std::string msg = core_json(ojson{{"inuse", inuse}, {"oslimit", 0}}) + "\n";
        if (!co_await send(std::move(msg))) break;
    }
}

asio::awaitable<void> connections_loop(Core& core, int interval_ms, std::shared_ptr<StreamControl> ctl,
                                       Sender send) {
    // Sends before it pauses, so the first snapshot goes out at once, unlike traffic and memory,
    // which wait a tick first.
    while (!ctl->stopped) {
        std::string msg = core_json(core.connections_snapshot()) + "\n";
        if (!co_await send(std::move(msg))) break;
        co_await pause(*ctl, interval_ms);
    }
}

asio::awaitable<void> logs_loop(LogLevel level, bool structured, std::shared_ptr<StreamControl> ctl,
                                Sender send) {
    auto ex = co_await asio::this_coro::executor;
    // Stored in the control block before the first wait, so that stop() can reach the subscription
    // this loop is blocked on. The level is the one the client asked for.
    ctl->logs = CoreLog::instance().subscribe(ex, level);
    while (!ctl->stopped) {
        auto e = co_await ctl->logs->next();
        // An empty result means there are no more events to wait for; the second test drops an
        // event that arrived together with a stop.
        if (!e || ctl->stopped) break;
        std::string msg = log_message(*e, structured);
        if (!co_await send(std::move(msg))) break;
    }
    CoreLog::instance().unsubscribe(ctl->logs);
}

// The message loop of one stream; returns when the stream must end.
asio::awaitable<void> run_stream(Core& core, const StreamStart& s, std::shared_ptr<StreamControl> ctl,
                                 Sender send) {
    if (s.kind == StreamKind::traffic) co_await traffic_loop(core, ctl, send);
    if (s.kind == StreamKind::memory) co_await memory_loop(core, ctl, send);
    if (s.kind == StreamKind::connections) co_await connections_loop(core, s.interval_ms, ctl, send);
    if (s.kind == StreamKind::logs) co_await logs_loop(s.level, s.structured, ctl, send);
}

template <class Body>
void add_headers(http::response<Body>& res, const Headers& headers) {
    // insert adds a field next to others of the same name where set would replace them, so
    // repeated headers survive.
    for (const auto& [k, v] : headers) res.insert(k, v);
}

asio::awaitable<void> serve_websocket(ControllerServer::State& st, Socket sock,
                                      http::request<http::string_body> req, StreamStart s) {
    // The stream takes over the socket. The session has already read the upgrade request, so the
    // handshake below is given that request and does not read one itself.
    websocket::stream<Socket> ws(std::move(sock));
    ws.set_option(websocket::stream_base::decorator([headers = s.headers](websocket::response_type& res) {
        for (const auto& [k, v] : headers) res.insert(k, v);
    }));
    error_code ec;
    co_await ws.async_accept(req, redirect_error(use_awaitable, ec));
    if (ec) co_return;
    ws.text(true);
    auto ex = co_await asio::this_coro::executor;
    auto ctl = std::make_shared<StreamControl>(ex);
    // The reader coroutine and its completion handler hold references to locals of this frame, so
    // this function must not return while the flag is true.
    bool reader_running = false;
    // Used as an event, not a clock: it never expires by itself, and cancelling it wakes whoever
    // waits on it.
    auto reader_done = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    // Without the reader nothing is read from the socket, so pings and close frames stay
    // unanswered and the stream ends only when a write fails.
    if (st.core.behaviour().ws_answer_control) {
        // Reading lets the websocket answer pings and close frames; the
        // stream ends once the peer closes.
        reader_running = true;
        asio::co_spawn(
            ex,
            [&ws, ctl]() -> asio::awaitable<void> {
                beast::flat_buffer in;
                while (true) {
                    error_code rec;
                    co_await ws.async_read(in, redirect_error(use_awaitable, rec));
                    if (rec) break;
                    // What the client sends is thrown away; without this the buffer would grow
                    // with each message.
                    in.consume(in.size());
                }
                ctl->stop();
            },
            [reader_done, &reader_running](std::exception_ptr) {
                reader_running = false;
                reader_done->cancel();
            });
    }
    // The message is a by-value parameter and so lives in the coroutine frame, which keeps the
    // buffer valid until the write has finished.
    Sender send = [&ws, ctl](std::string msg) -> asio::awaitable<bool> {
        error_code wec;
        co_await ws.async_write(asio::buffer(msg), redirect_error(use_awaitable, wec));
        co_return !wec;
    };
    co_await run_stream(st.core, s, ctl, send);
    // Covers the case where the loop ended on a failed write and nobody had called stop() yet.
    ctl->stop();
    if (reader_running) {
        error_code ignore;
        // Closing the raw socket makes the reader's pending read fail, which is what ends it.
        ws.next_layer().close(ignore);
        // The flag decides and the timer only wakes: a wait may return before the handler has run,
        // or the handler may have run before any wait began.
        while (reader_running) {
            error_code wec;
            co_await reader_done->async_wait(redirect_error(use_awaitable, wec));
        }
    }
}

asio::awaitable<void> serve_chunked(ControllerServer::State& st, Socket& sock, const StreamStart& s,
                                    unsigned version) {
    http::response<http::empty_body> res{http::status::ok, version};
    res.set(http::field::content_type, "application/json");
    add_headers(res, s.headers);
    res.chunked(true);
    // The serializer keeps a reference to `res`, so the response has to stay alive and in place
    // until the header is written.
    http::response_serializer<http::empty_body> sr{res};
    // The status line goes out with the first message, as the core does.
    auto header_sent = std::make_shared<bool>(false);
    auto ctl = std::make_shared<StreamControl>(co_await asio::this_coro::executor);
    Sender send = [&sock, &sr, header_sent](std::string msg) -> asio::awaitable<bool> {
        error_code ec;
        // A client therefore sees no status line until the first message exists, which for a quiet
        // log stream can be a long time.
        if (!*header_sent) {
            co_await http::async_write_header(sock, sr, redirect_error(use_awaitable, ec));
            if (ec) co_return false;
            *header_sent = true;
        }
        // make_chunk adds the size line in hexadecimal and the closing line break. An idle traffic
        // message, {"up":0,"down":0} and its newline, is 18 bytes and goes out under the size 12.
        co_await asio::async_write(sock, http::make_chunk(asio::buffer(msg)),
                                   redirect_error(use_awaitable, ec));
        co_return !ec;
    };
    co_await run_stream(st.core, s, ctl, send);
}

asio::awaitable<void> session(std::shared_ptr<ControllerServer::State> st, Socket sock,
                              std::string listener) {
    // Outlives the single request, because a read may take in the first bytes of the next one, and
    // those must still be there on the next turn.
    beast::flat_buffer buf;
    while (true) {
        http::request_parser<http::string_body> parser;
        // Raises Beast's defaults, which are far smaller, to 64 MiB for the body and 1 MiB for the
        // header. A request over either limit fails the read, and the session ends without a
        // reply.
        parser.body_limit(64 * 1024 * 1024);
        parser.header_limit(1024 * 1024);
        error_code ec;
        // The header is read separately so that an Expect field can be answered before the body is
        // awaited; reading both at once would leave such a client and the server waiting for each
        // other.
        co_await http::async_read_header(sock, buf, parser, redirect_error(use_awaitable, ec));
        if (ec) co_return;
        // Clients that wait for permission to send a body get it at once.
        if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
            http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
            co_await http::async_write(sock, go_on, redirect_error(use_awaitable, ec));
            if (ec) co_return;
        }
        co_await http::async_read(sock, buf, parser, redirect_error(use_awaitable, ec));
        if (ec) co_return;
        http::request<http::string_body> req = parser.release();
        ApiRequest ar;
        ar.method = std::string(req.method_string());
        ar.target = std::string(req.target());
        for (const auto& f : req)
            ar.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        ar.body = req.body();
        // Tells the API which listener the request came in on, "unix" or "tcp".
        ar.listener = listener;
        ApiOutcome outcome = co_await st->api.handle(ar);
        if (auto* stream = std::get_if<StreamStart>(&outcome)) {
            if (stream->websocket) {
                // The socket is moved away here, so the session must not touch it again and
                // returns below.
                co_await serve_websocket(*st, std::move(sock), std::move(req), *stream);
            } else {
                co_await serve_chunked(*st, sock, *stream, req.version());
                error_code ignore;
                sock.shutdown(Socket::shutdown_both, ignore);
            }
            co_return;
        }
        auto& reply = std::get<ApiReply>(outcome);
        http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
        if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
        add_headers(res, reply.headers);
        res.body() = std::move(reply.body);
        res.keep_alive(req.keep_alive());
        // prepare_payload sets the Content-Length from the body; 204 and 304 replies have no body,
        // so they go without it.
        if (reply.status != 204 && reply.status != 304) res.prepare_payload();
        co_await http::async_write(sock, res, redirect_error(use_awaitable, ec));
        if (ec) co_return;
        // Placed after the write, so the client has its answer on the way before the restart
        // begins.
        if (reply.restart_after && st->restart) {
            st->restart();
            co_return;
        }
        if (!res.keep_alive()) {
            error_code ignore;
            // Only the sending side is shut down: the client reads the reply to its end and then
            // sees end of file.
            sock.shutdown(Socket::shutdown_send, ignore);
            co_return;
        }
    }
}

asio::awaitable<void> accept_loop(std::shared_ptr<ControllerServer::State> st,
                                  std::shared_ptr<Acceptor> acceptor, std::string listener) {
    while (acceptor->is_open()) {
        error_code ec;
        Socket s = co_await acceptor->async_accept(redirect_error(use_awaitable, ec));
        if (ec) {
            // Closing the acceptor also completes the pending accept with an error, so this is the
            // normal way out; an error on an open acceptor concerns one connection, and the loop
            // goes on.
            if (!acceptor->is_open()) co_return;
            continue;
        }
        asio::co_spawn(st->ex, session(st, std::move(s), listener), asio::detached);
    }
}

}  // namespace

ControllerServer::ControllerServer(asio::any_io_executor ex, Core& core, Api& api,
                                   std::function<void()> restart)
    : state_(std::make_shared<State>(State{std::move(ex), core, api, std::move(restart), {}, {}})) {}

ControllerServer::~ControllerServer() {
    close();
}

Status ControllerServer::listen_unix(const std::string& path) {
    ::unlink(path.c_str());
    asio::local::stream_protocol::endpoint local(path);
    asio::generic::stream_protocol::endpoint ep(local);
    auto acceptor = std::make_shared<Acceptor>(state_->ex);
    error_code ec;
    // Every step runs only while `ec` is clear, so the error reported is that of the first step
    // that failed.
    acceptor->open(ep.protocol(), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(fmt::format("listen unix {}: {}", path, os_error_text(ec.value())));
    ::chmod(path.c_str(), 0666);
    state_->unix_path = path;
    state_->acceptors.push_back(acceptor);
    // Spawned last, after the mode has been set, so a client that gets an answer also finds the
    // file with mode 0666.
    asio::co_spawn(state_->ex, accept_loop(state_, acceptor, "unix"), asio::detached);
    return {};
}

Result<std::string> ControllerServer::listen_tcp(const std::string& address) {
    auto colon = address.rfind(':');
    std::string port_text = colon == std::string::npos ? "" : address.substr(colon + 1);
    if (port_text.empty() || port_text.find_first_not_of("0123456789") != std::string::npos ||
        port_text.size() > 5)
        return fail(fmt::format("listen tcp {}: address {}: missing port in address", address, address));
    int port = std::stoi(port_text);
    if (port > 65535) return fail(fmt::format("listen tcp {}: address {}: invalid port", address, port_text));
    asio::ip::tcp::endpoint tcp_ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    asio::generic::stream_protocol::endpoint ep(tcp_ep);
    auto acceptor = std::make_shared<Acceptor>(state_->ex);
    error_code ec;
    acceptor->open(ep.protocol(), ec);
    // Lets a restarted core bind its old port while connections of the previous one are still in
    // TIME_WAIT.
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(fmt::format("listen tcp 127.0.0.1:{}: bind: {}", port, os_error_text(ec.value())));
    // The bound port, read back from the socket (the endpoint is generic).
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(acceptor->native_handle(), reinterpret_cast<sockaddr*>(&ss), &len);
    // The address bound above is IPv4, so the storage can be read as sockaddr_in; the port is in
    // network byte order. For a requested port 0 this is the number the system chose.
    int bound = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    state_->acceptors.push_back(acceptor);
    asio::co_spawn(state_->ex, accept_loop(state_, acceptor, "tcp"), asio::detached);
    return fmt::format("127.0.0.1:{}", bound);
}

// Stops listening only: sessions already running hold their own share of State and go on. Clearing
// the list and the path makes a second call harmless, as when the destructor follows an explicit
// close.
void ControllerServer::close() {
    for (auto& a : state_->acceptors) {
        error_code ignore;
        a->close(ignore);
    }
    state_->acceptors.clear();
    if (!state_->unix_path.empty()) ::unlink(state_->unix_path.c_str());
    state_->unix_path.clear();
}

}  // namespace norvane::stub_core
