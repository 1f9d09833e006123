#include "src/utils/server/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <thread>
#include <vector>

#include "libs/logging/capture.hpp"
#include "src/utils/server/handover_client.hpp"
#include "src/utils/server/state.hpp"
#include "tests/support/test-isolation/fresh_process.hpp"

namespace norvane::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

const std::string kToken(64, '7');

// A connected client socket, closed at the end of its scope.
class Client {
public:
    explicit Client(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Client() { ::close(fd_); }
    bool connected() const { return connected_; }
    void send(std::string_view text) { [[maybe_unused]] auto n = ::send(fd_, text.data(), text.size(), 0); }
    // Everything until the server closes the connection.
    std::string read_all() {
        std::string out;
        char buf[4096];
        while (true) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return out;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    // True when the server closes the connection, without sending anything,
    // within `limit`.
    bool closed_by_server(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
        char c;
        // A close with unread data arrives as a reset.
        ssize_t n = ::recv(fd_, &c, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
    // True when the server sends anything, or closes, within `limit`.
    bool answered_within(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
    }
    // At least `bytes` bytes, or what arrived before the connection closed.
    std::string read_some(std::size_t bytes) {
        std::string out;
        char buf[4096];
        while (out.size() < bytes) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

std::string get(std::uint16_t port, std::string_view target, std::string_view extra = "",
                std::string_view method = "GET") {
    return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n{}\r\n", method, target,
                       port, extra);
}

// A server on a port of its own, stopped at the end of the test.
class RunningServer {
public:
    explicit RunningServer(RouteEnvironment env, ServerOptions options = {}) {
        auto acceptor = std::make_shared<tcp::acceptor>(
            runtime::global().executor(), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        port_ = acceptor->local_endpoint().port();
        auto [sender, receiver] = make_shutdown_signal();
        sender_.emplace(std::move(sender));
        auto routes = std::make_shared<const EmbeddedRoutes>(kToken, std::move(env));
        done_ = asio::co_spawn(runtime::global().task_executor(),
                               run_embedded_server(acceptor, std::move(routes), std::move(receiver), options),
                               asio::use_future);
    }
    ~RunningServer() {
        stop();
        done_.wait_for(10s);
    }
    std::uint16_t port() const { return port_; }
    void stop() {
        if (sender_) sender_->send();
    }
    bool ended_within(std::chrono::milliseconds limit) {
        return done_.wait_for(limit) == std::future_status::ready;
    }

private:
    std::uint16_t port_ = 0;
    std::optional<ShutdownSender> sender_;
    std::future<void> done_;
};

RouteEnvironment simple_env(std::function<runtime::Task<PacInputs>()> pac = nullptr) {
    if (!pac) pac = []() -> runtime::Task<PacInputs> { co_return PacInputs{"port %mixed-port%", 7890}; };
    return RouteEnvironment{[] { return true; }, [] { return true; },
                            [pac]() -> std::optional<PacSource> { return PacSource(pac); }, [] {},
                            [](std::string) {}};
}

TEST(EmbeddedServer, AnswersTheRoutesOverHttpOnLoopback) {
    RunningServer server(simple_env());
    const std::uint16_t port = server.port();
    struct Case {
        std::string request;
        std::string status_line;
        std::vector<std::string> header_lines;  // each must be there
        std::string body;
    };
    const std::string pac_type = "Content-Type: application/x-ns-proxy-autoconfig";
    const std::string text_type = "Content-Type: text/plain; charset=utf-8";
    const Case cases[] = {
        {get(port, "/commands/pac"), "HTTP/1.1 200 OK", {pac_type, "Content-Length: 9"}, "port 7890"},
        {get(port, "/commands/visible", "x-instance-token: " + kToken + "\r\n"),
         "HTTP/1.1 200 OK",
         {text_type, "Content-Length: 2"},
         "ok"},
        {get(port, "/commands/visible"), "HTTP/1.1 404 Not Found", {"Content-Length: 0"}, ""},
        {get(port, "/commands/visible", "x-instance-token: wrong\r\n"), "HTTP/1.1 404 Not Found", {}, ""},
        {get(port, "/commands/scheme", "x-instance-token: " + kToken + "\r\n"),
         "HTTP/1.1 400 Bad Request",
         {text_type},
         "Invalid query string"},
        // A HEAD answer names the body's length and leaves the body out.
        {get(port, "/commands/pac", "", "HEAD"), "HTTP/1.1 200 OK", {pac_type, "Content-Length: 9"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        Client client(server.port());
        ASSERT_TRUE(client.connected());
        client.send(c.request);
        std::string answer = client.read_all();
        auto body_at = answer.find("\r\n\r\n");
        ASSERT_NE(body_at, std::string::npos) << answer;
        std::string head = answer.substr(0, body_at + 2);
        EXPECT_TRUE(head.starts_with(c.status_line + "\r\n")) << head;
        for (const auto& line : c.header_lines)
            EXPECT_NE(head.find("\r\n" + line + "\r\n"), std::string::npos) << head;
        if (c.status_line.find(" 404 ") != std::string::npos)
            EXPECT_EQ(head.find("Content-Type"), std::string::npos) << head;
        EXPECT_EQ(answer.substr(body_at + 4), c.body);
    }
}

TEST(EmbeddedServer, KeepsAConnectionOpenForSeveralRequests) {
    RunningServer server(simple_env());
    Client client(server.port());
    const std::string keep =
        fmt::format("GET /commands/pac HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", server.port());
    const std::string one =
        "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
        "Content-Length: 9\r\n\r\nport 7890";
    client.send(keep);
    EXPECT_EQ(client.read_some(one.size()), one);
    client.send(keep);
    EXPECT_EQ(client.read_some(one.size()), one);
}

TEST(EmbeddedServer, StopsGracefullyFinishingTheAnswerInProgress) {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    RunningServer server(simple_env([&]() -> runtime::Task<PacInputs> {
        entered = true;
        while (!release) co_await runtime::sleep_for(2ms);
        co_return PacInputs{"late", 1};
    }));

    Client idle(server.port());
    ASSERT_TRUE(idle.connected());
    Client busy(server.port());
    busy.send(get(server.port(), "/commands/pac"));
    while (!entered) std::this_thread::sleep_for(1ms);

    server.stop();
    // A connection that sent nothing is cut.
    EXPECT_EQ(idle.read_all(), "");
    // The request being answered gets its whole answer; then the server ends.
    EXPECT_FALSE(server.ended_within(20ms));
    release = true;
    std::string answer = busy.read_all();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nlate")) << answer;
    EXPECT_TRUE(server.ended_within(10s));
}

TEST(EmbeddedServer, TheHandOverClientGetsTheStatusAndGivesUpOnASilentPeer) {
    RunningServer server(simple_env());
    auto ok =
        runtime::global().block_on(send_handover_request(server.port(), kToken, "/commands/visible", 30s));
    ASSERT_TRUE(ok) << ok.error().render();
    EXPECT_EQ(*ok, 200u);
    auto wrong =
        runtime::global().block_on(send_handover_request(server.port(), "x", "/commands/visible", 30s));
    ASSERT_TRUE(wrong) << wrong.error().render();
    EXPECT_EQ(*wrong, 404u);
    // A token that would split the request is not sent.
    auto split = runtime::global().block_on(
        send_handover_request(server.port(), "a\r\nx-instance-token: b", "/commands/visible", 30s));
    EXPECT_FALSE(split);

    // A peer that accepts and never answers: the limit ends the wait.
    tcp::acceptor silent(runtime::global().executor(),
                         tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    auto start = std::chrono::steady_clock::now();
    auto none = runtime::global().block_on(
        send_handover_request(silent.local_endpoint().port(), kToken, "/commands/visible", 50ms));
    EXPECT_FALSE(none);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The process's server starts once by design: each run takes a fresh process.
TEST(EmbeddedServer, ProcessServerStartsOnceAndStopsOnShutdown) {
    isolation::expect_in_fresh_process([] {
        logging::RecordCapture capture;
        // Before any start: only the log line.
        shutdown_embedded_server();

        auto bind = [] {
            return tcp::acceptor(runtime::global().executor(),
                                 tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        };
        auto first = bind();
        std::uint16_t first_port = first.local_endpoint().port();
        start_embedded_server(std::move(first), kToken);
        auto second = bind();
        std::uint16_t second_port = second.local_endpoint().port();
        start_embedded_server(std::move(second), kToken);

        auto answers = [](std::uint16_t port) {
            Client c(port);
            if (!c.connected()) return false;
            c.send(get(port, "/commands/other"));
            return c.read_all().starts_with("HTTP/1.1 404");
        };
        auto wait_refused = [](std::uint16_t port) {
            // Generous for a loaded machine: it returns at the first refusal.
            const auto until = std::chrono::steady_clock::now() + 20s;
            while (std::chrono::steady_clock::now() < until) {
                if (!Client(port).connected()) return true;
                std::this_thread::sleep_for(2ms);
            }
            return false;
        };
        // The second server stops at once and closes its listener; the first
        // keeps serving.
        EXPECT_TRUE(wait_refused(second_port));
        EXPECT_TRUE(answers(first_port));

        shutdown_embedded_server();
        // The first stops answering, but its port stays taken until the process
        // ends: a second start never finds it free while this instance runs.
        bool silent = false;
        for (int i = 0; i < 200 && !silent; ++i) {
            Client c(first_port);
            ASSERT_TRUE(c.connected()) << "the listener closed before the process ended";
            c.send(get(first_port, "/commands/other"));
            silent = !c.answered_within(50ms);
        }
        EXPECT_TRUE(silent);
        shutdown_embedded_server();

        int lines = 0;
        for (const auto& r : capture.records())
            if (r.message == "[Window] shutting down embedded server") ++lines;
        EXPECT_EQ(lines, 3);
    });
}

// The port is published once per process: each run takes a fresh process.
TEST(EmbeddedServerPort, IsUnsetUntilPublishedAndThenKeepsItsFirstValue) {
    isolation::expect_in_fresh_process([] {
        logging::RecordCapture capture;
        ASSERT_FALSE(embedded_server_port());
        EXPECT_EQ(embedded_server_port().error().render(), "embedded server port is not initialized");
        check_embedded_server_reserved();
        publish_embedded_server_port(4711);
        publish_embedded_server_port(4712);
        check_embedded_server_reserved();
        EXPECT_EQ(embedded_server_port().value_or(0), 4711);
        int errors = 0;
        for (const auto& r : capture.records())
            if (r.message == "[Window] embedded server was not reserved during singleton check") ++errors;
        EXPECT_EQ(errors, 1);
    });
}

TEST(EmbeddedServer, OversizedRequestsAreToldWhyBeforeTheClose) {
    RunningServer server(simple_env());
    struct Case {
        std::string request;
        std::string status_line;
    };
    const Case cases[] = {
        {get(server.port(), "/commands/visible", "X-Filler: " + std::string(20 * 1024, 'a') + "\r\n"),
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {fmt::format("POST /commands/visible HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", server.port()) +
             "Content-Length: 100000\r\n\r\n" + std::string(100000, 'b'),
         "HTTP/1.1 413 Payload Too Large\r\n"},
    };
    for (const auto& c : cases) {
        Client client(server.port());
        ASSERT_TRUE(client.connected());
        client.send(c.request);
        std::string answer = client.read_all();
        EXPECT_TRUE(answer.starts_with(c.status_line)) << answer.substr(0, 80);
    }
}

TEST(EmbeddedServer, IdleConnectionsAreDroppedAndTheirNumberIsCapped) {
    ServerOptions options;
    options.idle_limit = 200ms;
    options.max_connections = 2;
    RunningServer server(simple_env(), options);
    Client idle_a(server.port());
    Client idle_b(server.port());
    ASSERT_TRUE(idle_a.connected() && idle_b.connected());
    // A connection that sends nothing is dropped, which frees its place.
    EXPECT_TRUE(idle_a.closed_by_server(10s));
    EXPECT_TRUE(idle_b.closed_by_server(10s));
    // (Their places free up just after their sockets close.)
    bool served = false;
    for (int i = 0; i < 100 && !served; ++i) {
        Client later(server.port());
        later.send(get(server.port(), "/commands/visible", "x-instance-token: " + kToken + "\r\n"));
        served = later.read_all().starts_with("HTTP/1.1 200");
        if (!served) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(served);
}

int warnings_about_crowding(const logging::RecordCapture& capture) {
    int lines = 0;
    for (const auto& r : capture.records())
        if (r.message.find("connections open") != std::string::npos) ++lines;
    return lines;
}

TEST(EmbeddedServer, HalfSentRequestsGiveWayToNewConnectionsWithoutFloodingTheLog) {
    logging::RecordCapture capture;
    ServerOptions options;
    options.max_connections = 4;
    RunningServer server(simple_env(), options);
    // Every place taken by a request whose head never ends.
    std::vector<std::unique_ptr<Client>> stalled;
    for (int i = 0; i < 4; ++i) {
        stalled.push_back(std::make_unique<Client>(server.port()));
        stalled.back()->send("GET /commands/pac HTTP/1.1\r\nHo");
    }
    std::this_thread::sleep_for(20ms);  // let the server take them all in
    const auto started = std::chrono::steady_clock::now();
    constexpr int kFetches = 30;
    int answered = 0;
    for (int i = 0; i < kFetches; ++i) {
        Client fetch(server.port());
        fetch.send(get(server.port(), "/commands/pac"));
        if (fetch.read_all().starts_with("HTTP/1.1 200 OK\r\n")) ++answered;
        // Keep the server full with a new stalled connection each time.
        stalled.push_back(std::make_unique<Client>(server.port()));
        stalled.back()->send("GET /commands/pac HTTP/1.1\r\nHo");
    }
    EXPECT_EQ(answered, kFetches);
    // The oldest stalled ones were the ones closed.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(stalled[i]->closed_by_server(10s)) << i;
    // Dozens of evictions: a line a second at most, however long a loaded
    // machine took for them.
    int lines = warnings_about_crowding(capture);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 2 + seconds);
}

TEST(EmbeddedServer, ANewConnectionIsTurnedAwayOnlyWhenEveryPlaceIsAnswering) {
    logging::RecordCapture capture;
    std::atomic<int> entered{0};
    std::atomic<bool> release{false};
    ServerOptions options;
    options.max_connections = 2;
    RunningServer server(simple_env([&]() -> runtime::Task<PacInputs> {
                             ++entered;
                             while (!release) co_await runtime::sleep_for(2ms);
                             co_return PacInputs{"late", 1};
                         }),
                         options);
    Client busy_a(server.port());
    Client busy_b(server.port());
    busy_a.send(get(server.port(), "/commands/pac"));
    busy_b.send(get(server.port(), "/commands/pac"));
    while (entered < 2) std::this_thread::sleep_for(1ms);
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
        Client over(server.port());
        ASSERT_TRUE(over.connected());
        EXPECT_TRUE(over.closed_by_server(10s));
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    release = true;
    EXPECT_TRUE(busy_a.read_all().ends_with("\r\n\r\nlate"));
    EXPECT_TRUE(busy_b.read_all().ends_with("\r\n\r\nlate"));
    // A line a second at most, however long a loaded machine took for the ten.
    int lines = warnings_about_crowding(capture);
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 2 + seconds);
}

// Connections that send a whole request head and then hold back the body
// take no place that a PAC fetch or a hand-over needs: they give way like
// half-sent heads, and a body that does not come in time ends its connection.
TEST(EmbeddedServer, SlowBodiesGiveWayAndRunOutOfTime) {
    ServerOptions options;
    options.body_read_limit = 30s;  // eviction alone keeps the places free
    RunningServer server(simple_env(), options);
    const std::uint16_t port = server.port();
    auto slow_body = [port] {
        auto c = std::make_unique<Client>(port);
        c->send(fmt::format(
            "POST /commands/pac HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 1000\r\n\r\n", port));
        return c;
    };
    std::vector<std::unique_ptr<Client>> slow;
    for (std::size_t i = 0; i < options.max_connections; ++i) slow.push_back(slow_body());
    std::this_thread::sleep_for(50ms);  // let the server take them all in
    int answered = 0;
    constexpr int kFetches = 98;
    for (int i = 0; i < kFetches; ++i) {
        Client fetch(port);
        fetch.send(get(port, "/commands/pac"));
        if (fetch.read_all().starts_with("HTTP/1.1 200 OK\r\n")) ++answered;
        slow.push_back(slow_body());
    }
    EXPECT_EQ(answered, kFetches);
    auto handed = runtime::global().block_on(send_handover_request(port, kToken, "/commands/visible", 30s));
    ASSERT_TRUE(handed) << handed.error().render();
    EXPECT_EQ(*handed, 200u);

    // A body that does not come within its limit closes the connection; one
    // larger than the routes take is refused at once.
    ServerOptions short_body;
    short_body.body_read_limit = 100ms;
    RunningServer strict(simple_env(), short_body);
    Client late(strict.port());
    late.send(fmt::format("POST /commands/pac HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 10\r\n\r\n",
                          strict.port()));
    EXPECT_TRUE(late.closed_by_server(5000ms));
    Client big(strict.port());
    big.send(fmt::format("POST /commands/pac HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 5000\r\n\r\n",
                         strict.port()));
    EXPECT_TRUE(big.read_all().starts_with("HTTP/1.1 413")) << "oversized body";
}

// One local account cannot take every place: once it holds its share, its
// new connections push out its own stalled ones, never another account's.
TEST(EmbeddedServer, OneAccountHoldsNoMoreThanItsShareOfThePlaces) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as a second account";
    ServerOptions options;
    options.max_connections = 4;
    options.max_per_peer = 2;
    // Only the share decides what is closed, however long a loaded machine
    // takes for the other account's thirty connections.
    options.idle_limit = 10min;
    RunningServer server(simple_env(), options);
    const std::uint16_t port = server.port();
    std::vector<std::unique_ptr<Client>> ours;
    for (int i = 0; i < 2; ++i) {
        ours.push_back(std::make_unique<Client>(port));
        ours.back()->send("GET /commands/pac HTTP/1.1\r\nHo");
    }
    std::this_thread::sleep_for(50ms);

    // Another account opens many stalled connections, one after the other.
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    int counted[2];
    ASSERT_EQ(::pipe(counted), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        // The parent's sockets, the server's side of its connections among
        // them, would otherwise stay open in here.
        for (int fd = 3; fd < 4096; ++fd)
            if (fd != done[0] && fd != counted[1]) ::close(fd);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
        int fds[30];  // no allocation in the forked child
        for (int i = 0; i < 30; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(101);
            std::string_view head = "GET /commands/pac HTTP/1.1\r\nHo";
            [[maybe_unused]] auto n = ::send(fd, head.data(), head.size(), 0);
            fds[i] = fd;
            ::usleep(5000);
        }
        // How many the server closed, once the closes in flight have landed
        // (a loaded machine may take seconds; the limit only matters when
        // fewer ever come).
        int closed = 0;
        for (int round = 0; round < 3000; ++round) {
            closed = 0;
            for (int fd : fds) {
                pollfd p{fd, POLLIN, 0};
                closed += ::poll(&p, 1, 0) == 1;
            }
            if (closed >= 28) break;
            ::usleep(10000);
        }
        [[maybe_unused]] auto w = ::write(counted[1], "x", 1);
        char c;
        [[maybe_unused]] auto n = ::read(done[0], &c, 1);  // hold them until told
        // Counted again: no more were closed meanwhile.
        closed = 0;
        for (int fd : fds) {
            pollfd p{fd, POLLIN, 0};
            closed += ::poll(&p, 1, 0) == 1;
        }
        ::_exit(closed);
    }
    ::close(done[0]);
    ::close(counted[1]);
    // Once the other account has seen the server close its own connections
    // (or given up waiting for that), every connection of ours is still open
    // and waiting.
    char seen = 0;
    [[maybe_unused]] auto r = ::read(counted[0], &seen, 1);
    ::close(counted[0]);
    int cut = 0;
    for (auto& c : ours) cut += c->answered_within(0ms) ? 1 : 0;
    [[maybe_unused]] auto n = ::write(done[1], "x", 1);
    ::close(done[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The other account's connections pushed out their own: it holds two.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 28);
    EXPECT_EQ(cut, 0);
    // And a fetch of ours still gets its place.
    Client fetch(port);
    fetch.send(get(port, "/commands/pac"));
    EXPECT_TRUE(fetch.read_all().starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST(EmbeddedServer, ARequestForAnotherHostNameIsForbidden) {
    RunningServer server(simple_env());
    const std::uint16_t port = server.port();
    struct Case {
        std::string host_line;  // empty: no Host header
        std::string status_line;
    };
    const Case cases[] = {
        {fmt::format("Host: 127.0.0.1:{}\r\n", port), "HTTP/1.1 200 OK"},
        {fmt::format("Host: localhost:{}\r\n", port), "HTTP/1.1 200 OK"},
        {fmt::format("Host: rebind.example:{}\r\n", port), "HTTP/1.1 403 Forbidden"},
        {"", "HTTP/1.1 403 Forbidden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host_line);
        Client client(port);
        client.send("GET /commands/pac HTTP/1.1\r\n" + c.host_line + "Connection: close\r\n\r\n");
        std::string answer = client.read_all();
        EXPECT_TRUE(answer.starts_with(c.status_line + "\r\n")) << answer;
        if (c.status_line.find("403") != std::string::npos)
            EXPECT_EQ(answer.find("port 7890"), std::string::npos);
    }
}

}  // namespace
}  // namespace norvane::server
