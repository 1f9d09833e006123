#pragma once
// For tests only: a scripted stand-in for the core's controller on a Unix
// socket in a temporary folder, or on TCP at 127.0.0.1. Each HTTP request is
// recorded and answered with the reply set for its method and path; a
// websocket upgrade runs the websocket script. Like the core, the server
// never reads an open websocket unless the script says so.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace norvane::controller::testing {

using namespace std::chrono_literals;

struct RecordedRequest {
    std::string method;
    // Path and query as received.
    std::string target;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

struct ScriptedReply {
    unsigned status = 200;
    std::string body;
    std::string content_type = "application/json";
    // Waits this long before answering.
    std::chrono::milliseconds delay{0};
    // Never answers (the connection stays open until the server stops).
    bool hang = false;
    // Sends the status line, headers and half of the body, then waits until
    // the server stops.
    bool stall_body = false;
    // Answers once release_ws() lets what is held go on (or the server stops).
    bool held = false;
};

struct WsStep {
    enum Kind {
        Text,
        Binary,
        Ping,
        Close,  // a close frame; then the session reads until the peer's close
        Wait,
        Drop,            // closes the socket without a close frame
        Hold,            // waits (without reading) until the server stops or release_ws()
        ReadUntilClose,  // reads frames, answering pings, until the peer closes
    };
    Kind kind = Text;
    std::string data;
    std::chrono::milliseconds wait{0};
};

class FakeController {
public:
    enum class Transport { Unix, Tcp };
    explicit FakeController(Transport transport = Transport::Unix);
    ~FakeController();
    FakeController(const FakeController&) = delete;
    FakeController& operator=(const FakeController&) = delete;

    const std::string& socket_path() const { return socket_path_; }
    std::uint16_t port() const { return port_; }
    const std::string& folder() const { return folder_; }

    // The reply to "METHOD /path" (the query is not part of the match).
    void on(const std::string& method, const std::string& path, ScriptedReply reply);
    // The reply when nothing matches (404 "404 page not found" text by default).
    void otherwise(ScriptedReply reply);
    void websocket(std::vector<WsStep> steps);

    std::vector<RecordedRequest> requests() const;
    // Waits until `n` requests arrived.
    bool wait_requests(std::size_t n, std::chrono::milliseconds limit = 5s) const;
    // Close frames received from clients on websocket sessions.
    int close_frames_received() const { return close_frames_.load(); }
    int ws_sessions_ended() const { return ws_ended_.load(); }
    int ws_sessions_started() const { return ws_started_.load(); }
    bool wait_ws_ended(int n, std::chrono::milliseconds limit = 5s) const;
    // Lets every Hold step go on.
    void release_ws();

    void stop();

private:
    struct Impl;
    void serve(int fd);
    void session(int fd);

    std::string folder_;
    std::string socket_path_;
    std::uint16_t port_ = 0;
    std::unique_ptr<Impl> impl_;
    std::atomic<int> close_frames_{0};
    std::atomic<int> ws_ended_{0};
    std::atomic<int> ws_started_{0};
};

// A temporary folder removed with its contents at the end.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    const std::string& path() const { return path_; }
    std::string write(const std::string& name, const std::string& text) const;

private:
    std::string path_;
};

}  // namespace norvane::controller::testing
