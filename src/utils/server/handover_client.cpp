#include "src/utils/server/handover_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "libs/sysinfo/account_names.hpp"
#include "src/utils/server/peer_owner.hpp"
#include "src/utils/server/routes.hpp"

namespace norvane::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A header value may hold tabs and visible characters (and bytes above
// 0x7F); anything else, line ends above all, could split the request.
bool sendable_header_value(std::string_view value) {
    for (char c : value) {
        auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
    }
    return true;
}

// The account that owns the server's end of a connection to it.
Result<uid_t> server_owner(const tcp::socket& socket) {
    auto owner = other_end_owner(socket);
    if (!owner) return fail(std::move(owner.error()).context("cannot tell whose server took the connection"));
    if (!*owner)
        return fail("cannot tell whose server took the connection: the system lists no such connection");
    return **owner;
}

}  // namespace

runtime::Task<Result<unsigned>> send_handover_request(std::uint16_t port, std::string token,
                                                      std::string target,
                                                      std::chrono::steady_clock::duration limit,
                                                      std::string handover_id) {
    return send_handover_request(port, std::move(token), std::move(target),
                                 HandoverBounds{limit, std::chrono::steady_clock::now() + limit, {}},
                                 std::move(handover_id));
}

runtime::Task<Result<unsigned>> send_handover_request(std::uint16_t port, std::string token,
                                                      std::string target, HandoverBounds bounds,
                                                      std::string handover_id) {
    if (!sendable_header_value(token)) co_return fail("the instance token is not a valid header value");
    if (!sendable_header_value(handover_id)) co_return fail("the hand-over id is not a valid header value");
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    // Connecting has a bound of its own: a server that is there takes the
    // connection in the system, however busy it is or held still.
    auto connect_limit = bounds.send;
    if (bounds.answer_by)
        connect_limit = std::min(connect_limit, *bounds.answer_by - std::chrono::steady_clock::now());
    stream.expires_after(connect_limit);
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    auto [connect_error] = co_await stream.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (connect_error) co_return fail(Failure(connect_error.message()).context("failed to connect"));
    // What comes once connected is awaited as the caller says (below): a
    // request cut off by a timer after it went out would be carried out,
    // and asked again.
    stream.expires_never();
    // The token and the link go to a server of this account only: the port
    // a record names may be another account's once the instance that wrote
    // it has ended.
    auto owner = co_await runtime::run_blocking([&] { return server_owner(stream.socket()); });
    if (!owner) co_return fail(std::move(owner.error()));
    if (*owner != ::geteuid()) {
        co_return fail(fmt::format("the server at 127.0.0.1:{} belongs to user {}, not to this account", port,
                                   sysinfo::user_name_or_id(*owner)));
    }

    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
    req.set(kTokenHeader, token);
    if (!handover_id.empty()) req.set(kHandoverIdHeader, handover_id);
    req.keep_alive(false);
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);
    auto exchange = [&]() -> runtime::Task<Result<unsigned>> {
        auto [write_error, _w] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
        if (write_error) co_return fail(Failure(write_error.message()).context("failed to send the request"));
        auto [read_error, _r] =
            co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (read_error) co_return fail(Failure(read_error.message()).context("failed to read the answer"));
        co_return parser.get().result_int();
    };
    // Ends when the answer is no longer awaited; the connection goes with
    // it, so the exchange ends too.
    auto watch = [&]() -> runtime::Task<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (true) {
            auto next = std::chrono::steady_clock::now() + bounds.check_every;
            if (bounds.answer_by) next = std::min(next, *bounds.answer_by);
            timer.expires_at(next);
            auto [cancelled] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            // The answer came first.
            if (cancelled) co_return;
            if (bounds.answer_by && std::chrono::steady_clock::now() >= *bounds.answer_by) break;
            if (bounds.keep_waiting && !co_await bounds.keep_waiting()) break;
        }
        boost::system::error_code ignored;
        stream.socket().close(ignored);
    };
    using namespace asio::experimental::awaitable_operators;
    auto answered = co_await (exchange() || watch());
    if (answered.index() == 1) co_return fail("the answer was no longer awaited");
    auto read_status = std::move(std::get<0>(answered));
    if (!read_status) co_return fail(std::move(read_status.error()));
    unsigned status = *read_status;
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return status;
}

}  // namespace norvane::server
