/*
 * Runs a loopback proxy port that speaks HTTP and SOCKS5. accept_loop starts a serve coroutine for
 * an accepted client; serve reads one byte to pick serve_socks5 or serve_http, which parse the
 * target, have dial connect to it and hand both sockets to relay. relay lists the connection in
 * the Core while two pump coroutines copy bytes, and removes it once both directions have ended.
 * The coroutines use the Core by reference, so it has to outlive them. Closing the MixedPort ends
 * accepting but leaves running relays alone.
 */
#include "tests/support/stub-core/mixed.hpp"

#include "tests/support/stub-core/core.hpp"
#include "tests/support/stub-core/core_log.hpp"
#include "tests/support/stub-core/util.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

namespace norvane::stub_core {

namespace asio = boost::asio;
using asio::redirect_error;
using asio::use_awaitable;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kMaxHead = 64 * 1024;

struct Target {
    std::string host;  // as requested (name or address)
    unsigned short port = 0;
};

// "localhost:8080" gives port 8080, while "localhost" and "localhost:" get the default port. An
// IPv6 host needs brackets, which are stripped: "[::1]:443" gives the host "::1". An empty host or
// port 0 yields nothing.
std::optional<Target> split_host_port(std::string_view text, unsigned short default_port) {
    Target t;
    std::string_view port_text;
    if (text.starts_with('[')) {
        auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        t.host = std::string(text.substr(1, close - 1));
        auto after = text.substr(close + 1);
        if (after.starts_with(':')) port_text = after.substr(1);
    } else {
        auto colon = text.rfind(':');
        t.host = std::string(text.substr(0, colon));
        if (colon != std::string_view::npos) port_text = text.substr(colon + 1);
    }
    if (port_text.empty()) {
        t.port = default_port;
    } else {
        unsigned v = 0;
        for (char c : port_text) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<unsigned>(c - '0');
            // Checking after each digit keeps v from overflowing: it is at most 65535 * 10 + 9
            // before it is refused.
            if (v > 65535) return std::nullopt;
        }
        t.port = static_cast<unsigned short>(v);
    }
    if (t.host.empty() || t.port == 0) return std::nullopt;
    return t;
}

// Maps localhost names to IPv4 loopback without a resolver; other hosts have to pass
// is_loopback_host and be address literals, or nothing is returned.
std::optional<asio::ip::address> loopback_address(const std::string& host) {
    if (!is_loopback_host(host)) return std::nullopt;
    std::string lower = to_lower(host);
    if (lower == "localhost" || lower.ends_with(".localhost")) return asio::ip::make_address("127.0.0.1");
    error_code ec;
    auto a = asio::ip::make_address(host, ec);
    if (ec) return std::nullopt;
    return a;
}

// Both pumps share ownership, because each one reads from one socket and writes to the other; the
// sockets close with the last owner.
struct Pair {
    tcp::socket client;
    tcp::socket remote;
};

// Copies one direction until it ends, counting into the connection record.
asio::awaitable<void> pump(std::shared_ptr<Pair> pair, bool upstream, std::shared_ptr<TrackedConnection> rec,
                           Core* core) {
    tcp::socket& from = upstream ? pair->client : pair->remote;
    tcp::socket& to = upstream ? pair->remote : pair->client;
    std::array<char, 16384> buf;
    while (true) {
        error_code ec;
        std::size_t n = co_await from.async_read_some(asio::buffer(buf), redirect_error(use_awaitable, ec));
        if (n > 0) {
            error_code wec;
            co_await asio::async_write(to, asio::buffer(buf.data(), n), redirect_error(use_awaitable, wec));
            if (wec) ec = wec;
            if (upstream) {
                rec->upload += n;
                core->add_traffic(n, 0);
            } else {
                rec->download += n;
                core->add_traffic(0, n);
            }
        }
        if (ec) break;
    }
    error_code ignore;
    // Only the sending side is shut down, passing the end of the stream on while the opposite
    // direction can still carry data, such as a reply to a client that has finished sending.
    to.shutdown(tcp::socket::shutdown_send, ignore);
}

ojson metadata_for(const tcp::socket& client, const std::string& type, const Target& target,
                   const asio::ip::address& dialed) {
    error_code ec;
    auto src = client.remote_endpoint(ec);
    auto local = client.local_endpoint(ec);
    error_code parse_ec;
    asio::ip::make_address(target.host, parse_ec);
    bool literal = !parse_ec;
    return ojson{{"network", "tcp"},
                 {"type", type},
                 {"sourceIP", src.address().to_string()},
                 {"destinationIP", literal ? target.host : dialed.to_string()},
                 {"sourceGeoIP", nullptr},
                 {"destinationGeoIP", nullptr},
                 {"sourceIPASN", ""},
                 {"destinationIPASN", ""},
                 {"sourcePort", std::to_string(src.port())},
                 {"destinationPort", std::to_string(target.port)},
                 {"inboundIP", local.address().to_string()},
                 {"inboundPort", std::to_string(local.port())},
                 {"inboundName", "DEFAULT-MIXED"},
                 {"inboundUser", ""},
                 {"host", literal ? "" : target.host},
                 {"dnsMode", "normal"},
                 {"uid", 0},
                 {"process", ""},
                 {"processPath", ""},
                 {"specialProxy", ""},
                 {"specialRules", ""},
                 {"remoteDestination", dialed.to_string()},
                 {"dscp", 0},
                 {"sniffHost", ""}};
}

// Dials a loopback target; an empty optional with `why` set otherwise.
asio::awaitable<std::optional<tcp::socket>> dial(const Core& core, const Target& t, asio::ip::address& dialed,
                                                 std::string& why) {
    // The behaviour's hosts table can point a name at an address. The loopback check runs on the
    // mapped value, so a mapping to some other address is still refused.
    const auto& hosts = core.behaviour().hosts;
    auto mapped = hosts.find(to_lower(t.host));
    auto addr = loopback_address(mapped == hosts.end() ? t.host : mapped->second);
    if (!addr) {
        why = "only loopback targets are reachable";
        co_return std::nullopt;
    }
    dialed = *addr;
    tcp::socket s(co_await asio::this_coro::executor);
    error_code ec;
    co_await s.async_connect(tcp::endpoint(*addr, t.port), redirect_error(use_awaitable, ec));
    if (ec) {
        why = ec.message();
        co_return std::nullopt;
    }
    co_return std::move(s);
}

// Relays between the two sockets until both directions end, with the
// connection listed in the core meanwhile.
asio::awaitable<void> relay(Core& core, tcp::socket client, tcp::socket remote, ojson metadata,
                            std::string pending_up) {
    auto pair = std::make_shared<Pair>(Pair{std::move(client), std::move(remote)});
    // The close callback is handed to the core with the connection, so it holds the pair weakly; a
    // strong pointer would keep the sockets open as long as the callback exists. Closing them
    // makes the pending reads fail, which ends both pumps and lets relay finish.
    std::weak_ptr<Pair> weak = pair;
    auto rec = core.track(std::move(metadata), [weak] {
        if (auto p = weak.lock()) {
            error_code ignore;
            p->client.close(ignore);
            p->remote.close(ignore);
        }
    });
    std::string chain;
    for (auto it = rec->chains.rbegin(); it != rec->chains.rend(); ++it)
        chain += (chain.empty() ? "" : "[") + *it;
    CoreLog::instance().info(fmt::format(
        "[TCP] {}:{} --> {}:{} match {} using {}", rec->metadata["sourceIP"].get<std::string>(),
        rec->metadata["sourcePort"].get<std::string>(),
        rec->metadata["host"].get<std::string>().empty() ? rec->metadata["destinationIP"].get<std::string>()
                                                         : rec->metadata["host"].get<std::string>(),
        rec->metadata["destinationPort"].get<std::string>(), rec->rule.empty() ? "None" : rec->rule,
        rec->chains.front()));
    // Bytes already read from the client go out before the pumps start, so they stay ahead of
    // whatever the client sends next. They bypass pump and are therefore counted here.
    if (!pending_up.empty()) {
        error_code ec;
        co_await asio::async_write(pair->remote, asio::buffer(pending_up), redirect_error(use_awaitable, ec));
        rec->upload += pending_up.size();
        core.add_traffic(pending_up.size(), 0);
    }
    auto ex = co_await asio::this_coro::executor;
    // Both directions run on their own; the relay ends when both have.
    auto done = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    // The completion handler runs even if a pump throws, so the count reaches 0 either way. The
    // last one cancels the timer.
    auto left = std::make_shared<int>(2);
    for (bool up : {true, false}) {
        asio::co_spawn(ex, pump(pair, up, rec, &core), [done, left](std::exception_ptr) {
            if (--*left == 0) done->cancel();
        });
    }
    // Testing the count before waiting matters: a cancel that comes when nobody is waiting is
    // lost, and the timer itself never expires.
    while (*left > 0) {
        error_code ec;
        co_await done->async_wait(redirect_error(use_awaitable, ec));
    }
    core.untrack(rec->id);
}

asio::awaitable<void> write_text(tcp::socket& s, std::string text) {
    error_code ec;
    co_await asio::async_write(s, asio::buffer(text), redirect_error(use_awaitable, ec));
}

std::string http_refusal(int status, std::string_view reason, std::string_view body) {
    return fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        status, reason, body.size(), body);
}

asio::awaitable<void> serve_http(Core& core, tcp::socket client, std::string buf) {
    error_code ec;
    std::size_t head_end = buf.find("\r\n\r\n");
    while (head_end == std::string::npos) {
        if (buf.size() > kMaxHead) co_return;
        std::size_t n = co_await asio::async_read_until(client, asio::dynamic_buffer(buf), "\r\n\r\n",
                                                        redirect_error(use_awaitable, ec));
        if (ec) co_return;
        // The returned count runs to the end of the blank line, so 4 less is where "\r\n\r\n"
        // starts; buf may hold more bytes beyond it.
        head_end = n - 4;
    }
    std::string head = buf.substr(0, head_end + 4);
    // Bytes after the head, such as the start of a body, have already left the socket and must be
    // passed on by relay.
    std::string rest = buf.substr(head_end + 4);
    auto line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    auto sp1 = line.find(' ');
    auto sp2 = line.rfind(' ');
    // With a single space, as in "GET /", both searches find index 3 and no version can be split
    // off.
    if (sp1 == std::string::npos || sp2 == sp1) {
        co_await write_text(client, http_refusal(400, "Bad Request", "malformed request line\n"));
        co_return;
    }
    std::string method = line.substr(0, sp1);
    std::string target_text = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string version = line.substr(sp2 + 1);

    std::optional<Target> target;
    std::string forward_head;
    if (method == "CONNECT") {
        target = split_host_port(target_text, 443);
    } else if (target_text.starts_with("http://")) {
        std::string_view after = std::string_view(target_text).substr(7);
        auto slash = after.find('/');
        target = split_host_port(after.substr(0, slash), 80);
        std::string path = slash == std::string_view::npos ? "/" : std::string(after.substr(slash));
        // Origin-form request line; proxy headers dropped and the
        // connection closed after one exchange.
        forward_head = fmt::format("{} {} {}\r\n", method, path, version);
        // Headers run from after the request line up to head_end. The last one's line break is at
        // head_end itself, so pos ends at head_end + 2 and the loop stops; without headers it
        // starts there.
        std::size_t pos = line_end + 2;
        while (pos < head_end) {
            auto e = head.find("\r\n", pos);
            std::string h = head.substr(pos, e - pos);
            pos = e + 2;
            std::string lower = to_lower(h.substr(0, h.find(':')));
            if (lower.starts_with("proxy-") || lower == "connection" || lower == "keep-alive") continue;
            forward_head += h + "\r\n";
        }
        forward_head += "Connection: close\r\n\r\n";
    }
    if (!target) {
        co_await write_text(client, http_refusal(400, "Bad Request", "unsupported proxy request\n"));
        co_return;
    }
    asio::ip::address dialed;
    std::string why;
    auto remote = co_await dial(core, *target, dialed, why);
    if (!remote) {
        CoreLog::instance().warn(
            fmt::format("[TCP] dial DIRECT {}:{} error: {}", target->host, target->port, why));
        // The reply depends on the wording dial puts into why: changing that text would turn this
        // 403 into a 502, and the 0x02 in serve_socks5 into 0x05.
        bool refused = why.starts_with("only loopback");
        co_await write_text(client, refused ? http_refusal(403, "Forbidden", why + "\n")
                                            : http_refusal(502, "Bad Gateway", why + "\n"));
        co_return;
    }
    ojson meta = metadata_for(client, method == "CONNECT" ? "HTTPS" : "HTTP", *target, dialed);
    if (method == "CONNECT") {
        // The client waits for this reply before it uses the tunnel, so it goes out before relay
        // copies anything from the remote.
        co_await write_text(client, "HTTP/1.1 200 Connection established\r\n\r\n");
        co_await relay(core, std::move(client), std::move(*remote), std::move(meta), rest);
    } else {
        co_await relay(core, std::move(client), std::move(*remote), std::move(meta), forward_head + rest);
    }
}

asio::awaitable<void> serve_socks5(Core& core, tcp::socket client) {
    // The version byte has been read already; the method count follows.
    error_code ec;
    unsigned char count = 0;
    co_await asio::async_read(client, asio::buffer(&count, 1), redirect_error(use_awaitable, ec));
    if (ec) co_return;
    std::vector<unsigned char> methods(count);
    co_await asio::async_read(client, asio::buffer(methods), redirect_error(use_awaitable, ec));
    if (ec) co_return;
    // Only method 0x00, no authentication, is accepted; a client that does not offer it is told
    // 0xff and dropped.
    bool no_auth = std::find(methods.begin(), methods.end(), 0x00) != methods.end();
    std::array<unsigned char, 2> choice{0x05, static_cast<unsigned char>(no_auth ? 0x00 : 0xff)};
    co_await asio::async_write(client, asio::buffer(choice), redirect_error(use_awaitable, ec));
    if (ec || !no_auth) co_return;

    std::array<unsigned char, 4> req{};
    co_await asio::async_read(client, asio::buffer(req), redirect_error(use_awaitable, ec));
    if (ec) co_return;
    auto reply = [&](unsigned char code) -> asio::awaitable<void> {
        std::array<unsigned char, 10> r{0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
        error_code wec;
        co_await asio::async_write(client, asio::buffer(r), redirect_error(use_awaitable, wec));
    };
    Target target;
    if (req[3] == 0x01) {
        std::array<unsigned char, 4> a{};
        co_await asio::async_read(client, asio::buffer(a), redirect_error(use_awaitable, ec));
        target.host = asio::ip::address_v4(a).to_string();
    } else if (req[3] == 0x04) {
        std::array<unsigned char, 16> a{};
        co_await asio::async_read(client, asio::buffer(a), redirect_error(use_awaitable, ec));
        target.host = asio::ip::address_v6(a).to_string();
    } else if (req[3] == 0x03) {
        unsigned char len = 0;
        co_await asio::async_read(client, asio::buffer(&len, 1), redirect_error(use_awaitable, ec));
        std::string name(len, '\0');
        if (!ec) co_await asio::async_read(client, asio::buffer(name), redirect_error(use_awaitable, ec));
        target.host = name;
    } else {
        co_await reply(0x08);  // address type not supported
        co_return;
    }
    std::array<unsigned char, 2> port{};
    if (!ec) co_await asio::async_read(client, asio::buffer(port), redirect_error(use_awaitable, ec));
    if (ec) co_return;
    // The port arrives high byte first: 0x1f 0x90 gives 31 * 256 + 144 = 8080.
    target.port = static_cast<unsigned short>(port[0] << 8 | port[1]);
    if (req[1] != 0x01) {
        co_await reply(0x07);  // only CONNECT
        co_return;
    }
    asio::ip::address dialed;
    std::string why;
    auto remote = co_await dial(core, target, dialed, why);
    if (!remote) {
        CoreLog::instance().warn(
            fmt::format("[TCP] dial DIRECT {}:{} error: {}", target.host, target.port, why));
        co_await reply(why.starts_with("only loopback") ? 0x02 : 0x05);
        co_return;
    }
    co_await reply(0x00);
    ojson meta = metadata_for(client, "Socks5", target, dialed);
    // The handshake reads exact byte counts, so no client data is left over to send ahead.
    co_await relay(core, std::move(client), std::move(*remote), std::move(meta), "");
}

asio::awaitable<void> serve(Core& core, tcp::socket client) {
    error_code ec;
    std::string first(1, '\0');
    co_await asio::async_read(client, asio::buffer(first), redirect_error(use_awaitable, ec));
    if (ec) co_return;
    // SOCKS clients open with their version number. Another byte is taken as the first letter of
    // an HTTP method and passed on, since it can't be read from the socket again.
    if (first[0] == 0x05) co_return co_await serve_socks5(core, std::move(client));
    if (first[0] == 0x04) co_return;  // SOCKS4 is not offered
    co_await serve_http(core, std::move(client), first);
}

}  // namespace

MixedPort::MixedPort(asio::any_io_executor ex, Core& core) : ex_(std::move(ex)), core_(core) {}

MixedPort::~MixedPort() {
    close();
}

// The old port is closed first, so after a failure nothing is listening and port_ is 0. Port 0
// asks the system for a free port, which is why port_ is read back from the acceptor. acceptor_ is
// set only once listening has succeeded.
Status MixedPort::listen(int port) {
    close();
    auto acceptor = std::make_shared<tcp::acceptor>(ex_);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    error_code ec;
    acceptor->open(ep.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (ec) return fail(fmt::format("listen tcp 127.0.0.1:{}: bind: {}", port, os_error_text(ec.value())));
    acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(fmt::format("listen tcp 127.0.0.1:{}: listen: {}", port, os_error_text(ec.value())));
    acceptor_ = acceptor;
    port_ = acceptor->local_endpoint().port();
    asio::co_spawn(ex_, accept_loop(acceptor), asio::detached);
    return {};
}

void MixedPort::close() {
    if (acceptor_) {
        error_code ignore;
        acceptor_->close(ignore);
        acceptor_.reset();
    }
    port_ = 0;
}

// The loop owns its acceptor through the parameter, since close resets the member while an accept
// is pending. Closing makes that accept fail and is_open false, which ends the loop; other accept
// errors are retried.
asio::awaitable<void> MixedPort::accept_loop(std::shared_ptr<tcp::acceptor> acceptor) {
    while (acceptor->is_open()) {
        error_code ec;
        tcp::socket s = co_await acceptor->async_accept(redirect_error(use_awaitable, ec));
        if (ec) {
            if (!acceptor->is_open()) co_return;
            continue;
        }
        asio::co_spawn(ex_, serve(core_, std::move(s)), asio::detached);
    }
}

}  // namespace norvane::stub_core
