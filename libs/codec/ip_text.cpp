/*
 * Writes an IPv6 address from its 16 bytes in two passes, one to pick the zero run to shorten and
 * one to print, and separately checks the shape of a DNS host name. Neither does any lookup.
 */
#include "libs/codec/ip_text.hpp"

#include <fmt/format.h>

namespace norvane::codec {

std::string ipv6_text(const std::array<std::uint8_t, 16>& bytes) {
    std::array<unsigned, 8> pieces{};
    // The bytes are in network order, high byte first: 0x20, 0x01 becomes 0x2001.
    for (std::size_t i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] << 8 | bytes[2 * i + 1];
    // Starting at length 1 means a single zero piece never wins, and the strict comparison below
    // keeps the first of two equal runs.
    int best_start = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            // The piece before the run has already written its own colon, so one more makes "::";
            // a run at the very start has to write both.
            out += i == 0 ? "::" : ":";
            // The loop's own ++i then lands on the first piece after the run.
            i += best_len - 1;
            continue;
        }
        out += fmt::format("{:x}", pieces[i]);
        if (i != 7) out += ':';
    }
    return out;
}

bool is_host_name(std::string_view text) {
    if (text.empty() || text.size() > 253) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        std::string_view label = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
        // A trailing dot is refused too: "a." leaves an empty last label.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            if (!ok) return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

}  // namespace norvane::codec
