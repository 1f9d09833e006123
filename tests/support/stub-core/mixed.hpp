#pragma once
// The mixed port on 127.0.0.1: HTTP proxy (CONNECT and absolute-form
// requests) and SOCKS5 CONNECT on one port. It connects straight to the
// requested address when that address is on loopback and refuses the rest,
// and reports every connection to the core's connection table.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>

#include "libs/runtime/failure.hpp"

namespace norvane::stub_core {

class Core;

class MixedPort {
public:
    MixedPort(boost::asio::any_io_executor ex, Core& core);
    ~MixedPort();

    // Binds 127.0.0.1:port and starts accepting; the failure text reads like
    // the core's ("listen tcp 127.0.0.1:7890: bind: address already in use").
    Status listen(int port);
    void close();
    int port() const { return port_; }

private:
    boost::asio::awaitable<void> accept_loop(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor);

    boost::asio::any_io_executor ex_;
    Core& core_;
    std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    int port_ = 0;
};

}  // namespace norvane::stub_core
