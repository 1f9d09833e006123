/*
 * Serves HTTP/1.1 on a Unix stream socket and hands the requests to one Service, all on the thread
 * that runs the io_context. Once the socket listens, an accept loop gives each connection its own
 * coroutine; a termination signal ends the event loop, and then the core is stopped and the socket
 * file removed. The service is called synchronously, so two requests cannot overlap inside it, but
 * one that blocks also holds up the other connections.
 */
#include "tests/support/stub-service/stub_service.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cctype>
#include <cstdio>

namespace norvane::stub_service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Local = asio::local::stream_protocol;
using boost::system::error_code;

namespace {

asio::awaitable<void> serve(Local::socket socket, Service& service) {
    beast::flat_buffer buffer;
    while (true) {
        http::request<http::string_body> req;
        error_code ec;
        co_await http::async_read(socket, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        Request request;
        request.method = std::string(req.method_string());
        request.path = std::string(req.target());
        for (const auto& field : req) {
            std::string name(field.name_string());
            // The service looks headers up by lower-case name. The cast to unsigned char is needed
            // because tolower is undefined for negative values.
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            request.headers[name] = std::string(field.value());
        }
        request.body = req.body();
        Reply reply = service.handle(request);
        // A timer rather than a sleep, so only this connection waits.
        if (reply.delay_ms > 0) {
            asio::steady_timer timer(socket.get_executor(), std::chrono::milliseconds(reply.delay_ms));
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (reply.drop) {
            socket.close(ec);
            co_return;
        }
        http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
        res.set(http::field::content_type, "application/json");
        res.keep_alive(req.keep_alive());
        res.body() = std::move(reply.body);
        // Sets Content-Length from the body, so it must follow the assignment of the body.
        res.prepare_payload();
        co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !req.keep_alive()) co_return;
    }
}

asio::awaitable<void> accept_loop(Local::acceptor& acceptor, Service& service) {
    while (true) {
        error_code ec;
        Local::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), service), asio::detached);
    }
}

}  // namespace

int run(const Options& options) {
    asio::io_context io;
    Service service(options);
    ::unlink(options.socket.c_str());
    Local::acceptor acceptor(io);
    error_code ec;
    acceptor.open(Local(), ec);
    // Each step runs only if the one before it succeeded, so ec still holds the first failure when
    // it is reported.
    if (!ec) acceptor.bind(Local::endpoint(options.socket), ec);
    if (!ec) acceptor.listen(64, ec);
    if (ec) {
        std::fprintf(stderr, "stub-service: cannot listen on %s: %s\n", options.socket.c_str(),
                     ec.message().c_str());
        return 1;
    }
    ::chmod(options.socket.c_str(), 0666);
    // Written once the socket listens, so whoever sees this record in the journal can connect at
    // once.
    journal_append(json{{"event", "ready"}, {"socket", options.socket}});
    asio::signal_set signals(io, SIGTERM, SIGINT);
    signals.async_wait([&](const error_code&, int) {
        acceptor.close();
        io.stop();
    });
    asio::co_spawn(io, accept_loop(acceptor, service), asio::detached);
    io.run();
    service.shutdown();
    ::unlink(options.socket.c_str());
    journal_append(json{{"event", "exit"}});
    return 0;
}

}  // namespace norvane::stub_service
