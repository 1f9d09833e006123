#pragma once
// Subscription links: parsing them into URLs (with the repair of links whose
// query was written after an "&" in the path), the canonical text of web
// links, and the masked form of links for logs and failure texts.
//
// http, https, ws, wss and ftp links are parsed by the rules of the URL
// Standard (host lower-cased and internationalised names converted to their
// ASCII form, default port dropped, dot segments resolved, the standard's
// percent-encoding); links of other schemes go through libcurl's URL parser.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/runtime/failure.hpp"

namespace norvane::config {

struct Url {
    std::string scheme;  // lower case, without ":"
    std::string username;
    std::string password;
    std::optional<std::string> host;      // serialized: "example.com", "127.0.0.1", "[::1]"
    std::optional<std::uint16_t> port;    // absent for the scheme's default port
    std::string path;                     // serialized: "/a/b" (or a scheme's own path text)
    std::optional<std::string> query;     // without "?"
    std::optional<std::string> fragment;  // without "#"

    // The whole URL as text.
    std::string href() const;
};

// Parses an absolute URL. Failures carry the parser's reason, such as
// "relative URL without a base" or "invalid port number".
Result<Url> parse_url(std::string_view input);

// Parses a subscription link. A link without a query whose path holds "&"
// gets everything after the first "&" of its path as its query, re-encoded as
// a form. Fails with "failed to parse subscription URL: <reason>, input:
// <masked link>".
Result<Url> parse_subscription_url(std::string_view text);

// The canonical text of an http or https link with a host; nothing for any
// other text. White space around the text is ignored.
std::optional<std::string> normalize_http_url(std::string_view text);

// The link for logs: scheme, host and port stay; user information, path
// segments longer than 16 bytes and query values become "***".
std::string mask_url(std::string_view text);

// The text with every http(s) link in it masked as mask_url does; a link ends
// at white space, a quote, ")" or "]".
std::string mask_urls_in_text(std::string_view text);

}  // namespace norvane::config
