#pragma once
// The download path to outside servers (subscriptions, the core upgrade): one
// GET per client, with the TLS fallback to the built-in root set and legible
// failures for servers that only speak old TLS versions.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::net {

inline constexpr std::string_view kDefaultUserAgent = "Norvallow/2.5.10";

// The route of a request.
enum class ProxyChoice {
    None,       // straight to the server
    Localhost,  // through the running core's mixed port on 127.0.0.1
    System,     // through the system proxy as set when the client is built
};
// "None", "Localhost", "System".
std::string_view proxy_choice_text(ProxyChoice choice);

struct HttpClientOptions {
    // Limit of the whole request; connecting alone is limited to the smaller
    // of this and 30 seconds. Absent: no limit of either kind.
    std::optional<std::chrono::milliseconds> timeout;
    // Absent: kDefaultUserAgent.
    std::optional<std::string> user_agent;
    // Switches off both the certificate and the host-name check.
    bool danger_accept_invalid_certs = false;
    // Verifies servers against the built-in root set instead of the platform's.
    bool use_static_roots = false;
    ProxyChoice proxy = ProxyChoice::None;
    // Refuses every scheme but https, for the first request and for redirects.
    bool https_only = false;
    // A PEM bundle that replaces both root sets (a deployment's own authority).
    std::filesystem::path roots_file;
    // A lower ceiling for connecting than the default one.
    std::optional<std::chrono::milliseconds> connect_ceiling;
    // Largest body get_text accepts; a longer one fails the request. Absent: no limit.
    std::optional<std::uint64_t> max_body_bytes;
};

// Time limits a client applies for the given request limit.
struct RequestLimits {
    std::optional<std::chrono::milliseconds> connect;
    std::optional<std::chrono::milliseconds> total;
};
RequestLimits request_limits(std::optional<std::chrono::milliseconds> timeout);

// Response header fields in arrival order; names compare without case.
class HeaderMap {
public:
    void append(std::string name, std::string value);
    // The first value of the field, if any.
    std::optional<std::string> get(std::string_view name) const;
    std::vector<std::string> get_all(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }
    void clear() { entries_.clear(); }

private:
    std::vector<std::pair<std::string, std::string>> entries_;
};

// One request of any method. Redirects are not followed: a 3xx answer comes
// back as it is, its "Location" among the headers, for the caller to judge.
struct HttpRequest {
    std::string method = "GET";
    std::string url;  // no credentials in it
    // "Name: value" lines besides the client's User-Agent.
    std::vector<std::string> headers;
    // Sent as is, with its length; null: no body. Shared, so a large body is
    // never copied for a repeated request.
    std::shared_ptr<const std::string> body;
};

struct HttpRawResponse {
    std::uint16_t status = 0;
    HeaderMap headers;
    // The body of an answer the sink did not take, at most the kept limit.
    std::string body;
};

// Receives the body of a 2xx answer piece by piece; a failure stops the transfer.
using BodySink = std::function<Status(std::string_view piece)>;

struct HttpTextResponse {
    std::uint16_t status = 0;  // of the final response, after redirects
    HeaderMap headers;
    std::string body;  // decoded by the Content-Type charset, UTF-8 by default
};

// A configured client for one request. Only http and https are spoken, the
// environment's proxy variables are ignored, and no connection is kept.
class HttpClient {
public:
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    // Sends a GET for `url` (no credentials in it) with `extra_headers`
    // ("Name: value" lines) besides the client's User-Agent.
    runtime::Task<Result<HttpTextResponse>> get_text(std::string url, std::vector<std::string> extra_headers);
    // Sends a GET and returns the raw body of a 2xx answer, at most `max_bytes`.
    runtime::Task<Result<std::string>> get_body(std::string url, std::uint64_t max_bytes);
    // Sends `request`. A 2xx body goes to `sink` when one is given; every
    // other body is kept in the response, cut after `max_kept_bytes`.
    runtime::Task<Result<HttpRawResponse>> send(HttpRequest request, BodySink sink,
                                                std::uint64_t max_kept_bytes);

    // A GET whose body is handed over piece by piece as it arrives, never
    // held whole. `on_status` sees the final status before the first piece;
    // a failure from either handler stops the transfer and is returned.
    struct StreamHandlers {
        std::function<Status(std::uint16_t status, const HeaderMap& headers)> on_status;
        std::function<Status(std::string_view piece)> on_piece;
    };
    // The final status once the body has ended.
    runtime::Task<Result<std::uint16_t>> get_stream(std::string url, std::vector<std::string> extra_headers,
                                                    StreamHandlers handlers);

    struct Impl;

private:
    friend runtime::Task<Result<HttpClient>> build_http_client(HttpClientOptions options);
    explicit HttpClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

runtime::Task<Result<HttpClient>> build_http_client(HttpClientOptions options);

// One GET; the status is not judged (a 404 answer is a success here).
// Credentials in the URL become a Basic "Authorization" field that is sent to
// the URL's own origin only.
runtime::Task<Result<HttpTextResponse>> send_http_get(std::string url, HttpClientOptions options);

// send_http_get against the platform roots, repeated once against the
// built-in roots when the first attempt failed on a certificate or TLS problem.
runtime::Task<Result<HttpTextResponse>> fetch_with_tls_fallback(std::string url, HttpClientOptions options);

// The raw body of a 2xx answer, refused beyond `max_bytes`.
runtime::Task<Result<std::string>> http_get_response_body(std::string url,
                                                          std::optional<std::chrono::milliseconds> timeout,
                                                          ProxyChoice proxy, bool use_static_roots,
                                                          std::uint64_t max_bytes);

// "200 OK", "404 Not Found"; the code alone when it has no standard phrase.
std::string status_text(std::uint16_t status);

}  // namespace norvane::net
