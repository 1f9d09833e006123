#include "libs/sysproxy/host.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

namespace norvane::sysproxy {

namespace {

bool is_host_name(std::string_view text) {
    if (text.empty() || text.size() > 253) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        std::string_view label = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            if (!ok) return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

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
    } else if (is_ip(inner, AF_INET6) || is_ip(inner, AF_INET) || is_host_name(inner)) {
        return std::string(inner);
    }
    return fail(fmt::format("invalid proxy host `{}`", text));
}

std::string host_port_text(std::string_view host, std::uint16_t port) {
    if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

}  // namespace norvane::sysproxy
