#pragma once
// The embedded local HTTP server on 127.0.0.1: it answers a second instance's
// hand-over requests and the system's fetch of the PAC script (see
// routes.hpp). It never binds a socket itself: the single-instance step hands
// it a listener already bound to the loopback address.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "libs/runtime/runtime.hpp"
#include "src/utils/server/routes.hpp"

namespace norvane::server {

// The receiving end of a one-shot stop signal. The signal counts as fired
// when the sender sends it and also when the sender is dropped unsent.
class ShutdownReceiver;

class ShutdownSender {
public:
    ShutdownSender(ShutdownSender&&) noexcept;
    ShutdownSender& operator=(ShutdownSender&&) noexcept;
    ~ShutdownSender();
    // Fires the signal (once; later calls do nothing).
    void send();

private:
    friend std::pair<ShutdownSender, std::shared_ptr<ShutdownReceiver>> make_shutdown_signal();
    struct State;
    explicit ShutdownSender(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

std::pair<ShutdownSender, std::shared_ptr<ShutdownReceiver>> make_shutdown_signal();

struct ServerOptions {
    // Pause after a failed accept before the next one.
    std::chrono::steady_clock::duration accept_retry_pause = std::chrono::seconds(1);
    // How long a connection may take to send a request's body after its head:
    // the routes take none, so a body is short or an attempt to hold a place.
    std::chrono::steady_clock::duration body_read_limit = std::chrono::seconds(2);
    // How long a connection may take to send a request's head, also between
    // the requests of a kept-alive connection: one that sends nothing is dropped.
    std::chrono::steady_clock::duration idle_limit = std::chrono::seconds(5);
    // Connections served at once; one beyond is closed at once, so that idle
    // connections cannot use up the process's descriptors.
    std::size_t max_connections = 64;
    // Places one peer (one local account) may hold at once, so that one
    // account cannot take the places another's PAC fetch or hand-over needs.
    std::size_t max_per_peer = 16;
};

// Serves the routes on the listener until the signal fires, then stops
// accepting, lets every connection finish the request it is answering, cuts
// the ones still sending a request, and ends when the last connection has
// closed. The listener is closed by whoever holds it last: the process's
// server keeps it open until the process ends, so that a second start never
// finds the port free while this instance still runs.
runtime::Task<void> run_embedded_server(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener,
                                        std::shared_ptr<const EmbeddedRoutes> routes,
                                        std::shared_ptr<ShutdownReceiver> shutdown,
                                        ServerOptions options = {});

// Starts the process's server as a detached task. The first start keeps the
// stop signal and the listener (open until the process ends); a later start
// in the same process gets a server that stops at once and closes its own.
void start_embedded_server(boost::asio::ip::tcp::acceptor listener, std::string token);

// Signals the process's server to stop and returns without waiting. Before a
// start, or a second time, only the log line is written.
void shutdown_embedded_server();

}  // namespace norvane::server
