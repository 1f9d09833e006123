#pragma once
// Absolute http(s) addresses read and written through libcurl's URL parser:
// the one place that splits an address, resolves a redirect target against
// it, compares origins and drops the user information before an address is
// shown.

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libs/runtime/failure.hpp"

namespace norvane::net {

// One parsed address, released with its owner.
struct CurlUrlHandle {
    CURLU* handle = curl_url();
    CurlUrlHandle() = default;
    CurlUrlHandle(const CurlUrlHandle&) = delete;
    CurlUrlHandle& operator=(const CurlUrlHandle&) = delete;
    ~CurlUrlHandle() { curl_url_cleanup(handle); }

    std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const;
};

// Parses an absolute http or https URL: "invalid URL: <reason>" or
// "unsupported URL scheme ..." otherwise.
Result<std::unique_ptr<CurlUrlHandle>> parse_request_url(const std::string& url);

// The absolute address a "Location" value names, relative to `base`.
Result<std::string> resolve_url_reference(const std::string& base, const std::string& reference);

// Scheme, host and port (the scheme's default when absent), lower-cased:
// "https://example.com:443". Nothing when the address does not parse.
std::optional<std::string> url_origin(const std::string& url);

// The address without "user:password@"; an address that does not parse is
// shown as "<invalid address>" so no part of it can leak.
std::string url_without_user_info(const std::string& url);

}  // namespace norvane::net
