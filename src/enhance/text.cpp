/*
 * Decides whether text is an IP address by giving inet_pton a null-terminated copy.
 */
#include "src/enhance/text.hpp"

#include <arpa/inet.h>

#include <cstdint>

namespace norvane::enhance {

bool is_ipv4_text(std::string_view text) {
    if (text.empty() || text.size() > 15) return false;
    std::string s(text);
    in_addr addr{};
    return inet_pton(AF_INET, s.c_str(), &addr) == 1;
}

bool is_ipv6_text(std::string_view text) {
    // The longest form is six groups with colons plus a dotted tail: 30 + 15 = 45.
    if (text.empty() || text.size() > 45) return false;
    std::string s(text);
    in6_addr addr{};
    return inet_pton(AF_INET6, s.c_str(), &addr) == 1;
}

}  // namespace norvane::enhance
