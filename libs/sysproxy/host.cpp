/*
 * Checks that a proxy host is an IP literal or a host name, and joins hosts and ports into text.
 */
#include "libs/sysproxy/host.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "libs/codec/ip_text.hpp"

namespace norvane::sysproxy {

namespace {

// inet_pton needs a terminated string, which a view does not promise, so the text is copied first.
bool is_ip(std::string_view text, int family) {
    std::string copy(text);
    unsigned char buffer[16];
    return ::inet_pton(family, copy.c_str(), buffer) == 1;
}

}  // namespace

Result<std::string> validate_proxy_host(std::string_view text) {
    std::string_view inner = text;
    if (inner.size() >= 2 && inner.front() == '[' && inner.back() == ']') {
        inner = inner.substr(1, inner.size() - 2);
        if (is_ip(inner, AF_INET6)) return std::string(inner);
    } else if (is_ip(inner, AF_INET6) || is_ip(inner, AF_INET) || codec::is_host_name(inner)) {
        return std::string(inner);
    }
    return fail(fmt::format("invalid proxy host `{}`", text));
}

std::string host_port_text(std::string_view host, std::uint16_t port) {
    // Expects the host without brackets: "::1" and 81 give "[::1]:81".
    if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

}  // namespace norvane::sysproxy
