#pragma once
// The controller's HTTP/1.1 and websocket server on a Unix socket and on
// TCP; streams (/logs, /traffic, /memory, /connections) are served here.

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <string>

#include "libs/runtime/failure.hpp"

namespace norvane::stub_core {

class Api;
class Core;

class ControllerServer {
public:
    // `restart` runs after a reply that asks for a restart has been sent.
    ControllerServer(boost::asio::any_io_executor ex, Core& core, Api& api, std::function<void()> restart);
    ~ControllerServer();

    // Removes a stale socket file, binds, and makes the socket 0666 as the core does.
    Status listen_unix(const std::string& path);
    // "host:port"; always binds 127.0.0.1 (port 0 picks a free one). Returns "127.0.0.1:<port>".
    Result<std::string> listen_tcp(const std::string& address);
    void close();

    struct State;  // shared with the sessions it serves

private:
    std::shared_ptr<State> state_;
};

}  // namespace norvane::stub_core
