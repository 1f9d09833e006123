/*
 * Carries one HTTP request and its reply over a fresh Unix-domain connection to the service. The
 * client's send works out a time limit; the socket is then opened with retries and its server's
 * credentials checked, an optional further proof of the server is run, and the request is written
 * and the reply read in what remains of the limit. The descriptor is a bare number until the Asio
 * socket takes it over, so each earlier exit has to close it. The process-wide configuration is
 * kept separately under a mutex; send uses the configuration held by the client.
 */
#include "libs/service-ipc/transport.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#ifndef NORVANE_SERVICE_SOCKET
// Fallback path for configured_service_socket_path; a build may define its own beforehand.
#define NORVANE_SERVICE_SOCKET "/run/quorvel-service/service.sock"
#endif

namespace norvane::service_ipc {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using runtime::Task;
using Clock = std::chrono::steady_clock;

std::shared_mutex g_config_mutex;
// Empty until set_ipc_config is called; until then readers get a default IpcConfig.
std::optional<IpcConfig> g_config;

// 64 MiB, or 67,108,864 bytes. A longer body makes the parser report an error, which ends the
// exchange as a failure.
constexpr std::uint64_t kMaxReplyBody = 64ull * 1024 * 1024;
constexpr std::string_view kUserAgent = "norvane-service-ipc/1";

// Whole seconds are shortened: 2000 ms gives "2s", 1500 ms gives "1500ms", and zero gives "0s".
std::string duration_text(Millis d) {
    if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
    return fmt::format("{}ms", d.count());
}

// Why a connection could not be made: failures of the socket itself may be
// tried again, a refused peer never. `absent`: no socket there, or nothing
// listening on it.
struct ConnectFailure {
    Failure failure;
    bool retryable = false;
    bool absent = false;
};

// An absent socket is normally worth another try, since the service may still be starting; an
// endpoint with `absent_is_final` gives up on it at once, but still retries other socket failures.
bool again(const ConnectFailure& failure, const ServiceEndpoint& endpoint) {
    return failure.retryable && !(failure.absent && endpoint.absent_is_final);
}

// The server's process id after the credential check of the socket; its
// proof against the service manager comes after, within the exchange's limit.
Result<pid_t> peer_credentials(int fd, const ServicePeer& peer) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    // The kernel supplies these values, so the server cannot choose what is reported.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return fail(Failure::from_errno(errno).context(
            "failed to read the credentials of the service socket's server"));
    }
    // Linux can report 0 for a process outside this PID namespace, and no server could be looked
    // up by that number.
    if (cred.pid <= 0) return fail("service socket server returned an invalid process ID");
    if (cred.uid != peer.uid) {
        return fail(fmt::format("service socket server runs as user {}, not as the service's user {}",
                                cred.uid, peer.uid));
    }
    return cred.pid;
}

// Has no destructor: whoever receives it must close `fd` or hand it to an owner.
struct Connected {
    int fd = -1;
    pid_t server = 0;
};

std::expected<Connected, ConnectFailure> connect_once(const std::string& path, const ServicePeer& peer) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for a terminating zero, so its length must stay below the size of
    // sun_path. An embedded zero would cut the name short, or at the front select Linux's abstract
    // namespace.
    if (path.empty() || path.size() >= sizeof(addr.sun_path) || path.find('\0') != std::string::npos) {
        return std::unexpected(
            ConnectFailure{Failure(fmt::format("`{}` cannot be a socket address", path)), false});
    }
    // The terminator is already there, because `addr` was zeroed and the length check left at
    // least one byte.
    std::memcpy(addr.sun_path, path.data(), path.size());
    // Non-blocking, so a full listen queue fails at once with EAGAIN and goes to the delayed
    // retries instead of holding up the thread.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(ConnectFailure{Failure::from_errno(errno), true});
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Saved first, because close may overwrite errno.
        int err = errno;
        ::close(fd);
        return std::unexpected(ConnectFailure{
            Failure::from_errno(err).context(fmt::format("failed to connect to service socket {}", path)),
            true, err == ENOENT || err == ENOTDIR || err == ECONNREFUSED});
    }
    auto server = peer_credentials(fd, peer);
    if (!server) {
        ::close(fd);
        // Not retryable: another try would not make a wrong peer acceptable.
        return std::unexpected(ConnectFailure{std::move(server.error()), false});
    }
    return Connected{fd, *server};
}

// One connection: at most kConnectAttempts tries with a growing delay.
Task<std::expected<Connected, ConnectFailure>> connect_with_attempts(const ServiceEndpoint& endpoint) {
    Millis delay = kConnectDelay;
    for (unsigned attempt = 1;; ++attempt) {
        auto fd = connect_once(endpoint.socket_path, endpoint.peer);
        // The stop conditions come before the sleep, so the last failed try returns without a
        // further wait. Waits grow as d, 2d, 4d until they reach the cap.
        if (fd || !again(fd.error(), endpoint) || attempt >= kConnectAttempts) co_return fd;
        co_await runtime::sleep_for(delay);
        delay = std::min(delay * 2, kConnectDelayMax);
    }
}

Task<boost::system::error_code> exchange(asio::local::stream_protocol::socket& socket,
                                         http::request<http::string_body>& request,
                                         http::response_parser<http::string_body>& parser) {
    boost::system::error_code ec;
    // redirect_error stores the failure in `ec`, so the coroutine returns it instead of throwing.
    co_await http::async_write(socket, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    beast::flat_buffer buffer;
    co_await http::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

// Parameters are taken by value so that they live in the coroutine's frame across every
// suspension.
Task<Result<ServiceHttpReply>> send_on_strand(ServiceEndpoint endpoint, IpcConfig config,
                                              ServiceHttpRequest request, Millis limit) {
    // Repeat only what never reached the service: the socket could not be
    // opened. Anything after the first byte is sent is final.
    std::expected<Connected, ConnectFailure> connected = std::unexpected(ConnectFailure{});
    // Retries come on top of the first round: max_retries = 2 allows three rounds, each with its
    // own series of up to kConnectAttempts tries.
    for (unsigned round = 0;; ++round) {
        connected = co_await connect_with_attempts(endpoint);
        if (connected || !again(connected.error(), endpoint) || round >= config.max_retries) break;
        co_await runtime::sleep_for(config.retry_delay);
    }
    if (!connected) co_return fail(std::move(connected.error().failure));
    auto fd = std::optional<int>(connected->fd);
    // The clock starts once connected, so time spent on connection tries and their delays is not
    // charged to the limit.
    const auto deadline = Clock::now() + limit;
    // Proving the server asks the service manager, which may not answer:
    // that wait counts against the exchange's limit.
    if (endpoint.peer.verify_server) {
        // The lambda holds copies of the check and the process id, so it does not depend on this
        // frame if the wait ends first.
        auto verified = co_await runtime::run_blocking_within(
            [verify = endpoint.peer.verify_server, pid = connected->server] { return verify(pid); }, limit);
        // The outer result is empty when time ran out, the inner one carries the server's refusal.
        // Nothing owns the descriptor yet, so both paths close it here.
        if (!verified || !*verified) {
            ::close(*fd);
            if (!verified) co_return fail("operation timed out");
            co_return fail(std::move(verified->error()));
        }
    }

    auto executor = co_await asio::this_coro::executor;
    asio::local::stream_protocol::socket socket(executor);
    boost::system::error_code ec;
    // On success the socket owns the descriptor and closes it on destruction; on failure it is
    // still ours to close.
    socket.assign(asio::local::stream_protocol(), *fd, ec);
    if (ec) {
        ::close(*fd);
        co_return fail(ec.message());
    }

    http::request<http::string_body> req;
    req.version(11);
    req.method_string(request.method);
    req.target(request.target);
    req.set(http::field::host, "localhost");
    req.set(http::field::user_agent, kUserAgent);
    for (const auto& [name, value] : request.headers) req.insert(name, value);
    if (request.body) {
        // set replaces an earlier Content-Type from the caller's headers, whereas insert above
        // adds a field beside any of the same name.
        req.set(http::field::content_type, "application/json");
        req.body() = std::move(*request.body);
    }
    // Must follow the body assignment, because Content-Length is derived from the body.
    req.prepare_payload();

    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxReplyBody);
    // With a 5 s limit and 2 s spent on the server check, 3 s remain. The floor of zero keeps an
    // overrun from becoming a negative duration.
    auto left = std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero());
    auto done = co_await runtime::with_timeout(exchange(socket, req, parser), left);
    // An empty `done` means the time ran out; otherwise it holds the exchange's error code, which
    // is false on success.
    if (!done) co_return fail("operation timed out");
    if (*done) co_return fail(done->message());
    co_return ServiceHttpReply{parser.get().result_int(), std::move(parser.get().body())};
}

}  // namespace

void set_ipc_config(IpcConfig config) {
    std::unique_lock lock(g_config_mutex);
    g_config = config;
}

IpcConfig current_ipc_config() {
    std::shared_lock lock(g_config_mutex);
    // Returns a copy made under the lock, so a later set_ipc_config does not affect it.
    return g_config.value_or(IpcConfig{});
}

std::string debug_string(const IpcConfig& config) {
    return fmt::format("IpcConfig {{ default_timeout: {}, max_retries: {}, retry_delay: {} }}",
                       duration_text(config.default_timeout), config.max_retries,
                       duration_text(config.retry_delay));
}

std::string configured_service_socket_path() {
    // A relative path would name a different socket in every working folder.
    const char* value = std::getenv(kServiceSocketSetting);
    // An unset, empty or relative setting falls through to the built-in path.
    if (value != nullptr && *value == '/') return value;
    return NORVANE_SERVICE_SOCKET;
}

// Runs the same two checks as a send, credentials first, but with no time limit on verify_server.
// The descriptor stays open in either case and remains the caller's.
Status check_service_peer(int fd, const ServicePeer& peer) {
    auto server = peer_credentials(fd, peer);
    if (!server) return fail(std::move(server.error()));
    if (peer.verify_server) return peer.verify_server(*server);
    return {};
}

// The request's own time-out comes first, then the PUT limit, then the default. The endpoint's cap
// applies to whichever was chosen: 30 s under a 10 s cap becomes 10 s.
Millis ServiceIpcClient::time_limit(const ServiceHttpRequest& request) const {
    Millis limit = request.own_timeout       ? *request.own_timeout
                   : request.method == "PUT" ? kPutTimeout
                                             : config_.default_timeout;
    if (endpoint_.time_limit_cap) limit = std::min(limit, *endpoint_.time_limit_cap);
    return limit;
}

Task<Result<ServiceHttpReply>> ServiceIpcClient::send(ServiceHttpRequest request) const {
    // Worked out before the request is moved away below, since it reads the method and own
    // time-out.
    Millis limit = time_limit(request);
    // The exchange runs on the calling task's own strand (every task has
    // one), so that its time-out and its socket operations never run at the
    // same time, and the caller's cancellation reaches it directly.
    co_return co_await send_on_strand(endpoint_, config_, std::move(request), limit);
}

}  // namespace norvane::service_ipc
