#pragma once
// The HTTP client of the controller: one exchange per connection, over the
// core's local socket or over TCP, never through a proxy, bounded by a total
// time-out. Failures carry the texts of the usual HTTP client kinds
// ("error sending request for url (...)") with the reason as their cause.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/controller/config.hpp"
#include "libs/controller/errors.hpp"
#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::controller {

struct HttpExchange {
    std::string method;
    // The whole URL as sent, query included: failure texts name it.
    std::string url;
    // Path and query as they go on the request line.
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::chrono::nanoseconds timeout{std::chrono::seconds(5)};
    // The TCP peer (unused over the local socket).
    std::string tcp_host;
    std::uint16_t tcp_port = 0;
};

enum class ReadBody : std::uint8_t {
    // Read the body of every reply.
    Always,
    // Read it only for a status outside 200 to 299; a success is left unread.
    OnFailure,
};

struct HttpReply {
    unsigned status = 0;
    std::string body;
    bool body_read = false;
    // Set when the body could not be read whole (cut, too large, time-out):
    // "error decoding response body for url (...)".
    std::optional<Failure> body_failure;

    bool success() const { return status >= 200 && status <= 299; }
};

class HttpClient {
public:
    // A client of the local socket at socket_path, or of TCP. Fails when the
    // socket path is missing or cannot be a socket address.
    static Result<std::shared_ptr<const HttpClient>> build(ControllerProtocol protocol,
                                                           const std::optional<std::string>& socket_path);

    ControllerProtocol protocol() const { return protocol_; }
    const std::string& socket_path() const { return socket_path_; }

    // Connects, sends, reads the status and headers, and the body as asked.
    // A failure before the status arrived (connection, send, time-out) is
    // "error sending request for url (...)".
    runtime::Task<Result<HttpReply>> send(HttpExchange exchange, ReadBody read_body) const;

    HttpClient(ControllerProtocol protocol, std::string socket_path)
        : protocol_(protocol), socket_path_(std::move(socket_path)) {}

private:
    ControllerProtocol protocol_;
    std::string socket_path_;
};

// Replies larger than this are refused rather than held in memory.
inline constexpr std::uint64_t kMaxReplyBody = 512ull * 1024 * 1024;

}  // namespace norvane::controller
