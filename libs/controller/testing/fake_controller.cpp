/*
 * Runs a scripted HTTP and websocket server for tests on a Unix socket or a loopback TCP port. An
 * acceptor thread starts one thread per connection, which reads requests with blocking calls,
 * records them and answers from the routes, the fallback or the websocket script. One mutex guards
 * the state these threads share with the test, and one condition variable wakes those who wait for
 * a request, a release or the stop. Stopping wakes the blocked threads first and joins them
 * afterwards.
 */
#include "libs/controller/testing/fake_controller.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

namespace norvane::controller::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Socket = asio::generic::stream_protocol::socket;

// The transport and the listening descriptor are set before the acceptor starts, so the threads
// read them without the lock. The routes, script, records, session list and flags are reached
// under the mutex.
struct FakeController::Impl {
    Transport transport = Transport::Unix;
    int listen_fd = -1;
    std::thread acceptor;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<std::string, ScriptedReply> routes;
    ScriptedReply fallback{404, "404 page not found", "text/plain; charset=utf-8"};
    std::vector<WsStep> ws_steps;
    std::vector<RecordedRequest> requests;
    std::vector<std::thread> sessions;
    // Descriptors of accepted connections, kept so that stop() can shut them down and wake
    // sessions blocked in a read.
    std::set<int> open_fds;
    bool stopping = false;
    // Never set back, so after a release later holds pass at once.
    bool released = false;
};

TempFolder::TempFolder() {
    // mkdtemp writes the chosen name over the X characters, so the buffer must be writable and
    // holds the real path afterwards.
    std::string pattern = "/tmp/nvctl-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ec;
    // The form with an error code does not throw for file system errors, which matters in a
    // destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string TempFolder::write(const std::string& name, const std::string& text) const {
    std::string file = path_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // the file closed before the path is returned.
    std::ofstream(file, std::ios::binary) << text;
    return file;
}

// The socket is already listening when the constructor returns, so a client may connect at once,
// even before the acceptor thread first runs.
FakeController::FakeController(Transport transport) : impl_(std::make_unique<Impl>()) {
    impl_->transport = transport;
    if (transport == Transport::Unix) {
        std::string pattern = "/tmp/nvfc-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        folder_ = pattern;
        socket_path_ = folder_ + "/ctl.sock";
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The structure is zeroed and the last byte is left out of the copy, so the path stays
        // terminated.
        std::strncpy(addr.sun_path, socket_path_.c_str(), sizeof(addr.sun_path) - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 64) != 0) {
            throw std::runtime_error("cannot listen on the test socket");
        }
        impl_->listen_fd = fd;
    } else {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 64) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        // The port was left at zero, which lets the system choose a free one; the real number has
        // to be read back from the socket.
        socklen_t len = sizeof(addr);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        impl_->listen_fd = fd;
    }
    impl_->acceptor = std::thread([this] {
        while (true) {
            int fd = ::accept4(impl_->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR) continue;
                return;
            }
            std::lock_guard lock(impl_->mutex);
            // Checked under the lock that stop() takes to set the flag, so a connection accepted
            // at the last moment is closed instead of getting a session.
            if (impl_->stopping) {
                ::close(fd);
                return;
            }
            // Recorded while the lock is held and before the thread starts, so the session cannot
            // remove its descriptor before it was added.
            impl_->open_fds.insert(fd);
            impl_->sessions.emplace_back([this, fd] { session(fd); });
        }
    });
}

FakeController::~FakeController() {
    stop();
}

// Wakes everything that can block, then joins the acceptor and after it the sessions. The flag
// makes a repeated call return early, so a test may stop the fake before the destructor does.
void FakeController::stop() {
    std::vector<std::thread> sessions;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopping) return;
        impl_->stopping = true;
        for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    }
    impl_->changed.notify_all();
    ::shutdown(impl_->listen_fd, SHUT_RDWR);
    // Once the acceptor has ended no session can be added, so the list taken below is complete.
    if (impl_->acceptor.joinable()) impl_->acceptor.join();
    ::close(impl_->listen_fd);
    {
        std::lock_guard lock(impl_->mutex);
        // Moved out so that the joins happen without the mutex. A session takes that mutex before
        // it ends, so joining under it would deadlock.
        sessions.swap(impl_->sessions);
    }
    for (auto& t : sessions) t.join();
    if (!folder_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
}

// The key is method, space and path without the query, such as "GET /traffic"; a second reply for
// the same key replaces the first.
void FakeController::on(const std::string& method, const std::string& path, ScriptedReply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[method + " " + path] = std::move(reply);
}

void FakeController::otherwise(ScriptedReply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->fallback = std::move(reply);
}

// Each request copies the script as it stands, so a change here affects later upgrades but not a
// running session.
void FakeController::websocket(std::vector<WsStep> steps) {
    std::lock_guard lock(impl_->mutex);
    impl_->ws_steps = std::move(steps);
}

std::vector<RecordedRequest> FakeController::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

bool FakeController::wait_requests(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->requests.size() >= n; });
}

// Polls because the counter is an atomic that changes without a notification.
bool FakeController::wait_ws_ended(int n, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (ws_ended_.load() < n) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

void FakeController::release_ws() {
    {
        std::lock_guard lock(impl_->mutex);
        // Set under the mutex, so a session cannot miss the wake-up between testing the flag and
        // going to sleep.
        impl_->released = true;
    }
    impl_->changed.notify_all();
}

// Serves one connection from start to end on its own thread. All operations block, so the
// io_context is needed to construct the socket but is never run.
void FakeController::session(int fd) {
    asio::io_context io;
    Socket socket(io);
    boost::system::error_code ec;
    int family = impl_->transport == Transport::Unix ? AF_UNIX : AF_INET;
    socket.assign(asio::generic::stream_protocol(family, SOCK_STREAM), fd, ec);
    // With a limit this is a delay that a stop cuts short. Without one it blocks until the stop
    // or, if until_released is set, until release_ws() is called.
    auto wait_stop = [&](std::optional<std::chrono::milliseconds> limit, bool until_released) {
        std::unique_lock lock(impl_->mutex);
        auto done = [&] { return impl_->stopping || (until_released && impl_->released); };
        if (limit) {
            impl_->changed.wait_for(lock, *limit, done);
        } else {
            impl_->changed.wait(lock, done);
        }
    };
    // Declared outside the loop because a read may take in bytes of the next request, which must
    // be kept for the next round.
    beast::flat_buffer buffer;
    while (true) {
        http::request<http::string_body> request;
        http::read(socket, buffer, request, ec);
        if (ec) break;
        RecordedRequest recorded;
        recorded.method = std::string(request.method_string());
        recorded.target = std::string(request.target());
        for (const auto& field : request) {
            std::string name(field.name_string());
            // Header names ignore case, so they are stored in lower case and tests can look up
            // "host" however the client wrote it.
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            recorded.headers[name] = std::string(field.value());
        }
        recorded.body = request.body();
        ScriptedReply reply;
        std::vector<WsStep> steps;
        {
            std::lock_guard lock(impl_->mutex);
            impl_->requests.push_back(recorded);
            // "/logs?level=debug" gives "/logs". Without a question mark find returns npos, and
            // substr then keeps the whole target.
            std::string path = recorded.target.substr(0, recorded.target.find('?'));
            auto it = impl_->routes.find(recorded.method + " " + path);
            reply = it != impl_->routes.end() ? it->second : impl_->fallback;
            steps = impl_->ws_steps;
        }
        impl_->changed.notify_all();

        bool routed = false;
        {
            std::lock_guard lock(impl_->mutex);
            std::string path = recorded.target.substr(0, recorded.target.find('?'));
            routed = impl_->routes.contains(recorded.method + " " + path);
        }
        // An upgrade to a path with a reply of its own is refused with that reply.
        if (websocket::is_upgrade(request) && !routed) {
            ws_started_.fetch_add(1);
            // The websocket only refers to the socket, so the drop step below can close the
            // connection underneath it without a close frame.
            websocket::stream<Socket&> ws(socket);
            ws.accept(request, ec);
            bool dropped = false;
            for (const WsStep& step : steps) {
                // Also catches a failed handshake, so no step runs on a connection that was not
                // accepted.
                if (ec) break;
                switch (step.kind) {
                    case WsStep::Text:
                        ws.text(true);
                        ws.write(asio::buffer(step.data), ec);
                        break;
                    case WsStep::Binary:
                        ws.binary(true);
                        ws.write(asio::buffer(step.data), ec);
                        break;
                    case WsStep::Ping:
                        ws.ping({}, ec);
                        break;
                    case WsStep::Close:
                        ws.close(websocket::close_code::normal, ec);
                        break;
                    case WsStep::Wait:
                        wait_stop(step.wait, false);
                        break;
                    case WsStep::Drop:
                        socket.shutdown(Socket::shutdown_both, ec);
                        socket.close(ec);
                        dropped = true;
                        break;
                    case WsStep::Hold:
                        wait_stop(std::nullopt, true);
                        break;
                    case WsStep::ReadUntilClose: {
                        while (true) {
                            beast::flat_buffer frame;
                            ws.read(frame, ec);
                            // This error means that the peer's close frame was received; other
                            // errors end the loop without being counted.
                            if (ec == websocket::error::closed) close_frames_.fetch_add(1);
                            if (ec) break;
                        }
                        break;
                    }
                }
                if (dropped) break;
            }
            ws_ended_.fetch_add(1);
            // After an upgrade the connection no longer speaks HTTP, so the session ends with its
            // script.
            break;
        }

        // The request stays recorded but gets no answer until the fake stops.
        if (reply.hang) {
            wait_stop(std::nullopt, false);
            break;
        }
        if (reply.held) wait_stop(std::nullopt, true);
        if (reply.delay.count() > 0) wait_stop(reply.delay, false);
        // Announces the full length but sends only half: for a body of 10 bytes the header says 10
        // and 5 follow, so the client keeps waiting for the rest.
        if (reply.stall_body) {
            std::string head = "HTTP/1.1 " + std::to_string(reply.status) +
                               " OK\r\nContent-Type: " + reply.content_type +
                               "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" +
                               reply.body.substr(0, reply.body.size() / 2);
            asio::write(socket, asio::buffer(head), ec);
            wait_stop(std::nullopt, false);
            break;
        }
        http::response<http::string_body> response;
        response.version(11);
        response.result(reply.status);
        if (!reply.body.empty() || reply.status != 204)
            response.set(http::field::content_type, reply.content_type);
        response.body() = reply.body;
        // Sets the Content-Length from the body, so it must come after the body is assigned.
        response.prepare_payload();
        http::write(socket, response, ec);
        if (ec) break;
    }
    {
        // Out of the set before the number can be reused by another connection.
        std::lock_guard lock(impl_->mutex);
        impl_->open_fds.erase(fd);
    }
    socket.close(ec);
}

}  // namespace norvane::controller::testing
