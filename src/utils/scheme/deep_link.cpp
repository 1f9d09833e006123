#include "src/utils/scheme/deep_link.hpp"

#include <algorithm>
#include <array>

#include "src/utils/scheme/url_text.hpp"

namespace norvane::scheme {

namespace {

std::string_view trim_whitespace(std::string_view text) {
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

// The query of a link: after the first '?' and before the fragment.
std::optional<std::string_view> query_of(std::string_view link) {
    std::size_t hash = link.find('#');
    std::string_view before_fragment = link.substr(0, hash);
    std::size_t question = before_fragment.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    return before_fragment.substr(question + 1);
}

// The address as written, or after one or two rounds of decoding: the first
// form that is an absolute address wins; a round that changes nothing stops.
std::string decode_address(std::string_view candidate) {
    if (is_absolute_url(candidate)) return std::string(candidate);
    std::string current(candidate);
    for (int round = 0; round < 2; ++round) {
        std::string decoded = percent_decode(current);
        if (decoded == current || is_absolute_url(decoded)) return decoded;
        current = std::move(decoded);
    }
    return current;
}

// The program's own link schemes.
constexpr std::array<std::string_view, 2> kAppSchemes{"quorvel", "clash"};

}  // namespace

bool is_app_scheme_link(std::string_view text) {
    return std::ranges::any_of(kAppSchemes, [&](std::string_view scheme) {
        return text.starts_with(scheme) && text.substr(scheme.size()).starts_with(':');
    });
}

std::expected<DeepLink, DeepLinkProblem> read_deep_link(std::string_view link) {
    std::string scheme = url_scheme(link);
    if (std::ranges::find(kAppSchemes, scheme) == kAppSchemes.end())
        return std::unexpected(DeepLinkProblem::OtherScheme);
    auto query = query_of(link);

    std::optional<std::string> name;
    if (query) {
        for (auto& [key, value] : parse_form_pairs(*query)) {
            if (key == "name") {
                name = std::move(value);
                break;
            }
        }
    }
    if (!query) return std::unexpected(DeepLinkProblem::MissingUrl);
    std::size_t at = query->find("url=");
    if (at == std::string_view::npos) return std::unexpected(DeepLinkProblem::MissingUrl);
    // Everything after "url=" belongs to the address, so an address with a
    // query of its own survives even when the link does not encode it.
    std::string url = decode_address(trim_whitespace(query->substr(at + 4)));

    // Only web addresses are imported: a subscription is fetched, never
    // opened as a local file or handed to another program.
    std::string url_kind = url_scheme(url);
    if ((url_kind != "http" && url_kind != "https") || !is_absolute_url(url))
        return std::unexpected(DeepLinkProblem::RefusedAddress);
    return DeepLink{std::move(url), std::move(name)};
}

std::optional<DeepLink> parse_deep_link_url(std::string_view link) {
    auto read = read_deep_link(link);
    if (!read) return std::nullopt;
    return std::move(*read);
}

std::string mask_link_for_log(std::string_view link) {
    std::string scheme = url_scheme(link);
    if (scheme.empty()) return "***";
    std::string_view rest = link.substr(link.find(':') + 1);
    std::string shown = scheme + ":";
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
        // Credentials before '@' are never shown.
        if (std::size_t at = authority.rfind('@'); at != std::string_view::npos)
            authority.remove_prefix(at + 1);
        shown += "//";
        shown += utf8_lossy(authority);
        rest.remove_prefix(std::min(rest.size(), rest.find_first_of("/?#")));
    }
    if (!rest.empty()) shown += "/***";
    return shown;
}

}  // namespace norvane::scheme
