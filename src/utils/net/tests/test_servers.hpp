#pragma once
// Loopback servers for the network tests: an HTTP(S) server whose answers the
// test scripts, and a CONNECT/forwarding proxy that only reaches 127.0.0.1.
// Each runs on its own threads and stops (joining them) on destruction.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/utils/net/tests/test_pki.hpp"

namespace norvane::net::testing {

struct SeenRequest {
    std::string request_line;
    std::vector<std::pair<std::string, std::string>> headers;
    // The body as announced by Content-Length (read before the responder runs).
    std::string body;
    // The value of the first field with this name (any case), or empty.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
};

// A full HTTP/1.1 response with Content-Length and "Connection: close".
std::string http_response(int status, const std::string& reason, const std::string& body,
                          const std::vector<std::string>& extra_headers = {});

enum class TlsMode {
    None,         // plain HTTP
    Modern,       // TLS 1.2 and 1.3
    Tls10Only,    // only TLS 1.0, as old servers do
    CloseAtOnce,  // accepts the connection and closes it before any handshake
};

// What the server does with a request: writes `bytes`, then either closes the
// connection or holds it open, unanswered, until the client leaves or the
// server stops.
struct Answer {
    std::string bytes;
    bool hold = false;
    // Written after `bytes`, one at a time with `gap` before each (a slow or
    // trickling server); the server stops early when it is shut down.
    std::vector<std::string> pieces;
    std::chrono::milliseconds gap{0};
    static Answer silence() { return Answer{{}, true}; }
};
using Responder = std::function<Answer(const SeenRequest&)>;

// Tears down threads and sockets of one listener.
class Listener;

class TestServer {
public:
    TestServer(TlsMode tls, const IssuedCert* cert, Responder responder);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t port() const;
    // "https://127.0.0.1:<port>" or "http://..."
    std::string origin() const;
    std::vector<SeenRequest> requests() const;
    // Connections accepted so far.
    int connections() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::unique_ptr<Listener> listener_;
};

class TestProxy {
public:
    enum class Mode {
        Relay,       // tunnels CONNECT and forwards plain requests to loopback targets
        Refuse407,   // answers every request with 407 and no "200" anywhere
        ShortReply,  // answers CONNECT with two bytes
        Accept,      // answers CONNECT with 200 and then closes, whatever the target
    };
    explicit TestProxy(Mode mode = Mode::Relay);
    ~TestProxy();
    TestProxy(const TestProxy&) = delete;
    TestProxy& operator=(const TestProxy&) = delete;

    std::uint16_t port() const;
    // The request heads the proxy received, raw.
    std::vector<std::string> heads() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::unique_ptr<Listener> listener_;
};

}  // namespace norvane::net::testing
