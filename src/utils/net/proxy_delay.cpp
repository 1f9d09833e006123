/*
 * Measures how long a target takes to answer and reports it in milliseconds. A URL is first
 * reduced to host, port and a TLS flag, then the route is chosen: straight to the server, or
 * through the core's mixed port on 127.0.0.1. The clock starts only after that preparation and
 * covers name lookup, connecting and the exchange: a HEAD request with one read for plain targets,
 * a handshake without any HTTP request to the server for https. The TLS configuration is the only
 * state kept between tests; each test opens its own socket.
 */
#include "src/utils/net/proxy_delay.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "libs/logging/log.hpp"
#include "src/utils/net/curl_transfer.hpp"
#include "src/utils/net/network_sources.hpp"
#include "src/utils/net/trust_roots.hpp"

namespace norvane::net {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// Changes A to Z only, whatever the locale, so the bytes of a non-ASCII host name pass through
// unharmed until the host is converted to its ASCII form.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The cast matters: the character tests are undefined for negative values, which a plain char can
// hold for non-ASCII bytes.
bool is_scheme(std::string_view s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

bool is_special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ftp" || s == "ws" || s == "wss" || s == "file";
}

// A scheme without a known port gives nullopt, which never equals an explicit port, so
// parse_delay_target keeps the port such a URL names.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

std::string_view unbracketed(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// Works on a copy because inet_pton needs a terminated string, which a view does not promise.
// Brackets are removed first, since inet_pton refuses "[::1]" but takes "::1". The 16 bytes hold
// the larger of the two address forms.
bool is_ip_address(std::string_view host) {
    std::string h(unbracketed(host));
    unsigned char buf[16];
    return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// A host name a certificate can be issued for: labels of letters, digits,
// hyphens and underscores, none empty or over 63 bytes, no hyphen at either end.
bool is_dns_name(std::string_view host) {
    // One trailing dot marks a fully qualified name and is dropped; a second one remains and fails
    // below as an empty label.
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (host.empty() || host.size() > 253) return false;
    std::size_t start = 0;
    bool last_all_digits = false;
    // The bound is inclusive so that an empty last label is still examined: "a." has size 2, the
    // second round starts at 2, finds an empty label and refuses. For "a.b" the start goes 0, 2, 4
    // and the loop ends.
    while (start <= host.size()) {
        std::size_t end = host.find('.', start);
        if (end == std::string_view::npos) end = host.size();
        std::string_view label = host.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        last_all_digits = true;
        for (char c : label) {
            unsigned char u = static_cast<unsigned char>(c);
            if (!std::isalnum(u) && c != '-' && c != '_') return false;
            if (!std::isdigit(u)) last_all_digits = false;
        }
        start = end + 1;
    }
    return !last_all_digits;
}

// Owns one libcurl URL handle; copying is deleted because two owners would free it twice. The
// handle is null when allocation fails, so test it before use.
struct UrlHandle {
    CURLU* handle = curl_url();
    UrlHandle() = default;
    UrlHandle(const UrlHandle&) = delete;
    UrlHandle& operator=(const UrlHandle&) = delete;
    ~UrlHandle() { curl_url_cleanup(handle); }
    // A part that is absent and one that cannot be read both give nullopt. libcurl allocates the
    // returned text, hence the copy and the curl_free.
    std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const {
        char* value = nullptr;
        if (curl_url_get(handle, which, &value, flags) != CURLUE_OK || !value) return std::nullopt;
        std::string out(value);
        curl_free(value);
        return out;
    }
};

// Reports the oldest queued error, usually the nearest to the cause, and discards the rest so they
// cannot colour a later message. Empty when nothing is queued, which tls_handshake uses to choose
// its own wording.
std::string openssl_error_text() {
    unsigned long code = ERR_get_error();
    if (code == 0) return {};
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

// The client configuration of every delay test: the built-in roots only,
// TLS 1.2 and 1.3, no client certificate, no application protocols.
Result<std::shared_ptr<SSL_CTX>> delay_tls_context() {
    static std::mutex mutex;
    static std::filesystem::path loaded_from;
    static std::shared_ptr<SSL_CTX> context;
    auto bundle = builtin_roots_file();
    std::lock_guard lock(mutex);
    // The cache is keyed by the bundle's path: a different path builds a new context, while tests
    // already running keep the old one through their shared pointer. The lock is held during
    // loading, so simultaneous first callers load the file once.
    if (context && loaded_from == bundle) return context;
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx) return fail("failed to create the TLS configuration: " + openssl_error_text());
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
        // Fixed settings no input can change: a refusal is a broken build.
        std::fputs("Failed to set TLS versions\n", stderr);
        std::abort();
    }
    // A client context does not enforce verification by default; without this a handshake would
    // succeed with an untrusted certificate.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx.get(), bundle.c_str(), nullptr) != 1) {
        return fail(fmt::format("failed to load the built-in root certificates from {}: {}", bundle.string(),
                                openssl_error_text()));
    }
    // Stored only after every step has succeeded, so a failed load leaves the previous context and
    // its path in place.
    context = std::move(ctx);
    loaded_from = bundle;
    return context;
}

// A socket BIO that writes with MSG_NOSIGNAL: a server that drops the
// connection mid-handshake must not raise SIGPIPE in the program.
int bio_write(BIO* bio, const char* data, int len) {
    BIO_clear_retry_flags(bio);
    int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
    ssize_t n = ::send(fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
    // Without the retry flag OpenSSL would take a full send buffer for a fatal error; with it,
    // SSL_get_error reports WANT_WRITE and the handshake loop waits for the socket.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

int bio_read(BIO* bio, char* data, int len) {
    BIO_clear_retry_flags(bio);
    int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
    ssize_t n = ::recv(fd, data, static_cast<std::size_t>(len), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
    return static_cast<int>(n);
}

// OpenSSL flushes after writing handshake messages and treats a result of 0 as failure, so the
// flush must report success although nothing is buffered here. Other commands are answered as
// unsupported.
long bio_ctrl(BIO*, int cmd, long, void*) {
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bio_create(BIO* bio) {
    // OpenSSL refuses to read or write through a BIO that is not marked initialised. The
    // descriptor is attached afterwards by socket_bio.
    BIO_set_init(bio, 1);
    return 1;
}

// The method table is built once and shared by all tests, as each new one would use up a BIO type
// index. No destroy callback is set, so freeing the BIO leaves the descriptor open; the
// tcp::socket remains its owner and must outlive the BIO.
BIO* socket_bio(int fd) {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "delay-test socket");
        BIO_meth_set_write(m, bio_write);
        BIO_meth_set_read(m, bio_read);
        BIO_meth_set_ctrl(m, bio_ctrl);
        BIO_meth_set_create(m, bio_create);
        return m;
    }();
    BIO* bio = BIO_new(method);
    if (bio) BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
    return bio;
}

Failure io_failure(const error_code& ec) {
    return Failure(ec.message());
}

runtime::Task<Status> tls_handshake(tcp::socket& socket, SSL_CTX* ctx, const std::string& host) {
    std::string name(unbracketed(host));
    bool ip = is_ip_address(host);
    if (!ip && !is_dns_name(host)) co_return fail("Invalid DNS name: " + host);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx), SSL_free);
    if (!ssl) co_return fail("failed to start TLS: " + openssl_error_text());
    error_code ec;
    // The BIO calls send and recv directly on the descriptor; in blocking mode they would hold up
    // the thread instead of returning EAGAIN to the loop below.
    socket.non_blocking(true, ec);
    if (ec) co_return fail(io_failure(ec));
    BIO* bio = socket_bio(static_cast<int>(socket.native_handle()));
    if (!bio) co_return fail("failed to start TLS: " + openssl_error_text());
    // Passing the same BIO for both directions hands over its single reference, so SSL_free
    // releases it and it must not be freed here.
    SSL_set_bio(ssl.get(), bio, bio);
    // An address is matched against the certificate's IP entries and sent without SNI, which
    // carries host names only. A name needs both calls: SNI lets the server pick its certificate,
    // SSL_set1_host makes verification compare the name.
    if (ip) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl.get(), name.c_str());
        SSL_set1_host(ssl.get(), name.c_str());
    }
    for (;;) {
        // SSL_get_error also looks at the thread's error queue, so a leftover entry could turn a
        // mere wait into a failure. Clearing belongs inside the loop because the coroutine may
        // resume on another thread, with another queue.
        ERR_clear_error();
        int r = SSL_connect(ssl.get());
        if (r == 1) co_return Status{};
        int err = SSL_get_error(ssl.get(), r);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            auto [wait_ec] = co_await socket.async_wait(
                err == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write, kAsTuple);
            if (wait_ec) co_return fail(io_failure(wait_ec));
            continue;
        }
        // Checked before the queue, since a rejected certificate has a more precise reason here
        // than the general handshake error.
        long verify = SSL_get_verify_result(ssl.get());
        if (verify != X509_V_OK) {
            co_return fail(
                fmt::format("invalid peer certificate: {}", X509_verify_cert_error_string(verify)));
        }
        std::string text = openssl_error_text();
        if (text.empty())
            text = err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_SYSCALL
                       ? "connection closed during the TLS handshake"
                       : fmt::format("TLS handshake failed (error {})", err);
        co_return fail(std::move(text));
    }
}

runtime::Task<Status> write_all(tcp::socket& socket, const std::string& text) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text), kAsTuple);
    if (ec) co_return fail(io_failure(ec));
    if (n != text.size()) co_return fail("failed to write whole buffer");
    co_return Status{};
}

// One read of at most 1024 bytes; a closed connection reads as zero bytes.
runtime::Task<Result<std::string>> read_once(tcp::socket& socket) {
    std::array<char, 1024> buf{};
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kAsTuple);
    if (ec == asio::error::eof) co_return std::string();
    if (ec) co_return fail(io_failure(ec));
    co_return std::string(buf.data(), n);
}

// Name resolution that a time-out can abandon: the resolver itself ignores
// cancellation, so its answer is handed over through a channel and left
// behind when the waiting task is cancelled.
runtime::Task<Result<tcp::resolver::results_type>> resolve(std::string host, std::string port) {
    using Channel =
        asio::experimental::concurrent_channel<void(error_code, error_code, tcp::resolver::results_type)>;
    auto executor = co_await asio::this_coro::executor;
    // Capacity 1 lets the handler deposit its answer even when nobody is receiving. The handler
    // shares ownership of channel and resolver, so both survive if this coroutine is cancelled
    // first.
    auto channel = std::make_shared<Channel>(executor, 1);
    auto resolver = std::make_shared<tcp::resolver>(executor);
    resolver->async_resolve(host, port,
                            [channel, resolver](error_code ec, tcp::resolver::results_type results) {
                                channel->try_send(error_code{}, ec, std::move(results));
                            });
    // Two separate errors arrive: the first tells whether the wait itself failed, as on
    // cancellation, the second is the resolver's own result.
    auto [waited, ec, results] = co_await channel->async_receive(kAsTuple);
    if (waited) co_return fail(io_failure(waited));
    if (ec) co_return fail(io_failure(ec));
    co_return results;
}

// Connects and exchanges; returns when the exchange has ended.
runtime::Task<Status> exchange(const DelayTarget& target, std::optional<std::uint16_t> route, SSL_CTX* tls) {
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    std::string port = std::to_string(target.port);
    // With a route the target's name is not looked up here: it travels in the request and the core
    // deals with it.
    if (route) {
        tcp::endpoint proxy(asio::ip::make_address_v4("127.0.0.1"), *route);
        auto [ec] = co_await socket.async_connect(proxy, kAsTuple);
        if (ec) co_return fail(io_failure(ec));
    } else {
        auto endpoints = co_await resolve(std::string(unbracketed(target.host)), port);
        if (!endpoints) co_return fail(std::move(endpoints.error()));
        // Tries the resolved addresses in turn until one connects, so time spent on unreachable
        // ones counts towards the delay.
        auto [cec, endpoint] = co_await asio::async_connect(socket, *endpoints, kAsTuple);
        if (cec) co_return fail(io_failure(cec));
    }

    if (target.secure) {
        if (route) {
            // The host keeps its brackets here, as an IPv6 authority needs them: "[::1]" and 443
            // give "[::1]:443".
            std::string authority = target.host + ":" + port;
            auto sent = co_await write_all(
                socket, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
            if (!sent) co_return sent;
            auto reply = co_await read_once(socket);
            if (!reply) co_return fail(std::move(reply.error()));
            if (reply->size() < 3 || reply->find("200") == std::string::npos)
                co_return fail("Proxy CONNECT failed");
        }
        co_return co_await tls_handshake(socket, tls, target.host);
    }

    std::string target_line = route ? target.url : "/";
    auto sent = co_await write_all(socket, "HEAD " + target_line + " HTTP/1.1\r\nHost: " + target.host +
                                               "\r\nConnection: close\r\n\r\n");
    if (!sent) co_return sent;
    // One read is enough, as only the time to the first bytes matters; the status in them is not
    // examined.
    auto reply = co_await read_once(socket);
    if (!reply) co_return fail(std::move(reply.error()));
    co_return Status{};
}

runtime::Task<Result<std::uint32_t>> timed_exchange(DelayTarget target, std::optional<std::uint16_t> route,
                                                    std::shared_ptr<SSL_CTX> tls) {
    auto start = std::chrono::steady_clock::now();
    auto done = co_await exchange(target, route, tls.get());
    if (!done) co_return fail(std::move(done.error()));
    auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // Clamped before narrowing so that a huge value cannot wrap round. A duration of 0.4 ms
    // truncates to 0 and is reported as 1, so a completed exchange never yields zero.
    auto ms = static_cast<std::uint32_t>(std::min<std::int64_t>(elapsed.count(), UINT32_MAX));
    co_return ms == 0 ? 1u : ms;
}

}  // namespace

Result<DelayTarget> parse_delay_target(std::string_view url) {
    auto colon = url.find(':');
    // Without this test "example.com/x" would reach the URL parser. "example.com:443" does pass
    // it, because dots are allowed in a scheme, and is then refused below for having no "//".
    if (colon == std::string_view::npos || !is_scheme(url.substr(0, colon)))
        return fail("invalid URL: relative URL without a base");
    std::string scheme = ascii_lower(url.substr(0, colon));
    // Addresses such as "data:..." or "mailto:..." are valid but name no host.
    if (!is_special_scheme(scheme) && !url.substr(colon + 1).starts_with("//"))
        return fail("Invalid URL: no host");

    detail::ensure_curl_initialised();
    UrlHandle u;
    if (!u.handle) return fail("invalid URL: out of memory");
    std::string text(url);
    // The flag admits schemes that libcurl cannot transfer; only its parser is used here.
    CURLUcode rc = curl_url_set(u.handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return fail(fmt::format("invalid URL: {}", curl_url_strerror(rc)));
    auto host = u.part(CURLUPART_HOST).value_or("");
    if (host.empty()) return fail("Invalid URL: no host");
    host = ascii_lower(host);
    curl_url_set(u.handle, CURLUPART_HOST, host.c_str(), 0);
    // Yields the ASCII form of an international name. If the conversion is not available or fails,
    // the lower-case host set above stays.
    if (auto ascii = u.part(CURLUPART_HOST, CURLU_PUNYCODE)) {
        host = ascii_lower(*ascii);
        curl_url_set(u.handle, CURLUPART_HOST, host.c_str(), 0);
    }

    DelayTarget target;
    target.host = host;
    target.secure = scheme == "https";
    std::optional<std::uint16_t> explicit_port;
    if (auto p = u.part(CURLUPART_PORT)) {
        explicit_port = static_cast<std::uint16_t>(std::stoul(*p));
        if (explicit_port == default_port(scheme)) explicit_port.reset();
    }
    target.port = explicit_port.value_or(target.secure ? 443 : 80);
    target.url = u.part(CURLUPART_URL, CURLU_NO_DEFAULT_PORT).value_or(text);
    return target;
}

// An empty optional means a direct connection. The port is asked for only when the system proxy or
// TUN mode is on, so a direct test works without a port source.
runtime::Task<Result<std::optional<std::uint16_t>>> delay_route() {
    auto settings = current_route_settings();
    if (!settings) co_return fail(std::move(settings.error()));
    if (!settings->enable_system_proxy && !settings->enable_tun_mode)
        co_return std::optional<std::uint16_t>{};
    auto port = co_await current_mixed_port();
    if (!port) co_return fail(std::move(port.error()));
    co_return std::optional<std::uint16_t>{*port};
}

runtime::Task<Result<std::uint32_t>> measure_proxy_delay(std::string url, DelayTestOptions options) {
    auto target = parse_delay_target(url);
    if (!target) co_return fail(std::move(target.error()));
    auto route = co_await delay_route();
    if (!route) co_return fail(std::move(route.error()));

    std::shared_ptr<SSL_CTX> tls;
    if (target->secure) {
        // Loaded once, off the workers, and before the clock starts.
        auto ctx = co_await runtime::run_blocking([] { return delay_tls_context(); });
        if (!ctx) co_return fail(std::move(ctx.error()));
        tls = std::move(*ctx);
    }

    auto outcome = co_await runtime::with_timeout(timed_exchange(std::move(*target), *route, std::move(tls)),
                                                  options.limit);
    // Running out of time is a result, not a failure: the caller receives kDelayUnreachable as a
    // value, and test_delay therefore logs nothing for it.
    if (!outcome) co_return kDelayUnreachable;
    co_return std::move(*outcome);
}

// Never fails: an error is logged and becomes kDelayUnreachable, so callers cannot tell it from a
// time-out.
runtime::Task<std::uint32_t> test_delay(std::string url, DelayTestOptions options) {
    auto delay = co_await measure_proxy_delay(std::move(url), options);
    if (delay) co_return *delay;
    NV_LOG_ERROR(Cmd, "get clash delay failed: {}", delay.error().render());
    co_return kDelayUnreachable;
}

}  // namespace norvane::net
