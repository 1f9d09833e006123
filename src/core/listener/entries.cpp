/*
 * Turns the listener settings of a core configuration into a flat list of sockets. The bind
 * addresses are read first, then the ports are combined with them and with their transports; the
 * first unusable value ends the reading with an error. The conflict rule at the end compares such
 * entries without opening a socket.
 */
#include "src/core/listener/entries.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "libs/codec/ascii.hpp"

namespace norvane::listener {

namespace {

// `udp` tells whether the port is opened over UDP as well as TCP. The order of the table rows is
// the order of the resulting entries.
struct ListenerKey {
    std::string_view key;
    std::string_view label;
    bool udp;
};

// "redir-port" and "tproxy-port" are not read: the probe leaves them to the core.
constexpr ListenerKey kListenerKeys[] = {
    {"mixed-port", "mixed", true},
    {"socks-port", "socks", true},
    {"port", "http", false},
};

// Gives null for an absent key. Dropping the tag lets `!!bool true` count as a plain boolean.
const values::YamlValue* find_untagged(const values::YamlMapping& mapping, std::string_view key) {
    const values::YamlValue* value = mapping.find(key);
    return value ? &value->untagged() : nullptr;
}

// Takes an integer or a string of digits with an optional plus sign: "+07898" gives 7898. The
// value is not untagged here, so `!port 5` is refused.
Result<std::uint16_t> read_port(const values::YamlValue& value, std::string_view key) {
    auto bad = [&] { return fail(fmt::format("{} must be an integer between 1 and 65535", key)); };
    std::uint64_t number = 0;
    if (value.is_uint()) {
        number = value.as_uint();
    } else if (value.is_string()) {
        std::string_view text = value.as_string();
        if (text.starts_with('+')) text.remove_prefix(1);
        if (text.empty() ||
            !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return bad();
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
        // The digit check has ruled out trailing text, so what can still fail is a number too
        // large for 64 bits.
        if (ec != std::errc()) return bad();
    } else if (value.is_int() && value.as_int() >= 0) {
        number = static_cast<std::uint64_t>(value.as_int());
    } else {
        return bad();
    }
    // The range is checked before narrowing; 65537 would otherwise turn into port 1.
    if (number == 0 || number > 65535) return bad();
    return static_cast<std::uint16_t>(number);
}

}  // namespace

std::string_view transport_json(ListenerTransport transport) {
    return transport == ListenerTransport::Tcp ? "tcp" : "udp";
}

std::string_view transport_text(ListenerTransport transport) {
    return transport == ListenerTransport::Tcp ? "TCP" : "UDP";
}

// The other twelve bytes stay zero, which the defaulted equality relies on because it compares all
// sixteen.
IpAddress IpAddress::v4_from(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddress out;
    out.bytes[0] = a;
    out.bytes[1] = b;
    out.bytes[2] = c;
    out.bytes[3] = d;
    return out;
}

IpAddress IpAddress::unspecified(bool v6) {
    IpAddress out;
    out.v6 = v6;
    return out;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    // inet_pton needs a terminated string, which a string_view does not promise.
    std::string copy(text);
    IpAddress out;
    if (::inet_pton(AF_INET, copy.c_str(), out.bytes.data()) == 1) return out;
    out.v6 = true;
    if (::inet_pton(AF_INET6, copy.c_str(), out.bytes.data()) == 1) return out;
    return std::nullopt;
}

bool IpAddress::is_unspecified() const {
    std::size_t n = v6 ? 16 : 4;
    return std::all_of(bytes.begin(), bytes.begin() + n, [](std::uint8_t b) { return b == 0; });
}

std::string IpAddress::text() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer);
    return buffer;
}

std::string socket_address_text(const IpAddress& address, std::uint16_t port) {
    if (address.v6) return fmt::format("[{}]:{}", address.text(), port);
    return fmt::format("{}:{}", address.text(), port);
}

Result<std::vector<IpAddress>> read_listener_bindings(const values::YamlMapping& mapping) {
    bool ipv6 = true;
    if (const auto* value = find_untagged(mapping, "ipv6"); value && value->is_bool())
        ipv6 = value->as_bool();
    // Anything but a boolean true, even the string 'true', means loopback, and "bind-address" is
    // then not looked at.
    const auto* allow_lan = find_untagged(mapping, "allow-lan");
    if (!allow_lan || !allow_lan->is_bool() || !allow_lan->as_bool())
        return std::vector<IpAddress>{IpAddress::v4_from(127, 0, 0, 1)};

    std::string_view text = "*";
    if (const auto* bind = find_untagged(mapping, "bind-address"); bind && bind->is_string()) {
        std::string_view trimmed = codec::trim_unicode_space(bind->as_string());
        if (!trimmed.empty()) text = trimmed;
    }
    // "ipv6" matters just for the wildcard; an explicit "::1" is accepted even with "ipv6: false".
    if (text == "*") {
        std::vector<IpAddress> out{IpAddress::unspecified(false)};
        if (ipv6) out.push_back(IpAddress::unspecified(true));
        return out;
    }
    if (codec::ascii_lower(text) == "localhost")
        return std::vector<IpAddress>{IpAddress::v4_from(127, 0, 0, 1)};
    // "[::1]" is parsed as "::1", while the error below still quotes the text with its brackets.
    std::string_view inner = text;
    if (inner.size() >= 2 && inner.front() == '[' && inner.back() == ']')
        inner = inner.substr(1, inner.size() - 2);
    if (auto address = IpAddress::parse(inner)) return std::vector<IpAddress>{*address};
    return fail(Failure("invalid IP address syntax").context(fmt::format("invalid bind-address {}", text)));
}

Result<std::vector<ListenerEntry>> read_listener_entries(const values::YamlMapping& mapping) {
    auto bindings = read_listener_bindings(mapping);
    if (!bindings) return fail(bindings.error());
    std::vector<ListenerEntry> entries;
    for (const auto& row : kListenerKeys) {
        const values::YamlValue* value = mapping.find(row.key);
        if (!value) continue;
        auto port = read_port(*value, row.key);
        if (!port) return fail(port.error());
        for (const auto& address : *bindings) {
            entries.push_back({row.label, *port, address, ListenerTransport::Tcp});
            if (row.udp) entries.push_back({row.label, *port, address, ListenerTransport::Udp});
        }
    }
    return entries;
}

bool listeners_conflict(const ListenerEntry& a, const ListenerEntry& b) {
    return a.port == b.port && a.transport == b.transport && a.address.v6 == b.address.v6 &&
           (a.address.is_unspecified() || b.address.is_unspecified() || a.address == b.address);
}

bool covered_by(const ListenerEntry& entry, const std::vector<ListenerEntry>& list) {
    return std::any_of(list.begin(), list.end(),
                       [&](const ListenerEntry& e) { return listeners_conflict(entry, e); });
}

}  // namespace norvane::listener
