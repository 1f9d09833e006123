#pragma once
// Links of the "clash" and "quorvel" schemes that carry a subscription to
// import: reading the subscription address and profile name out of them,
// and showing them in logs without the address.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace norvane::scheme {

struct DeepLink {
    // The subscription address; always an absolute http or https address.
    std::string url;
    // The profile name the link asks for (may be empty); absent when none.
    std::optional<std::string> name;
};

// Whether a program argument is a link of one of the two schemes, by its
// prefix as the desktop hands it over.
bool is_app_scheme_link(std::string_view text);

// Nothing for a link of another scheme, without a query, without "url=" in
// its query, or whose address is not an absolute http or https address
// after at most two rounds of percent-decoding.
std::optional<DeepLink> parse_deep_link_url(std::string_view link);

// The same, telling why a link gives nothing.
enum class DeepLinkProblem : std::uint8_t {
    OtherScheme,     // not a "quorvel:" or "clash:" link
    MissingUrl,      // no query, or no "url=" in it
    RefusedAddress,  // the address is not an absolute http or https address
};
std::expected<DeepLink, DeepLinkProblem> read_deep_link(std::string_view link);

// The link as a log line may show it: its scheme and host (or, for a link
// that is no URL, nothing of it), the rest replaced by "***". Subscription
// addresses carry access tokens.
std::string mask_link_for_log(std::string_view link);

}  // namespace norvane::scheme
