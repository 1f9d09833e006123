/*
 * Sends one HTTP request on a fresh connection and collects the reply. `build` checks the socket
 * path once, and `send` then connects by local socket or TCP and hands the open socket to `talk`,
 * which is shared by both transports. One deadline, set before connecting, is handed down, so each
 * stage gets what the earlier ones left of it. Trouble up to the end of the reply header fails the
 * whole exchange; later trouble is recorded in the reply beside its status.
 */
#include "libs/controller/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <unistd.h>

#include <fmt/format.h>

#include "libs/controller/local_socket.hpp"

namespace norvane::controller {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using runtime::Task;
using Clock = std::chrono::steady_clock;

// An expired deadline gives zero, not a negative duration: 5 s allowed and 6 s spent leaves 0.
auto remaining(Clock::time_point deadline) {
    auto now = Clock::now();
    return deadline > now ? deadline - now : Clock::duration::zero();
}

constexpr std::size_t kReadChunk = 256 * 1024;
constexpr std::size_t kBodySlack = 64;

Failure timed_out() {
    return Failure("operation timed out");
}

Failure from_code(const boost::system::error_code& ec) {
    return Failure(ec.message());
}

// Writing and reading the header form one coroutine so that a single time-out covers both.
// redirect_error puts failures in ec instead of throwing. The buffer belongs to the caller because
// the header read may already take in the first bytes of the body.
template <class Socket>
Task<boost::system::error_code> send_and_read_header(Socket& socket,
                                                     http::request<http::string_body>& request,
                                                     http::response_parser<http::string_body>& parser,
                                                     beast::flat_buffer& buffer) {
    boost::system::error_code ec;
    co_await http::async_write(socket, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    co_await http::async_read_header(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

// Needs the same parser and buffer that read the header; with a new buffer, body bytes that
// arrived along with the header would be lost.
template <class Socket>
Task<boost::system::error_code> read_rest(Socket& socket, http::response_parser<http::string_body>& parser,
                                          beast::flat_buffer& buffer) {
    boost::system::error_code ec;
    co_await http::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

// Works on a connected socket of either kind. It holds references to the socket and the exchange,
// so the caller must keep both alive until it finishes.
template <class Socket>
Task<Result<HttpReply>> talk(Socket& socket, const HttpExchange& exchange, ReadBody read_body,
                             Clock::time_point deadline) {
    http::request<http::string_body> request;
    request.version(11);
    request.method_string(exchange.method);
    request.target(exchange.target);
    // set() replaces a field of the same name, so of two entries with one name the later is sent.
    for (const auto& [name, value] : exchange.headers) request.set(name, value);
    if (exchange.body) request.body() = *exchange.body;
    // Derives the length field from the body, so it must come after method and body are in place.
    request.prepare_payload();

    http::response_parser<http::string_body> parser;
    // Must be set before reading starts; otherwise Beast's own, far smaller default limit applies.
    parser.body_limit(kMaxReplyBody);
    // Beast sizes each read by the room left in the buffer: without room
    // set aside, a large reply arrives in reads of a few hundred bytes.
    beast::flat_buffer buffer;
    buffer.reserve(kReadChunk);

    // The result has two layers: an empty outer value means that time ran out, an inner error code
    // that the socket or the parser failed.
    auto head = co_await runtime::with_timeout(send_and_read_header(socket, request, parser, buffer),
                                               remaining(deadline));
    if (!head) co_return fail(http_send_failure(exchange.url, timed_out()));
    if (*head) co_return fail(http_send_failure(exchange.url, from_code(*head)));

    HttpReply reply;
    reply.status = parser.get().result_int();
    // A 204 under OnFailure leaves here with body_read false and an empty body; a 404 goes on to
    // have its body read.
    if (read_body == ReadBody::OnFailure && reply.success()) co_return reply;
    // The body is read into one string of the announced size, with room past
    // its end for decoders that read in blocks (so they need not copy it).
    if (auto length = parser.content_length(); length && *length <= kMaxReplyBody)
        parser.get().body().reserve(static_cast<std::size_t>(*length) + kBodySlack);

    // Takes what is left of the same deadline: if the header took 3 s of 5 s, the body has 2 s.
    auto rest = co_await runtime::with_timeout(read_rest(socket, parser, buffer), remaining(deadline));
    if (!rest) {
        // The status is already known, so the reply is still returned as a value. Callers have to
        // look at body_failure or body_read before using the body, which stays empty here even if
        // part of it arrived.
        reply.body_failure = http_decode_failure(exchange.url, timed_out());
    } else if (*rest) {
        reply.body_failure = http_decode_failure(exchange.url, from_code(*rest));
    } else {
        reply.body = std::move(parser.get().body());
        reply.body_read = true;
    }
    co_return reply;
}

Task<boost::system::error_code> connect_tcp(asio::ip::tcp::socket& socket, std::string host,
                                            std::uint16_t port) {
    boost::system::error_code ec;
    // An IPv6 host written as in a URL loses its brackets, "[::1]" becoming "::1", since the
    // resolver expects the bare address. A lone "[]" is left as it is.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    asio::ip::tcp::resolver resolver(socket.get_executor());
    auto endpoints = co_await resolver.async_resolve(host, std::to_string(port),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    // Tries the resolved endpoints in turn until one accepts; ec is set when none does.
    co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

Task<Result<HttpReply>> exchange_on_strand(ControllerProtocol protocol, std::string socket_path,
                                           HttpExchange exchange, ReadBody read_body) {
    // Fixed before connecting, so that name lookup and connection count against the exchange's
    // time-out too.
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(exchange.timeout);
    auto executor = co_await asio::this_coro::executor;
    if (protocol == ControllerProtocol::LocalSocket) {
        auto fd = co_await connect_local_socket(socket_path, deadline);
        if (!fd) co_return fail(http_send_failure(exchange.url, std::move(fd.error())));
        asio::local::stream_protocol::socket socket(executor);
        boost::system::error_code ec;
        socket.assign(asio::local::stream_protocol(), *fd, ec);
        // A failed assign leaves the descriptor with this function, which must close it. After a
        // successful one the socket owns it and closes it when destroyed.
        if (ec) {
            ::close(*fd);
            co_return fail(http_send_failure(exchange.url, from_code(ec)));
        }
        // Awaited here rather than passed on, because the socket and the exchange live in this
        // coroutine's frame.
        co_return co_await talk(socket, exchange, read_body, deadline);
    }
    asio::ip::tcp::socket socket(executor);
    auto connected = co_await runtime::with_timeout(connect_tcp(socket, exchange.tcp_host, exchange.tcp_port),
                                                    remaining(deadline));
    if (!connected) co_return fail(http_send_failure(exchange.url, timed_out()));
    if (*connected) co_return fail(http_send_failure(exchange.url, from_code(*connected)));
    co_return co_await talk(socket, exchange, read_body, deadline);
}

}  // namespace

Result<std::shared_ptr<const HttpClient>> HttpClient::build(ControllerProtocol protocol,
                                                            const std::optional<std::string>& socket_path) {
    // TCP ignores any socket path given, even one that the checks below would refuse.
    if (protocol == ControllerProtocol::Tcp)
        return std::make_shared<const HttpClient>(protocol, std::string());
    if (!socket_path) return fail("no socket path");
    constexpr std::size_t kMaxSocketPath = 107;
    // Checked here so that a bad path fails when the client is built, not at the first request. A
    // path of 107 bytes passes, one of 108 is refused, and an embedded NUL would end the path
    // early wherever it is read as a C string.
    if (socket_path->empty() || socket_path->size() > kMaxSocketPath ||
        socket_path->find('\0') != std::string::npos) {
        return fail(fmt::format("`{}` cannot be a socket address ({} bytes at most, no NUL)", *socket_path,
                                kMaxSocketPath));
    }
    return std::make_shared<const HttpClient>(protocol, *socket_path);
}

Task<Result<HttpReply>> HttpClient::send(HttpExchange exchange, ReadBody read_body) const {
    // The exchange runs on the calling task's own strand (every task has
    // one), so that its time-out and its socket operations never run at the
    // same time, and the caller's cancellation reaches it directly.
    co_return co_await exchange_on_strand(protocol_, socket_path_, std::move(exchange), read_body);
}

}  // namespace norvane::controller
