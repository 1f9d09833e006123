#pragma once
// Requests the front-end makes to outside panels: https only, public
// addresses only (checked on every address a connection is actually opened
// to, on every hop), a bounded redirect chain, time and body size. Caller
// credentials never follow a redirect to another origin.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::net {

inline constexpr std::size_t kPublicBodyLimit = 8 * 1024 * 1024;
// Requested URLs in one chain, the first included.
inline constexpr std::size_t kPublicChainLimit = 5;

bool is_blocked_ipv4(std::array<std::uint8_t, 4> address);
bool is_blocked_ipv6(const std::array<std::uint8_t, 16>& address);
// For a host written as an IP address (IPv6 without brackets); nothing for a name.
std::optional<bool> is_blocked_address_literal(std::string_view host);
// The hop-by-hop and framing fields the client sets itself.
bool is_forbidden_request_header(std::string_view name);

struct PublicRequest {
    // Upper-case: GET, PUT, HEAD, POST, PATCH or DELETE.
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    bool follow_redirects = true;
    // 1 to 60 seconds; the connect limit is at most 10 of them.
    std::chrono::seconds timeout{20};
};

struct PublicResponse {
    std::uint16_t status = 0;
    // Lower-case names; "set-cookie" values joined by line feeds, other
    // repeated fields keep their last value; in the order of arrival.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string url;
};

// Where the client may go besides public addresses; the program uses the
// defaults, tests reach their loopback servers through these.
struct PublicRequestReach {
    bool allow_loopback = false;
    // A PEM bundle trusted instead of the platform's roots.
    std::filesystem::path roots_file;
    // "host:port:address" entries answered without a lookup; the address
    // rule still applies to them.
    std::vector<std::string> pinned_addresses;
    // The length of one second of the request's time limit; tests shorten it.
    std::chrono::steady_clock::duration second = std::chrono::seconds(1);
};

class PublicHttpClient {
public:
    explicit PublicHttpClient(PublicRequestReach reach = {}) : reach_(std::move(reach)) {}

    // The URL check on one address: "invalid URL: …", "blocked non-https URL
    // (<scheme>)", "URL has no host", "blocked private address" or "blocked
    // local host name". Gives the normalised URL.
    Result<std::string> validate_url(std::string_view url) const;

    // Failures: the URL check's texts, "HTTP request failed: …", "failed to
    // read response body: …" or "response body too large"; none holds the URL.
    runtime::Task<Result<PublicResponse>> send(PublicRequest request) const;

private:
    PublicRequestReach reach_;
};

}  // namespace norvane::net
