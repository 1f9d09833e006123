// The controller's streams over websocket (Beast client) and chunked HTTP (libcurl).
#include "tests/support/stub-core/testing/harness.hpp"

#include <curl/curl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace norvane::stub_core::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Connecting and the handshake block; reads, pings and closes are asynchronous and run on a
// private io_context, so that a test can give up after a limit when the core stays silent.
class WsClient {
public:
    // The handshake's HTTP status: 101 when the stream is open.
    int open_unix(const std::string& path, const std::string& target) {
        // Throws if nobody listens, whereas a refused handshake is returned as its HTTP status.
        ws_.next_layer().connect(asio::local::stream_protocol::endpoint(path));
        return handshake(target, {});
    }
    int open_tcp(const std::string& host_port, const std::string& target,
                 std::vector<std::string> headers = {}) {
        auto colon = host_port.rfind(':');
        asio::ip::tcp::endpoint ep(asio::ip::make_address(host_port.substr(0, colon)),
                                   static_cast<unsigned short>(std::stoi(host_port.substr(colon + 1))));
        ws_.next_layer().connect(ep);
        return handshake(target, std::move(headers));
    }

    // The next message, or nothing within `limit`.
    std::optional<std::string> read(std::chrono::milliseconds limit = 3000ms) {
        // A read that runs into its limit stays pending, and Beast allows one read at a time on a
        // stream, so such a call has to be the client's last.
        std::optional<std::string> out;
        bool done = false;
        buf_.clear();
        ws_.async_read(buf_, [&](boost::system::error_code ec, std::size_t) {
            done = true;
            if (!ec) out = beast::buffers_to_string(buf_.data());
        });
        run_until(done, limit);
        return out;
    }

    bool ping_answered(std::chrono::milliseconds limit) {
        bool pong = false;
        // Beast calls this only while a read is in progress, which is why a read is started below
        // although no message is expected.
        ws_.control_callback([&](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) pong = true;
        });
        ws_.async_ping({}, [](boost::system::error_code) {});
        ws_.async_read(buf_, [](boost::system::error_code, std::size_t) {});
        run_until(pong, limit);
        return pong;
    }

    bool close_answered(std::chrono::milliseconds limit) {
        bool closed = false;
        // The close completes without an error only after the peer has sent its own close frame,
        // so `closed` means answered and not merely sent.
        ws_.async_close(websocket::close_code::normal, [&](boost::system::error_code ec) { closed = !ec; });
        bool done = false;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!closed && std::chrono::steady_clock::now() < deadline) {
            // An io_context that has run out of work stays stopped, and run_for would return at
            // once without the restart. Short slices let the loop check the flag and the deadline
            // in between.
            ioc_.restart();
            ioc_.run_for(10ms);
        }
        (void)done;
        return closed;
    }

private:
    int handshake(const std::string& target, std::vector<std::string> headers) {
        ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
            for (const auto& h : headers) {
                // Expects "Name: value" with one space after the colon. In "Authorization: Bearer
                // x" the colon is at index 13, so the value starts at 15.
                auto colon = h.find(':');
                req.set(h.substr(0, colon), h.substr(colon + 2));
            }
        }));
        websocket::response_type res;
        boost::system::error_code ec;
        // The error is dropped on purpose: a refused upgrade reports one but still fills in the
        // response, and the status is what callers compare.
        ws_.handshake(res, "localhost", target, ec);
        return res.result_int();
    }

    // The handler that sets the flag runs inside run_for on this same thread, so a plain bool is
    // enough.
    void run_until(bool& flag, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!flag && std::chrono::steady_clock::now() < deadline) {
            ioc_.restart();
            ioc_.run_for(5ms);
        }
    }

    // Declared before the stream, which is built on it and must be destroyed first.
    asio::io_context ioc_;
    websocket::stream<asio::generic::stream_protocol::socket> ws_{ioc_};
    beast::flat_buffer buf_;
};

// Reads `count` lines of a plain chunked stream, then hangs up.
struct PlainStream {
    std::vector<std::string> lines;
    // What has arrived after the last newline; a line may be split over several callbacks.
    std::string partial;
    // Has to be set before the transfer starts, as it has no default.
    std::size_t count;
    long status = 0;
    std::string content_type;
};

// With "a\nb" in `partial`, "a\n" becomes a line and "b" waits for more data. Once enough lines
// are there the function returns 0, fewer bytes than it was given, and libcurl takes that as an
// order to abort the transfer. All complete lines of the last piece are kept, so there can be more
// than `count`.
std::size_t collect_lines(char* data, std::size_t size, std::size_t n, void* user) {
    auto* s = static_cast<PlainStream*>(user);
    s->partial.append(data, size * n);
    std::size_t nl;
    while ((nl = s->partial.find('\n')) != std::string::npos) {
        s->lines.push_back(s->partial.substr(0, nl + 1));
        s->partial.erase(0, nl + 1);
    }
    return s->lines.size() >= s->count ? 0 : size * n;
}

PlainStream read_plain(const CoreUnderTest& core, const std::string& target, std::size_t count) {
    PlainStream s;
    s.count = count;
    CURL* curl = curl_easy_init();
    std::string url = "http://localhost" + target;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, core.socket().c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    // Bounds the whole transfer, so a stream that never delivers enough lines ends the call with
    // whatever was collected.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 3000L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_lines);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &s);
    // The result is not checked because a successful read ends in a deliberate abort, which
    // libcurl reports as an error; the tests look at the collected fields.
    curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &s.status);
    char* type = nullptr;
    // The string belongs to the handle, so it is copied before the cleanup, and it is null when
    // the response had no such header.
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
    if (type) s.content_type = type;
    curl_easy_cleanup(curl);
    return s;
}

// A tick of 20 ms keeps the tests that wait for several messages short.
const std::map<std::string, std::string> kFastTicks = {{"NORVANE_STUB_CORE", "{tick-ms: 20}"}};

TEST(Streams, TrafficAndMemoryOverWebsocket) {
    CoreUnderTest core(sample_config(), kFastTicks);
    ASSERT_TRUE(core.ready());
    WsClient traffic;
    ASSERT_EQ(traffic.open_unix(core.socket(), "/traffic"), 101);
    EXPECT_EQ(traffic.read(), "{\"up\":0,\"down\":0}\n");
    EXPECT_EQ(traffic.read(), "{\"up\":0,\"down\":0}\n");
    WsClient memory;
    ASSERT_EQ(memory.open_unix(core.socket(), "/memory"), 101);
    EXPECT_EQ(memory.read(), "{\"inuse\":0,\"oslimit\":0}\n");
    auto second = memory.read();
    ASSERT_TRUE(second);
    // The leading [1-9] demands a non-zero figure, as only the first message of a memory stream
    // reports 0.
    EXPECT_THAT(*second, MatchesRegex("\\{\"inuse\":[1-9][0-9]*,\"oslimit\":0\\}\n"));
    // The snapshot reports the last memory figure.
    EXPECT_THAT(on_socket(core, "GET", "/connections").body, ::testing::Not(HasSubstr("\"memory\":0}")));
}

TEST(Streams, PlainHttpIsChunkedJsonLines) {
    CoreUnderTest core(sample_config(), kFastTicks);
    ASSERT_TRUE(core.ready());
    auto traffic = read_plain(core, "/traffic", 2);
    EXPECT_EQ(traffic.status, 200);
    EXPECT_EQ(traffic.content_type, "application/json");
    // An exact match on two lines also shows that each message is one JSON object closed by a
    // newline.
    EXPECT_THAT(traffic.lines, ::testing::ElementsAre("{\"up\":0,\"down\":0}\n", "{\"up\":0,\"down\":0}\n"));
    auto memory = read_plain(core, "/memory", 1);
    EXPECT_THAT(memory.lines, ::testing::ElementsAre("{\"inuse\":0,\"oslimit\":0}\n"));
}

TEST(Streams, ConnectionsAtOnceThenEveryInterval) {
    // A tick of 5 seconds is longer than the 3 seconds a read waits, so a second message on the
    // first stream can only have come from interval=30.
    CoreUnderTest core(sample_config(), {{"NORVANE_STUB_CORE", "{tick-ms: 5000}"}});
    ASSERT_TRUE(core.ready());
    const std::string empty = "{\"downloadTotal\":0,\"uploadTotal\":0,\"connections\":null,\"memory\":0}\n";
    WsClient ws;
    // Started before the connection is opened, so the lower bound of 30 ms holds on a slow machine
    // too.
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(ws.open_unix(core.socket(), "/connections?interval=30"), 101);
    EXPECT_EQ(ws.read(), empty);
    EXPECT_EQ(ws.read(), empty);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    WsClient bad;
    // An interval of 0 is refused, while one given without a value counts as not given.
    EXPECT_EQ(bad.open_unix(core.socket(), "/connections?interval=0"), 400);
    WsClient empty_interval;
    EXPECT_EQ(empty_interval.open_unix(core.socket(), "/connections?interval="), 101);
    WsClient empty_level;
    EXPECT_EQ(empty_level.open_unix(core.socket(), "/logs?level="), 101);
    // Without an interval the cadence is the configured tick.
    WsClient slow;
    ASSERT_EQ(slow.open_unix(core.socket(), "/connections"), 101);
    EXPECT_EQ(slow.read(), empty);
    // The next snapshot is due after 5 seconds, so nothing may come within 100 ms.
    EXPECT_FALSE(slow.read(100ms));
}

TEST(Streams, LogsFollowTheRequestedLevelNotTheConfigured) {
    std::string config = sample_config();
    config.replace(config.find("log-level: info"), 15, "log-level: silent");
    CoreUnderTest core(config);
    ASSERT_TRUE(core.ready());
    // The three streams are opened before anything is logged, because the checks below count on
    // each of them seeing the first event.
    WsClient info, warning, structured;
    ASSERT_EQ(info.open_unix(core.socket(), "/logs"), 101);
    ASSERT_EQ(warning.open_unix(core.socket(), "/logs?level=warning"), 101);
    ASSERT_EQ(structured.open_unix(core.socket(), "/logs?level=debug&format=structured"), 101);
    EXPECT_EQ(on_socket(core, "PUT", "/configs", "{}").status, 204);
    // A dial the mixed port refuses is a warning.
    int port = free_port();
    EXPECT_EQ(on_socket(core, "PATCH", "/configs", "{\"mixed-port\":" + std::to_string(port) + "}").status,
              204);
    HttpCall call;
    call.url = "http://192.0.2.1/";
    call.proxy = "http://127.0.0.1:" + std::to_string(port);
    // The request goes through the mixed port just opened; its refusal is what writes the warning.
    EXPECT_EQ(http(call).status, 403);
    EXPECT_EQ(info.read(), "{\"type\":\"info\",\"payload\":\"Start initial configuration in progress\"}\n");
    // The info message came earlier, so getting the dial warning first shows that the filter works
    // for each stream separately.
    auto warn = warning.read();
    ASSERT_TRUE(warn);
    EXPECT_THAT(*warn,
                StartsWith("{\"type\":\"warning\",\"payload\":\"[TCP] dial DIRECT 192.0.2.1:80 error: "));
    auto s = structured.read();
    ASSERT_TRUE(s);
    EXPECT_THAT(
        *s, MatchesRegex("\\{\"time\":\"[0-9]{2}:[0-9]{2}:[0-9]{2}\",\"level\":\"info\",\"message\":\"Start "
                         "initial configuration in progress\",\"fields\":\\[\\]\\}\n"));
    // Nothing reached stdout at level silent.
    EXPECT_EQ(core.child().out(), "");
}

TEST(Streams, PlainLogsSendNoStatusLineBeforeTheFirstEvent) {
    CoreUnderTest core(sample_config());
    ASSERT_TRUE(core.ready());
    // A raw socket is used because an HTTP client would hide the moment at which the status line
    // arrives.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", core.socket().c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string req = "GET /logs?level=info HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    // 100 * 1000 microseconds are 100 ms. With this timeout a silent connection makes read return
    // -1; an early status line would give a positive count and a closed connection 0, and both
    // fail the check.
    timeval tv{0, 100 * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    EXPECT_LT(::read(fd, buf, sizeof buf), 0);  // nothing yet
    // Logs an info message, the first event for the waiting stream.
    on_socket(core, "PUT", "/configs", "{}");
    // The microseconds stay as they were, so each read now waits up to 3.1 seconds.
    tv.tv_sec = 3;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    // Header and chunk are written separately and may arrive in several pieces, so reading goes on
    // until the message text is there.
    while (got.find("Start initial configuration") == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(got, HasSubstr("Transfer-Encoding: chunked\r\n"));
    EXPECT_THAT(got,
                HasSubstr("{\"type\":\"info\",\"payload\":\"Start initial configuration in progress\"}\n"));
}

struct WsAuthCase {
    std::string name, target;
    std::vector<std::string> headers;
    int status;
};

TEST(Streams, WebsocketTokenOverTcp) {
    // Port 0 lets the system choose, and core.tcp() names the port it got.
    CoreUnderTest core(sample_config("external-controller: 127.0.0.1:0\nsecret: s3cret\n"), kFastTicks);
    ASSERT_TRUE(core.ready());
    // A token in the query is judged by itself, so a wrong one is refused even next to a valid
    // header; the header counts only when the query has no token or one without a value.
    const std::vector<WsAuthCase> table = {
        {"token", "/traffic?token=s3cret", {}, 101},
        {"wrong token", "/traffic?token=nope", {}, 401},
        {"empty token falls back to the header", "/traffic?token=", {}, 401},
        {"bearer without token", "/traffic", {"Authorization: Bearer s3cret"}, 101},
        {"wrong token beats a good header",
         "/logs?token=nope&level=info",
         {"Authorization: Bearer s3cret"},
         401},
        {"level after the token", "/logs?token=s3cret&level=debug", {}, 101},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        // A new client for each row, since a stream goes through one handshake only.
        WsClient ws;
        EXPECT_EQ(ws.open_tcp(core.tcp(), c.target, c.headers), c.status);
    }
    // The same secret is configured, yet no token is needed on the Unix socket.
    WsClient unix_side;
    EXPECT_EQ(unix_side.open_unix(core.socket(), "/traffic"), 101);
}

struct ControlCase {
    std::string name;
    std::string behaviour;
    bool answers;
    // Names the case in test output by its `name` field.
    friend void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.name; }
};

class ControlFrames : public ::testing::TestWithParam<ControlCase> {};

TEST_P(ControlFrames, PingAndClose) {
    const auto& c = GetParam();
    CoreUnderTest core(sample_config(), {{"NORVANE_STUB_CORE", c.behaviour}});
    ASSERT_TRUE(core.ready());
    // A stream without messages, so only control frames could come back.
    WsClient ping;
    ASSERT_EQ(ping.open_unix(core.socket(), "/logs?level=silent"), 101);
    // Where no answer is expected the wait always runs its full length, so the limit is 150 ms
    // there and 3 seconds otherwise.
    EXPECT_EQ(ping.ping_answered(c.answers ? 3000ms : 150ms), c.answers);
    // A second client is needed because the first still has the read from its ping check pending.
    WsClient close;
    ASSERT_EQ(close.open_unix(core.socket(), "/logs?level=silent"), 101);
    EXPECT_EQ(close.close_answered(c.answers ? 3000ms : 150ms), c.answers);
}

// With default behaviour serve_websocket starts no reader, so neither frame is answered;
// ws-answer-control starts one, and Beast then replies to both while reading.
INSTANTIATE_TEST_SUITE_P(Streams, ControlFrames,
                         ::testing::Values(ControlCase{"ignored_like_the_core", "{}", false},
                                           ControlCase{"answered_on_request", "{ws-answer-control: true}",
                                                       true}));

}  // namespace
}  // namespace norvane::stub_core::testing
