/*
 * Performs HTTP requests through libcurl as coroutines. build_http_client resolves the proxy and
 * puts the lasting options on one easy handle; each request method checks the URL and headers,
 * then passes an Exchange to Impl::run, which wires up the callbacks, awaits the transfer and
 * turns its outcome into a result. on_header and on_body fill that Exchange, which also records
 * why a transfer was stopped. The handle and its error buffer are shared by all calls on a client,
 * so one request must finish before the next begins. The free functions build a fresh client for
 * each attempt.
 */
#include "src/utils/net/http_client.hpp"

#include "libs/codec/ascii.hpp"
#include "libs/codec/base64.hpp"
#include "libs/codec/outside_text.hpp"
#include "libs/codec/text.hpp"
#include "libs/curl/status.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "src/utils/net/curl_transfer.hpp"
#include "src/utils/net/network_sources.hpp"
#include "src/utils/net/text_codec.hpp"
#include "src/utils/net/tls_errors.hpp"
#include "src/utils/net/trust_roots.hpp"
#include "src/utils/net/url.hpp"

namespace norvane::net {

namespace {

using namespace std::chrono_literals;

constexpr auto kConnectCeiling = std::chrono::milliseconds(30s);
constexpr long kMaxRedirects = 10;
constexpr long kKeepAliveSeconds = 60;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// A header value may hold visible bytes, blanks and TAB; control bytes (CR and
// LF above all) would let a value start a new field.
Status check_header_value(std::string_view value) {
    // The loop variable is unsigned so that UTF-8 bytes from 0x80 up are not taken for negative
    // numbers below 0x20. "a\tb" passes, "a\r\nb" is refused at the CR.
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return fail("failed to parse header value: invalid HTTP header value");
    }
    return {};
}

Failure curl_failure(CURLcode code, const char* detail) {
    std::string message = curl_easy_strerror(code);
    std::string_view extra = trim(detail ? std::string_view(detail) : std::string_view());
    if (!extra.empty() && extra != message) message += fmt::format(": {}", extra);
    if (code == CURLE_SSL_CONNECT_ERROR) {
        // OpenSSL words a server version below our minimum in several ways;
        // name them all as a protocol-version refusal.
        std::string text = codec::ascii_lower(extra);
        for (std::string_view marker : {"unsupported protocol", "version too low", "no protocols available",
                                        "unsupported ssl version"}) {
            if (text.find(marker) != std::string::npos) {
                message += " (TLS protocol version not supported)";
                break;
            }
        }
    }
    return Failure(std::move(message));
}

// What curl's callbacks collect for one request.
struct Exchange {
    CURL* easy = nullptr;
    HeaderMap headers;
    // Status read from the latest status line while the head arrives; run overwrites it with
    // curl's final status before handing the Exchange back.
    long line_status = 0;
    bool line_has_location = false;
    // The head of the response that ends the request has arrived.
    bool head_complete = false;
    std::string body;
    bool require_success_status = false;
    // Empty means no limit. Streamed pieces and bytes given to the sink are not counted.
    std::optional<std::uint64_t> max_bytes;
    // Bodies beyond max_bytes are cut instead of failing the request.
    bool cut_at_max = false;
    BodySink sink;
    // Why a callback ended the transfer. curl itself reports only a write error then, so run looks
    // here first.
    std::optional<Failure> stopped;
    // Set for a streamed body: pieces go here instead of into `body`.
    HttpClient::StreamHandlers* stream = nullptr;
    bool status_seen = false;
};

// Called by curl once per header line, including status lines and the blank line that ends a head.
// Returning the full count tells curl to go on; no line is refused here.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new response (after a redirect or an interim answer) replaces the fields.
        x.headers.clear();
        x.head_complete = false;
        x.line_has_location = false;
        x.line_status = 0;
        auto space = line.find(' ');
        if (space != std::string_view::npos) {
            // "HTTP/1.1 204 No Content" yields "204", built up as 2, 20, 204. A status line
            // without a space leaves 0, which later counts as interim.
            std::string_view code = line.substr(space + 1, 3);
            long v = 0;
            for (char c : code) v = (c >= '0' && c <= '9') ? v * 10 + (c - '0') : v;
            x.line_status = v;
        }
        return n;
    }
    std::string_view text = trim(line);
    if (text.empty()) {
        // A 1xx answer or a 3xx with a Location field counts as a step towards a later response,
        // so its blank line does not mark the head complete.
        bool interim = x.line_status < 200;
        bool followed = x.line_status >= 300 && x.line_status < 400 && x.line_has_location;
        if (!interim && !followed) x.head_complete = true;
        return n;
    }
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return n;
    std::string_view name = trim(text.substr(0, colon));
    std::string_view value = trim(text.substr(colon + 1));
    if (codec::ascii_iequals(name, "location")) x.line_has_location = true;
    x.headers.append(std::string(name), std::string(value));
    return n;
}

// Called by curl for each piece of body. An accepted piece goes to one place: the stream handlers,
// the sink or the kept body. A return other than n makes curl abort, so every refusal stores its
// reason in `stopped` and returns 0.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    std::size_t n = size * count;
    if (x.require_success_status) {
        long status = 0;
        curl_easy_getinfo(x.easy, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299) {
            x.stopped =
                Failure("request failed with status " + status_text(static_cast<std::uint16_t>(status)));
            return 0;
        }
    }
    if (x.stream) {
        if (!x.status_seen) {
            x.status_seen = true;
            long status = 0;
            curl_easy_getinfo(x.easy, CURLINFO_RESPONSE_CODE, &status);
            if (x.stream->on_status) {
                if (auto ok = x.stream->on_status(static_cast<std::uint16_t>(status), x.headers); !ok) {
                    x.stopped = std::move(ok.error());
                    return 0;
                }
            }
        }
        if (auto ok = x.stream->on_piece(std::string_view(data, n)); !ok) {
            x.stopped = std::move(ok.error());
            return 0;
        }
        return n;
    }
    if (x.sink) {
        long status = 0;
        curl_easy_getinfo(x.easy, CURLINFO_RESPONSE_CODE, &status);
        // Only a 2xx body reaches the sink. Other bodies fall through and are kept, so an error
        // page never ends up in the caller's output but can still be read from the response.
        if (status >= 200 && status <= 299) {
            if (auto ok = x.sink(std::string_view(data, n)); !ok) {
                x.stopped = std::move(ok.error());
                return 0;
            }
            return n;
        }
    }
    if (x.max_bytes && x.body.size() + n > *x.max_bytes) {
        if (x.cut_at_max) {
            // With a limit of 10 and 8 bytes kept, a piece of 5 adds 2. The full n is still
            // returned so that the transfer runs to its end and the rest is dropped.
            x.body.append(data, std::min<std::size_t>(n, *x.max_bytes - x.body.size()));
            return n;
        }
        x.stopped = Failure(fmt::format("response exceeded the {} byte limit", *x.max_bytes));
        return 0;
    }
    x.body.append(data, n);
    return n;
}

}  // namespace

std::string_view proxy_choice_text(ProxyChoice choice) {
    switch (choice) {
        case ProxyChoice::None:
            return "None";
        case ProxyChoice::Localhost:
            return "Localhost";
        case ProxyChoice::System:
            return "System";
    }
    return "None";
}

// 45 s gives 30 s to connect and 45 s in all; 5 s gives 5 s for both.
RequestLimits request_limits(std::optional<std::chrono::milliseconds> timeout) {
    if (!timeout) return {};
    return RequestLimits{std::min(*timeout, kConnectCeiling), *timeout};
}

void HeaderMap::append(std::string name, std::string value) {
    entries_.emplace_back(std::move(name), std::move(value));
}

// Names compare without regard to ASCII case and the first field received wins; get_all returns
// repeated fields in the order they came.
std::optional<std::string> HeaderMap::get(std::string_view name) const {
    for (const auto& [n, v] : entries_)
        if (codec::ascii_iequals(n, name)) return v;
    return std::nullopt;
}

std::vector<std::string> HeaderMap::get_all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : entries_)
        if (codec::ascii_iequals(n, name)) out.push_back(v);
    return out;
}

std::string status_text(std::uint16_t status) {
    if (auto phrase = curl::reason_phrase(status)) return fmt::format("{} {}", status, *phrase);
    return std::to_string(status);
}

// Owns the easy handle and what must live as long as it does. The handle keeps a pointer to
// error_detail, so an Impl must stay at one address; moving an HttpClient moves only the pointer
// to it.
struct HttpClient::Impl {
    CURL* easy = nullptr;
    bool https_only = false;
    std::string user_agent_line;
    std::optional<std::uint64_t> max_body_bytes;
    char error_detail[CURL_ERROR_SIZE] = {};

    ~Impl() {
        if (easy) curl_easy_cleanup(easy);
    }

    // Covers the first URL only; redirects are held to the same schemes by the option set in
    // build_http_client. The scheme is lowered first, so "HTTPS" is accepted.
    Status check_scheme(const CurlUrlHandle& parsed, std::string_view url) const {
        if (https_only && codec::ascii_lower(parsed.part(CURLUPART_SCHEME).value_or("")) != "https")
            return fail(fmt::format("refusing {}: only https is allowed", codec::outside(url)));
        return {};
    }

    // Sets up the Exchange for the methods that use the handle's lasting options. `stream` is
    // borrowed and must outlive the transfer; get_stream keeps it in its own frame while it waits.
    runtime::Task<Result<Exchange>> perform(const std::string& url, const std::vector<std::string>& extra,
                                            bool require_success_status,
                                            std::optional<std::uint64_t> max_bytes,
                                            HttpClient::StreamHandlers* stream = nullptr) {
        auto x = std::make_unique<Exchange>();
        x->stream = stream;
        x->require_success_status = require_success_status;
        x->max_bytes = max_bytes;
        co_return co_await run(url, extra, std::move(x));
    }

    runtime::Task<Result<Exchange>> run(const std::string& url, const std::vector<std::string>& extra,
                                        std::unique_ptr<Exchange> x) {
        // Heap-held so curl's callbacks keep a stable address across suspension.
        x->easy = easy;

        // The agent goes first as an ordinary header line. curl keeps the pointer to the list
        // without copying it, so the list may be freed only after the transfer, once the handle
        // has let go of it.
        curl_slist* list = curl_slist_append(nullptr, user_agent_line.c_str());
        for (const auto& line : extra) list = curl_slist_append(list, line.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, x.get());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, x.get());
        error_detail[0] = '\0';

        auto outcome = co_await detail::run_transfer(easy);

        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(list);

        // The more specific reasons come first: a callback's refusal also shows up as a curl write
        // error, whose text would hide the cause.
        if (outcome.cancelled) co_return fail("request cancelled");
        if (x->stopped) co_return fail(*x->stopped);
        if (outcome.code != CURLE_OK) {
            Failure cause = curl_failure(outcome.code, error_detail);
            bool legacy = is_protocol_version_error(cause);
            Failure failure = std::move(cause).context(x->head_complete ? "Failed to read response body"
                                                                        : "Request failed");
            if (legacy) failure = std::move(failure).context(std::string(kLegacyTlsMessage));
            co_return fail(std::move(failure));
        }
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        // on_body makes this check too, but it never runs for an empty body, such as a 404 without
        // content.
        if (x->require_success_status && (status < 200 || status > 299))
            co_return fail("request failed with status " + status_text(static_cast<std::uint16_t>(status)));
        x->line_status = status;
        // An empty body still owes its status to a streaming caller.
        if (x->stream && !x->status_seen && x->stream->on_status) {
            if (auto ok = x->stream->on_status(static_cast<std::uint16_t>(status), x->headers); !ok)
                co_return fail(std::move(ok.error()));
        }
        co_return std::move(*x);
    }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

// Any status counts as a response here, a 404 included; only transport errors, the body limit and
// bad input fail.
runtime::Task<Result<HttpTextResponse>> HttpClient::get_text(std::string url,
                                                             std::vector<std::string> extra_headers) {
    auto parsed = parse_request_url(url);
    if (!parsed) co_return fail(std::move(parsed.error()));
    if (auto ok = impl_->check_scheme(**parsed, url); !ok) co_return fail(std::move(ok.error()));
    for (const auto& line : extra_headers)
        if (auto ok = check_header_value(line); !ok) co_return fail(std::move(ok.error()));
    auto exchange = co_await impl_->perform(url, extra_headers, false, impl_->max_body_bytes);
    if (!exchange) co_return fail(std::move(exchange.error()));
    HttpTextResponse response;
    response.status = static_cast<std::uint16_t>(exchange->line_status);
    std::string charset = content_type_charset(exchange->headers.get("content-type").value_or(""));
    response.body = decode_body_text(exchange->body, charset);
    response.headers = std::move(exchange->headers);
    co_return response;
}

// Unlike get_text, a status outside 2xx is a failure and the bytes come back undecoded; a body
// beyond max_bytes fails instead of being cut.
runtime::Task<Result<std::string>> HttpClient::get_body(std::string url, std::uint64_t max_bytes) {
    auto parsed = parse_request_url(url);
    if (!parsed) co_return fail(std::move(parsed.error()));
    if (auto ok = impl_->check_scheme(**parsed, url); !ok) co_return fail(std::move(ok.error()));
    auto exchange = co_await impl_->perform(url, {}, true, max_bytes);
    if (!exchange) co_return fail(std::move(exchange.error()));
    co_return std::move(exchange->body);
}

runtime::Task<Result<std::uint16_t>> HttpClient::get_stream(std::string url,
                                                            std::vector<std::string> extra_headers,
                                                            StreamHandlers handlers) {
    auto parsed = parse_request_url(url);
    if (!parsed) co_return fail(std::move(parsed.error()));
    if (auto ok = impl_->check_scheme(**parsed, url); !ok) co_return fail(std::move(ok.error()));
    for (const auto& line : extra_headers)
        if (auto ok = check_header_value(line); !ok) co_return fail(std::move(ok.error()));
    // on_body calls on_piece without testing it, so a missing handler is replaced by one that
    // accepts and drops every piece; on_status may stay empty.
    if (!handlers.on_piece) handlers.on_piece = [](std::string_view) -> Status { return {}; };
    auto exchange = co_await impl_->perform(url, extra_headers, false, std::nullopt, &handlers);
    if (!exchange) co_return fail(std::move(exchange.error()));
    co_return static_cast<std::uint16_t>(exchange->line_status);
}

// Sends a request with a chosen method and optional body and hands back whatever status arrives.
// Redirects are not followed, so a 3xx reaches the caller. A kept body beyond max_kept_bytes is
// cut without an error.
runtime::Task<Result<HttpRawResponse>> HttpClient::send(HttpRequest request, BodySink sink,
                                                        std::uint64_t max_kept_bytes) {
    auto parsed = parse_request_url(request.url);
    if (!parsed) co_return fail(std::move(parsed.error()));
    if (auto ok = impl_->check_scheme(**parsed, request.url); !ok) co_return fail(std::move(ok.error()));
    for (const auto& line : request.headers)
        if (auto ok = check_header_value(line); !ok) co_return fail(std::move(ok.error()));
    if (auto ok = check_header_value(request.method); !ok || request.method.empty())
        co_return fail("invalid HTTP method");

    CURL* h = impl_->easy;
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    if (request.body) {
        // curl does not copy the body: `request` lives in this coroutine's frame and holds the
        // bytes until the transfer is over. The explicit size lets the body contain NUL bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    // POSTFIELDS and HTTPGET choose how curl sends; this only replaces the method word, so a PUT
    // with a body goes out as a POST renamed.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method == "GET" ? nullptr : request.method.c_str());
    // A body goes out at once: no waiting for "100 Continue".
    request.headers.push_back("Expect:");

    auto x = std::make_unique<Exchange>();
    x->max_bytes = max_kept_bytes;
    x->cut_at_max = true;
    x->sink = std::move(sink);
    auto exchange = co_await impl_->run(request.url, request.headers, std::move(x));

    // Undone before the result is looked at, so that a failed request too leaves the handle as the
    // other methods expect it: a plain GET that follows redirects.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    if (!exchange) co_return fail(std::move(exchange.error()));
    HttpRawResponse response;
    response.status = static_cast<std::uint16_t>(exchange->line_status);
    response.headers = std::move(exchange->headers);
    response.body = std::move(exchange->body);
    co_return response;
}

// Builds a client whose options hold for each request made with it. The proxy is looked up once
// here, so a later change of port or system setting needs a new client.
runtime::Task<Result<HttpClient>> build_http_client(HttpClientOptions options) {
    std::string proxy_url;
    switch (options.proxy) {
        case ProxyChoice::None:
            break;
        case ProxyChoice::Localhost: {
            auto port = co_await current_mixed_port();
            if (!port) co_return fail(std::move(port.error()));
            proxy_url = fmt::format("http://127.0.0.1:{}", *port);
            break;
        }
        case ProxyChoice::System: {
            // An unreadable or disabled system proxy means a direct request.
            auto record = current_system_proxy();
            if (record && record->enable) proxy_url = fmt::format("http://{}:{}", record->host, record->port);
            break;
        }
    }

    std::string user_agent = options.user_agent.value_or(std::string(kDefaultUserAgent));
    if (auto ok = check_header_value(user_agent); !ok) co_return fail(std::move(ok.error()));

    detail::ensure_curl_initialised();
    auto impl = std::make_unique<HttpClient::Impl>();
    impl->easy = curl_easy_init();
    if (!impl->easy) co_return fail("failed to create the HTTP client");
    // "Name;" is curl's way to send a field with an empty value.
    impl->max_body_bytes = options.max_body_bytes;
    impl->user_agent_line = user_agent.empty() ? "User-Agent;" : "User-Agent: " + user_agent;

    CURL* h = impl->easy;
    // curl_easy_setopt is variadic and cannot convert its argument, so numbers are passed as long.
    // Results gather in `ok` and are judged once at the end.
    auto set = [&](CURLoption opt, auto value) { return curl_easy_setopt(h, opt, value) == CURLE_OK; };
    bool ok = true;
    ok &= set(CURLOPT_NOSIGNAL, 1L);
    // A transfer stopped while a name is still resolving leaves the resolver
    // thread behind instead of waiting for it on a runtime worker.
    ok &= set(CURLOPT_QUICK_EXIT, 1L);
    ok &= set(CURLOPT_ERRORBUFFER, impl->error_detail);
    impl->https_only = options.https_only;
    const char* protocols = options.https_only ? "https" : "http,https";
    ok &= set(CURLOPT_PROTOCOLS_STR, protocols);
    ok &= set(CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    ok &= set(CURLOPT_FOLLOWLOCATION, 1L);
    ok &= set(CURLOPT_MAXREDIRS, kMaxRedirects);
    ok &= set(CURLOPT_FORBID_REUSE, 1L);
    ok &= set(CURLOPT_FRESH_CONNECT, 1L);
    ok &= set(CURLOPT_TCP_KEEPALIVE, 1L);
    ok &= set(CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
    ok &= set(CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
    // Keeps a proxy's answer to CONNECT away from on_header, where it would look like a response
    // of its own.
    ok &= set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // An empty proxy and no-proxy list: the environment's proxy variables never apply.
    ok &= set(CURLOPT_PROXY, proxy_url.c_str());
    ok &= set(CURLOPT_NOPROXY, "");
    if (!proxy_url.empty()) ok &= set(CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    // TLS 1.2 is the lowest version accepted; the upper end is left to the library.
    ok &= set(CURLOPT_SSLVERSION,
              static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT));
    if (options.danger_accept_invalid_certs) {
        ok &= set(CURLOPT_SSL_VERIFYPEER, 0L);
        ok &= set(CURLOPT_SSL_VERIFYHOST, 0L);
    }
    // The first source that applies wins: a given file, the built-in roots, then the platform's
    // file; if none is found, curl keeps its own default. curl copies the path, so `bundle` may go
    // out of scope, and clearing CAPATH keeps a default folder from adding further roots.
    if (!options.roots_file.empty()) {
        auto bundle = options.roots_file.string();
        ok &= set(CURLOPT_CAINFO, bundle.c_str());
        ok &= set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    } else if (options.use_static_roots) {
        auto bundle = builtin_roots_file().string();
        ok &= set(CURLOPT_CAINFO, bundle.c_str());
        ok &= set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    } else if (auto platform = platform_roots_file(); !platform.empty()) {
        auto bundle = platform.string();
        ok &= set(CURLOPT_CAINFO, bundle.c_str());
        ok &= set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    auto limits = request_limits(options.timeout);
    // With a connect limit of 30 s, a ceiling of 10 s gives 10 s and one of 60 s leaves 30 s.
    if (limits.connect && options.connect_ceiling)
        limits.connect = std::min(*limits.connect, *options.connect_ceiling);
    if (limits.connect) ok &= set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect->count()));
    if (limits.total) ok &= set(CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total->count()));
    if (!ok) co_return fail("failed to configure the HTTP client");
    co_return HttpClient(std::move(impl));
}

// Moves a user name and password from the URL into a Basic header, then sends the GET with a
// client of its own.
runtime::Task<Result<HttpTextResponse>> send_http_get(std::string url, HttpClientOptions options) {
    auto parsed = parse_request_url(url);
    if (!parsed) co_return fail(std::move(parsed.error()));
    auto& u = **parsed;

    std::vector<std::string> extra;
    auto user = u.part(CURLUPART_USER).value_or("");
    if (!user.empty()) {
        // User "a%40b" with password "p" becomes "a@b:p" before the base64 step.
        auto password = u.part(CURLUPART_PASSWORD).value_or("");
        std::string credentials =
            utf8_lossy(percent_decode(user)) + ":" + utf8_lossy(percent_decode(password));
        extra.push_back("Authorization: Basic " + codec::base64_encode(credentials));
    }
    // Credentials never travel in the URL itself (request line, proxy).
    curl_url_set(u.handle, CURLUPART_USER, nullptr, 0);
    curl_url_set(u.handle, CURLUPART_PASSWORD, nullptr, 0);
    auto clean = u.part(CURLUPART_URL);
    if (!clean) co_return fail("invalid URL: cannot be written back");

    auto client = co_await build_http_client(std::move(options));
    if (!client) co_return fail(std::move(client.error()));
    co_return co_await client->get_text(std::move(*clean), std::move(extra));
}

// Tries without the built-in roots first and turns to them only after a certificate error; other
// failures return at once. Each try has the whole timeout: with 10 s, both together can take about
// 20 s.
runtime::Task<Result<HttpTextResponse>> fetch_with_tls_fallback(std::string url, HttpClientOptions options) {
    options.use_static_roots = false;
    auto first = co_await send_http_get(url, options);
    if (first) co_return first;
    // With certificate checks switched off, other roots would change nothing.
    if (options.danger_accept_invalid_certs) co_return first;
    if (!is_tls_certificate_error(first.error())) co_return first;
    options.use_static_roots = true;
    auto second = co_await send_http_get(std::move(url), std::move(options));
    if (second) co_return second;
    co_return fail(std::move(second.error())
                       .context("static webpki roots fallback failed after platform TLS verifier failed"));
}

runtime::Task<Result<std::string>> http_get_response_body(std::string url,
                                                          std::optional<std::chrono::milliseconds> timeout,
                                                          ProxyChoice proxy, bool use_static_roots,
                                                          std::uint64_t max_bytes) {
    HttpClientOptions options;
    options.timeout = timeout;
    options.use_static_roots = use_static_roots;
    options.proxy = proxy;
    auto client = co_await build_http_client(std::move(options));
    if (!client) co_return fail(std::move(client.error()));
    co_return co_await client->get_body(std::move(url), max_bytes);
}

}  // namespace norvane::net
