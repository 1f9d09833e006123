#include "src/platform/tcp_table.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

namespace norvane::platform {

namespace {

constexpr std::string_view kListenState = "0A";

bool parse_hex(std::string_view text, std::uint32_t& out) {
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
    return ec == std::errc() && ptr == text.data() + text.size();
}

// "0100007F:1ECD": the address as 32-bit words in host order, then the port.
bool parse_endpoint(std::string_view text, bool ipv6, TcpListenerRow& row) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view addr = text.substr(0, colon);
    std::uint32_t port = 0;
    if (!parse_hex(text.substr(colon + 1), port) || port > 0xFFFF) return false;
    std::size_t words = ipv6 ? 4 : 1;
    if (addr.size() != words * 8) return false;
    for (std::size_t w = 0; w < words; ++w) {
        std::uint32_t word = 0;
        if (!parse_hex(addr.substr(w * 8, 8), word)) return false;
        // The kernel prints each word as a host-order (little-endian) number.
        for (int b = 0; b < 4; ++b)
            row.address[w * 4 + b] = static_cast<std::uint8_t>((word >> (8 * b)) & 0xFF);
    }
    row.port = static_cast<std::uint16_t>(port);
    return true;
}

Result<std::string> read_table(const char* path) {
    std::FILE* file = std::fopen(path, "re");
    if (!file) return fail(Failure::from_errno(errno).context(fmt::format("failed to read {}", path)));
    std::string text;
    char buffer[64 * 1024];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    bool failed = std::ferror(file);
    std::fclose(file);
    if (failed) return fail(Failure(fmt::format("failed to read {}", path)));
    return text;
}

// Calls `row` with the first eight fields of every line after the header:
// "sl local_address rem_address st tx:rx tr:when retrnsmt uid ...".
template <class Row>
void for_each_row(const std::string& text, Row row) {
    std::size_t pos = text.find('\n');  // the header line
    while (pos != std::string::npos && pos + 1 < text.size()) {
        std::size_t start = pos + 1;
        pos = text.find('\n', start);
        std::string_view line(text.data() + start, (pos == std::string::npos ? text.size() : pos) - start);
        std::string_view fields[8];
        std::size_t count = 0;
        std::size_t i = 0;
        while (count < 8 && i < line.size()) {
            while (i < line.size() && line[i] == ' ') ++i;
            std::size_t end = line.find(' ', i);
            if (end == std::string_view::npos) end = line.size();
            if (end > i) fields[count++] = line.substr(i, end - i);
            i = end;
        }
        if (!row(fields, count)) return;
    }
}

}  // namespace

Result<std::vector<TcpListenerRow>> read_tcp_listeners(bool ipv6) {
    const char* path = ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp";
    auto text = read_table(path);
    if (!text) {
        if (ipv6 && text.error().code() == std::errc::no_such_file_or_directory)
            return std::vector<TcpListenerRow>{};
        return std::unexpected(std::move(text.error()));
    }
    std::vector<TcpListenerRow> rows;
    bool malformed = false;
    for_each_row(*text, [&](const std::string_view* fields, std::size_t count) {
        if (count < 4 || fields[3] != kListenState) return true;
        TcpListenerRow row;
        if (!parse_endpoint(fields[1], ipv6, row)) {
            malformed = true;
            return false;
        }
        rows.push_back(row);
        return true;
    });
    if (malformed) return fail(fmt::format("malformed line in {}", path));
    return rows;
}

Result<std::optional<std::uint32_t>> tcp_connection_owner(const TcpListenerRow& from,
                                                          const TcpListenerRow& to) {
    auto text = read_table("/proc/net/tcp");
    if (!text) return std::unexpected(std::move(text.error()));
    std::optional<std::uint32_t> owner;
    for_each_row(*text, [&](const std::string_view* fields, std::size_t count) {
        TcpListenerRow local, remote;
        if (count < 8 || !parse_endpoint(fields[1], false, local) ||
            !parse_endpoint(fields[2], false, remote))
            return true;
        if (local.port != from.port || remote.port != to.port || local.address != from.address ||
            remote.address != to.address)
            return true;
        std::uint32_t uid = 0;
        auto [ptr, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
        if (ec == std::errc() && ptr == fields[7].data() + fields[7].size()) owner = uid;
        return false;
    });
    return owner;
}

}  // namespace norvane::platform
