/*
 * Builds the node list by plain appending, with each value derived from the node's index, so the
 * same count gives the same text on every call.
 */
#include "bench/support/profile_text.hpp"

#include <fmt/format.h>

namespace norvane::bench {

void append_proxy_nodes(std::string& out, int nodes) {
    out += "proxies:\n";
    const char* types[] = {"ss", "vmess", "trojan", "vless", "hysteria"};
    for (int i = 0; i < nodes; ++i) {
        out += fmt::format("- name: \"HK {:05}\"\n", i);
        out += fmt::format("  type: {}\n", types[i % 5]);
        out += fmt::format("  server: n{}.example.com\n", i);
        out += fmt::format("  port: {}\n", 10000 + i % 50000);
        out += "  udp: true\n";
        if (i % 5 == 0) {
            out += "  cipher: aes-256-gcm\n";
            // The unsigned product wraps at 32 bits and so fits eight hex digits: node 5 gets
            // p17156075.
            out += fmt::format("  password: 'p{:08x}'\n", i * 2654435761u);
        } else if (i % 5 == 4) {
            out += "  alpn: h3\n  sni: hy.example.net\n";
        } else {
            out += fmt::format("  uuid: {:08x}-1b2c-4d3e-8f40-{:012x}\n", i * 2654435761u, i * 40503u);
            // Remainders 0 and 4 by five never get here, so of nodes 0 to 19 only 8, 12 and 16
            // carry these options.
            if (i % 4 == 0) out += "  ws-opts:\n    path: /ws\n    headers:\n      Host: cdn.example.net\n";
        }
    }
}

}  // namespace norvane::bench
