/*
 * Reads and checks the text form of a controller endpoint. The host:port reader splits the text
 * and passes the host part to the same check that the update_controller command uses, so both
 * accept the same hosts.
 */
#include "libs/controller/config.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

#include <charconv>

#include "libs/codec/ip_text.hpp"

namespace norvane::controller {

namespace {}  // namespace

bool valid_controller_host(std::string_view host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        std::string inner(host.substr(1, host.size() - 2));
        in6_addr addr{};
        return ::inet_pton(AF_INET6, inner.c_str(), &addr) == 1;
    }
    return codec::is_host_name(host);
}

Result<std::pair<std::string, std::uint16_t>> parse_host_port(std::string_view text) {
    // The last colon is the separator, so the colons inside a bracketed IPv6 host stay with it:
    // `[::1]:9090` splits into `[::1]` and `9090`.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail(fmt::format("`{}` is not host:port", text));
    std::string_view host = text.substr(0, colon);
    std::string_view port_text = text.substr(colon + 1);
    if (!valid_controller_host(host)) return fail(fmt::format("`{}` is not host:port: bad host", text));
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // from_chars stops at the first non-digit without an error, so only the end check refuses
    // `90x`.
    if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 ||
        port > 65535) {
        return fail(fmt::format("`{}` is not host:port: bad port", text));
    }
    return std::pair{std::string(host), static_cast<std::uint16_t>(port)};
}

}  // namespace norvane::controller
