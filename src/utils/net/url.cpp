/*
 * Passes addresses through libcurl's URL parser, with parse_request_url as the common entry: the
 * other free functions work on a handle it has accepted, so they handle only http and https. Text
 * taken from a handle is copied into a std::string, and the handle is released with its
 * unique_ptr.
 */
#include "src/utils/net/url.hpp"

#include <fmt/format.h>

#include "libs/codec/ascii.hpp"
#include "libs/codec/outside_text.hpp"

namespace norvane::net {

std::optional<std::string> CurlUrlHandle::part(CURLUPart which, unsigned flags) const {
    char* value = nullptr;
    // A part the address lacks is reported by libcurl as an error code and becomes an empty
    // optional here.
    if (curl_url_get(handle, which, &value, flags) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    // libcurl allocated the text, so it must be released with curl_free, after the copy is made.
    curl_free(value);
    return out;
}

Result<std::unique_ptr<CurlUrlHandle>> parse_request_url(const std::string& url) {
    auto parsed = std::make_unique<CurlUrlHandle>();
    if (!parsed->handle) return fail("invalid URL: out of memory");
    // The flag lets libcurl accept schemes it doesn't support itself, so they reach the check
    // below and are refused by name.
    CURLUcode rc = curl_url_set(parsed->handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return fail(fmt::format("invalid URL: {}", curl_url_strerror(rc)));
    auto scheme = codec::ascii_lower(parsed->part(CURLUPART_SCHEME).value_or(""));
    if (scheme != "http" && scheme != "https")
        return fail(fmt::format("unsupported URL scheme \"{}\": only http and https are allowed",
                                codec::outside(scheme)));
    return parsed;
}

Result<std::string> resolve_url_reference(const std::string& base, const std::string& reference) {
    auto parsed = parse_request_url(base);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    // Setting a URL on a handle that holds one resolves it as a reference.
    CURLUcode rc =
        curl_url_set((*parsed)->handle, CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return fail(fmt::format("invalid redirect address: {}", curl_url_strerror(rc)));
    auto out = (*parsed)->part(CURLUPART_URL);
    if (!out) return fail("invalid redirect address");
    // A reference may be a complete address with a scheme of its own, so the result is checked
    // again; a redirect that leaves http and https fails here.
    if (auto again = parse_request_url(*out); !again) return std::unexpected(std::move(again.error()));
    return *out;
}

std::optional<std::string> url_origin(const std::string& url) {
    auto parsed = parse_request_url(url);
    if (!parsed) return std::nullopt;
    auto scheme = (*parsed)->part(CURLUPART_SCHEME);
    auto host = (*parsed)->part(CURLUPART_HOST);
    // The flag fills in the scheme's port when none is written, 443 for https, so an address with
    // ":443" and one without it have the same origin.
    auto port = (*parsed)->part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    return fmt::format("{}://{}:{}", codec::ascii_lower(*scheme), codec::ascii_lower(*host), *port);
}

std::string url_without_user_info(const std::string& url) {
    auto parsed = parse_request_url(url);
    if (!parsed) return "<invalid address>";
    // Setting a part to null removes it from the handle. The address is then put together from the
    // remaining parts, not cut out of the input text.
    curl_url_set((*parsed)->handle, CURLUPART_USER, nullptr, 0);
    curl_url_set((*parsed)->handle, CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set((*parsed)->handle, CURLUPART_OPTIONS, nullptr, 0);
    return (*parsed)->part(CURLUPART_URL).value_or("<invalid address>");
}

}  // namespace norvane::net
