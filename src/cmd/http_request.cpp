/*
 * Carries out one HTTP request on behalf of the page and writes its response as JSON. The URL and
 * the method are checked before anything is sent, then the arguments are moved into a request with
 * defaults for redirects and timeout. A failure at any step ends the call with its error.
 */
#include "src/cmd/http_request.hpp"

#include <algorithm>
#include <array>

#include "libs/codec/ascii.hpp"
#include "libs/codec/text.hpp"
#include "libs/controller/model/json_writer.hpp"
#include "libs/logging/log.hpp"

namespace norvane::cmd {

namespace {

constexpr std::uint64_t kDefaultTimeoutSecs = 20;
constexpr std::uint64_t kMaxTimeoutSecs = 60;
// Compared with the method after it is upper-cased, so entries here must be in capitals.
constexpr std::array<std::string_view, 6> kMethods{"GET", "PUT", "HEAD", "POST", "PATCH", "DELETE"};

}  // namespace

void write_json(std::string& out, const HttpResponse& response) {
    controller::JsonObjectWriter w(out);
    w.unsigned_int("status", response.status);
    // The nested object is written into the same output, so it must be closed before the outer
    // writer adds its next key.
    controller::JsonObjectWriter headers(w.key("headers"));
    for (const auto& [name, value] : response.headers) headers.string(name, value);
    headers.close();
    w.string("data", response.data);
    w.string("url", response.url);
    w.close();
}

runtime::Task<Result<HttpResponse>> perform_http_request(net::PublicHttpClient client, HttpRequestArgs args) {
    auto url = client.validate_url(args.url);
    if (!url) co_return fail(std::move(url.error()));

    std::string method = codec::ascii_upper(args.method);
    if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end())
        co_return fail("unsupported HTTP method: " + method);

    net::PublicRequest request;
    request.method = method;
    request.url = std::move(*url);
    request.headers = std::move(args.headers);
    request.body = std::move(args.body);
    request.follow_redirects = args.follow_redirects.value_or(true);
    // A missing timeout gives 20 seconds, 0 is raised to 1 and 600 is cut to 60.
    std::uint64_t secs =
        std::clamp<std::uint64_t>(args.timeout_secs.value_or(kDefaultTimeoutSecs), 1, kMaxTimeoutSecs);
    request.timeout = std::chrono::seconds(secs);

    // The URL, headers and body may carry credentials: only the method and
    // the outcome's size reach the log.
    NV_LOG_DEBUG(Cmd, "http_request {}", method);
    auto sent = co_await client.send(std::move(request));
    if (!sent) co_return fail(std::move(sent.error()));
    NV_LOG_DEBUG(Cmd, "http_request done: {} ({} bytes)", sent->status, sent->body.size());

    HttpResponse response;
    response.status = sent->status;
    response.headers = std::move(sent->headers);
    // The page gets text: a binary body does not survive this conversion byte for byte.
    response.data = codec::utf8_lossy(sent->body);
    response.url = std::move(sent->url);
    co_return response;
}

}  // namespace norvane::cmd
